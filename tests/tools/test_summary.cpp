// The summary of a screening result, read back from the result files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "example/summary.h"
#include "rawfile/rawfile.h"
#include "records/records.h"
#include "support/support.h"

namespace {

// A result of six spectra and two screened runs, written the way the program
// writes it: spectrum 2 marked -1 in RUN2; 4 (+2) and 5 (+1) in RUN3;
// spectrum 3 with two spikes, 6 with one.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_records();
    reset_rawfile();
    const char* bad2 =
        "     1        0\n     2       -1\n     3        0\n     4        0\n     5        0\n     6        "
        "0";
    const char* bad3 =
        "     1        0\n     2       -1\n     3        0\n     4        2\n     5        1\n     6        "
        "0";
    write_file("RUN2.bad", crlf(bad2));
    write_file("RUN3.bad", crlf(bad3));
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
  }
  TempDir tmp;
};

TEST_F(SummaryTest, NamesTheMarkedAndSpikySpectra) {
  CaptureStdout cap;
  EXPECT_EQ(print_summary(".", ""), 0);
  const std::string& t = cap.text;
  for (const char* line : {
           " Screening result: 6 spectra, 2 runs screened against the reference: RUN2 RUN3\r\n",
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
  EXPECT_NE(t.find("spec.bad spike.dat RUN2.bad RUN2.rat RUN3.bad RUN3.rat"), std::string::npos) << t;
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
    EXPECT_EQ(print_summary(".", "same.txt"), 0);
    EXPECT_NE(
        cap.text.find(" Compared with same.txt: all 3 faulty spectra carry their marks, all 2 spiky spectra "
                      "their spike counts, and nothing else is marked.\r\n"),
        std::string::npos)
        << cap.text;
  }
  CaptureStdout cap;
  EXPECT_EQ(print_summary(".", "other.txt"), 1);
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
        Case{"spec.bad", "     1        0\r\n     x        1\r\n"},
        Case{"RUN3.rat", "#RUN3\r\n #\r\n #\r\n #\r\n     2  0.1E+01  0.3E-01\r\n"}}) {
    SetUp();
    if (c.content == nullptr)
      std::remove(c.file);
    else
      write_file(c.file, c.content);
    CaptureStdout cap;
    EXPECT_EQ(print_summary(".", ""), 2) << c.file;
  }
  SetUp();
  write_file("broken.txt", "dead two -1 RUN1.raw\n");
  CaptureStdout cap;
  EXPECT_EQ(print_summary(".", "broken.txt"), 2);
  EXPECT_EQ(print_summary(".", "missing.txt"), 2);
}

}  // namespace
