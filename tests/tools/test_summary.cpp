// The summary of a screening result, read back from the result files of the
// runs the control file lists, its JSON form, where the spikes lie, and the
// masks written from it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "text/json.h"
#include "example/listings.h"
#include "example/mask.h"
#include "example/spikes.h"
#include "example/summary.h"
#include "example/tof_counts.h"
#include "example/verdict.h"
#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "records/records.h"
#include "support/random.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

const char* control =
    "   'x' '!' '../'  (passed over: starts with a blank)\n"
    "'x' '!' '../'\nTESTINST ! instrument\nnotes ! text\ndata/ ! data\nnone ! calibration\n"
    "g.grp ! groups\n1\n2 -1\n6.\n6. 2.\n1\nRUN1.raw 1 ! reference\n! RUNX.raw 1 ! a comment\n"
    "RUN2.raw 1 !\nRUNOLD.raw 1    (no marker: passed over)\nRUN3.raw 1 !\n";

// A job of six spectra and two screened runs, written the way the program
// writes it: spectrum 2 marked -1 in RUN2; 4 (+2) and 5 (+1) in RUN3;
// spectrum 3 with two spikes, 6 with one. RUNOLD.rat and RUNOLD.bad are left
// from an earlier job whose control file listed that run. The listings, the
// groups file and the runs themselves come with write_listings and
// write_runs.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_records();
    reset_rawfile();
    write_file("morlavine.dat", crlf(control));
    write_file("varnek_run_par.dat", crlf(" data/RUN1.raw\n"));
    const char* bad2 =
        "     1        0\n     2       -1\n     3        0\n     4        0\n     5        0\n     6        "
        "0";
    const char* bad3 =
        "     1        0\n     2       -1\n     3        0\n     4        2\n     5        1\n     6        "
        "0";
    write_file("RUN2.bad", crlf(bad2));
    write_file("RUN3.bad", crlf(bad3));
    write_file("RUNOLD.bad", crlf(bad3));
    write_file("spec.bad", crlf(bad3));
    write_file("spike.dat", crlf(" spike.dat\n\n\n\n 1 0 0.\n 2 0 0.\n 3 2 0.\n 4 0 0.\n 5 0 0.\n 6 1 0."));
    const std::string head = "#" + std::string("RUN2.rat") + std::string(248, ' ') + "\n #\n #\n #\n";
    write_file("RUN2.rat",
               crlf(head + "     1  0.100000E+01  0.316228E-01\n     2  0.000000E+00  0.000000E+00\n"
                           "     3  0.101000E+01  0.317805E-01\n     4  0.990000E+00  0.315436E-01\n"
                           "     5  0.100500E+01  0.317017E-01\n     6  0.998000E+00  0.316070E-01"));
    write_file("RUN3.rat",
               crlf(head + "     1  0.100000E+01  0.316228E-01\n     2  0.000000E+00  0.000000E+00\n"
                           "     3  0.100200E+01  0.316544E-01\n     4  0.300000E+00  0.180000E-01\n"
                           "     5  0.415000E+01  0.520000E-01\n     6  0.101000E+01  0.317805E-01"));
    write_file("RUNOLD.rat", read_file("RUN3.rat"));
    dates();
  }
  // The order in which a job writes them: its first listing, the ratio
  // files, then the marks. RUNOLD's files are from an earlier job.
  static void dates() {
    age("RUNOLD.rat", 100);
    age("RUNOLD.bad", 100);
    age("morlavine.dat", 60);
    age("varnek_run_par.dat", 50);
    for (const char* f : {"varnek_calib.dat", "g.grp"})
      if (fs::exists(f)) age(f, 50);
    age("RUN2.rat", 40);
    age("RUN3.rat", 40);
    age("RUN2.bad", 30);
    age("spec.bad", 20);
    age("spike.dat", 20);
    age("RUN3.bad", 20);
  }
  // Sets the file's modification time `seconds` before now.
  static void age(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
  static int summary(const std::string& expect = "", const MaskOptions& masks = {}) {
    SummaryOptions o;
    o.expect = expect;
    o.masks = masks;
    return print_summary(".", o);
  }
  TempDir tmp;
};

