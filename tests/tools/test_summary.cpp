// The summary of a screening result, read back from the result files of the
// runs the control file lists, and the masks written from it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "example/mask.h"
#include "example/summary.h"
#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "records/records.h"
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
// from an earlier job whose control file listed that run.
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
    // The order in which a job writes them: its first listing, the ratio
    // files, then the marks. RUNOLD's files are from an earlier job.
    age("RUNOLD.rat", 100);
    age("RUNOLD.bad", 100);
    age("morlavine.dat", 60);
    age("varnek_run_par.dat", 50);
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
    return print_summary(".", expect, masks);
  }
  TempDir tmp;
};

TEST_F(SummaryTest, NamesTheMarkedAndSpikySpectraOfTheListedRuns) {
  CaptureStdout cap;
  EXPECT_EQ(summary(), 0);
  const std::string& t = cap.text;
  for (const char* line : {
           " Screening result: 6 spectra, 2 runs screened against the reference RUN1.raw: RUN2 RUN3\r\n",
           " 3 spectra marked bad:\r\n",
           "   mark -1 (ratio too low):         1\r\n      2\r\n",
           "   mark +1 (ratio too high):        1\r\n      5\r\n",
           "   mark +2 (ratio error too small): 1\r\n      4\r\n",
           "   spectrum  mark   marked in          RUN2       RUN3\r\n",
           "          2    -1   RUN2              0.000      0.000\r\n",
           "          4     2   RUN3              0.990      0.300\r\n",
           "          5     1   RUN3              1.005      4.150\r\n",
           " 2 spectra with spikes (spectrum: spike count):\r\n     3: 2 6: 1\r\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n---\n" << t;
  EXPECT_EQ(t.find("mark -2"), std::string::npos);
  EXPECT_EQ(t.find("RUNOLD"), std::string::npos) << t;
  EXPECT_EQ(t.find("NOT CURRENT"), std::string::npos) << t;
  EXPECT_NE(t.find("spec.bad spike.dat RUN2.bad RUN2.rat RUN3.bad RUN3.rat varnek_run_par.dat"), std::string::npos)
      << t;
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

// The reference run RUN1.raw of the job above: 8 detectors with user numbers
// 101 to 108; detector 7 shares spectrum 5 with detector 5, detector 8 feeds
// no spectrum.
void write_reference(std::int32_t nsp1 = 6) {
  RawRun r = sample_run(8, nsp1, 4);
  r.spec_of_det = {1, 2, 3, 4, 5, 6, 5, 0};
  for (std::size_t d = 0; d < 8; ++d) r.udet[d] = static_cast<std::int32_t>(101 + d);
  fs::create_directories("data");
  write_raw("data/RUN1.raw", r);
}

TEST_F(SummaryTest, MasksTheDetectorsAndSpectraOfTheChosenMarks) {
  write_reference();
  struct Case {
    std::vector<std::int32_t> marks;
    std::int32_t spikes;
    const char* detids;
    const char* spectra;
  };
  for (const Case& c : {Case{{}, 0, "102,104-105,107", "2 4-5"}, Case{{-1, 1}, 0, "102,105,107", "2 5"},
                        Case{{2}, 0, "104", "4"}, Case{{-2}, 0, "", ""}, Case{{-2}, 1, "103,106", "3 6"},
                        Case{{}, 2, "102-105,107", "2-5"}}) {
    MaskOptions m;
    m.xml_file = "mask.xml";
    m.spectra_file = "spectra.txt";
    m.marks = c.marks;
    m.min_spikes = c.spikes;
    CaptureStdout cap;
    ASSERT_EQ(summary("", m), 0) << c.spectra;
    EXPECT_EQ(read_file("spectra.txt"), std::string(c.spectra) + "\r\n");
    EXPECT_EQ(read_file("mask.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<detector-masking>\r\n"
                                     "  <group>\r\n    <detids>" +
                                         std::string(c.detids) +
                                         "</detids>\r\n  </group>\r\n</detector-masking>\r\n");
    EXPECT_FALSE(fs::exists("mask.xml.part"));
  }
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
  // A D4C job gets its spectrum list.
  SetUp();
  cases[4].change();
  MaskOptions m;
  m.spectra_file = "spectra.txt";
  CaptureStdout cap;
  EXPECT_EQ(summary("", m), 0);
  EXPECT_EQ(read_file("spectra.txt"), "2 4-5\r\n");
}

}  // namespace
