// Text files: records written with CR LF, read with LF or CR LF, and the
// fatal conditions of opening, writing and reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/support.h"
#include "text/fresh.h"
#include "text/text.h"

namespace {

struct TextRead : Fresh {};

class TextFiles : public Fresh {
 protected:
  TempDir dir;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(TextFiles, EveryRecordEndsCrLf) {
  OutFile f;
  open_out(f, "out.dat");
  write_record(f, "first");
  write_free(f, {vi(5), vr(0.05f), vr(5.0f)});
  write_free(f, {});
  write_fmt(f, "(10(1x,i5))", {});
  write_fmt(f, "(i2/i2)", {vi(1), vi(2)});
  close_out(f);
  EXPECT_EQ(read_file("out.dat"), "first\r\n 5 0.05 5.\r\n\r\n\r\n 1\r\n 2\r\n");
  EXPECT_EQ(f.fp, nullptr);
}

TEST_F(TextFiles, OpenReplacesAnExistingFile) {
  write_file("out.dat", "old content that is longer\r\n");
  OutFile f;
  open_out(f, "out.dat");
  write_record(f, "new");
  close_out(f);
  EXPECT_EQ(read_file("out.dat"), "new\r\n");
}

TEST_F(TextFiles, LargeOutputKeepsEveryRecordInOrder) {
  OutFile f;
  open_out(f, "big.dat");
  std::string want;
  for (int k = 0; k < 20000; ++k) {
    write_fmt(f, "(1x,i8,2(1x,f12.3))", {vi(k), vr(0.5f), vr(-1.25f)});
    want += " " + std::string(8 - std::to_string(k).size(), ' ') + std::to_string(k) +
            "        0.500       -1.250\r\n";
  }
  close_out(f);
  EXPECT_EQ(read_file("big.dat"), want);
}

TEST_F(TextFiles, OpenFailureIsFatalAndNamesTheFile) {
  OutFile f;
  std::string msg = fatal_text([&] { open_out(f, "no_such_dir/out.dat"); });
  EXPECT_TRUE(has(msg, "no_such_dir/out.dat")) << msg;
}

TEST_F(TextFiles, WriteToAFileNotOpenIsFatal) {
  OutFile f;
  EXPECT_THROW(write_record(f, "lost"), FatalError);
  open_out(f, "x.dat");
  close_out(f);
  EXPECT_THROW(write_free(f, {vi(1)}), FatalError);
}

TEST_F(TextFiles, CloseAllClosesFilesStillOpen) {
  OutFile a, b;
  open_out(a, "a.dat");
  open_out(b, "b.dat");
  write_record(a, "in a");
  write_record(b, "in b");
  close_all_out();
  EXPECT_EQ(a.fp, nullptr);
  EXPECT_EQ(b.fp, nullptr);
  EXPECT_EQ(read_file("a.dat"), "in a\r\n");
  EXPECT_EQ(read_file("b.dat"), "in b\r\n");
  close_out(a);  // closing again does nothing
}

TEST_F(TextFiles, FileLeftOpenByAnEndedStageLeavesTheOldFileWhole) {
  write_file("stage.dat", "old result\r\n");
  try {
    OutFile f;
    open_out(f, "stage.dat");
    write_record(f, "written before the stop");
    throw StopProgram{};
  } catch (const StopProgram&) {
  }
  close_all_out();  // must not touch the file that is gone
  EXPECT_EQ(read_file("stage.dat"), "old result\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()), 1);
}

TEST_F(TextFiles, FileReplacedOnlyWhenClosed) {
  write_file("result.dat", "old\r\n");
  OutFile f;
  open_out(f, "result.dat");
  write_record(f, "new");
  flush_out(f);
  EXPECT_EQ(read_file("result.dat"), "old\r\n");
  close_out(f);
  EXPECT_EQ(read_file("result.dat"), "new\r\n");
}

TEST_F(TextFiles, AbandonKeepsEveryOldFile) {
  write_file("a.dat", "old a\r\n");
  OutFile a, b;
  open_out(a, "a.dat");
  open_out(b, "b.dat");
  write_record(a, "partial");
  write_record(b, "partial");
  abandon_all_out();
  EXPECT_EQ(read_file("a.dat"), "old a\r\n");
  EXPECT_FALSE(std::filesystem::exists("b.dat"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()), 1);
}

// A result file that is a symbolic link: its target is replaced and the link
// stays. A relative target counts from the link's own directory, which need
// not be the working one (a run name or a fallback prefix with a directory).
TEST_F(TextFiles, SymbolicLinkedResultReplacesItsTarget) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* link;    // opened for writing
    const char* target;  // as the link holds it
    const char* real;    // where the target lies, from the working directory
  };
  const Case cases[] = {
      {"beside the link", "link.dat", "real.dat", "real.dat"},
      {"link in a subdirectory", "sub/link.dat", "real.dat", "sub/real.dat"},
      {"target in another directory", "sub/link.dat", "../kept/real.dat", "kept/real.dat"},
      {"two links in two directories", "sub/link.dat", "../kept/next.dat", "kept/deep/real.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"sub", "kept"}) fs::remove_all(d);
    fs::remove("link.dat");
    fs::remove("real.dat");
    fs::create_directories("sub");
    fs::create_directories("kept/deep");
    write_file(c.real, "old\r\n");
    fs::create_symlink(c.target, c.link);
    if (std::string(c.target) == "../kept/next.dat") fs::create_symlink("deep/real.dat", "kept/next.dat");
    OutFile f;
    open_out(f, c.link);
    write_record(f, "new");
    close_out(f);
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::read_symlink(c.link), c.target);
    EXPECT_EQ(read_file(c.real), "new\r\n");
    // Nothing written beside the link or in the working directory.
    const std::string real = c.real;
    EXPECT_EQ(fs::exists("real.dat"), real == "real.dat");
    EXPECT_EQ(fs::exists("sub/real.dat"), real == "sub/real.dat");
    const std::string link = c.link;
    EXPECT_EQ(std::distance(fs::directory_iterator("sub"), fs::directory_iterator()),
              (link.starts_with("sub/") ? 1 : 0) + (real.starts_with("sub/") ? 1 : 0));
  }
}

// Only a regular file is replaced. A named pipe, a directory or a device,
// under the result name or behind a symbolic link, is refused at once (a
// pipe without a reader would hold the program up) and left as it is.
TEST_F(TextFiles, TargetThatIsNoRegularFileIsRefused) {
  namespace fs = std::filesystem;
  ASSERT_EQ(::mkfifo("pipe.dat", 0600), 0);
  fs::create_directory("dir.dat");
  fs::create_symlink("pipe.dat", "to_pipe.dat");
  struct Case {
    std::string name;
    std::string kind;
  };
  std::vector<Case> cases = {{"pipe.dat", "a named pipe"},
                             {"dir.dat", "a directory"},
                             {"to_pipe.dat", "a named pipe"}};
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", "spec.bad");
    cases.push_back({"spec.bad", "a character device"});
    cases.push_back({"/dev/full", "a character device"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutFile f;
    const std::string msg = fatal_text([&] { open_out(f, c.name); });
    EXPECT_TRUE(has(msg, "file " + c.name)) << msg;
    EXPECT_TRUE(has(msg, c.kind)) << msg;
    EXPECT_EQ(f.fp, nullptr);
  }
  // A result file of an earlier run read back (spec.bad, spike.dat) is
  // refused the same way, not read; a missing one is no error.
  InFile in;
  EXPECT_TRUE(has(fatal_text([&] { open_result_in(in, "to_pipe.dat"); }), "a named pipe"));
  EXPECT_FALSE(open_result_in(in, "missing.dat"));
  EXPECT_FALSE(in.is_open);
  EXPECT_EQ(fs::status("pipe.dat").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_directory("dir.dat"));
  close_all_out();
  // Nothing else was made.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(cases.size() == 5 ? 4 : 3));
}

// The new version keeps the permission bits (set-group-ID and set-user-ID
// among them) and the group of the file it replaces; a new file gets the
// usual ones.
TEST_F(TextFiles, ReplaceKeepsModeAndGroup) {
  namespace fs = std::filesystem;
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}, mode_t{0755},
                            mode_t{02750}, mode_t{04700}}) {
    SCOPED_TRACE(mode);
    write_file("kept.dat", "old\r\n");
    ASSERT_EQ(::chmod("kept.dat", mode), 0);
    OutFile f;
    open_out(f, "kept.dat");
    write_record(f, "new");
    close_out(f);
    struct stat st {};
    ASSERT_EQ(::stat("kept.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file("kept.dat"), "new\r\n");
  }
  // A group other than the user's first one, where the user has one (or is
  // root: any group).
  std::vector<gid_t> gids(64);
  const int n = ::getgroups(static_cast<int>(gids.size()), gids.data());
  gid_t other = ::getegid();
  for (int k = 0; k < n; ++k)
    if (gids[static_cast<std::size_t>(k)] != ::getegid()) other = gids[static_cast<std::size_t>(k)];
  if (::geteuid() == 0) other = ::getegid() + 1;
  write_file("group.dat", "old\r\n");
  if (::chown("group.dat", static_cast<uid_t>(-1), other) != 0) GTEST_SKIP() << "no other group";
  ASSERT_EQ(::chmod("group.dat", 0640), 0);
  {
    OutFile f;
    open_out(f, "group.dat");
    write_record(f, "new");
    close_out(f);
  }
  struct stat st {};
  ASSERT_EQ(::stat("group.dat", &st), 0);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Run as root, the owner is kept too.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown("group.dat", 4321, other), 0);
    OutFile f;
    open_out(f, "group.dat");
    close_out(f);
    ASSERT_EQ(::stat("group.dat", &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, other);
  }
  write_file("fresh_probe", "");
  struct stat probe {};
  ASSERT_EQ(::stat("fresh_probe", &probe), 0);
  OutFile g;
  open_out(g, "fresh.dat");
  close_out(g);
  ASSERT_EQ(::stat("fresh.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, probe.st_mode & 0777);
}

// The temporary file has a short name of its own in the directory of the
// result, so that a result name of 255 characters (the longest a directory
// entry may have) can be written.
TEST_F(TextFiles, LongestResultNameCanBeWritten) {
  namespace fs = std::filesystem;
  fs::create_directory("sub");
  const std::string leaf(255, 'r');
  for (const std::string& name : {leaf, "sub/" + leaf}) {
    SCOPED_TRACE(name.size());
    OutFile f;
    open_out(f, name);
    EXPECT_LT(fs::path(f.tmp_name).filename().string().size(), 40u) << f.tmp_name;
    EXPECT_EQ(fs::path(f.tmp_name).parent_path(), fs::path(name).parent_path().empty()
                                                      ? fs::path(".")
                                                      : fs::path(name).parent_path());
    write_record(f, "whole");
    close_out(f);
    EXPECT_EQ(read_file(name), "whole\r\n");
  }
}

// Temporary files that an earlier run left are removed when the directory is
// next written to, but only those of the program's own naming whose writing
// process is gone: not those of a living process, nor of one that holds the
// file's lock, nor any other name.
TEST_F(TextFiles, LeftoverTemporaryFilesOfGoneProcessesAreRemoved) {
  namespace fs = std::filesystem;
  // A process that has ended: its number names no process now.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // A living process holding the lock of its file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const std::string own = ".morlavine_new." + std::to_string(::getpid()) + ".1.tmp";
    const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::string self = std::to_string(::getpid());
  const std::string gone = std::to_string(ended);
  const std::vector<std::string> removed = {".morlavine_new." + gone + ".1.tmp",
                                            ".morlavine_new." + gone + ".77.tmp",
                                            // this process's number, not a file it made
                                            ".morlavine_new." + self + ".900001.tmp"};
  const std::vector<std::string> kept = {
      ".morlavine_new." + std::to_string(holder) + ".1.tmp",  // locked by a living process
      ".morlavine_new.1.5.tmp",                               // a living process (init)
      ".morlavine_new." + gone + ".tmp",                      // not of the naming
      ".morlavine_new." + gone + ".x.tmp",
      "morlavine_new." + gone + ".1.tmp",
      "spec.bad.tmp" + gone + "_1",
      "spec.bad"};
  for (const std::string& n : removed) write_file(n, "left\n");
  for (const std::string& n : kept)
    if (!fs::exists(n)) write_file(n, "kept\n");
  fs::create_directory("other");
  write_file("other/" + removed[0], "left\n");
  {
    OutFile f;
    open_out(f, "spike.dat");
    close_out(f);
  }
  for (const std::string& n : removed) EXPECT_FALSE(fs::exists(n)) << n;
  for (const std::string& n : kept) EXPECT_TRUE(fs::exists(n)) << n;
  EXPECT_TRUE(fs::exists("other/" + removed[0])) << "a directory not written to is not touched";
  {
    OutFile f;
    open_out(f, "other/spike.dat");
    close_out(f);
  }
  EXPECT_FALSE(fs::exists("other/" + removed[0]));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

TEST_F(TextFiles, StandardOutputRecordsEndCrLf) {
  CaptureStdout cap;
  write_free(std_out(), {va(" No. of periods ="), vi(1)});
  write_fmt(std_out(), "(1x,a)", {va("")});
  EXPECT_EQ(cap.text, "  No. of periods = 1\r\n \r\n");
}

// Files closed beside the job: put in place in the order closed, standard
// output held back until they are; one that cannot be put in place ends the
// job with standard output as it stood when it was closed, and the files
// closed after it are given up.
TEST_F(TextFiles, ClosedBesideTheJobAsIfClosedInTurn) {
  std::string written;
  {
    CaptureStdout cap;
    close_files_beside(true);
    OutFile a, b;
    open_out(a, "a.dat");
    write_record(a, "a");
    open_out(b, "b.dat");
    write_record(b, "b");
    write_record(std_out(), "before");
    close_out(a);
    close_out(b);
    write_record(std_out(), "after");
    finish_closing();
    flush_out(std_out());
    written = cap.text;
    close_files_beside(false);
  }
  EXPECT_EQ(read_file("a.dat"), "a\r\n");
  EXPECT_EQ(read_file("b.dat"), "b\r\n");
  EXPECT_EQ(written, "before\r\nafter\r\n");

  std::string cut;
  {
    CaptureStdout cap;
    close_files_beside(true);
    OutFile c, d;
    open_out(c, "c.dat");
    write_record(c, "c");
    write_record(std_out(), "before");
    // A directory where c.dat goes: its rename fails beside the job.
    std::filesystem::create_directories("c.dat/inside");
    close_out(c);
    write_record(std_out(), "after c");
    open_out(d, "d.dat");  // may or may not see the failure yet
    write_record(d, "d");
    try {
      close_out(d);
      finish_closing();
      ADD_FAILURE() << "no failure";
    } catch (const FatalError& e) {
      EXPECT_TRUE(has(e.what(), "Error replacing file c.dat")) << e.what();
    }
    abandon_all_out();
    cut = cap.text;
    close_files_beside(false);
  }
  EXPECT_EQ(cut, "before\r\n");
  EXPECT_FALSE(std::filesystem::exists("d.dat"));
  for (const auto& e : std::filesystem::directory_iterator("."))
    EXPECT_FALSE(has(e.path().filename().string(), ".tmp")) << e.path();
}

// Lines written at once are the records written one by one, CR LF after
// each (an empty line too, the last one with or without its LF), whether the
// file is closed in turn, closed beside the job or is standard output, and however
// many times the pending bytes are written out on the way.
TEST_F(TextFiles, LinesWrittenAtOnceAreTheRecordsOneByOne) {
  std::string many;
  for (int k = 0; k < 40000; ++k) many += "record " + std::to_string(k) + "\n";
  const std::vector<std::string> texts = {"", "one", "one\n", "a\n\nb\n", "\n", many, many + "last"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (const bool beside : {false, true}) {
      SCOPED_TRACE("text " + std::to_string(i) + (beside ? ", beside the job" : ""));
      std::string one_by_one;
      std::string_view rest = texts[i];
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        one_by_one += std::string(rest.substr(0, nl)) + "\r\n";
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      std::string out;
      {
        CaptureStdout cap;
        if (beside) close_files_beside(true);
        OutFile f;
        open_out(f, "lines.dat");
        write_record(f, "head");
        write_lines(f, texts[i]);
        write_record(f, "tail");
        close_out(f);
        finish_closing();
        close_files_beside(false);
        write_lines(std_out(), texts[i]);
        flush_out(std_out());
        out = cap.text;
      }
      EXPECT_EQ(read_file("lines.dat"), "head\r\n" + one_by_one + "tail\r\n");
      EXPECT_EQ(out, one_by_one);
    }
  }
  // Standard output written out as it goes (not taken down).
  const std::string path = (dir.path / "stdout.txt").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (std::freopen(path.c_str(), "wb", stdout) == nullptr) ::_exit(3);
    write_lines(std_out(), many);
    flush_out(std_out());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (int k = 0; k < 40000; ++k) expected += "record " + std::to_string(k) + "\r\n";
  EXPECT_EQ(read_file(path), expected);
}

// A file read while the files closed beside the job are still being put in
// place is read as the job wrote it, whatever the path it is read by (the
// name it was written as, another path to its directory, a symbolic link to
// it); reading a file of another name does not wait for it, and still reads
// that file as it is.
TEST_F(TextFiles, FileClosedBesideTheJobIsReadAsWritten) {
  std::filesystem::create_directories("sub");
  write_file("other.dat", "other\r\n");
  ::symlink("listing.dat", "link.dat");
  const std::vector<std::string> paths = {"listing.dat", "./listing.dat", "sub/../listing.dat",
                                          "link.dat", "sub/inner.dat", "./sub/./inner.dat"};
  for (int round = 0; round < 3; ++round) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path + ", round " + std::to_string(round));
      const std::string written =
          path.find("inner") != std::string::npos ? "sub/inner.dat" : "listing.dat";
      const std::string text = "round " + std::to_string(round) + " " + path;
      close_files_beside(true);
      // Several files handed over before it, so that it waits its turn.
      OutFile before[4];
      for (int k = 0; k < 4; ++k) {
        open_out(before[k], "before" + std::to_string(k) + ".dat");
        for (int r = 0; r < 2000; ++r) write_record(before[k], "padding");
        close_out(before[k]);
      }
      OutFile f;
      open_out(f, written);
      write_record(f, text);
      close_out(f);
      // A file new to the directory, read as a result file of an earlier
      // run (which looks for it first): there, and whole.
      const std::string fresh = "fresh" + std::to_string(round) + "." + std::to_string(path.size());
      OutFile n;
      open_out(n, fresh);
      write_record(n, text);
      close_out(n);
      InFile result;
      std::string got;
      EXPECT_TRUE(open_result_in(result, fresh) && read_record(result, got));
      EXPECT_EQ(got, text);
      InFile other;
      std::string rec;
      EXPECT_TRUE(open_in(other, "other.dat") && read_record(other, rec));
      EXPECT_EQ(rec, "other");
      InFile in;
      rec.clear();
      EXPECT_TRUE(open_in(in, path) && read_record(in, rec));
      EXPECT_EQ(rec, text);
      finish_closing();
      close_files_beside(false);
    }
  }
}

