// The program's ends as a user meets them, through the built binary: for
// every ordinary mistake, the exit status, a line on standard error naming
// what the user wrote, standard output exactly as it has always been (the
// recorded runs in tests/data/exit_status), and earlier results untouched
// whenever the job did not run to its end.
//
// MV_RECORD_STDOUT=1 with MV_BINARY naming a build of the program whose
// standard output is the reference writes the recorded runs afresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rawwriter/raw_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t nspec = 40;
constexpr std::int32_t nchan = 30;

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

bool recording() {
  const char* r = std::getenv("MV_RECORD_STDOUT");
  return r != nullptr && std::string(r) == "1";
}

// Run r of the job (1 is the reference): smooth counts that follow the
// monitor (spectrum 1) from run to run, with a little scatter.
RawRun job_run(std::int32_t r) {
  RawRun run = sample_run(nspec, nspec, nchan);
  run.run_number = 2000 + r;
  run.rvpb[23] = 12.0f;
  for (std::int32_t s = 1; s <= nspec; ++s) {
    for (std::int32_t c = 1; c <= nchan; ++c) {
      const double base = 400 + (s * 31 + c * 7) % 90;
      const double scatter = r == 1 || s == 1 ? 0.0 : ((s * 7919 + r * 104729) % 9 - 4) / 1000.0;
      run.counts[static_cast<std::size_t>(s)][static_cast<std::size_t>(c)] =
          static_cast<std::int32_t>(base * (1.0 + 0.2 * (r - 1)) * (1.0 + scatter) + 0.5);
    }
  }
  run.compression = r == 3 ? 1 : 0;
  return run;
}

const char* const control_head =
    "'x' '!' '../'\n"
    "EXITINST ! instrument\n"
    "exit status job !\n"
    "../data/ ! data directory\n"
    "none ! no calibration file\n"
    "groups.grp !\n"
    "1   ! monitor spectrum\n"
    "2  -1\n"
    "5.0\n"
    "3.0  2.0  ! screening limits\n";

std::string control(const std::string& start_mode = "1",
                    const std::string& runs = "run1.raw 1 !\nrun2.raw 1 !\nrun3.raw 1 !\n") {
  return control_head + start_mode + "\n" + runs;
}

// Replace the first `from` in the file by `to`.
void edit_file(const fs::path& p, const std::string& from, const std::string& to) {
  std::string s = read_file(p);
  const std::size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  write_file(p, s);
}

const std::vector<std::string>& result_files() {
  static const std::vector<std::string> files = {"spec.bad", "spike.dat", "run2.bad", "run3.bad",
                                                 "run2.grp", "run3.grp",  "run2.rat", "run3.rat"};
  return files;
}

std::map<std::string, std::string> snapshot(const std::vector<std::string>& names) {
  std::map<std::string, std::string> m;
  for (const std::string& f : names) m[f] = read_file(f);
  return m;
}

// Every file under the directory with its bytes.
std::map<std::string, std::string> tree(const fs::path& top) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string rel = fs::relative(e.path(), top).string();
    m[rel] = e.is_regular_file() ? read_file(e.path()) : std::string("<dir>");
  }
  return m;
}

// The job's runs in data/, its control and groups files in work/, which
// becomes the working directory.
void make_job() {
  fs::create_directories("data");
  for (std::int32_t r = 1; r <= 3; ++r) write_raw("data/run" + std::to_string(r) + ".raw", job_run(r));
  fs::create_directory("work");
  fs::current_path("work");
  write_file("morlavine.dat", control());
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
}

struct Case {
  const char* name;
  std::function<void()> change;  // applied after a complete job, in the working directory
  int status;
  std::vector<std::string> stderr_has;  // each must appear on standard error
  bool no_stderr = false;               // standard error must stay empty
  bool root_skips = false;              // needs the permission checks of a user
  bool ends_earlier = false;            // stops before where it once went on: its standard
                                        // output is the start of the recorded one
};

// Set the word at `addr` (from 1) of a RAW file to `v`.
void set_word(const fs::path& p, std::int64_t addr, std::int32_t v) {
  std::string s = read_file(p);
  const auto u = static_cast<std::uint32_t>(v);
  for (int k = 0; k < 4; ++k)
    s[static_cast<std::size_t>((addr - 1) * 4 + k)] = static_cast<char>((u >> (8 * k)) & 0xff);
  write_file(p, s);
}

std::int32_t word(const fs::path& p, std::int64_t addr) {
  const std::string s = read_file(p);
  std::uint32_t u = 0;
  for (int k = 3; k >= 0; --k)
    u = (u << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>((addr - 1) * 4 + k)]);
  return static_cast<std::int32_t>(u);
}

