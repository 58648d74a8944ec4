// Faults of the file system and of the process around a screening job: the
// program either completes, or ends with a diagnostic and leaves every result
// file as it was or whole; never a file cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/morlavine_new.h"
#include "fault_job.h"
#include "geometry/get_calibration_new.h"
#include "geometry/get_groups_azi.h"
#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "records/records.h"
#include "screening/get_ratio_new.h"
#include "setup/get_run_par_new.h"
#include "setup/get_tcbs_new.h"
#include "support/support.h"
#include "text/text.h"

namespace {

using namespace faults;

// The files written before the screening of the first run: the listings of
// the set-up, the calibration and the groups.
const std::set<std::string> set_up_files = {"varnek_run_par.dat", "deadtime.cor",
                                            "varnek_sam_tcb.dat", "varnek_calib.dat",
                                            "varnek_grp.dat",     "groups.grp.cal"};
// ... and those of the ratio stage.
const std::set<std::string> ratio_files = {"get_ratio_new.dat", "run2.rat", "run3.rat",
                                           "run4.rat"};

std::set<std::string> joined(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> u = a;
  u.insert(b.begin(), b.end());
  return u;
}

bool is_one_of(const std::string& text, const std::vector<std::string>& versions) {
  return std::find(versions.begin(), versions.end(), text) != versions.end();
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_records();
    reset_rawfile();
    complete = complete_results(dir.path / "scratch");
    ASSERT_FALSE(complete.empty()) << "the job does not complete without faults";
    write_job(data, work);
    plant_old_versions(work);
  }

  int run(const std::string& env = "") {
    return run_in(work, env + "'" + binary() + "'", dir.path / "out.txt", dir.path / "err.txt");
  }
  std::string err() const { return read_file(dir.path / "err.txt"); }
  std::string out() const { return read_file(dir.path / "out.txt"); }

  // The files in `fresh` are complete, every other result file is its old
  // version; nothing of an unfinished file is left.
  void expect_files(const std::set<std::string>& fresh, const fs::path& where) {
    for (const std::string& f : result_files()) {
      const std::string text = read_file(where / f);
      if (fresh.count(f) != 0) {
        EXPECT_TRUE(is_one_of(text, whole_versions(f, complete))) << f << " is not complete";
      } else {
        EXPECT_EQ(text, old_version(f)) << f << " was changed";
      }
    }
    EXPECT_EQ(leftovers(where), std::vector<std::string>{});
  }
  void expect_files(const std::set<std::string>& fresh) { expect_files(fresh, work); }

  // Every result file is its old version or complete.
  void expect_old_or_whole(const fs::path& where, const std::string& context) {
    for (const std::string& f : result_files()) {
      const std::string text = read_file(where / f);
      EXPECT_TRUE(text == old_version(f) || is_one_of(text, whole_versions(f, complete)))
          << f << " is cut short or mixed (" << context << ")";
    }
  }

  TempDir dir;
  fs::path data = dir.path / "data";
  fs::path work = dir.path / "work";
  std::map<std::string, std::string> complete;
};

// ... and keeps the permission bits of the files it replaces.
TEST_F(FaultTest, WithoutFaultsEveryResultFileIsReplaced) {
  const std::map<std::string, fs::perms> modes = {
      {"spec.bad", fs::perms::owner_read | fs::perms::owner_write},
      {"run3.grp", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"varnek_calib.dat", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read}};
  for (const auto& [f, m] : modes) fs::permissions(work / f, m);
  EXPECT_EQ(run(), 0) << err();
  for (const auto& [f, m] : modes)
    EXPECT_EQ(fs::status(work / f).permissions(), m) << f;
  expect_files(joined(joined(set_up_files, ratio_files),
                      {"spec.bad", "run2.bad", "run3.bad", "run4.bad", "spike.dat", "run2.grp",
                       "run3.grp", "run4.grp"}));
  EXPECT_EQ(snapshot(work), complete);
}

// ---- result files that cannot be written ----------------------------------

