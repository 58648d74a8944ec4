// Detector calibration: the RAW base layer, calibration files of both
// kinds, the D4C rule, and the stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/morlavine_new.h"
#include "rawfile/rawfile.h"
#include "records/records.h"
#include "setup/get_run_par_new.h"
#include "setup/small_run.h"
#include "support/support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

// Checks the calibration step through what it prints, the varnek_calib.dat it writes and the
// shared records it fills. The RAW tests share CalibrationTest, which resets those records and
// puts a small run on disk; run_par_first then gathers the run parameters ahead of the step under
// test. Geometry starts from the run header, and a calibration file overrides it by spectrum or by
// detector. The D4C tests fill the records directly and take angle offsets from dec.dec. A reset
// has to come before records are set, because they live outside the fixtures and outlast a test.
const std::string zeros_16 =
    "  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00\n"
    "  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00\n"
    "  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00\n"
    "  0.000000E+00\n";

// varnek_calib.dat of the small run, from its flight paths and angles.
std::string calib_listing(const std::string& len2, const std::string& tthe) {
  // Only flight paths and scattering angles vary between the RAW tests; the azimuthal block is
  // zero in each of them. Its final newline is cut off so that the text handed to crlf ends
  // without one, like the other crlf arguments here.
  return crlf("  No. of detectors =  16\n"
              "  Incident flight path =  10.5\n"
              "  Detector flight paths:- \n" +
              len2 + "  Detector scattering angles:- \n" + tthe +
              "  Detector azimuthal scattering angles\n" + zeros_16.substr(0, zeros_16.size() - 1));
}

// Header flight path of detector d is 1 + 0.25 d: detector 1 gives 1.25 and detector 16 gives 5.0.
// A detector that a calibration file leaves alone can be recognised by this value.
const std::string raw_len2 =
    "  0.125000E+01  0.150000E+01  0.175000E+01  0.200000E+01  0.225000E+01\n"
    "  0.250000E+01  0.275000E+01  0.300000E+01  0.325000E+01  0.350000E+01\n"
    "  0.375000E+01  0.400000E+01  0.425000E+01  0.450000E+01  0.475000E+01\n"
    "  0.500000E+01\n";
// Header scattering angle of detector d is 10 d degrees, so detector 5 has 50 and detector 16 has
// 160.
const std::string raw_tthe =
    "  0.100000E+02  0.200000E+02  0.300000E+02  0.400000E+02  0.500000E+02\n"
    "  0.600000E+02  0.700000E+02  0.800000E+02  0.900000E+02  0.100000E+03\n"
    "  0.110000E+03  0.120000E+03  0.130000E+03  0.140000E+03  0.150000E+03\n"
    "  0.160000E+03\n";

// A calibration file: title, counts, headings and the entry lines.
void put_calibration(const std::string& name, std::int32_t n, const std::string& entries) {
  // The count n is written as given and is not derived from the entries, so a test can declare a
  // count that is wrong or has no entry lines behind it.
  write_file(name, "calibration of the test run\n " + std::to_string(n) +
                       " 2\n no  delt  len2  code  tthe  ut1  ut2\n" + entries);
}

// Common ground of the RAW tests: a temporary directory, captured output and a freshly written
// small run of 16 detectors and 14 spectra.
struct CalibrationTest : ::testing::Test {
  TempDir dir;
  CaptureStdout out;
  std::vector<std::string> runs;
  void SetUp() override {
    reset_records();
    reset_rawfile();
    RawRun r = small_run();
    // Two user tables: the azimuthal angles still come out 0.
    r.user_tables = {std::vector<float>(16, 45.0f), std::vector<float>(16, 7.0f)};
    // The run list is kept because both the gathering step and the calibration step take it as an
    // argument.
    runs = put_run(r);
  }
  // The raw-file state is global, so it is reset here as well and the next test does not inherit
  // it. TearDown runs before the members are destroyed, so the temporary directory still exists at
  // this point.
  void TearDown() override { reset_rawfile(); }
  // The run parameters gathered, their output set aside.
  void run_par_first() {
    // With the detector count filled in, run_calibration does not gather again, and the later
    // output checks see the lines of the calibration step alone.
    get_run_par(runs, 1);
    out.text.clear();
  }
};