TEST_F(TextFiles, RecordsEndAtLfWithCrBeforeItDropped) {
  write_file("in.dat", "one\r\ntwo\n\r\nx\ry\nlast");
  InFile f;
  ASSERT_TRUE(open_in(f, "in.dat"));
  std::string rec;
  std::vector<std::string> got;
  while (read_record(f, rec)) got.push_back(rec);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "x\ry", "last"}));
  close_in(f);
  EXPECT_FALSE(f.is_open);
}

// A text input is held in memory: one longer than the bound is refused,
// naming the file and the bound, before it is read (or, when it is no
// regular file, once the bound is passed).
TEST_F(TextFiles, TextInputLongerThanTheBoundIsRefused) {
  namespace fs = std::filesystem;
  write_file("at_bound.dat", "1\n");
  fs::resize_file("at_bound.dat", max_text_file_bytes);
  write_file("past_bound.dat", "1\n");
  fs::resize_file("past_bound.dat", max_text_file_bytes + 1);
  InFile f;
  ASSERT_TRUE(open_in(f, "at_bound.dat"));
  EXPECT_EQ(f.data.size(), max_text_file_bytes);
  close_in(f);
  std::vector<std::string> refused = {"past_bound.dat"};
  if (fs::exists("/dev/zero")) refused.push_back("/dev/zero");
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const std::string msg = fatal_text([&] { open_in(f, name); });
    EXPECT_TRUE(has(msg, "File " + name + " is ")) << msg;
    EXPECT_TRUE(has(msg, std::to_string(max_text_file_bytes) + " bytes")) << msg;
    EXPECT_FALSE(f.is_open);
    EXPECT_TRUE(f.data.empty());
  }
}