TEST_F(FaultTest, ReadOnlyWorkingDirectoryChangesNothing) {
  std::string command;
  if (::geteuid() != 0) {
    fs::permissions(work, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    command = "'" + binary() + "'";
  } else if (can_mount()) {
    // Permissions do not stop root: a read-only bind mount of the directory.
    const std::string w = work.string();
    command = "unshare -m sh -c \"mount --bind " + w + " " + w + " && mount -o remount,bind,ro " +
              w + " " + w + " && cd " + w + " && exec '" + binary() + "'\"";
  } else {
    GTEST_SKIP() << "running as root without the right to mount: a read-only working "
                    "directory cannot be made here";
  }
  const int status = run_in(work, command, dir.path / "out.txt", dir.path / "err.txt");
  fs::permissions(work, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(status, 2);
  EXPECT_NE(err().find("deadtime.cor"), std::string::npos) << err();
  // The reason is the directory, whatever the file's own permissions.
  EXPECT_NE(err().find("; the directory . must be writable"), std::string::npos) << err();
  expect_files({});
}

// A result file whose place is taken by something that is no regular file:
// a directory, a named pipe (which once held the program up for good: the
// run has a time limit), a symbolic link to a device. The job ends with
// status 2 when it comes to that file, which stays as it is; what was written
// before it is complete, the rest old.
TEST_F(FaultTest, ResultTargetIsNoRegularFile) {
  enum Kind { directory, pipe, link_to_device };
  struct Case {
    std::string target;
    Kind kind;
    std::string said;
    std::set<std::string> fresh;  // complete afterwards
  };
  const std::set<std::string> before_calib = {"varnek_run_par.dat", "deadtime.cor",
                                              "varnek_sam_tcb.dat"};
  const std::set<std::string> before_run3_grp =
      joined(joined(set_up_files, ratio_files),
             {"spec.bad", "run2.bad", "run3.bad", "spike.dat", "run2.grp"});
  const std::vector<Case> cases = {
      {"varnek_calib.dat", directory, "a directory", before_calib},
      {"varnek_calib.dat", pipe, "a named pipe", before_calib},
      {"spec.bad", directory, "a directory", joined(set_up_files, ratio_files)},
      {"spec.bad", link_to_device, "(/dev/full): it is a character device",
       joined(set_up_files, ratio_files)},
      {"run3.grp", directory, "a directory", before_run3_grp},
      {"run3.grp", pipe, "a named pipe", before_run3_grp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.said);
    if (c.kind == link_to_device && !fs::exists("/dev/full")) continue;
    plant_old_versions(work);
    const fs::path p = work / c.target;
    fs::remove(p);
    if (c.kind == directory) fs::create_directory(p);
    if (c.kind == pipe) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
    if (c.kind == link_to_device) fs::create_symlink("/dev/full", p);
    EXPECT_EQ(run("timeout -s KILL 60 "), 2);
    EXPECT_NE(err().find("file " + c.target), std::string::npos) << err();
    EXPECT_NE(err().find(c.said), std::string::npos) << err();
    const fs::file_status st = fs::symlink_status(p);
    EXPECT_EQ(st.type(), c.kind == directory ? fs::file_type::directory
                         : c.kind == pipe    ? fs::file_type::fifo
                                             : fs::file_type::symlink);
    fs::remove(p);
    write_file(p, old_version(c.target));
    expect_files(c.fresh);
  }
}

// A result file that is a symbolic link to a regular file: the file it
// names is replaced, the link stays.
TEST_F(FaultTest, LinkedResultFileReplacesItsTarget) {
  fs::create_directory(dir.path / "kept");
  write_file(dir.path / "kept" / "spike.dat", old_version("spike.dat"));
  fs::remove(work / "spike.dat");
  fs::create_symlink("../kept/spike.dat", work / "spike.dat");
  EXPECT_EQ(run(), 0) << err();
  EXPECT_TRUE(fs::is_symlink(work / "spike.dat"));
  EXPECT_EQ(read_file(dir.path / "kept" / "spike.dat"), complete.at("spike.dat"));
  EXPECT_EQ(leftovers(dir.path / "kept"), std::vector<std::string>{});
}

// A working directory on a file system that fills up part of the way: the
// job ends with the device's message, and every result file is its old
// version or complete.
TEST_F(FaultTest, FileSystemFullPartOfTheWay) {
  if (!can_mount()) GTEST_SKIP() << "no right to mount a small file system here";
  const fs::path stage = dir.path / "stage";
  const fs::path after = dir.path / "after";
  fs::rename(work, stage);
  fs::create_directory(work);
  fs::create_directory(after);
  // The inputs and the old versions take 20 pages of the file system, the
  // complete results 56: the job needs about 60 pages.
  for (const char* size : {"100k", "160k", "200k"}) {
    SCOPED_TRACE(size);
    fs::remove_all(after);
    fs::create_directory(after);
    const std::string w = work.string();
    const std::string command =
        std::string("unshare -m sh -c \"mount -t tmpfs -o size=") + size + " tmpfs " + w +
        " && cp -a " + stage.string() + "/. " + w + " && cd " + w + " && '" + binary() +
        "' > ../out.txt 2> ../err.txt; echo \\$? > ../status.txt; cp -a " + w + "/. " +
        after.string() + "\"";
    ASSERT_EQ(run_command(command), 0);
    EXPECT_EQ(read_file(dir.path / "status.txt"), "2\n");
    EXPECT_NE(err().find("No space left on device"), std::string::npos) << err();
    expect_old_or_whole(after, size);
    EXPECT_EQ(leftovers(after), std::vector<std::string>{});
  }
}

// Standard output that cannot be written: the job ends with status 2.
TEST_F(FaultTest, StandardOutputToAFullDevice) {
  const int status = run_command("cd '" + work.string() + "' && '" + binary() +
                                 "' > /dev/full 2> '" + (dir.path / "err.txt").string() + "'");
  EXPECT_EQ(status, 2);
  EXPECT_NE(err().find("standard output"), std::string::npos) << err();
  expect_old_or_whole(work, "standard output full");
  EXPECT_EQ(leftovers(work), std::vector<std::string>{});
}

// ---- run files cut short ----------------------------------------------------

// A run file truncated. When its open still succeeds (the reference run and
// runs 3 and 4 have no notes section, whose first word the open reads at the
// end of the file), the counts cannot be read and the job ends with status 2;
// when the open fails (run 2, or a cut inside the summary), the read of the
// run's parameter block fails too, which stops the job (status 2) after its
// message. Either way before the ratio stage has written anything: the set-up
// listings are complete, every ratio and result file is old.
TEST_F(FaultTest, TruncatedRunFile) {
  struct Case {
    std::string what;
    std::string file;
    std::int64_t keep_words;  // from the start of the data section; < 0: bytes of the file
    int status;
    std::string message;  // on standard error (status 2) or output (status 0)
  };
  const std::vector<Case> cases = {
      // The set-up reads only the header sections: a reference run cut in its
      // counts passes it.
      {"reference run, plain counts cut", "run1.raw", 1000, 2, "run1.raw"},
      {"compressed counts cut in the descriptors", "run3.raw", 33 + 40, 2, "run3.raw"},
      {"compressed counts cut in the blocks", "run4.raw", 33 + 2 * 601 + 50, 2, "run4.raw"},
      {"notes section cut off", "run2.raw", 100, 2, "run2.raw"},
      {"summary cut", "run3.raw", -100, 2, "run3.raw"},
  };
  for (const char* env : {"", "G_MAX_BUFFER_SIZE=0 "}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(env) + c.what);
      write_job(data, work);
      plant_old_versions(work);
      const fs::path p = data / c.file;
      const std::int64_t data_word = raw_layout(sample_run(600, 600, 400)).data;
      const std::int64_t bytes = c.keep_words < 0 ? -c.keep_words : 4 * (data_word - 1 + c.keep_words);
      ASSERT_LT(bytes, static_cast<std::int64_t>(fs::file_size(p)));
      fs::resize_file(p, static_cast<std::uintmax_t>(bytes));
      EXPECT_EQ(run(env), c.status);
      const std::string said = c.status == 2 ? err() : out();
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
      expect_files(set_up_files);
    }
  }
}