TEST_F(CalibrationTest, RawHeaderWithoutCalibrationFile) {
  // ndet is 0 on entry, so the calibration step gathers the run parameters.
  run_calibration(runs, 1, fixed_text("none", 256));

  // The path line and the lone 0 come from the gathering that happens inside the step; they are
  // absent in the tests that call run_par_first.
  EXPECT_EQ(out.text, crlf(" 0 UT0 \n " + small_run_path() + "\n             0\n 2 0"));
  EXPECT_TRUE(fs::exists("varnek_run_par.dat"));
  EXPECT_EQ(read_file("varnek_calib.dat"), calib_listing(raw_len2, raw_tthe));
  // Values beyond the listing: the header delay of detector d is 0.5 d, so detector 7 has 3.5, and
  // the user number of detector 16 is 100 + 16. The last two checks show that the run parameters
  // really were gathered.
  EXPECT_EQ(calibration.l1, 10.5f);
  EXPECT_EQ(calibration.delt[7], 3.5f);
  EXPECT_EQ(run_par.udet[16], 116);
  EXPECT_EQ(run_par.ntc, 11);
}

TEST_F(CalibrationTest, SpectrumFileGivesEveryDetectorOfASpectrumItsEntry) {
  run_par_first();
  // Entry k: len2 2 + k/2, tthe 5k; its own number (900 + k) is not consulted.
  std::string entries;
  for (int k = 1; k <= 14; ++k) {
    // The fields follow the heading line: number, delt, len2, code, tthe, ut1, ut2. Entry 1 reads
    // 901, 1.0, 2.5, 0, 5, 1.5, 2.5. The two trailing values are not zero, yet the azimuthal
    // angles in the listing stay 0.
    entries += " " + std::to_string(900 + k) + " " + std::to_string(k) + ".0 " +
               std::to_string(2.0 + 0.5 * k) + " 0 " + std::to_string(5 * k) + " 1.5 2.5\n";
  }
  // The file must announce 14 entries, the number of spectra; a different count stops the program,
  // as the CalibrationKind cases show.
  put_calibration("run.calib", 14, entries);
  run_calibration(runs, 1, fixed_text("run.calib", 256));

  EXPECT_EQ(out.text, crlf(" 0 UT0 \n 2 0"));
  // Detectors 2 and 3 share spectrum 2; detector 5 feeds no spectrum and
  // keeps its header values.
  EXPECT_EQ(read_file("varnek_calib.dat"),
            calib_listing(
                "  0.250000E+01  0.300000E+01  0.300000E+01  0.350000E+01  0.225000E+01\n"
                "  0.400000E+01  0.450000E+01  0.500000E+01  0.550000E+01  0.600000E+01\n"
                "  0.650000E+01  0.700000E+01  0.750000E+01  0.800000E+01  0.850000E+01\n"
                "  0.900000E+01\n",
                "  0.500000E+01  0.100000E+02  0.100000E+02  0.150000E+02  0.500000E+02\n"
                "  0.200000E+02  0.250000E+02  0.300000E+02  0.350000E+02  0.400000E+02\n"
                "  0.450000E+02  0.500000E+02  0.550000E+02  0.600000E+02  0.650000E+02\n"
                "  0.700000E+02\n"));
  // Detector 3 takes the delay of entry 2 through its spectrum. Detector 5 keeps its header delay,
  // 0.5 times 5.
  EXPECT_EQ(calibration.delt[3], 2.0f);
  EXPECT_EQ(calibration.delt[5], 2.5f);
}

