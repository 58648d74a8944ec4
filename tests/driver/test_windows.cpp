// What happens in the windows between two steps of a job, opened by the
// job's pause (MORLAVINE_PAUSE_AT): a run file changed between the open of a
// block and its reading, and a signal while the last files are put in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "rawwriter/raw_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

const char* const control_head =
    "'x' '!' '../'\nWININST !\nwindows !\ndata/ !\nnone !\ngroups.grp !\n1\n2 -1\n5.0\n"
    "3.0 2.0\n1\n";

// Run r's counts: spectra of the same shape, scaled with the run; `odd`
// makes run 2 differ from what its clean job reads.
RawRun run_of(int r, bool odd = false) {
  RawRun run = sample_run(40, 40, 30);
  run.rvpb[23] = 12.0f;
  for (std::size_t s = 1; s <= 40; ++s)
    for (std::size_t c = 1; c <= 30; ++c)
      run.counts[s][c] = static_cast<std::int32_t>((400 + (s * 31 + c * 7) % 90) * r *
                                                   (odd && s > 20 ? 3 : 1));
  return run;
}

void write_job() {
  fs::create_directory("data");
  write_raw("data/run1.raw", run_of(1));
  write_raw("data/run2.raw", run_of(2));
  write_raw("data/run3.raw", run_of(3));
  write_file("morlavine.dat",
             std::string(control_head) + "run1.raw 1 !\nrun2.raw 1 !\nrun3.raw 1 !\n");
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
  write_file("spec.bad", "earlier\n");
}

// The job started with MORLAVINE_PAUSE_AT=step (and the threads given),
// its output in job.out and job.err; `ignore_hup`: started as under nohup.
pid_t start_paused(const char* step, const char* threads = "4", bool ignore_hup = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_hup) ::signal(SIGHUP, SIG_IGN);
    ::setenv("MORLAVINE_PAUSE_AT", step, 1);
    ::setenv("MORLAVINE_THREADS", threads, 1);
    ::execl("/bin/sh", "sh", "-c", ("exec '" + binary() + "' > job.out 2> job.err").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits (up to 10 s) for the job's pause at `step`.
bool paused_at(const char* step) {
  const std::string marker = std::string("morlavine_paused.") + step;
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(marker);
}

void go_on(const char* step) { fs::remove(std::string("morlavine_paused.") + step); }

// Lets the job pass every further pause at `step` until it ends; its status
// (-1 when it did not exit).
int finish(pid_t job, const char* step) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(job, &status, WNOHANG);
    if (got == job) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    go_on(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The names after "rewritten before the end: " on the job's last line.
std::vector<std::string> rewritten_list(const std::string& err) {
  std::vector<std::string> names;
  const std::string head = "rewritten before the end: ";
  std::size_t at = err.rfind(head);
  if (at == std::string::npos) return names;
  at += head.size();
  const std::size_t end = err.find('\n', at);
  std::string list = err.substr(at, end - at);
  for (std::size_t from = 0;;) {
    const std::size_t comma = list.find(", ", from);
    names.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  return names;
}

// A later run changed while its block is opened (between the open and the
// first read): the job ends with status 2 naming the file and its change,
// and no result of the mixed file is written. The rewrite in place of the
// same size with its modification time put back is told by its change time.
TEST(RunFileWindow, AChangeBetweenOpenAndReadEndsTheJob) {
  struct Case {
    const char* name;
    void (*change)();
    const char* says;
  };
  const Case cases[] = {
      {"renamed over",
       [] {
         write_raw("data/other.raw", run_of(2, true));
         fs::rename("data/other.raw", "data/run2.raw");
       },
       "morlavine_new: run file data/run2.raw changed while the job read it (another file took "
       "its name); rewritten before the end: "},
      {"rewritten in place, same size, time put back",
       [] {
         struct stat before {};
         ASSERT_EQ(::stat("data/run2.raw", &before), 0);
         write_raw("data/other.raw", run_of(2, true));
         const std::string bytes = read_file("data/other.raw");
         ASSERT_EQ(bytes.size(), static_cast<std::size_t>(before.st_size));
         const int fd = ::open("data/run2.raw", O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0),
                   static_cast<ssize_t>(bytes.size()));
         ::close(fd);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, "data/run2.raw", times, 0), 0);
       },
       "morlavine_new: run file data/run2.raw changed while the job read it (it was written "
       "to); rewritten before the end: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(threads);
      TempDir dir;
      write_job();
      const pid_t job = start_paused("block", threads);
      ASSERT_GE(job, 0);
      // The reference run's block first, then run 2's.
      ASSERT_TRUE(paused_at("block"));
      go_on("block");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(paused_at("block"));
      c.change();
      EXPECT_EQ(finish(job, "block"), 2) << read_file("job.err");
      const std::string err = read_file("job.err");
      EXPECT_EQ(err.rfind(c.says, 0), 0u) << err;
      EXPECT_EQ(read_file("spec.bad"), "earlier\n");
      EXPECT_FALSE(fs::exists("run2.rat"));
      EXPECT_FALSE(fs::exists("run2.bad"));
    }
  }
}