// The reference run's file changes between its set-up and the reading of
// its counts (inside one process: the stages one after another, the file
// cut or removed before the ratio stage). Read whole or on demand through
// the stream, the job ends before the ratio stage writes anything.
TEST_F(FaultTest, ReferenceRunChangesAfterItsSetUp) {
  struct Case {
    std::string what;
    bool remove;
    bool stream;
  };
  const std::vector<Case> cases = {{"cut, read whole", false, false},
                                   {"cut, read on demand", false, true},
                                   {"removed, read whole", true, false},
                                   {"removed, read on demand", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_job(data, work);
    plant_old_versions(work);
    reset_records();
    reset_rawfile();
    if (c.stream) setenv("G_MAX_BUFFER_SIZE", "0", 1);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(work);
    bool stopped = false, failed = false;
    {
      CaptureStdout captured;
      try {
        Control ctl;
        read_control(ctl);
        get_run_par(ctl.run_name, 1);
        get_tcbs(ctl.run_name);
        run_par.ntcb = run_par.ntcb_ref;
        run_par.ntc = run_par.ntc_ref;
        for (std::int32_t k = 1; k <= run_par.ntcb_ref; ++k) run_par.tcb[k] = run_par.tcb_run[k];
        for (std::int32_t k = 1; k <= run_par.ntc_ref; ++k) run_par.tcw[k] = run_par.tcw_run[k];
        run_calibration(ctl.run_name, 1, ctl.calib_file);
        get_groups(ctl.start_mode);
        const fs::path ref = data / "run1.raw";
        if (c.remove)
          fs::remove(ref);
        else
          fs::resize_file(ref, fs::file_size(ref) / 2);
        get_ratio(static_cast<std::int32_t>(ctl.run_name.size()), ctl.run_name, ctl.period);
      } catch (const StopProgram&) {
        stopped = true;
      } catch (const FatalError& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("run1.raw"), std::string::npos) << e.what();
      }
      abandon_all_out();
    }
    fs::current_path(old_cwd);
    unsetenv("G_MAX_BUFFER_SIZE");
    reset_rawfile();
    // A cut file cannot give its counts, a removed one cannot be opened (the
    // read of its parameter block fails): both end the job with an error.
    EXPECT_TRUE(failed);
    EXPECT_FALSE(stopped);
    expect_files(set_up_files);
  }
}

