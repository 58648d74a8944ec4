// Run set-up: run parameters, dead times and time-channel boundaries of a
// small RAW run, checked against listings worked out by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "d4c/get_run_par_d4c.h"
#include "rawfile/rawfile.h"
#include "rawwriter/d4c_writer.h"
#include "records/records.h"
#include "setup/get_deadtimes.h"
#include "setup/get_run_par_new.h"
#include "setup/get_tcbs_new.h"
#include "setup/small_run.h"
#include "support/support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

// The captured text and the working directory belong to one test, while run_par and the raw-file
// state are global, so both are reset before every test. TearDown runs before the members are
// destroyed, so reset_rawfile still runs inside the temporary directory.
struct SetupTest : ::testing::Test {
  TempDir dir;
  CaptureStdout out;
  void SetUp() override {
    reset_records();
    reset_rawfile();
  }
  void TearDown() override { reset_rawfile(); }
};

// The last record of a captured text (without its CR LF).
std::string last_line(const std::string& text) {
  std::string t = text;
  // Only one trailing CR LF is dropped: "a\r\nb\r\n" becomes "a\r\nb", and the search below then
  // yields "b". Text without any LF is returned whole.
  if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0) t.resize(t.size() - 2);
  const std::size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Modules are numbered by the first appearance of each crate and module pair along the detectors:
// (1,1) is 1, (1,2) is 2 and (2,1) is 3, which gives the 5, 3 and 8 detectors listed. Where
// detectors share a spectrum the last one is kept, so spectrum 2 lists detector 3, not 2.
TEST_F(SetupTest, RunParametersOfSmallRun) {
  const auto runs = put_run(small_run());
  get_run_par(runs, 1);

  // The second record has the form that each get_deadtimes call prints; this stage leaves
  // deadtime.cor behind as well.
  EXPECT_EQ(out.text, crlf(" " + small_run_path() + "\n             0"));
  EXPECT_EQ(read_file("varnek_run_par.dat"),
            crlf(small_run_path() +
                 "\n"
                 "  No. of periods =  1\n"
                 "  No. of spectra =  14\n"
                 "  No. of detectors =  16\n"
                 "  No. of modules =  3\n"
                 "  No. of detectors per module\n"
                 "     5     3     8\n"
                 "  Detector spectrum numbers:- \n"
                 "     1     2     2     3     0     4     5     6     7     8\n"
                 "     9    10    11    12    13    14\n"
                 "  Spectrum detector numbers:- \n"
                 "     1     3     4     6     7     8     9    10    11    12\n"
                 "    13    14    15    16\n"
                 "  Module number of each detector\n"
                 "     1     2     3     1     3     3     1     2     3     3\n"
                 "     2     3     1     1     3     3"));
  // Four rows for three modules, because the table starts with a row 0.
  EXPECT_EQ(read_file("deadtime.cor"), crlf(" 0. 0. 0.\n 1 0. 0.\n 2 0. 0.\n 3 0. 0."));

  // One more than the 14 spectra of the listing, for a run of a single period.
  EXPECT_EQ(run_par.nspec_period, 15);
  EXPECT_EQ(run_par.ntc, 11);  // refreshed by the open
  EXPECT_EQ(run_par.run_header, fixed_text(small_run().header, 256));
  EXPECT_EQ(run_par.mod_crate[3], 2);
  EXPECT_EQ(run_par.mod_modn[2], 2);
}

TEST_F(SetupTest, DeadTimeTableIsWrittenAfreshOnEveryCall) {
  run_par.nmod = 2;
  // A stale value that the call has to set back to zero, both in the record and in the file.
  run_par.mod_dead_time_1[1] = 7.0f;
  // These 48 bytes outlast the 31 of the new table, so a file that was not cut short would show a
  // leftover tail. The second call below would double the rows if it appended.
  write_file("deadtime.cor", "old contents that are longer than the new ones\r\n");
  get_deadtimes();
  get_deadtimes();
  EXPECT_EQ(read_file("deadtime.cor"), crlf(" 0. 0. 0.\n 1 0. 0.\n 2 0. 0."));
  EXPECT_EQ(run_par.mod_dead_time_1[1], 0.0f);
  EXPECT_EQ(out.text, crlf("             0\n             0"));
}