TEST_F(CalibrationTest, DetectorFileMatchesUserDetectorNumbers) {
  // The run is written again without the fixture's two user tables, which is why the line that
  // reads 2 0 elsewhere reads 0 0 here. This has to happen before run_par_first, which loads the
  // user numbers that the entries are matched against.
  RawRun r = small_run();
  r.udet[11] = 105;  // detector 12 repeats the number of detector 5
  runs = put_run(r);
  run_par_first();
  // Entry k: delt k, len2 10 + k, tthe 100 + k.
  const std::vector<int> number = {101, 103, 102, 104, 105, 106, 107, 108,
                                   109, 110, 111, 999, 113, 114, 115, 105};
  std::string entries;
  for (int k = 1; k <= 16; ++k) {
    // Fields are separated by commas with and without blanks, so the free-form reading of both
    // separators is exercised too.
    entries += std::to_string(number[static_cast<std::size_t>(k - 1)]) + "," +
               std::to_string(k) + ", " + std::to_string(10 + k) + ", 0, " +
               std::to_string(100 + k) + " 3 4\n";
  }
  // The characters after the dot are not calib, so the file counts as the detector kind and has to
  // announce 16 entries, not 14.
  put_calibration("det.cal", 16, entries);
  run_calibration(runs, 1, fixed_text("det.cal", 256));

  // An unknown detector number only earns a warning. The run goes on, and the four entries after
  // it are still applied.
  EXPECT_EQ(out.text, crlf(" 0 UT0 \n 0 0\n WARNING! Detector  999  not found in the header block"));
  // Entries 2 and 3 are found by search; entry 16 (number 105) goes to the
  // first detector with that number, 5, not to 12; detectors 12 and 16 keep
  // their header values.
  EXPECT_EQ(read_file("varnek_calib.dat"),
            calib_listing(
                "  0.110000E+02  0.130000E+02  0.120000E+02  0.140000E+02  0.260000E+02\n"
                "  0.160000E+02  0.170000E+02  0.180000E+02  0.190000E+02  0.200000E+02\n"
                "  0.210000E+02  0.400000E+01  0.230000E+02  0.240000E+02  0.250000E+02\n"
                "  0.500000E+01\n",
                "  0.101000E+03  0.103000E+03  0.102000E+03  0.104000E+03  0.116000E+03\n"
                "  0.106000E+03  0.107000E+03  0.108000E+03  0.109000E+03  0.110000E+03\n"
                "  0.111000E+03  0.120000E+03  0.113000E+03  0.114000E+03  0.115000E+03\n"
                "  0.160000E+03\n"));
  // Entry 3 carries number 102, so its delay 3 lands on detector 2. Detector 5 first matches entry
  // 5 and is then overwritten by entry 16, so the later entry wins. Detector 12 keeps its header
  // delay, 0.5 times 12.
  EXPECT_EQ(calibration.delt[2], 3.0f);
  EXPECT_EQ(calibration.delt[5], 16.0f);
  EXPECT_EQ(calibration.delt[12], 6.0f);
}

TEST_F(CalibrationTest, FallbackNameIsTriedOnce) {
  run_par_first();
  // The prefix field is three characters wide, and the separate length says how many of them
  // count. With 2, the trailing blank does not get into the fallback name.
  run_par.name_prefix = fixed_text("p_", 3);
  run_par.name_prefix_len = 2;
  std::string entries;
  // These entries stop after tthe; the two ut columns can be left out.
  for (int k = 1; k <= 14; ++k) entries += std::to_string(k) + " 0 7.5 0 33\n";
  put_calibration("p_run.calib", 14, entries);

  run_calibration(runs, 1, fixed_text("run.calib", 256));
  // Both names are printed, padded to 80 characters: first the one that was not found, then the
  // prefixed one that is tried instead.
  EXPECT_EQ(out.text, crlf(" 0 UT0 \n 2 0\n " + fixed_text("run.calib", 80) + "\n " +
                           fixed_text("p_run.calib", 80)));
  EXPECT_EQ(calibration.len2[1], 7.5f);
  EXPECT_EQ(calibration.tthe[16], 33.0f);

  // Missing under both names: the header geometry stands, no message of
  // the stage's own.
  fs::remove("p_run.calib");
  // Captured text accumulates, so it is cleared to compare the second call on its own.
  out.text.clear();
  run_calibration(runs, 1, fixed_text("run.calib", 256));
  EXPECT_EQ(out.text, crlf(" 0 UT0 \n 2 0\n " + fixed_text("run.calib", 80) + "\n " +
                           fixed_text("p_run.calib", 80)));
  // The first call had put 7.5 and 33 into the records. Getting the header values back shows that
  // each call lays down the header geometry afresh before it looks for a calibration file.
  EXPECT_EQ(read_file("varnek_calib.dat"), calib_listing(raw_len2, raw_tthe));
}