// The job's listings of its 8 detectors (detector 7 shares spectrum 5 with
// detector 5, detector 8 feeds none), their angles 10, 20, ... 80 degrees and
// azimuths 0, 5, ..., 35; and a groups file of two named groups (one as a
// range, one as a list) and one without a name.
void write_listings() {
  write_file("varnek_run_par.dat",
             crlf(" data/RUN1.raw" + std::string(243, ' ') +
                  "\n  No. of periods =  1\n  No. of spectra =  6\n  No. of detectors =  8\n  No. of modules =  1\n"
                  "  No. of detectors per module\n     8\n  Detector spectrum numbers:- \n"
                  "     1     2     3     4     5     6     5     0\n  Spectrum detector numbers:- \n"
                  "     1     2     3     4     7     6\n  Module number of each detector\n"
                  "     1     1     1     1     1     1     1     1"));
  write_file("varnek_calib.dat",
             crlf("  No. of detectors =  8\n  Incident flight path =  10.\n  Detector flight paths:- \n"
                  "  0.100000E+01  0.100000E+01  0.100000E+01  0.100000E+01  0.100000E+01\n"
                  "  0.100000E+01  0.100000E+01  0.100000E+01\n  Detector scattering angles:- \n"
                  "  0.100000E+02  0.200000E+02  0.300000E+02  0.400000E+02  0.500000E+02\n"
                  "  0.600000E+02  0.700000E+02  0.800000E+02\n  Detector azimuthal scattering angles\n"
                  "  0.000000E+00  0.500000E+01  0.100000E+02  0.150000E+02  0.200000E+02\n"
                  "  0.250000E+02  0.300000E+02  0.350000E+02"));
  write_file("g.grp", crlf("3\n 2 2 3   ! front bank\n -2 4 5 ! back, \"left\" <side>\n 2 6 6\n"));
}

// The reference run RUN1.raw of the job above: 8 detectors with user numbers
// 101 to 108, as the listing says. `ntc1` channels of 100 microseconds.
RawRun reference_run(std::int32_t nsp1 = 6, std::int32_t ntc1 = 4) {
  RawRun r = sample_run(8, nsp1, ntc1);
  r.spec_of_det = {1, 2, 3, 4, 5, 6, 5, 0};
  for (std::size_t d = 0; d < 8; ++d) r.udet[d] = static_cast<std::int32_t>(101 + d);
  return r;
}

void write_reference(std::int32_t nsp1 = 6) {
  fs::create_directories("data");
  write_raw("data/RUN1.raw", reference_run(nsp1));
}

// All three runs, of 12 channels: spectrum 3 with a spike in channel 6 of
// RUN2 and in channel 8 of RUN3, spectrum 6 with one in channel 5 of RUN3
// (each 1000 counts among 100s); the other spectra smooth.
void write_runs() {
  fs::create_directories("data");
  for (int r = 1; r <= 3; ++r) {
    RawRun run = reference_run(6, 12);
    auto flat = [&](std::size_t s, std::int32_t spike_at) {
      run.counts[s].assign(13, 100);
      if (spike_at > 0) run.counts[s][static_cast<std::size_t>(spike_at)] = 1000;
    };
    flat(3, r == 2 ? 6 : r == 3 ? 8 : 0);
    flat(6, r == 3 ? 5 : 0);
    write_raw("data/RUN" + std::to_string(r) + ".raw", run);
  }
}

