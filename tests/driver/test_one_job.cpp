// One job per working directory: a second job started while the first runs
// ends at once with status 2, naming the first one's process, and touches
// nothing; the first goes on undisturbed; a job after it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
    "'x' '!' '../'\nLOCKINST !\none job !\ndata/ !\nnone !\ngroups.grp !\n1\n2 -1\n5.0\n"
    "3.0 2.0\n1\n";

void write_small_job() {
  fs::create_directory("data");
  for (int r = 1; r <= 2; ++r) {
    RawRun run = sample_run(40, 40, 30);
    run.rvpb[23] = 12.0f;
    for (std::size_t s = 1; s <= 40; ++s)
      for (std::size_t c = 1; c <= 30; ++c)
        run.counts[s][c] = static_cast<std::int32_t>((400 + (s * 31 + c * 7) % 90) * r);
    write_raw("data/run" + std::to_string(r) + ".raw", run);
  }
  write_file("morlavine.dat", std::string(control_head) + "run1.raw 1 !\nrun2.raw 1 !\n");
}

// The program started in the background in the working directory, its
// standard output and error in job.out and job.err (or `out`, `err`).
pid_t start_job(const std::string& out = "job.out", const std::string& err = "job.err") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec '" + binary() + "' > " + out + " 2> " + err).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The process holds a descriptor of the directory `dir` (its lock).
bool holds_directory(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == dir) return true;
  return false;
}