// The kind of file follows from the five characters after the first ".";
// an entry count that does not match stops the program with its message.
struct KindCase {
  // The name decides the kind, n is the count written into the file, and message is the expected
  // last line, which quotes the file's count and then the run's.
  const char* name;
  std::int32_t n;
  const char* message;
};

// The parameter interface is added to the existing fixture, so each case gets its own directory,
// run and reset records.
class CalibrationKind : public CalibrationTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(CalibrationKind, CountMismatchStopsWithTheKindsMessage) {
  const KindCase& c = GetParam();
  run_par_first();
  // Needed by the one case whose name has a directory part; the other cases do not use it.
  fs::create_directory("cal.d");
  // No entry lines follow the headings, so the message has to come from the count alone, before an
  // entry is needed.
  put_calibration(c.name, c.n, "");
  EXPECT_THROW(run_calibration(runs, 1, fixed_text(c.name, 256)), StopProgram);
  EXPECT_EQ(out.text, crlf(std::string(" 0 UT0 \n 2 0\n") + c.message));
  // The stop comes before the listing is written, so no file with partly applied geometry is left
  // behind.
  EXPECT_FALSE(fs::exists("varnek_calib.dat"));
}

// Several counts would be right for the other kind, so a wrongly judged name would not give the
// expected message. CALIBRATED passes as spectrum kind on its first five letters, with 16 against
// 14 spectra. Calib in mixed case does not, and 14 is compared with 16 detectors. In
// cal.d/run.calib the first dot belongs to the directory, so the five characters are d/run and the
// file is of the detector kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationKind,
    ::testing::Values(
        KindCase{"run.calib", 13,
                 " ERROR: No. of spectra in calibration file is not equal to number in data "
                 "file 13 14"},
        KindCase{"run.CALIBRATED", 16,
                 " ERROR: No. of spectra in calibration file is not equal to number in data "
                 "file 16 14"},
        KindCase{"run.Calib", 14,
                 " ERROR! No. of detectors in calibration file is not equal to number in data "
                 "file 14 16"},
        KindCase{"run.dat", 15,
                 " ERROR! No. of detectors in calibration file is not equal to number in data "
                 "file 15 16"},
        KindCase{"cal.d/run.calib", 14,
                 " ERROR! No. of detectors in calibration file is not equal to number in data "
                 "file 14 16"}));

// D4C: twelve modules with the records set as the D4C set-up leaves them.
struct D4cCalibrationTest : ::testing::Test {
  TempDir dir;
  CaptureStdout out;
  // The tests write no file of this name. The detector count is already set, so the step does not
  // go looking for run parameters.
  const std::vector<std::string> runs{fixed_text("run1.d4c", 256)};
  void SetUp() override {
    reset_records();
    run_par.inst_name = fixed_text("D4C", 256);
    run_par.nmod = 12;
    run_par.ndet = 13;
    run_par.nspec = 13;
    for (int m = 1; m <= 12; ++m) {
      // Eleven modules of one detector and one of two add up to the 13 detectors set above. The
      // double module shows how angles are spread inside a module.
      run_par.mod_ndet[m] = m == 2 ? 2 : 1;
      run_par.mod_angle[m] = 10.0f * static_cast<float>(m);
    }
    for (int d = 1; d <= 13; ++d) run_par.spec_of_det[d] = d;
    // Leftovers planted on purpose: the listing must show 0 for both, so the step has to clear the
    // flight paths and azimuthal angles itself.
    calibration.len2[1] = 5.0f;
    calibration.phi[13] = 5.0f;
  }
};