TEST_F(TextFiles, MissingFile) {
  InFile f;
  EXPECT_FALSE(open_in(f, "missing.dat"));
  EXPECT_FALSE(f.is_open);
  std::string msg = fatal_text([&] { open_in_required(f, "missing.dat"); });
  EXPECT_TRUE(has(msg, "missing.dat")) << msg;
  // Reading from a file that did not open is an error, fatal unless reported.
  std::int32_t v = 0;
  EXPECT_EQ(read_free(f, {pi(v)}, true), ReadStatus::error);
  EXPECT_THROW(read_free(f, {pi(v)}), FatalError);
}

TEST_F(TextFiles, UnreadableValueIsFatalNamingFileAndRecord) {
  write_file("ctl.dat", "1\n\n2\n5!\n");
  InFile f;
  open_in_required(f, "ctl.dat");
  std::int32_t a = 0, b = 0, c = 0;
  read_free(f, {pi(a)});
  read_free(f, {pi(b)});
  std::string msg = fatal_text([&] { read_free(f, {pi(c)}); });
  EXPECT_TRUE(has(msg, "ctl.dat")) << msg;
  EXPECT_TRUE(has(msg, "record 4")) << msg;
  EXPECT_TRUE(has(msg, "5!")) << msg;
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

TEST_F(TextFiles, EndOfFileIsFatalNamingTheFile) {
  write_file("short.dat", "1 2\n");
  InFile f;
  open_in_required(f, "short.dat");
  std::int32_t a = 0, b = 0, c = 0;
  std::string msg = fatal_text([&] { read_free(f, {pi(a), pi(b), pi(c)}); });
  EXPECT_TRUE(has(msg, "short.dat")) << msg;
  EXPECT_TRUE(has(msg, "End of file")) << msg;
}

TEST_F(TextFiles, ReadWithNoPlacesAtEndOfFile) {
  write_file("one.dat", "1\n");
  InFile f;
  open_in_required(f, "one.dat");
  EXPECT_EQ(read_free(f, std::span<const Place>(), true), ReadStatus::ok);
  EXPECT_EQ(read_free(f, std::span<const Place>(), true), ReadStatus::end);
}

TEST_F(TextRead, TextPlacesInFreeFormat) {
  InFile f = text_source("abc 'd e',\"x\"\"y\" 2*'q' toolongtext\n");
  std::string a(5, '?'), b(5, '?'), c(5, '?'), d(2, '?'), e(2, '?'), g(4, '?');
  ASSERT_EQ(read_free(f, {pa(a), pa(b), pa(c), pa(d), pa(e), pa(g)}), ReadStatus::ok);
  EXPECT_EQ(a, "abc  ");
  EXPECT_EQ(b, "d e  ");
  EXPECT_EQ(c, "x\"y  ");
  EXPECT_EQ(d, "q ");
  EXPECT_EQ(e, "q ");
  EXPECT_EQ(g, "tool");
}

TEST_F(TextRead, UnclosedQuoteIsAnError) {
  InFile f = text_source("'abc\n");
  std::string a(5, ' ');
  EXPECT_EQ(read_free(f, {pa(a)}, true), ReadStatus::error);
}

TEST_F(TextRead, TemplateReadOfFieldsAndRecords) {
  InFile f = text_source("12345 -7\nxy\n", "fields");
  std::int32_t a = 0, b = 0, c = 0;
  std::string s(4, '?');
  ASSERT_EQ(read_fmt(f, "(i2,1x,i2,i4/a)", {pi(a), pi(b), pi(c), pa(s)}), ReadStatus::ok);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 45);
  EXPECT_EQ(c, -7);
  EXPECT_EQ(s, "xy  ");
  EXPECT_EQ(read_fmt(f, "(a)", {pa(s)}, true), ReadStatus::end);
}