TEST_F(SummaryTest, NamesTheMarkedAndSpikySpectraOfTheListedRuns) {
  CaptureStdout cap;
  EXPECT_EQ(summary(), 0);
  const std::string& t = cap.text;
  for (const char* line : {
           " Screening result: 6 spectra, 2 runs screened against the reference RUN1.raw: RUN2 RUN3\r\n",
           " 3 spectra marked bad, 2 with spikes:\r\n",
           "   ratio too low (mark -1):    1\r\n      2\r\n",
           "   ratio too high (mark +1):   1\r\n      5\r\n",
           "   error too small (mark +2):  1\r\n      4\r\n",
           "   spectrum  mark   set by             RUN2       RUN3\r\n",
           "          2    -1   RUN2              0.000      0.000\r\n",
           "          4     2   RUN3              0.990      0.300\r\n",
           "          5     1   RUN3              1.005      4.150\r\n",
           " 2 spectra with spikes (spectrum: spike count):\r\n     3: 2\r\n     6: 1\r\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n---\n" << t;
  EXPECT_EQ(t.find("mark -2"), std::string::npos);
  EXPECT_EQ(t.find("RUNOLD"), std::string::npos) << t;
  EXPECT_EQ(t.find("NOT CURRENT"), std::string::npos) << t;
  EXPECT_NE(t.find("spec.bad spike.dat RUN2.bad RUN2.rat RUN3.bad RUN3.rat varnek_run_par.dat"), std::string::npos)
      << t;
  // Without the listings, the groups file and the reference run the verdict
  // still stands, and the summary says what it leaves out.
  for (const char* note : {" Note: ./varnek_run_par.dat has no section", " Note: cannot open the groups file ./g.grp",
                           " Note: the reference run ./data/RUN1.raw is missing"})
    EXPECT_NE(t.find(note), std::string::npos) << note << "\n---\n" << t;
}

// With the job's listings, groups file and runs: each marked or spiky
// spectrum with its user detector numbers, angles, group name, the reason in
// words and the run that set it; and where each spike lies.
TEST_F(SummaryTest, VerdictGivesDetectorsAnglesGroupsAndSpikes) {
  write_listings();
  write_runs();
  dates();
  CaptureStdout cap;
  EXPECT_EQ(summary(), 0);
  const std::string& t = cap.text;
  for (const char* line : {
           "   spectrum  detectors         2theta     phi  group                   verdict                 set by\r\n",
           "          2  102                20.00    5.00  1 front bank            ratio too low           RUN2.raw\r\n",
           "          3  103                30.00   10.00  1 front bank            spiky                   RUN2.raw and "
           "more\r\n",
           "          4  104                40.00   15.00  2 back, \"left\" <side>   error too small         RUN3.raw\r\n",
           "          5  105,107            60.00   25.00  2 back, \"left\" <side>   ratio too high          RUN3.raw\r\n",
           "          6  106                60.00   25.00  3 group 3, spectra 6    spiky                   RUN3.raw\r\n",
           "     3: 2  RUN2.raw channel 6 (550.0 us), RUN3.raw channel 8 (750.0 us)\r\n",
           "     6: 1  RUN3.raw channel 5 (450.0 us)\r\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n---\n" << t;
  EXPECT_EQ(t.find(" Note:"), std::string::npos) << t;
}

// The spikes found again in the runs are compared with spike.dat's counts:
// when they differ (the runs changed since, or the counts carry an earlier
// job's) the summary says so.
TEST_F(SummaryTest, SaysWhenTheSpikesInTheRunsDifferFromTheCounts) {
  write_listings();
  write_runs();
  write_file("spike.dat", crlf(" spike.dat\n\n\n\n 1 0 0.\n 2 0 0.\n 3 3 0.\n 4 0 0.\n 5 0 0.\n 6 1 0."));
  dates();
  CaptureStdout cap;
  EXPECT_EQ(summary(), 0);
  EXPECT_NE(cap.text.find(" Note: 1 spiky spectra have another number of spikes in the runs now than spike.dat "
                          "counts, the first of them spectrum 3.\r\n"),
            std::string::npos)
      << cap.text;
}

// Run lines that share a stem write the same result files: the files are
// those of the last of them, which takes its place in the order of the runs.
TEST_F(SummaryTest, RunLinesSharingAStemKeepTheLastOnesFiles) {
  std::string c = control;
  c.replace(c.find("RUN3.raw 1 !"), 12, "RUN3.raw 1 !\nRUN2.raw 2 !");
  write_file("morlavine.dat", crlf(c));
  dates();
  SummaryOptions o;
  o.json = "summary.json";
  CaptureStdout cap;
  EXPECT_EQ(print_summary(".", o), 0);
  EXPECT_NE(cap.text.find("against the reference RUN1.raw: RUN3 RUN2\r\n"), std::string::npos) << cap.text;
  const std::string t = read_file("summary.json");
  for (const char* part :
       {"  \"runs\": [\"RUN3.raw\", \"RUN2.raw\"],\r\n",
        "{\"run\": \"RUN2.raw\", \"period\": 1, \"stem\": \"RUN2\", \"role\": \"replaced\"}, "
        "{\"run\": \"RUN3.raw\", \"period\": 1, \"stem\": \"RUN3\", \"role\": \"screened\"}, "
        "{\"run\": \"RUN2.raw\", \"period\": 2, \"stem\": \"RUN2\", \"role\": \"screened\"}]"})
    EXPECT_NE(t.find(part), std::string::npos) << part << "\n---\n" << t;
}

// Each way the files can fail to be the result of the control file's runs:
// the summary still shows what there is, says why it is not current, and its
// status is 1; no mask is written from it (status 2).
TEST_F(SummaryTest, SaysWhenTheResultIsNotCurrent) {
  struct Case {
    const char* what;
    void (*change)();
    const char* says;
  };
  const Case cases[] = {
      {"control file changed after the job", [] { age("morlavine.dat", 0); },
       "spec.bad is older than morlavine.dat"},
      {"a later job stopped before its screening", [] { age("varnek_run_par.dat", 0); },
       "spec.bad is older than varnek_run_par.dat"},
      {"a listed run's ratio file missing", [] { fs::remove("RUN3.rat"); },
       "RUN3.rat of the listed run RUN3.raw is missing"},
      {"a listed run's bad file missing", [] { fs::remove("RUN2.bad"); },
       "RUN2.bad of the listed run RUN2.raw is missing"},
      {"a listed run's files left by an earlier job", [] { age("RUN2.rat", 55); },
       "RUN2.rat of the listed run RUN2.raw is older than varnek_run_par.dat"},
      {"without varnek_run_par.dat the control file dates the job",
       [] {
         fs::remove("varnek_run_par.dat");
         age("RUN3.bad", 70);
       },
       "RUN3.bad of the listed run RUN3.raw is older than morlavine.dat"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change();
    {
      CaptureStdout cap;
      EXPECT_EQ(summary(), 1) << c.what;
      EXPECT_EQ(cap.text.find(" NOT CURRENT: "), 0u) << c.what << "\n" << cap.text;
      EXPECT_NE(cap.text.find(c.says), std::string::npos) << c.what << "\n" << cap.text;
      EXPECT_NE(cap.text.find(" Screening result: 6 spectra"), std::string::npos) << c.what;
    }
    MaskOptions m;
    m.spectra_file = "mask.txt";
    CaptureStdout cap;
    EXPECT_EQ(summary("", m), 2) << c.what;
    EXPECT_FALSE(fs::exists("mask.txt")) << c.what;
  }
}

TEST_F(SummaryTest, ComparesWithTheFaultList) {
  write_file("same.txt",
             "# a comment\ndead 2 -1 RUN1.raw no counts\nnoisy 4 2 RUN3.raw x0.3\n"
             "warm 5 1 RUN3.raw x4\nspike 3 0 RUN2.raw channel 7\nspike 3 0 RUN3.raw channel 9\n"
             "spike 6 0 RUN3.raw channel 8\n");
  write_file("other.txt",
             "dead 2 -1 RUN1.raw no counts\nwarm 5 1 RUN3.raw x4\nhot 6 1 RUN3.raw noise\n"
             "spike 3 0 RUN2.raw channel 7\n");
  {
    CaptureStdout cap;
    EXPECT_EQ(summary("same.txt"), 0);
    EXPECT_NE(
        cap.text.find(" Compared with same.txt: all 3 faulty spectra carry their marks, all 2 spiky spectra "
                      "their spike counts, and nothing else is marked.\r\n"),
        std::string::npos)
        << cap.text;
  }
  CaptureStdout cap;
  EXPECT_EQ(summary("other.txt"), 1);
  const std::string& t = cap.text;
  EXPECT_NE(t.find(" Compared with other.txt: 4 differences:\r\n"), std::string::npos) << t;
  for (const char* d :
       {"   spectrum 3: spike count 2, expected 1\r\n", "   spectrum 4: mark +2, expected 0\r\n",
        "   spectrum 6: mark 0, expected +1 (hot)\r\n", "   spectrum 6: spike count 1, expected 0\r\n"})
    EXPECT_NE(t.find(d), std::string::npos) << d << "\n---\n" << t;
}

TEST_F(SummaryTest, RefusesAResultItCannotRead) {
  struct Case {
    const char* file;
    const char* content;
  };
  for (const Case& c :
       {Case{"spec.bad", nullptr}, Case{"spike.dat", nullptr}, Case{"spike.dat", " spike.dat\r\n"},
        Case{"morlavine.dat", nullptr}, Case{"morlavine.dat", "'x' '!' ''\r\nI !\r\nt !\r\n"},
        Case{"morlavine.dat", "  no header\r\n"},
        Case{"morlavine.dat", "'x' '!' ''\r\nI !\r\nt !\r\nd/ !\r\nc !\r\ng !\r\n1\r\n2 -1\r\n6.\r\n6. 2.\r\n1\r\n"},
        Case{"spec.bad", "     1        0\r\n     x        1\r\n"},
        Case{"RUN3.rat", "#RUN3\r\n #\r\n #\r\n #\r\n     2  0.1E+01  0.3E-01\r\n"}}) {
    SetUp();
    if (c.content == nullptr)
      std::remove(c.file);
    else
      write_file(c.file, c.content);
    CaptureStdout cap;
    EXPECT_EQ(summary(), 2) << c.file << ": " << (c.content ? c.content : "missing");
  }
  SetUp();
  write_file("broken.txt", "dead two -1 RUN1.raw\n");
  CaptureStdout cap;
  EXPECT_EQ(summary("broken.txt"), 2);
  EXPECT_EQ(summary("missing.txt"), 2);
}

// The JSON form: the keys scripts rely on, with the values of the job, and
// every text escaped.
TEST_F(SummaryTest, JsonFormHoldsTheVerdict) {
  write_listings();
  write_runs();
  dates();
  SummaryOptions o;
  o.json = "summary.json";
  o.every_spectrum = true;
  CaptureStdout cap;
  ASSERT_EQ(print_summary(".", o), 0);
  const std::string t = read_file("summary.json");
  for (const char* part : {
           "{\r\n  \"format\": \"morlavine_summary 1\",\r\n",
           "  \"current\": true,\r\n",
           "  \"reference_run\": \"RUN1.raw\",\r\n",
           "  \"runs\": [\"RUN2.raw\", \"RUN3.raw\"],\r\n",
           "    {\"group\": 2, \"name\": \"back, \\\"left\\\" \\u003cside\\u003e\", ",
           "    {\"spectrum\": 2, \"detectors\": [102], \"group\": 1, \"two_theta\": 20, \"phi\": 5, \"mark\": -1, "
           "\"reason\": \"ratio too low\", \"run\": \"RUN2.raw\", \"spikes\": 0, \"ratios\": [0, 0], \"errors\": [0, 0]}",
           "\"spectrum\": 5, \"detectors\": [105, 107], ",
           "    {\"spectrum\": 3, \"count\": 2, \"mark\": 0, \"detectors\": [103], \"group\": 1, \"two_theta\": 30, "
           "\"phi\": 10, \"located\": [{\"run\": \"RUN2.raw\", \"line\": 2, \"channel\": 6, \"tof\": [500, 600]}, "
           "{\"run\": \"RUN3.raw\", \"line\": 3, \"channel\": 8, \"tof\": [700, 800]}]}",
           "    \"mark\": [0, -1, 0, 2, 1, 0],\r\n",
           "       \"ratio\": [1, 0, 1.002, 0.3, 4.15, 1.01],\r\n",
           "    \"number\": [101, 102, 103, 104, 105, 106, 107, 108],\r\n",
           "  \"masks\": null,\r\n",
       })
    EXPECT_NE(t.find(part), std::string::npos) << part << "\n---\n" << t;
  // The text summary goes to standard output as ever.
  EXPECT_NE(cap.text.find(" Screening result: 6 spectra"), std::string::npos);
}

TEST(JsonText, EscapesWhatCannotStandInAString) {
  struct Case {
    std::string in;
    const char* out;
  };
  for (const Case& c : {Case{"plain", "\"plain\""}, Case{"a\"b\\c", "\"a\\\"b\\\\c\""},
                        Case{"<b>&", "\"\\u003cb\\u003e\\u0026\""}, Case{"tab\tCR\rLF\n", "\"tab\\tCR\\rLF\\n\""},
                        Case{std::string("nul\0x\x1f", 6), "\"nul\\u0000x\\u001f\""},
                        Case{"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 stays
                        Case{"caf\xe9", "\"caf\xc3\xa9\""},      // a Latin-1 byte becomes its character
                        Case{"\xe2\x82", "\"\xc3\xa2\xc2\x82\""},  // a cut sequence too
                        Case{"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\""}}) {  // no surrogates
    EXPECT_EQ(json_string(c.in), c.out) << c.in;
  }
  EXPECT_EQ(json_number(3219.18f), "3219.18");
  EXPECT_EQ(json_number(0.0f), "0");
  EXPECT_EQ(json_number(1.0e-5f), "1e-05");
  EXPECT_EQ(json_number(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json_number(-std::numeric_limits<float>::infinity()), "null");
}

// The verdict in words for every mark, with and without spikes: a single
// spike makes a spectrum spiky, marked or not.
TEST(VerdictWords, EveryMarkWithAndWithoutSpikes) {
  struct Case {
    std::int32_t mark, spikes;
    const char* words;
  };
  for (const Case& c : {Case{0, 0, "good"}, Case{0, 1, "spiky"}, Case{0, 7, "spiky"},
                        Case{-1, 0, "ratio too low"}, Case{-1, 1, "ratio too low, spiky"},
                        Case{1, 0, "ratio too high"}, Case{1, 2, "ratio too high, spiky"},
                        Case{-2, 0, "error too large"}, Case{-2, 1, "error too large, spiky"},
                        Case{2, 0, "error too small"}, Case{2, 1, "error too small, spiky"}}) {
    EXPECT_EQ(verdict_words(c.mark, c.spikes), c.words) << c.mark << " " << c.spikes;
  }
}

// The ranges format on awkward sets.
TEST(MaskRanges, RunsOfNumbersBecomeRanges) {
  struct Case {
    std::vector<std::int32_t> in;
    const char* blank;
    const char* comma;
  };
  for (const Case& c : {Case{{}, "", ""}, Case{{1}, "1", "1"}, Case{{1, 2}, "1-2", "1-2"},
                        Case{{5, 6, 7, 8, 9, 12, 40, 41}, "5-9 12 40-41", "5-9,12,40-41"},
                        Case{{1, 3, 5, 6, 2000}, "1 3 5-6 2000", "1,3,5-6,2000"},
                        Case{{1, 2, 3, 1999, 2000}, "1-3 1999-2000", "1-3,1999-2000"},
                        Case{{10045, 20239, 20240}, "10045 20239-20240", "10045,20239-20240"}}) {
    EXPECT_EQ(number_ranges(c.in, " "), c.blank);
    EXPECT_EQ(number_ranges(c.in, ","), c.comma);
  }
}

std::string xml_mask(const std::string& detids) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<detector-masking>\r\n  <group>\r\n" +
         (detids.empty() ? std::string() : "    <detids>" + detids + "</detids>\r\n") +
         "  </group>\r\n</detector-masking>\r\n";
}

// The masks of each choice of marks and spikes, and the record of them. An
// empty mask is a group without detector numbers and a spectrum list without
// a line, and the summary says that nothing was masked.
TEST_F(SummaryTest, MasksTheDetectorsAndSpectraOfTheChosenMarks) {
  write_reference();
  struct Case {
    std::vector<std::int32_t> marks;
    std::int32_t spikes;
    const char* detids;
    const char* spectra;
    const char* spiky;  // what the summary says of the spiky spectra
  };
  for (const Case& c :
       {Case{{}, 0, "102,104-105,107", "2 4-5", "none of them is in the masks (only the marked ones are"},
        Case{{-1, 1}, 0, "102,105,107", "2 5", "none of them is in the masks"}, Case{{2}, 0, "104", "4", "none"},
        Case{{-2}, 0, "", "", "none"}, Case{{-2}, 1, "103,106", "3 6", "all of them are in the masks"},
        Case{{}, 2, "102-105,107", "2-5", "1 of them are in the masks (--spikes 2: those with 2 spikes or more"}}) {
    MaskOptions m;
    m.xml_file = "mask.xml";
    m.spectra_file = "spectra.msk";
    m.marks = c.marks;
    m.min_spikes = c.spikes;
    CaptureStdout cap;
    ASSERT_EQ(summary("", m), 0) << c.spectra;
    EXPECT_EQ(read_file("spectra.msk"), *c.spectra ? std::string(c.spectra) + "\r\n" : std::string()) << c.spectra;
    EXPECT_EQ(read_file("mask.xml"), xml_mask(c.detids)) << c.spectra;
    EXPECT_FALSE(fs::exists("mask.xml.part"));
    EXPECT_NE(cap.text.find(" 2 spiky spectra are left out of the runs' .grp files; " + std::string(c.spiky)),
              std::string::npos)
        << cap.text;
    if (*c.spectra == '\0') {
      EXPECT_NE(cap.text.find(" Masked: nothing: no spectrum has a mark"), std::string::npos) << cap.text;
    }
    std::string marks = "all";
    if (!c.marks.empty()) {
      marks.clear();
      for (std::int32_t k : c.marks) marks += (marks.empty() ? "" : ",") + std::to_string(k);
    }
    EXPECT_EQ(read_file(mask_record_file).substr(0, 60),
              crlf(" masks written by morlavine_summary\n marks: " + marks + "\n spikes: " + std::to_string(c.spikes) +
                   "\n")
                  .substr(0, 60));
    MaskRecord rec;
    ASSERT_TRUE(read_mask_record(".", rec));
    ASSERT_EQ(rec.masks.size(), 2u);
    EXPECT_EQ(rec.marks, c.marks);
    EXPECT_EQ(rec.min_spikes, c.spikes);
    EXPECT_EQ(rec.masks[0].kind, "detector mask");
    EXPECT_EQ(rec.masks[0].file, "mask.xml");
    EXPECT_EQ(rec.masks[1].file, "spectra.msk");
    EXPECT_TRUE(rec.masks[0].current && rec.masks[1].current);
  }
  // Masks of an earlier screening are recorded as such, and a mask that is
  // gone as gone.
  age("mask.xml", 30);
  fs::remove("spectra.msk");
  MaskRecord rec;
  ASSERT_TRUE(read_mask_record(".", rec));
  EXPECT_EQ(rec.masks[0].why, "it is older than spec.bad: written from an earlier result");
  EXPECT_EQ(rec.masks[1].why, "it is not there");
  CaptureStdout cap;
  EXPECT_EQ(summary(), 0);
  EXPECT_NE(cap.text.find(" Mask written before: detector mask mask.xml (5): it is older than spec.bad"),
            std::string::npos)
      << cap.text;
}

// A long spectrum list is written twenty ranges to a line (a run of
// consecutive spectra stays one range).
TEST(MaskFiles, LongSpectrumListsAreCutIntoLines) {
  TempDir tmp;
  ScreeningResult res;
  res.control.inst = "D4C";  // no reference run to read
  res.nspec = res.nspike = 60;
  res.mark.assign(61, 0);
  res.spikes.assign(61, 0);
  std::vector<std::int32_t> want;
  for (std::int32_t s = 1; s <= 45; s += 2) want.push_back(s);
  for (std::int32_t s = 50; s <= 60; ++s) want.push_back(s);
  for (std::int32_t s : want) res.mark[static_cast<std::size_t>(s)] = 1;
  MaskOptions m;
  m.spectra_file = "spectra.msk";
  write_masks(".", res, m);
  const std::vector<std::int32_t> first(want.begin(), want.begin() + 20), rest(want.begin() + 20, want.end());
  EXPECT_EQ(read_file("spectra.msk"), crlf(number_ranges(first, " ") + "\n" + number_ranges(rest, " ") + "\n"));
  EXPECT_EQ(number_ranges(rest, " "), "41 43 45 50-60");
}

// Job files that do not belong together, or cannot give a mask: status 2,
// a message naming the file and the counts, and no mask file.
TEST_F(SummaryTest, RefusesMasksFromJobFilesThatDoNotBelongTogether) {
  struct Case {
    const char* what;
    void (*change)();
    const char* says;
  };
  const Case cases[] = {
      {"no reference run", [] {}, "the reference run ./data/RUN1.raw is missing"},
      {"reference run of other size", [] { write_reference(7); },
       "the reference run ./data/RUN1.raw has 7 spectra, spec.bad 6"},
      {"spike.dat shorter",
       [] {
         write_reference();
         write_file("spike.dat", crlf(" spike.dat\n\n\n\n 1 0 0.\n 2 0 0.\n 3 2 0."));
       },
       "spike.dat holds 3 spectra, spec.bad 6"},
      {"a run's bad file longer",
       [] {
         write_reference();
         write_file("RUN2.bad", read_file("RUN2.bad") + "     7        0\r\n");
       },
       "RUN2.bad holds 7 spectra, spec.bad 6"},
      {"D4C has no detector table",
       [] {
         std::string c = control;
         c.replace(c.find("TESTINST"), 8, "D4C     ");
         write_file("morlavine.dat", crlf(c));
         age("morlavine.dat", 60);
       },
       "a D4C job has no detector table"},
  };
  for (const Case& c : cases) {
    SetUp();
    fs::remove_all("data");
    c.change();
    MaskOptions m;
    m.xml_file = "mask.xml";
    m.spectra_file = "spectra.txt";
    CaptureStdout cap;
    testing::internal::CaptureStderr();
    EXPECT_EQ(summary("", m), 2) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << "\n" << err;
    EXPECT_FALSE(fs::exists("mask.xml")) << c.what;
    EXPECT_FALSE(fs::exists("spectra.txt")) << c.what;
  }
  // A D4C job gets its spectrum list, also when the XML mask is asked for
  // only where it can be written.
  SetUp();
  cases[4].change();
  MaskOptions m;
  m.spectra_file = "spectra.txt";
  CaptureStdout cap;
  EXPECT_EQ(summary("", m), 0);
  EXPECT_EQ(read_file("spectra.txt"), "2 4-5\r\n");
  m.xml_file = "mask.xml";
  m.xml_if_possible = true;
  EXPECT_EQ(summary("", m), 0);
  EXPECT_FALSE(fs::exists("mask.xml"));
}

// The groups file as the job reads it: counts and values over several
// lines, ranges and lists, names after a '!' on a group's first line, the
// default name and the fallback prefix; and what it refuses.
TEST(GroupsFile, ReadAsTheJobReadsIt) {
  TempDir tmp;
  JobControl c;
  c.prefix = "../";
  c.groups_file = "g.grp";
  // 12 listed spectra: the count and ten values, then two on the next line.
  write_file("g.grp", crlf("  3\n -12 1 2 3 4 5 6 7 8 9 10 ! twelve, listed\n 11 12\n"
                           "  4 13 14 20 21 !   two ranges  \n\n  0\n"));
  JobGroups g = read_groups(".", c, 30);
  ASSERT_EQ(g.groups.size(), 3u);
  EXPECT_EQ(g.groups[0].name, "twelve, listed");
  EXPECT_EQ(g.groups[0].members.size(), 12u);
  EXPECT_EQ(g.groups[1].name, "two ranges");
  EXPECT_EQ(g.groups[1].members, (std::vector<std::int32_t>{13, 14, 20, 21}));
  EXPECT_TRUE(g.groups[2].members.empty());
  EXPECT_EQ(group_label(g.groups[2]), "group 3, empty");
  EXPECT_EQ(g.igrp[12], 1);
  EXPECT_EQ(g.igrp[20], 2);
  EXPECT_EQ(g.igrp[15], 0);
  g.groups[1].name.clear();
  EXPECT_EQ(group_label(g.groups[1]), "group 2, spectra 13-21");

  // "*" names groups_def.dat; a file found only behind the prefix is read there.
  fs::create_directories("sub");
  write_file("groups_def.dat", crlf("1\n 2 1 5 ! all\n"));
  c.groups_file = "*";
  EXPECT_EQ(read_groups(".", c, 30).groups[0].members.size(), 5u);
  fs::current_path("sub");
  c.groups_file = "groups_def.dat";
  EXPECT_EQ(read_groups(".", c, 30).file, "./../groups_def.dat");
  fs::current_path("..");

  for (const char* bad : {"x\n", "2\n 1 1 2\n", "1\n -3 1 2\n", "161\n", "1\n -2001\n"}) {
    write_file("bad.grp", crlf(bad));
    c.groups_file = "bad.grp";
    EXPECT_THROW(read_groups(".", c, 30), std::runtime_error) << bad;
  }
  c.groups_file = "none.grp";
  EXPECT_THROW(read_groups(".", c, 30), std::runtime_error);
}

// The spike channels found by the summary are as many as the job's own
// search counts, on random spectra with spikes, dips, steps and zeros, over
// widths that vary, with either threshold sign and several search ranges.
TEST(SpikeChannels, AsManyAsTheJobsSearchCounts) {
  SeededRandom rng(25);
  std::int64_t found = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::int32_t ntc = 20 + rng.below(200);
    std::vector<std::int32_t> x(static_cast<std::size_t>(ntc) + 1, 0);
    std::vector<float> tcw(static_cast<std::size_t>(ntc) + 2, 1.0f);
    for (std::int32_t k = 1; k <= ntc; ++k) {
      tcw[static_cast<std::size_t>(k)] = 0.5f + rng.uniform_float() * (trial % 3 == 0 ? 4.0f : 0.01f);
      std::int32_t v = 50 + rng.below(20);
      const std::int32_t kind = rng.below(40);
      if (kind == 0) v *= 10;
      if (kind == 1) v /= 20;
      if (kind == 2) v = 0;
      x[static_cast<std::size_t>(k)] = v;
    }
    JobControl c;
    c.spike_first = rng.below(6);
    c.spike_last = trial % 4 == 0 ? ntc - rng.below(10) : -rng.below(5);
    c.spike_threshold = (trial % 2 ? 1.0f : -1.0f) * (2.0f + rng.uniform_float() * 5.0f);
    const SpikeSearch p = spike_settings(c, ntc);
    const std::vector<std::int32_t> at = spike_channels(x.data(), tcw.data(), p);
    ASSERT_EQ(static_cast<std::int32_t>(at.size()), spectrum_spikes(x.data(), tcw.data(), p)) << "trial " << trial;
    for (std::int32_t ch : at) {
      EXPECT_GE(ch, p.c1 + 1);
      EXPECT_LE(ch, p.c2 - 3);
    }
    found += static_cast<std::int64_t>(at.size());
  }
  EXPECT_GT(found, 100);  // the spectra do hold spikes
  // One spike at its channel: counts 10, 10, 100, 10, 10 with threshold 3.
  std::vector<std::int32_t> x = {0, 10, 10, 10, 100, 10, 10, 10, 10};
  std::vector<float> w(10, 1.0f);
  JobControl c;
  c.spike_first = 2;
  c.spike_last = 0;
  c.spike_threshold = 3.0f;
  EXPECT_EQ(spike_channels(x.data(), w.data(), spike_settings(c, 8)), (std::vector<std::int32_t>{4}));
}

TEST(SpikeChannels, SearchRangeOfTheControlFile) {
  struct Case {
    std::int32_t first, last, ntc, c1, c2;
  };
  for (const Case& k : {Case{2, -1, 1500, 2, 1500}, Case{0, 0, 1000, 2, 1001}, Case{5, 900, 1000, 5, 900},
                        Case{5, 3, 1000, 5, 1001}, Case{2, 5000, 1000, 2, 1001}, Case{2, -10, 100, 2, 91}}) {
    JobControl c;
    c.spike_first = k.first;
    c.spike_last = k.last;
    const SpikeSearch p = spike_settings(c, k.ntc);
    EXPECT_EQ(p.c1, k.c1) << k.first << " " << k.last;
    EXPECT_EQ(p.c2, k.c2) << k.first << " " << k.last;
  }
}

// The run lines a spectrum is shown from against time of flight: the
// reference, the one that marked it, those where its spikes lie, four beside
// the reference at most (the marking one first), or else the last.
TEST(TofLines, ReferenceMarkingRunSpikesOrTheLast) {
  struct Case {
    const char* what;
    std::size_t nlines, mark_line;
    std::vector<std::size_t> spikes;  // run lines with spikes
    std::vector<std::size_t> shown;
  };
  const std::vector<Case> cases = {
      {"marked, no spikes", 5, 2, {}, {0, 2}},
      {"neither: the last", 5, no_line, {}, {0, 4}},
      {"only the reference", 1, no_line, {}, {0}},
      {"spikes in the reference only: the last too", 4, no_line, {0}, {0, 3}},
      {"spikes in the last", 4, no_line, {3}, {0, 3}},
      {"spikes beside the mark", 6, 3, {1, 3, 5}, {0, 1, 3, 5}},
      {"four at most", 8, no_line, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4}},
      {"four at most, the mark first", 8, 6, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 6}},
  };
  for (const Case& k : cases) {
    TofSpectrum t;
    t.spiky = !k.spikes.empty();
    t.mark_line = k.mark_line;
    std::vector<std::size_t> shown;
    for (std::size_t line = 0; line < k.nlines; ++line) {
      const bool here = std::find(k.spikes.begin(), k.spikes.end(), line) != k.spikes.end();
      // A run line is read for every spiky spectrum; for another only when needed.
      if (!t.spiky && !tof_needs_line(t, line, k.nlines)) continue;
      if (tof_keeps_line(t, line, k.nlines, here)) shown.push_back(line);
    }
    EXPECT_EQ(shown, k.shown) << k.what;
  }
}

TEST(TofLines, BoundariesAsRawdumpShowsThem) {
  EXPECT_EQ(tof_boundaries({2000.0f, 0.5f, -0.25f, 1e9f, 19999.99f}),
            (std::vector<std::string>{"2000.0000", "0.5000", "-0.2500", "null", "19999.9902"}));
}

}  // namespace