// A signal while the last files are put in place ends the job as any other
// (128 + the signal, its line, every file rewritten named once), on either
// path; a SIGHUP the job was started to ignore (nohup) is ignored.
TEST(LastFilesWindow, ASignalEndsTheJobAndNamesEveryFileOnce) {
  for (const char* threads : {"1", "4"}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(threads) + " threads, signal " + std::to_string(sig));
      TempDir dir;
      write_job();
      const pid_t job = start_paused("last-files", threads);
      ASSERT_GE(job, 0);
      ASSERT_TRUE(paused_at("last-files"));
      ::kill(job, sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(finish(job, "last-files"), 128 + sig) << read_file("job.err");
      const std::string err = read_file("job.err");
      EXPECT_EQ(err.rfind("morlavine_new: interrupted (", 0), 0u) << err;
      EXPECT_NE(err.find("): runs 2 to 3 of 3 screened; spec.bad and spike.dat hold the results "
                         "up to run 3; rewritten before the end: "),
                std::string::npos)
          << err;
      const std::vector<std::string> names = rewritten_list(err);
      const std::set<std::string> once(names.begin(), names.end());
      EXPECT_EQ(once.size(), names.size()) << err;
      // spec.bad is written after each run, and named once.
      for (const char* f : {"varnek_run_par.dat", "get_ratio_new.dat", "run2.rat", "spec.bad",
                            "spike.dat", "run2.bad", "run2.grp", "run3.bad"})
        EXPECT_EQ(once.count(f), 1u) << f << "\n" << err;
      EXPECT_NE(read_file("spec.bad"), "earlier\n");
    }
    SCOPED_TRACE("nohup");
    TempDir dir;
    write_job();
    const pid_t job = start_paused("last-files", threads, true);
    ASSERT_GE(job, 0);
    ASSERT_TRUE(paused_at("last-files"));
    ::kill(job, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finish(job, "last-files"), 0) << read_file("job.err");
    EXPECT_EQ(read_file("job.err"), "");
  }
}

// A signal while the job sets itself up (its records and diagnostics reset)
// ends it as any other, before it reads a run file.
TEST(StartWindow, ASignalBeforeTheFirstStageEndsTheJob) {
  TempDir dir;
  write_job();
  const pid_t job = start_paused("start");
  ASSERT_GE(job, 0);
  ASSERT_TRUE(paused_at("start"));
  ::kill(job, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(finish(job, "start"), 128 + SIGTERM);
  EXPECT_EQ(read_file("job.err"),
            "morlavine_new: interrupted (SIGTERM): no run was screened; no file was rewritten\n");
  EXPECT_EQ(read_file("spec.bad"), "earlier\n");
}

// A later run that proves unusable once the listings, get_ratio_new.dat
// among them, have been rewritten: its refusal names the files rewritten
// instead of saying that none was.
TEST(RefusalAfterListings, NamesTheFilesRewritten) {
  TempDir dir;
  write_job();
  RawRun other = sample_run(40, 40, 20);
  write_raw("data/run3.raw", other);
  EXPECT_EQ(run_command("'" + binary() + "' > job.out 2> job.err"), 2);
  const std::string err = read_file("job.err");
  EXPECT_EQ(err.rfind("morlavine_new: get_data: run file data/run3.raw has 20 time channels, the "
                      "reference run has 30; it cannot be compared; rewritten before the end: ", 0),
            0u)
      << err;
  EXPECT_EQ(err.find("no result file"), std::string::npos) << err;
  const std::vector<std::string> names = rewritten_list(err);
  const std::set<std::string> once(names.begin(), names.end());
  EXPECT_EQ(once.size(), names.size()) << err;
  EXPECT_EQ(once.count("varnek_run_par.dat"), 1u) << err;
  EXPECT_EQ(read_file("spec.bad"), "earlier\n");
}

}  // namespace