std::vector<Case> cases() {
  return {
      {"clean_job", [] {}, 0, {}, true},
      // Warnings: the job goes on.
      {"calibration_file_mistyped",
       [] { edit_file("morlavine.dat", "none ! no calibration file", "mvdif.cal !"); }, 0,
       {"morlavine_new: warning: calibration file mvdif.cal not found (also tried ../mvdif.cal); "
        "the reference run's own geometry is used"}},
      {"run_line_without_marker",
       [] { edit_file("morlavine.dat", "run3.raw 1 !", "run3.raw 1"); }, 0,
       {"morlavine_new: warning: morlavine.dat line 14: run line passed over: it has no comment "
        "marker '!' after its values, so it is not read: run3.raw 1"}},
      {"run_line_with_a_tab",
       [] { edit_file("morlavine.dat", "run3.raw 1 !", "run3.raw\t1 !"); }, 0,
       {"morlavine_new: warning: morlavine.dat line 14: run line passed over: a TAB does not "
        "separate fields (use blanks), so it holds one field: run3.raw\t1"}},
      {"run_line_without_period",
       [] { edit_file("morlavine.dat", "run2.raw 1 !", "run2.raw !"); }, 0,
       {"morlavine_new: warning: morlavine.dat line 13: run line passed over: it holds one field; "
        "a run line needs a run name and a period: run2.raw"}},
      {"comment_and_blank_run_lines",
       [] { edit_file("morlavine.dat", "run2.raw 1 !", "! a comment\n\n   ! indented\nrun2.raw 1 !"); },
       0, {}, true},
      {"period_outside_the_reference_run",
       [] { edit_file("morlavine.dat", "run2.raw 1 !", "run2.raw 3 !"); }, 0,
       {"morlavine_new: warning: run run2.raw: period 3 in morlavine.dat is outside the reference "
        "run's periods 1 to 1; period 1 is read"}},
      {"start_mode_2_without_earlier_files",
       [] {
         fs::remove("spec.bad");
         fs::remove("spike.dat");
         write_file("morlavine.dat", control("2"));
       },
       0,
       {"morlavine_new: warning: start mode 2 continues an earlier job, but there is no spec.bad",
        "morlavine_new: warning: start mode 2 continues an earlier job, but there is no spike.dat"}},
      {"start_mode_3_continues_like_2", [] { write_file("morlavine.dat", control("3")); }, 0, {},
       true},
      {"spec_bad_of_another_instrument",
       [] {
         const std::string s = read_file("spec.bad");
         std::size_t at = 0;
         for (int k = 0; k < 10; ++k) at = s.find('\n', at) + 1;
         write_file("spec.bad", s.substr(0, at));
         write_file("morlavine.dat", control("2"));
       },
       0,
       {"morlavine_new: warning: spec.bad holds 10 spectra, the reference run has 40"}},
      // Stops of a stage: status 1.
      {"groups_file_missing", [] { fs::remove("groups.grp"); }, 1,
       {"morlavine_new: stopped: groups file groups.grp not found (also tried ../groups.grp); "
        "rewritten before the end: deadtime.cor, varnek_run_par.dat, varnek_sam_tcb.dat, "
        "varnek_calib.dat\n"}},
      {"too_many_groups", [] { write_file("groups.grp", "200\n2 2 20\n"); }, 1,
       {"morlavine_new: stopped: get_groups> Number of groups 200 in file groups.grp is outside "
        "0 to 160"}},
      {"group_spectrum_beyond_the_tables",
       [] { write_file("groups.grp", "2\n2 2 20\n-2 21 9000\n"); }, 1,
       {"morlavine_new: stopped: get_groups> Spectrum number 9000 in file groups.grp is outside "
        "1 to 8500"}},
      {"odd_range_count", [] { write_file("groups.grp", "1\n3 2 20 30\n"); }, 1,
       {"morlavine_new: stopped: get_groups> Group 1 in file groups.grp has the odd range count 3"}},
      {"calibration_file_of_another_instrument",
       [] {
         write_file("det.dat", "header\n5 0\ncolumns\n1 0.0 1.0 0.0 30.0\n");
         edit_file("morlavine.dat", "none ! no calibration file", "det.dat !");
       },
       1,
       {"morlavine_new: stopped: calibration file det.dat describes 5 detectors, the reference "
        "run has 40"}},
      {"too_many_spectra",
       [] {
         RawRun r = job_run(1);
         r.nsp1 = 8600;
         r.counts.resize(8601, std::vector<std::int32_t>(nchan + 1, 1));
         write_raw("../data/run1.raw", r);
       },
       1,
       {"morlavine_new: stopped: the reference run ../data/run1.raw has 8600 spectra, more than "
        "the 8500 the program holds; no file was rewritten"}},
      {"too_many_time_channels",
       [] {
         RawRun r = sample_run(2, 2, 7500);
         write_raw("../data/run1.raw", r);
       },
       1,
       {"morlavine_new: stopped: the reference run ../data/run1.raw has NTC1 = 7500, so 7501 "
        "time boundaries, more than the 7500 the program holds"}},
      // Unusable input and input/output errors: status 2.
      {"control_file_without_header", [] { write_file("morlavine.dat", "\n   \n\t\n"); }, 2,
       {"morlavine_new: morlavine.dat: the file ends before its header line"}},
      {"reference_run_missing", [] { fs::remove("../data/run1.raw"); }, 2,
       {"morlavine_new: get_run_par: cannot open the reference run's RAW file ../data/run1.raw "
        "(error code 1): it does not exist"}},
      {"data_directory_without_separator",
       [] { edit_file("morlavine.dat", "../data/ ! data directory", "../data ! data directory"); },
       2,
       {"morlavine_new: warning: the data directory ../data is a directory but does not end with "
        "'/': run files are looked for as ../data<run name>; write ../data/ in morlavine.dat",
        "cannot open the reference run's RAW file ../datarun1.raw (error code 1): it does not "
        "exist"}},
      {"later_run_cut_to_half",
       [] {
         const std::string s = read_file("../data/run2.raw");
         write_file("../data/run2.raw", s.substr(0, s.size() / 2));
       },
       2,
       {"get_data: run file ../data/run2.raw", "it is shorter than its header says: "}},
      {"later_run_is_a_directory",
       [] {
         fs::remove("../data/run3.raw");
         fs::create_directory("../data/run3.raw");
       },
       2,
       {"get_data: run file ../data/run3.raw", ": it is a directory"}},
      // The detector table cannot be read when the header claims more
      // detectors than the file holds: the screening would have gone on
      // without detectors.
      {"reference_detector_table_unreadable",
       [] {
         const fs::path ref = "../data/run1.raw";
         set_word(ref, word(ref, 23) + 67, 9999);
       },
       2,
       {"morlavine_new: get_run_par: the spectrum number of each detector of the reference run's "
        "RAW file ../data/run1.raw cannot be read (error code 4); no listing or result file has "
        "been written"},
       false, false, true},
      {"later_run_unreadable", [] { ::chmod("../data/run2.raw", 0); }, 2,
       {"get_data: run file ../data/run2.raw", ": permission denied"}, false, true},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public ::testing::TestWithParam<Case> {};

TEST_P(ExitStatus, SaysWhyAndKeepsEarlierResults) {
  const Case& c = GetParam();
  if (c.root_skips && ::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  TempDir dir;
  make_job();
  const std::string run = binary() + " >stdout.txt 2>stderr.txt";
  ASSERT_EQ(run_command(run), 0) << read_file("stderr.txt");
  const auto before = snapshot(result_files());

  c.change();
  const int status = run_command(run);
  const std::string out = read_file("stdout.txt");
  const std::string err = read_file("stderr.txt");
  ::chmod("../data/run2.raw", 0644);

  const fs::path recorded = fs::path(MV_TEST_DATA) / "exit_status" / (std::string(c.name) + ".out");
  if (recording()) {
    write_file(recorded, out);
    return;
  }
  EXPECT_EQ(status, c.status) << err;
  ASSERT_TRUE(fs::exists(recorded)) << recorded;
  if (c.ends_earlier) {
    EXPECT_EQ(read_file(recorded).rfind(out, 0), 0u) << "standard output changed:\n" << out;
  } else {
    EXPECT_EQ(out, read_file(recorded)) << "standard output changed";
  }
  for (const std::string& want : c.stderr_has)
    EXPECT_NE(err.find(want), std::string::npos) << "standard error:\n" << err << "\nlacks:\n" << want;
  if (c.no_stderr) {
    EXPECT_EQ(err, "");
  }
  if (c.status == 1) {
    EXPECT_EQ(err.rfind("morlavine_new: stopped: ", 0), 0u) << err;
  }
  if (c.status != 0) {
    EXPECT_EQ(snapshot(result_files()), before) << "a result file was rewritten";
  }
}

INSTANTIATE_TEST_SUITE_P(Mistakes, ExitStatus, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The arguments answer without reading or writing any file.
struct ArgCase {
  const char* name;
  std::string args;
  int status;
  std::string stdout_has;
  std::string stderr_has;
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class Arguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, TouchNoFile) {
  const ArgCase& c = GetParam();
  TempDir dir;
  make_job();
  ASSERT_EQ(run_command(binary() + " >../stdout.txt 2>../stderr.txt"), 0);
  const auto before = tree(dir.path / "work");
  const auto data_before = tree(dir.path / "data");

  EXPECT_EQ(run_command(binary() + " " + c.args + " >../stdout.txt 2>../stderr.txt"), c.status);
  const std::string out = read_file("../stdout.txt");
  const std::string err = read_file("../stderr.txt");
  EXPECT_EQ(tree(dir.path / "work"), before);
  EXPECT_EQ(tree(dir.path / "data"), data_before);
  if (c.stdout_has.empty())
    EXPECT_EQ(out, "");
  else
    EXPECT_NE(out.find(c.stdout_has), std::string::npos) << out;
  if (c.stderr_has.empty())
    EXPECT_EQ(err, "");
  else
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Given, Arguments,
    ::testing::Values(
        ArgCase{"help", "--help", 0, "usage: morlavine_new [--tof-bins LOW,STEP,HIGH] [--l1 METRES] | --help | --version", ""},
        ArgCase{"short_help", "-h", 0, "Exit status:", ""},
        ArgCase{"version", "--version", 0, "morlavine_new 0.", ""},
        ArgCase{"short_version", "-V", 0, "morlavine_new ", ""},
        ArgCase{"unknown_option", "--frobnicate", 2, "",
                "morlavine_new: unknown option --frobnicate; see --help"},
        ArgCase{"a_file_name", "morlavine.dat", 2, "", "morlavine_new: unexpected argument morlavine.dat; see --help"},
        ArgCase{"help_with_more", "--help extra", 2, "", "morlavine_new: unexpected argument extra; see --help"}),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.name); });

TEST(Help, NamesTheEnvironmentAndTheStatuses) {
  TempDir dir;
  ASSERT_EQ(run_command(binary() + " --help >out.txt"), 0);
  const std::string help = read_file("out.txt");
  for (const char* want : {"MORLAVINE_THREADS", "G_MAX_BUFFER_SIZE", "G_FOPEN_BUFFER_SIZE",
                           "  0  every stage ran to its end", "  1  a stage stopped the job",
                           "  2  an input/output error", "morlavine.dat", "spec.bad"})
    EXPECT_NE(help.find(want), std::string::npos) << want;
}

// On a terminal, standard error carries one line that overwrites itself
// (stage, run, block) and is cleared at the end; standard output is the same
// as without a terminal.
TEST(Progress, ShowsOnATerminalAndIsClearedAtTheEnd) {
  TempDir dir;
  make_job();

  const std::string bin = binary();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(120);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  std::string shown;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    shown.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << shown;

  for (const char* want : {"\rset-up: run parameters of run1.raw", "\rcalibration",
                           "\rratios: block 1 of 1, run 1 of 3 (run1.raw)",
                           "\rratios: block 1 of 1, run 3 of 3 (run3.raw)",
                           "\rscreening: run 2 of 3 (run2.raw)", "\rscreening: run 3 of 3 (run3.raw)"})
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in " << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << "the progress line never ends a line";
  // Cleared: the last line shown is blanked out and the cursor is back at
  // the start.
  const std::string last = "screening: run 3 of 3 (run3.raw)";
  const std::string cleared = "\r" + std::string(last.size(), ' ') + "\r";
  ASSERT_GE(shown.size(), cleared.size());
  EXPECT_EQ(shown.substr(shown.size() - cleared.size()), cleared);
  EXPECT_EQ(read_file("stdout.txt"), read_file(fs::path(MV_TEST_DATA) / "exit_status" / "clean_job.out"));
}

// A run file cut short by another program while its mapped pages are read
// raises SIGBUS: the job ends with status 2 and says so, as for any run file
// that cannot be read. (The signal is sent by hand while the program waits
// for the text of its control file, a named pipe.)
TEST(BusError, EndsWithStatusTwoAndAReason) {
  TempDir dir;
  ASSERT_EQ(::mkfifo("morlavine.dat", 0644), 0);
  const std::string bin = binary();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(120);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  // Opening the pipe for writing returns once the program has opened it for
  // reading, past the start of the job; it then waits for the text.
  const int w = ::open("morlavine.dat", O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::kill(pid, SIGBUS), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ::close(w);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(read_file("stderr.txt").find("morlavine_new: a run file was cut short by another "
                                         "program while it was being read (bus error)"),
            std::string::npos)
      << read_file("stderr.txt");
}

}  // namespace
