// Text files: records written with CR LF, read with LF or CR LF, and the
// fatal conditions of opening, writing and reading.
#include <gtest/gtest.h>

#include <filesystem>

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

TEST_F(TextFiles, WriteFailureIsFatalAndNamesTheFile) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  OutFile f;
  std::string msg = fatal_text([&] {
    open_out(f, "/dev/full");
    write_record(f, "lost");
    close_out(f);
  });
  EXPECT_TRUE(has(msg, "/dev/full")) << msg;
  EXPECT_EQ(f.fp, nullptr);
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

TEST_F(TextFiles, FullDeviceIsAFatalWriteError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::filesystem::create_symlink("/dev/full", "spec.bad");
  OutFile f;
  open_out(f, "spec.bad");
  write_record(f, "    1        0");
  EXPECT_THROW(close_out(f), FatalError);
}

TEST_F(TextFiles, StandardOutputRecordsEndCrLf) {
  CaptureStdout cap;
  write_free(std_out(), {va(" No. of periods ="), vi(1)});
  write_fmt(std_out(), "(1x,a)", {va("")});
  EXPECT_EQ(cap.text, "  No. of periods = 1\r\n \r\n");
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