TEST_F(TextRead, TextValueIsOneRecord) {
  InFile f = text_source("05");
  std::int32_t v = -1;
  ASSERT_EQ(read_fmt(f, "(I2.2)", {pi(v)}), ReadStatus::ok);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(read_fmt(f, "(I2.2)", {pi(v)}, true), ReadStatus::end);
}

TEST_F(TextRead, TemplateMisuseIsFatal) {
  InFile f = text_source("abc\nabc\nabc\n");
  std::int32_t v = 0;
  std::string s(3, ' ');
  EXPECT_THROW(read_fmt(f, "(a)", {pi(v)}, true), FatalError);
  EXPECT_THROW(read_fmt(f, "('x',a)", {pa(s)}, true), FatalError);
  EXPECT_THROW(read_fmt(f, "(f5.2)", {pi(v)}, true), FatalError);
}

}  // namespace

namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t b = 0;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace

// A real read in free format is the float nearest to its decimal text, bit
// for bit, at the edges of the range too: halfway cases, the largest float
// and past it (infinity), the smallest normal, the denormals and below them
// (zero), Fortran's exponent letters and a sign alone before the exponent.
TEST_F(TextRead, RealsAreTheNearestFloatAtTheEdgesOfTheRange) {
  struct Case {
    const char* text;
    const char* as_c;  // the same number as C writes it
  };
  const Case cases[] = {
      {"16777217", "16777217"},          {"16777219", "16777219"},
      {"1.00000005960464477539062500", "1.00000005960464477539062500"},
      {"0.1", "0.1"},                     {"-0.2038", "-0.2038"},
      {"+83.1887", "83.1887"},            {"3.4028234663852886e38", "3.4028234663852886e38"},
      {"3.4028235677973366e38", "3.4028235677973366e38"}, {"1e39", "1e39"},
      {"-1D40", "-1e40"},                 {"1.17549435e-38", "1.17549435e-38"},
      {"1.4e-45", "1.4e-45"},             {"7.0064923216240861e-46", "7.0064923216240861e-46"},
      {"7.1e-46", "7.1e-46"},             {"1e-50", "1e-50"},
      {"-1e-50", "-1e-50"},               {"2.5-3", "2.5e-3"},
      {"2.5d+3", "2.5e+3"},               {"5.", "5."},
      {".5", ".5"},                       {"-0", "-0"},
      {"000000000000000000000000001.5", "1.5"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InFile f = text_source(c.text);
    float v = 99.0f;
    ASSERT_EQ(read_free(f, {pr(v)}, true), ReadStatus::ok);
    EXPECT_EQ(bits_of(v), bits_of(std::strtof(c.as_c, nullptr)));
  }
}