// Raw boundaries become microseconds as (raw + 128) / 16, so 0 gives 8, 160 gives 18 and 3200
// gives 208. The first ten channels are therefore 10 wide and the last is 208 - 108 = 100.
TEST_F(SetupTest, TimeChannelBoundariesOfSmallRun) {
  const auto runs = put_run(small_run());
  get_tcbs(runs);

  EXPECT_EQ(out.text, "");
  EXPECT_EQ(read_file("varnek_sam_tcb.dat"),
            crlf(small_run_path() +
                 "\n"
                 "  No. of time channels =  11\n"
                 "  No. of time channel boundaries =  12\n"
                 "  Time channel boundaries (musec) :- \n"
                 "  0.800000E+01  0.180000E+02  0.280000E+02  0.380000E+02  0.480000E+02\n"
                 "  0.580000E+02  0.680000E+02  0.780000E+02  0.880000E+02  0.980000E+02\n"
                 "  0.108000E+03  0.208000E+03\n"
                 "  Time channel widths (musec) :- \n"
                 "  0.100000E+02  0.100000E+02  0.100000E+02  0.100000E+02  0.100000E+02\n"
                 "  0.100000E+02  0.100000E+02  0.100000E+02  0.100000E+02  0.100000E+02\n"
                 "  0.100000E+03"));
  EXPECT_EQ(run_par.ntc, 11);
  EXPECT_EQ(run_par.ntcb, 12);
  EXPECT_EQ(run_par.ntc_ref, 11);
  EXPECT_EQ(run_par.ntcb_ref, 12);
  // The tables count from 1: entry 12 is the last boundary and entry 11 the last width. Entry 13
  // lies past the run's data and must read zero.
  EXPECT_EQ(run_par.tcb_run[12], 208.0f);
  EXPECT_EQ(run_par.tcw_run[11], 100.0f);
  EXPECT_EQ(run_par.tcb_run[13], 0.0f);
}

TEST_F(SetupTest, D4cHasOneChannelAndNoFile) {
  run_par.inst_name = fixed_text("D4C", 256);
  // No such file is made, so the call can succeed only by not opening the run. The single channel
  // goes from -1 to 1, hence the width of 2.
  const std::vector<std::string> runs{fixed_text("missing.d4c", 256)};
  get_tcbs(runs);
  EXPECT_EQ(read_file("varnek_sam_tcb.dat"),
            crlf(fixed_text("missing.d4c", 256) +
                 "\n"
                 "  No. of time channels =  1\n"
                 "  No. of time channel boundaries =  2\n"
                 "  Time channel boundaries (musec) :- \n"
                  " -0.100000E+01  0.100000E+01\n"
                 "  Time channel widths (musec) :- \n"
                 "  0.200000E+01"));
  EXPECT_EQ(run_par.ntc, 1);
  EXPECT_EQ(run_par.ntcb, 2);
}

TEST_F(SetupTest, D4cRunParametersBuildOneSetOfTenModules) {
  run_par.inst_name = fixed_text("D4C", 256);
  run_par.data_dir = fixed_text("", 256);
  D4cRun d;
  d.angle = 12.5f;
  write_d4c_run("run1.d4c", d);
  const std::vector<std::string> runs{fixed_text("run1.d4c", 256)};
  get_run_par(runs, 1);

  // One detector in module 1 and 64 in each of the nine others make 1 + 9 * 64 = 577. Detector 2
  // thus opens module 2 and detector 577 closes module 10.
  EXPECT_EQ(run_par.ndet, 577);
  EXPECT_EQ(run_par.nmod, 10);
  EXPECT_EQ(run_par.mod_ndet[1], 1);
  for (int m = 2; m <= 10; ++m) EXPECT_EQ(run_par.mod_ndet[m], 64) << m;
  EXPECT_EQ(run_par.det_mod[1], 1);
  EXPECT_EQ(run_par.det_mod[2], 2);
  EXPECT_EQ(run_par.det_mod[577], 10);
  EXPECT_EQ(run_par.det_of_spec[577], 577);
  const std::string listing = read_file("varnek_run_par.dat");
  // The CR LF on both sides makes the search match a whole record, not a part of a longer one.
  EXPECT_NE(listing.find("\r\n  No. of modules =  10\r\n"), std::string::npos);
  EXPECT_NE(listing.find("\r\n     1    64    64    64    64    64    64    64    64    64\r\n"),
            std::string::npos);
}

// A header whose counts exceed the record's tables stops the program with
// its message, before any table is read past its end; the largest counts
// that fit are accepted.
struct LimitCase {
  // Also the name of the test case, so it must be unique in the list and hold only letters, digits
  // and underscores.
  const char* what;
  std::function<void(RawRun&)> change;
  bool tcbs;            // the time-channel stage, else the run-parameter stage
  const char* message;  // "" when the run is accepted
};

class SetupLimits : public SetupTest, public ::testing::WithParamInterface<LimitCase> {};