TEST_F(D4cCalibrationTest, AnglesFromModuleAnglesAndOffsets) {
  // Each line is an index and an offset, and the index, not the line order, places the value:
  // index i holds 0.25 i. Index 0 is not given and counts as 0.
  write_file("dec.dec", "3 0.75\n1 0.25\n2 0.5\n4 1.0\n5 1.25\n6 1.5\n7 1.75\n8 2.0\n9 2.25\n");
  run_calibration(runs, 1, fixed_text("none", 256));

  // Each module line shows the module, its position from 1 to 10, its number of detectors, its
  // angle and its offset. Positions start again after ten, so module 11 is at position 1 with
  // offset 0 and module 12 at position 2 with 0.25. Position p uses offset index p - 1.
  EXPECT_EQ(out.text,
            crlf(" 0 UT0 \n"
                 "\n"
                 "get_calibration> Cannot have incident flight path = 0 for reactor instrument\n"
                 " 1 1 1 10. 0.\n"
                 " 2 2 2 20. 0.25\n"
                 " 3 3 1 30. 0.5\n"
                 " 4 4 1 40. 0.75\n"
                 " 5 5 1 50. 1.\n"
                 " 6 6 1 60. 1.25\n"
                 " 7 7 1 70. 1.5\n"
                 " 8 8 1 80. 1.75\n"
                 " 9 9 1 90. 2.\n"
                 " 10 10 1 100. 2.25\n"
                 " 11 1 1 110. 0.\n"
                 " 12 2 1 120. 0.25"));
  const std::string zeros_13 =
      "  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00\n"
      "  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00  0.000000E+00\n"
      "  0.000000E+00  0.000000E+00  0.000000E+00";
  // An angle is module angle plus offset, and a further detector of the module adds 0.125. Module
  // 2 gives 20 + 0.25 = 20.25 and then 20.375; module 12 gives 120.25.
  EXPECT_EQ(read_file("varnek_calib.dat"),
            crlf("  No. of detectors =  13\n"
                 "  Incident flight path =  10.\n"
                 "  Detector flight paths:- \n" +
                 zeros_13 +
                 "\n"
                 "  Detector scattering angles:- \n"
                 "  0.100000E+02  0.202500E+02  0.203750E+02  0.305000E+02  0.407500E+02\n"
                 "  0.510000E+02  0.612500E+02  0.715000E+02  0.817500E+02  0.920000E+02\n"
                 "  0.102250E+03  0.110000E+03  0.120250E+03\n"
                 "  Detector azimuthal scattering angles\n" +
                 zeros_13));
  // The zero incident flight path is reported and replaced by 10, and the run continues.
  EXPECT_EQ(calibration.l1, 10.0f);
}

TEST_F(D4cCalibrationTest, OffsetIndexOutsideTheTableStops) {
  // The third line is the first to leave the range. The table is indexed directly from 0 to 9, so
  // 10 would fall just past its end.
  write_file("dec.dec", "1 0.25\n2 0.5\n10 0.75\n4 1.0\n5 1.25\n6 1.5\n7 1.75\n8 2.0\n9 2.25\n");
  EXPECT_THROW(run_calibration(runs, 1, fixed_text("none", 256)), StopProgram);
  EXPECT_EQ(out.text,
            crlf(" 0 UT0 \n get_calibration> Offset index 10 in file dec.dec is outside 0 to 9"));
  EXPECT_FALSE(fs::exists("varnek_calib.dat"));
}

// Module 1 takes detectors 1 to 5000, so the 5001 of module 2 would reach 10001, one more than the
// table holds. The recorded detector count of 10000 is itself within the limit, so the check has
// to follow the running index.
TEST_F(D4cCalibrationTest, ModulesHoldingMoreThanTheDetectorTableStop) {
  write_file("dec.dec", "1 0\n2 0\n3 0\n4 0\n5 0\n6 0\n7 0\n8 0\n9 0\n");
  run_par.nmod = 2;
  run_par.ndet = 10000;
  run_par.mod_ndet[1] = 5000;
  run_par.mod_ndet[2] = 5001;
  EXPECT_THROW(run_calibration(runs, 1, fixed_text("none", 256)), StopProgram);
  // The line ends on both sides pin the message to a whole line, whatever was printed before it.
  EXPECT_NE(out.text.find("\r\n get_calibration> Detectors of module 2 carry the detector "
                          "index past 10000\r\n"),
            std::string::npos);
}

// No dec.dec is written here. A missing offset file raises FatalError, while bad contents raise
// StopProgram.
TEST_F(D4cCalibrationTest, MissingOffsetFileIsFatal) {
  EXPECT_THROW(run_calibration(runs, 1, fixed_text("none", 256)), FatalError);
}

}  // namespace