// Waits (up to 10 s) until `ready` holds.
template <class F>
bool wait_for(F&& ready) {
  for (int i = 0; i < 400 && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return ready();
}

// The small job with an earlier spec.bad, started in the background; it
// waits for its groups file, a named pipe, once its set-up is done.
pid_t start_job_held_on_groups() {
  write_small_job();
  write_file("spec.bad", "earlier\n");
  if (::mkfifo("groups.grp", 0644) != 0) return -1;
  return start_job();
}

TEST(OneJobPerDirectory, SecondJobEndsAtOnceAndTheFirstGoesOn) {
  TempDir dir;
  write_small_job();
  // The first job waits for its groups file, a named pipe, while it holds
  // the directory.
  ASSERT_EQ(::mkfifo("groups.grp", 0644), 0);
  const pid_t first = start_job("first.out", "first.err");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(wait_for([&] { return holds_directory(first, dir.path); }));
  const std::string before = read_file("morlavine.dat");
  const int second = run_command("'" + binary() + "' > second.out 2> second.err");
  EXPECT_EQ(second, 2);
  EXPECT_EQ(read_file("second.err"),
            "morlavine_new: another job (process " + std::to_string(first) +
                ") is running in this directory\n");
  EXPECT_EQ(read_file("second.out"), "");
  // Let the first job have its groups file and finish.
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file("first.err");
  EXPECT_EQ(read_file("morlavine.dat"), before);
  EXPECT_NE(read_file("spec.bad"), "");
  // And the next job runs.
  fs::remove("groups.grp");
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
  EXPECT_EQ(run_command("'" + binary() + "' > third.out 2> third.err"), 0) << read_file("third.err");
}

// SIGINT, SIGTERM or SIGHUP: the job ends with 128 + the signal, says how
// far it got, gives up the file it was writing (no temporary file left) and
// leaves the earlier results as they were.
TEST(Interrupt, EndsTheJobCleanly) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const pid_t job = start_job_held_on_groups();
    ASSERT_GE(job, 0);
    ASSERT_TRUE(wait_for([&] { return holds_directory(job, dir.path); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // on to the groups file
    ::kill(job, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(job, &status, 0), job);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal";
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    const std::string err = read_file("job.err");
    EXPECT_EQ(err.rfind("morlavine_new: interrupted (", 0), 0u) << err;
    EXPECT_NE(err.find("): no run was screened; "), std::string::npos) << err;
    EXPECT_EQ(read_file("spec.bad"), "earlier\n");
    for (const auto& e : fs::directory_iterator("."))
      EXPECT_EQ(e.path().filename().string().find(".morlavine_new."), std::string::npos)
          << e.path();
  }
}

// A run file that changes while the job reads it (here: while the job waits
// for its groups file, between the set-up's reads of the reference run and
// its counts) ends the job with status 2 before any result is computed.
TEST(RunFileIdentity, AChangeEndsTheJob) {
  struct Case {
    const char* name;
    void (*change)();
    const char* says;
  };
  const Case cases[] = {
      {"grown", [] { write_file("data/run1.raw", read_file("data/run1.raw") + "more"); },
       "morlavine_new: run file data/run1.raw changed while the job read it (its size went from "},
      {"replaced",
       [] {
         const std::string bytes = read_file("data/run1.raw");
         fs::remove("data/run1.raw");
         write_file("data/run1.raw", bytes);
       },
       "morlavine_new: run file data/run1.raw changed while the job read it (another file took "
       "its name); rewritten before the end: deadtime.cor, varnek_run_par.dat, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const pid_t job = start_job_held_on_groups();
    ASSERT_GE(job, 0);
    // The groups file is read once the set-up is done: its last listing is
    // there.
    ASSERT_TRUE(wait_for([] { return fs::exists("varnek_calib.dat"); }));
    c.change();
    write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
    int status = 0;
    ASSERT_EQ(::waitpid(job, &status, 0), job);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << read_file("job.err");
    EXPECT_NE(read_file("job.err").find(c.says), std::string::npos) << read_file("job.err");
    EXPECT_EQ(read_file("spec.bad"), "earlier\n");
  }
}

// A fault that ends the job at once (here a bus error, sent by hand while the
// job waits for a run file, a named pipe, with get_ratio_new.dat open): one
// line, naming the files rewritten before, and no temporary file left.
TEST(FaultEnding, OneLineTheFilesRewrittenAndNoTemporaryFile) {
  TempDir dir;
  write_small_job();
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
  fs::remove("data/run2.raw");
  ASSERT_EQ(::mkfifo("data/run2.raw", 0644), 0);
  const pid_t job = start_job();
  ASSERT_GE(job, 0);
  auto temporary = [] {
    for (const auto& e : fs::directory_iterator("."))
      if (e.path().filename().string().find(".morlavine_new.") == 0) return true;
    return false;
  };
  // Past the groups (their geometry file is the last before the ratios),
  // with get_ratio_new.dat open.
  ASSERT_TRUE(wait_for([&] { return fs::exists("groups.grp.cal") && temporary(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(job, SIGBUS);
  int status = 0;
  ASSERT_EQ(::waitpid(job, &status, 0), job);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_file("job.err"),
            "morlavine_new: run file data/run2.raw was cut short by another program while it was "
            "being read (bus error); rewritten before the end: deadtime.cor, varnek_run_par.dat, "
            "varnek_sam_tcb.dat, varnek_calib.dat, varnek_grp.dat, groups.grp.cal\n");
  EXPECT_FALSE(temporary());
}

// A compressed spectrum whose block is one word longer than the work buffer
// is refused alike on every reading path: the run held in memory or mapped
// (the spectra expanded by all threads) and read through the stream.
TEST(CompressedBlockTooLong, RefusedAlikeOnEveryReadingPath) {
  for (const char* env : {"", "G_MAX_BUFFER_SIZE=0 ", "MORLAVINE_THREADS=1 "}) {
    SCOPED_TRACE(env);
    TempDir dir;
    write_small_job();
    write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
    RawRun run = sample_run(40, 40, 30);
    run.rvpb[23] = 12.0f;
    run.compression = 1;
    write_raw("data/run2.raw", run);
    // Spectrum 5's descriptor: its length in words, then its offset.
    std::string bytes = read_file("data/run2.raw");
    const std::int64_t at = (raw_layout(run).count_table + 2 * 5 - 1) * 4;
    const std::int32_t words = 33001;
    bytes.replace(static_cast<std::size_t>(at), 4, reinterpret_cast<const char*>(&words), 4);
    write_file("data/run2.raw", bytes);
    EXPECT_EQ(run_command(std::string(env) + "'" + binary() + "' > job.out 2> job.err"), 2);
    EXPECT_NE(read_file("job.out").find("Compressed block of 33001 words of spectrum 5 is longer "
                                        "than the work buffer of 33000 words in file data/run2.raw"),
              std::string::npos);
    EXPECT_NE(read_file("job.err").find("a compressed spectrum could not be expanded (error code 5)"),
              std::string::npos)
        << read_file("job.err");
  }
}

// A control file of thousands of lines worth a warning each (found by the
// fuzz target: every one kept, a damaged file cost gigabytes): the first
// thousand are said, then one line that the rest are not.
TEST(Warnings, AThousandAtMost) {
  TempDir dir;
  write_small_job();
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
  std::string runs;
  for (int i = 0; i < 1500; ++i) runs += "r" + std::to_string(i) + ".raw 1\n";
  write_file("morlavine.dat", std::string(control_head) + runs + "run1.raw 1 !\nrun2.raw 1 !\n");
  EXPECT_EQ(run_command("'" + binary() + "' > job.out 2> job.err"), 0) << read_file("job.err");
  const std::string err = read_file("job.err");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("morlavine_new: warning: ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1001u);
  EXPECT_NE(err.find("morlavine_new: warning: more than 1000 warnings; the rest are not shown\n"),
            std::string::npos);
}

// Run lists and groups that are probably not what their writer meant: a
// word on standard error each.
TEST(OddRunLists, SayWhatTheJobDoes) {
  struct Case {
    const char* name;
    const char* runs;
    const char* groups;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"two runs with one stem", "run1.raw 1 !\nrun2.raw 1 !\n../data/run2.raw 1 !\n",
       "2\n2 2 20\n2 21 40\n", 0,
       "morlavine_new: warning: morlavine.dat lines 13 and 14: runs run2.raw and ../data/run2.raw "
       "share the result-file stem run2: the later run's run2.rat, run2.bad and run2.grp replace "
       "the earlier's\n"},
      {"a run listed twice", "run1.raw 1 !\nrun2.raw 1 !\nrun2.raw 1 !\n", "2\n2 2 20\n2 21 40\n", 0,
       "morlavine_new: warning: morlavine.dat lines 13 and 14: run run2.raw (period 1) is listed "
       "twice: it is screened twice, and its spikes count twice\n"},
      {"the reference line without its marker", "run1.raw 1\nrun2.raw 1 !\nrun1.raw 1 !\n",
       "2\n2 2 20\n2 21 40\n", 0,
       "morlavine_new: warning: morlavine.dat line 13: run run2.raw is the reference run, the run "
       "line before it being passed over\n"},
      {"group members beyond the run's spectra", "run1.raw 1 !\nrun2.raw 1 !\n",
       "2\n2 2 20\n2 21 42\n", 0,
       "morlavine_new: warning: groups file groups.grp: group 2 names 2 spectra from 41 on, beyond "
       "the reference run's 40 spectra; they stay in the group\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_small_job();
    write_file("morlavine.dat", std::string(control_head) + c.runs);
    write_file("groups.grp", c.groups);
    EXPECT_EQ(run_command("'" + binary() + "' > job.out 2> job.err"), c.status);
    EXPECT_NE(read_file("job.err").find(c.says), std::string::npos) << read_file("job.err");
  }
}

}  // namespace

namespace {

// A job of the reference run alone is how a user gets the listings of a
// run: every stage to its end, status 0, and one warning that nothing was
// screened; the result files of an earlier job stay as they were.
TEST(ReferenceRunAlone, GivesTheListingsAndSaysNothingWasScreened) {
  TempDir dir;
  write_small_job();
  write_file("morlavine.dat", std::string(control_head) + "run1.raw 1 !\n");
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
  write_file("spec.bad", "earlier\n");
  EXPECT_EQ(run_command("'" + binary() + "' > job.out 2> job.err"), 0) << read_file("job.err");
  EXPECT_EQ(read_file("job.err"),
            "morlavine_new: warning: morlavine.dat lists only the reference run run1.raw: nothing "
            "was screened; spec.bad and spike.dat were not written\n");
  const std::string out = read_file("job.out");
  EXPECT_NE(out.find(" Done groups\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Got   40 spectra from file data/run1.raw"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" Done get ratio\r\n")) << out;
  for (const char* listing : {"varnek_run_par.dat", "varnek_sam_tcb.dat", "varnek_calib.dat",
                              "deadtime.cor", "varnek_grp.dat", "get_ratio_new.dat"})
    EXPECT_TRUE(fs::exists(listing)) << listing;
  EXPECT_EQ(read_file("spec.bad"), "earlier\n");
  EXPECT_FALSE(fs::exists("spike.dat"));
  EXPECT_FALSE(fs::exists("run1.rat"));
}

}  // namespace