// Each case alters a fresh small run, writes it to disk and runs one stage on it. A refused run
// must leave no listing, which shows that the count is checked before the output file is put in
// place.
TEST_P(SetupLimits, StopsWithItsMessageOrAccepts) {
  const LimitCase& c = GetParam();
  RawRun r = small_run();
  c.change(r);
  const auto runs = put_run(r);
  const std::string listing = c.tcbs ? "varnek_sam_tcb.dat" : "varnek_run_par.dat";
  const auto stage = [&] { c.tcbs ? get_tcbs(runs) : get_run_par(runs, 1); };
  if (std::string(c.message).empty()) {
    EXPECT_NO_THROW(stage());
    EXPECT_TRUE(fs::exists(listing));
  } else {
    EXPECT_THROW(stage(), StopProgram);
    EXPECT_EQ(last_line(out.text), c.message);
    EXPECT_FALSE(fs::exists(listing));
  }
}

// Gives every detector a crate of its own with module number 1, so that n detectors make n
// distinct pairs and thus n modules. All of them feed spectrum 1, which keeps the spectrum count
// out of the test.
void distinct_modules(RawRun& r, int n) {
  r.ndet = n;
  r.spec_of_det.assign(static_cast<std::size_t>(n), 1);
  r.crat.clear();
  for (int d = 1; d <= n; ++d) r.crat.push_back(d);
  r.modn.assign(static_cast<std::size_t>(n), 1);
}

// The cases come in pairs, the largest count that fits and the next one up. If a table in the
// record changes size, both cases of its pair and the message have to follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupLimits,
    ::testing::Values(
        LimitCase{"spectra_8500", [](RawRun& r) { r.nsp1 = 8500; }, false, ""},
        LimitCase{"spectra_8501", [](RawRun& r) { r.nsp1 = 8501; }, false,
                  "  No. of spectra,  8501  greater than dimension  8500"},
        LimitCase{"detectors_10000", [](RawRun& r) { r.ndet = 10000; }, false, ""},
        LimitCase{"detectors_10001", [](RawRun& r) { r.ndet = 10001; }, false,
                  "  No. of detectors,  10001  greater than dimension  10000"},
        LimitCase{"modules_300", [](RawRun& r) { distinct_modules(r, 300); }, false, ""},
        LimitCase{"modules_301", [](RawRun& r) { distinct_modules(r, 301); }, false,
                  " Too many modules ( 300 ) for array size  300"},
        LimitCase{"channels_7499",
                  [](RawRun& r) {
                    // The limit is on boundaries, one more than the channels: 7499 channels need
                    // 7500 and just fit, while 7500 need 7501.
                    r.ntc1 = 7499;
                    // The small run's twelve boundaries do not match the new channel count, so the
                    // list is emptied.
                    r.tcb.clear();
                  },
                  true, ""},
        LimitCase{"channels_7500",
                  [](RawRun& r) {
                    r.ntc1 = 7500;
                    r.tcb.clear();
                  },
                  true, "  No. of time boundaries,  7501  greater than dimension  7500"}),
    [](const auto& info) { return std::string(info.param.what); });

// A reference run that cannot be opened ends the job with status 2 before
// any listing or result file is written.
TEST_F(SetupTest, MissingReferenceRunIsFatal) {
  // Set by hand because put_run, which normally does this, would also write a run file.
  run_par.data_dir = fixed_text("data/", 256);
  run_par.data_dir_len = 5;
  run_par.inst_name = fixed_text("TESTINST", 256);
  // A result file from before, which must come through the failure unchanged.
  write_file("spec.bad", " 1 0\r\n");
  // The name ends at the first blank: the path expected below is data/RUN99999.raw, without the "
  // 1".
  const std::vector<std::string> runs{fixed_text("RUN99999.raw 1", 256)};

  try {
    get_run_par(runs, 1);
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("data/RUN99999.raw"), std::string::npos);
  }
  EXPECT_EQ(last_line(out.text), " Error code 1  when opening filedata/RUN99999.raw");
  const std::size_t report = out.text.find("OPEN_DATA_FILE");
  EXPECT_NE(report, std::string::npos);
  EXPECT_LT(report, out.text.find("Error code 1"));
  EXPECT_FALSE(fs::exists("varnek_run_par.dat"));
  EXPECT_FALSE(fs::exists("deadtime.cor"));
  EXPECT_EQ(read_file("spec.bad"), " 1 0\r\n");

  // Emptied so that the record checked next can only come from get_tcbs.
  out.text.clear();
  EXPECT_THROW(get_tcbs(runs), FatalError);
  // Here the path is padded with blanks to 256 characters, unlike the trimmed one from
  // get_run_par; last_line keeps such blanks.
  EXPECT_EQ(last_line(out.text),
            " Error code 1  when opening file" + fixed_text("data/RUN99999.raw", 256));
  EXPECT_FALSE(fs::exists("varnek_sam_tcb.dat"));
}

}  // namespace