// ---- the program killed -----------------------------------------------------

// A killed run leaves its temporary file ".morlavine_new.<process>.<serial>.tmp".
// A later process of the same number (process numbers repeat, and a program
// started as the first process of a container always has number 1) makes
// the same names in the same order: a name taken is passed over.
TEST_F(FaultTest, TemporaryFileLeftWithTheSameNameIsPassedOver) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work);
  OutFile probe;
  open_out(probe, "probe.txt");
  const std::string leaf = fs::path(probe.tmp_name).filename().string();
  close_out(probe);
  const std::string head = ".morlavine_new." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(leaf.substr(0, head.size()), head) << leaf;
  const unsigned serial = static_cast<unsigned>(std::stoul(leaf.substr(head.size())));
  const auto name = [&](unsigned k) { return head + std::to_string(k) + ".tmp"; };
  for (unsigned k = serial + 1; k <= serial + 20; ++k) write_file(name(k), "left\n");
  {
    OutFile f;
    open_out(f, "spike.dat");
    write_free(f, {va("new")});
    close_out(f);
  }
  EXPECT_EQ(read_file("spike.dat"), " new\r\n");
  EXPECT_EQ(read_file(name(serial + 1)), "left\n");
  fs::current_path(old_cwd);
}

// The same with the program: started as process 1 of a process namespace of
// its own, with the temporary file of the first file it writes left by a
// killed run of the same number: the name is passed over, and the leftover
// (its writer gone: the number is the program's own) removed.
TEST_F(FaultTest, RunAsTheFirstProcessAfterAKilledOne) {
  if (run_command("unshare -pf true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no right to make a process namespace here";
  write_file(work / ".morlavine_new.1.1.tmp", "left by a killed run\n");
  EXPECT_EQ(run_in(work, "unshare -pf '" + binary() + "'", dir.path / "out.txt",
                   dir.path / "err.txt"),
            0)
      << err();
  EXPECT_EQ(snapshot(work), complete);
  EXPECT_EQ(leftovers(work), std::vector<std::string>{});
}

pid_t start_job(const fs::path& work) {
  const std::string bin = binary();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The job started in `work` and killed with SIGKILL after `seconds`.
bool job_killed_after(const fs::path& work, double seconds) {
  const pid_t pid = start_job(work);
  if (pid <= 0) return false;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ::kill(pid, SIGKILL);
  int st = 0;
  return ::waitpid(pid, &st, 0) == pid;
}

// SIGKILL at moments spread over the job's run time, again and again in the
// same directory: afterwards every result file is its old version or
// complete. A complete run in that directory then gives the complete files.
TEST_F(FaultTest, KilledAtAnyMomentLeavesEveryFileWhole) {
  const double span = std::max(complete_seconds(), 0.05) * 1.1;
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> moment(0.0, span);
  std::int32_t changed_some = 0;
  for (int k = 0; k < 24; ++k) {
    plant_old_versions(work);
    ASSERT_TRUE(job_killed_after(work, moment(rng)));
    expect_old_or_whole(work, "kill " + std::to_string(k));
    const auto now = snapshot(work);
    std::int32_t fresh = 0;
    for (const auto& [f, text] : now) fresh += text != old_version(f) ? 1 : 0;
    if (fresh > 0 && fresh < static_cast<std::int32_t>(result_files().size())) ++changed_some;
  }
  RecordProperty("kills_between_first_and_last_file", changed_some);
  // A killed job leaves the temporary file it was writing; it is never
  // taken for a result file, and the next run removes it.
  RecordProperty("temporary_files_left", static_cast<int>(leftovers(work).size()));
  EXPECT_EQ(run(), 0) << err();
  EXPECT_EQ(snapshot(work), complete);
  EXPECT_EQ(leftovers(work), std::vector<std::string>{});
}

// The first job in a directory that holds no results yet, killed at moments
// spread over its run time: every result name then holds a complete file or
// nothing; no partial file stands under a result name.
TEST_F(FaultTest, FirstJobKilledLeavesNoPartialResult) {
  const double span = std::max(complete_seconds(), 0.05) * 1.1;
  std::mt19937 rng(20261219);
  std::uniform_real_distribution<double> moment(0.0, span);
  for (int k = 0; k < 24; ++k) {
    for (const std::string& f : result_files()) fs::remove(work / f);
    ASSERT_TRUE(job_killed_after(work, moment(rng)));
    for (const std::string& f : result_files()) {
      if (!fs::exists(work / f)) continue;
      EXPECT_TRUE(is_one_of(read_file(work / f), whole_versions(f, complete)))
          << f << " is cut short (kill " << k << ")";
    }
  }
  EXPECT_EQ(run(), 0) << err();
  EXPECT_EQ(snapshot(work), complete);
}

// ---- the program killed at every system call that changes files -------------

bool can_trace() {
  static const int ok = run_command("strace -f -qq -o /dev/null true > /dev/null 2>&1") == 0 ? 1 : 0;
  return ok == 1;
}

// The system calls at which the job is killed: every open, write, flush to
// disk, close, rename and removal it makes, of result files and of every
// other file (inputs, standard output) alike.
const std::vector<std::string> kill_calls = {"openat", "write", "fsync", "close", "rename",
                                             "unlink"};

// The plain single-threaded path; the leak checker of a sanitizer build
// cannot work under a tracer.
constexpr const char* traced_env = "MORLAVINE_THREADS=1 ASAN_OPTIONS=detect_leaks=0 ";

// How many calls of each kind a complete run of the job makes.
std::map<std::string, int> count_calls(const fs::path& work, const fs::path& scratch) {
  std::string set;
  for (const std::string& c : kill_calls) set += (set.empty() ? "" : ",") + c;
  const fs::path trace = scratch / "trace.txt";
  const int st = run_in(work,
                        std::string(traced_env) + "strace -f -qq -o '" + trace.string() + "' -e trace=" +
                            set + " '" + binary() + "'",
                        scratch / "count.out", scratch / "count.err");
  std::map<std::string, int> n;
  if (st != 0) return n;
  const std::string text = read_file(trace);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    for (const std::string& c : kill_calls) {
      const std::size_t p = line.find(c + "(");
      if (p != std::string::npos && (p == 0 || line[p - 1] == ' ')) {
        ++n[c];
        break;
      }
    }
  }
  return n;
}

// SIGKILL at each call of each kind in turn (the Nth write, the Nth rename,
// ...), the call not made: every kill point of the job, not a sample. After
// each kill every result file is its old version or complete; a complete run
// afterwards gives the complete files and removes what the killed runs left.
TEST_F(FaultTest, KilledAtEveryWriteRenameAndClose) {
  if (!can_trace()) GTEST_SKIP() << "no strace, or no right to trace a process here";
  plant_old_versions(work);
  const std::map<std::string, int> calls = count_calls(work, dir.path);
  ASSERT_FALSE(calls.empty()) << read_file(dir.path / "count.err");
  ASSERT_GT(calls.at("rename"), 10);
  struct Point {
    std::string call;
    int nth;
  };
  std::vector<Point> points;
  for (const auto& [c, n] : calls)
    for (int k = 1; k <= n; ++k) points.push_back({c, k});

  // Several jobs at once, each in a working directory of its own.
  const unsigned workers =
      std::max(1u, std::min(6u, std::thread::hardware_concurrency() / 2));
  std::vector<fs::path> dirs;
  for (unsigned w = 0; w < workers; ++w) {
    dirs.push_back(dir.path / ("killed" + std::to_string(w)));
    write_job(data, dirs.back());
  }
  std::atomic<std::size_t> next{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::atomic<int> not_killed{0};
  std::atomic<int> mixed_points{0};
  const auto work_through = [&](unsigned w) {
    const fs::path wd = dirs[w];
    for (std::size_t k = next++; k < points.size(); k = next++) {
      const Point& p = points[k];
      plant_old_versions(wd);
      const std::string where = p.call + " " + std::to_string(p.nth);
      const int st = run_in(wd,
                            std::string(traced_env) + "strace -f -qq -o /dev/null -e trace=" + p.call +
                                " -e inject=" + p.call + ":signal=KILL:when=" + std::to_string(p.nth) + " '" +
                                binary() + "'",
                            wd / ".." / ("out" + std::to_string(w)),
                            wd / ".." / ("err" + std::to_string(w)));
      if (st == 0) ++not_killed;
      std::int32_t fresh = 0;
      for (const std::string& f : result_files()) {
        const std::string text = read_file(wd / f);
        if (text == old_version(f)) continue;
        ++fresh;
        if (!is_one_of(text, whole_versions(f, complete))) {
          std::lock_guard<std::mutex> g(failures_lock);
          failures.push_back(f + " cut short or mixed after the kill at " + where);
        }
      }
      if (fresh > 0 && fresh < static_cast<std::int32_t>(result_files().size())) ++mixed_points;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work_through, w);
  for (std::thread& t : pool) t.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(not_killed.load(), 0) << "a kill point the job did not reach";
  RecordProperty("kill_points", static_cast<int>(points.size()));
  RecordProperty("kills_between_first_and_last_file", mixed_points.load());
  for (const fs::path& wd : dirs) {
    EXPECT_EQ(run_in(wd, "'" + binary() + "'", dir.path / "out.txt", dir.path / "err.txt"), 0)
        << err();
    EXPECT_EQ(snapshot(wd), complete);
    EXPECT_EQ(leftovers(wd), std::vector<std::string>{});
  }
}

}  // namespace
