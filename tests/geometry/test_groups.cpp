// Spectrum groups: marks of an earlier pass, the groups file, group
// geometry and the listings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/morlavine_new.h"
#include "geometry/get_groups_azi.h"
#include "rawfile/rawfile.h"
#include "records/records.h"
#include "setup/get_run_par_new.h"
#include "setup/small_run.h"
#include "support/support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

// Checks the grouping step, which reads marks of an earlier pass, then the groups file, then
// averages detector geometry over each group and writes the listings. The first test runs the real
// order of set-up, calibration and grouping on a small run. The others use GroupsTest, which fills
// the shared records directly so that each rule on file names, counts and limits can be tried
// alone. Results are read from the captured output, the written files and the global groups
// record, which has to be reset before each use.
const std::string groups_name_50 = fixed_text("groups.grp", 50);

// The small RAW run set up and calibrated from its header, then grouped:
// a range group, an explicit group over two lines that names spectrum 13
// twice and spectrum 2 of the first group again, and an empty group.
TEST(GroupsOfSmallRun, ListingsAndGeometryOverGoodSpectra) {
  TempDir dir;
  CaptureStdout out;
  reset_records();
  reset_rawfile();
  const auto runs = put_run(small_run());
  // The order matters: calibration needs the gathered run parameters, and grouping averages the
  // flight paths and angles that calibration leaves in the records.
  get_run_par(runs, 1);
  run_calibration(runs, 1, fixed_text("none", 256));
  reset_rawfile();

  groups.groups_file = fixed_text("groups.grp", 256);
  // The length of the name without its padding. It has to agree with the name, since the .cal
  // listing is named by appending to it.
  groups.groups_file_len = 10;
  // A positive count is followed by from-to pairs: 4 numbers give 1 to 3 and 6 to 7, five spectra.
  // A negative count is followed by that many single spectra: ten on the first line and the
  // eleventh, spectrum 2, on the next.
  write_file("groups.grp",
             "3\n"
             "4 1 3 6 7\n"
             "-11 8 9 10 11 12 13 14 4 5 13\n"
             "2\n"
             "0\n");
  // Spectrum 5 and 9 bad; the line for spectrum 0 is not counted.
  std::string bad;
  for (int s = 1; s <= 14; ++s) bad += " " + std::to_string(s) + (s == 5 ? " -1\n" : s == 9 ? " 2\n" : " 0\n");
  // The extra line for spectrum 0 would make 15 if it were counted; with 14 no message about a
  // differing count appears.
  write_file("spec.bad", bad + " 0 1\n");
  std::string spikes = " heading 1\n heading 2\n heading 3\n heading 4\n";
  // The four heading lines above are skipped by the reader. The marks are the remainder of s by 3,
  // so spectrum 13 has 1 and spectrum 14 has 2.
  for (int s = 1; s <= 14; ++s) spikes += " " + std::to_string(s) + " " + std::to_string(s % 3) + "\n";
  write_file("spike.dat", spikes);
  out.text.clear();

  // Start mode 2 picks up the marks in spec.bad and spike.dat; mode 1 would ignore both files.
  get_groups(2);

  // The total of 16 counts members as listed, 5 + 11 + 0, repeats included. A repeated spectrum is
  // reported but does not stop the run.
  EXPECT_EQ(out.text,
            crlf(" Name of groups file being read from: " + groups_name_50 +
                 "\n"
                 " 3\n"
                 " 4 4\n"
                 " -11 11\n"
                 " Spectrum   13 found more than once in groups file\n"
                 " Spectrum    2 found more than once in groups file\n"
                 " 0 0\n"
                 "    16 spectra in  3 groups from file " +
                 groups_name_50 +
                 "\n"
                 "\n"
                 " Q-ranges for individual groups\n"
                 "\n"
                 " 1 0. 0. 0.\n"
                 " 2 0. 0. 0.\n"
                 " 3 0. 0. 0.\n"
                 " " +
                 fixed_text("groups.grp.cal", 256)));
  // Group 1's good spectra 1, 3, 6, 7 are detectors 1, 4, 8, 9; group 2's
  // 2, 4, 8, 10..14 are detectors 3, 6, 10, 12..16 (5 and 9 are bad).
  EXPECT_EQ(read_file("varnek_grp.dat"),
            crlf("  Group flight paths:- \n"
                 "  0.237500E+01  0.378125E+01  0.000000E+00\n"
                 "  Group scattering angles:- \n"
                 "  0.550000E+02  0.111250E+03  0.000000E+00\n"
                 "  Group azimuthal angles:- \n"
                 "  0.000000E+00  0.000000E+00  0.000000E+00\n"
                 "  Group number of each spectrum:-\n"
                 "     1  1      2  2      3  1      4  2      5  2\n"
                 "     6  1      7  1      8  2      9  2     10  2\n"
                 "    11  2     12  2     13  2     14  2"));
  // Group 1 averages detectors 1, 4, 8 and 9: (1.25 + 2 + 3 + 3.25) / 4 = 2.375 and (10 + 40 + 80
  // + 90) / 4 = 55. Spectrum 2 belongs to group 2 by then, as the later group wins, and spectrum
  // 13 enters the average once though it is listed twice. The empty group gets zeros.
  EXPECT_EQ(read_file("groups.grp.cal"),
            crlf("    1   0.237500E+01  0.550000E+02  0.000000E+00\n"
                 "    2   0.378125E+01  0.111250E+03  0.000000E+00\n"
                 "    3   0.000000E+00  0.000000E+00  0.000000E+00"));

  EXPECT_EQ(groups.ngroup, 3);
  // Slot 0 is not a group. It holds the number of spectra read from spec.bad, or the number in the
  // run after a fresh start.
  EXPECT_EQ(groups.nspgr[0], 14);
  EXPECT_EQ(groups.nspgr[1], 5);
  EXPECT_EQ(groups.nspgr[2], 11);
  EXPECT_EQ(groups.nspgr[3], 0);
  EXPECT_EQ(groups.ispgr[1][5], 7);
  // The member list keeps repeats and the order of the file, unlike the averages and the group
  // number of each spectrum.
  EXPECT_EQ(groups.ispgr[2][10], 13);
  EXPECT_EQ(groups.ispgr[2][11], 2);
  EXPECT_EQ(groups.ibad[5], -1);
  EXPECT_EQ(groups.ibad[9], 2);
  EXPECT_EQ(groups.ispike[13], 1);
  EXPECT_EQ(groups.ispike[14], 2);
}

// The grouping stage over records set directly: 14 spectra, detector s
// for spectrum s.
struct GroupsTest : ::testing::Test {
  TempDir dir;
  CaptureStdout out;
  void SetUp() override {
    reset_records();
    run_par.nspec = 14;
    // One detector per spectrum keeps the mapping out of the way. No geometry is set, so the group
    // averages in these tests are 0.
    for (int s = 1; s <= 14; ++s) run_par.det_of_spec[s] = s;
    groups.groups_file = fixed_text("groups.grp", 256);
    groups.groups_file_len = 10;
  }
  // The lines printed, without their CR LF.
  std::vector<std::string> lines() const {
    // Text that ends in CR LF gives no empty last element, while a last line without one is still
    // returned. Blank lines in between are kept, so positions in the result match the printed
    // lines.
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < out.text.size()) {
      std::size_t end = out.text.find("\r\n", start);
      if (end == std::string::npos) end = out.text.size();
      v.push_back(out.text.substr(start, end - start));
      start = end + 2;
    }
    return v;
  }
  // Compares whole lines, so padding and leading blanks count and a longer line does not match.
  bool printed(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
};

TEST_F(GroupsTest, MembersFollowTheSignOfTheCount) {
  // Explicit members; ranges (one of them empty); an empty range pair; 25
  // explicit members read as 1 + 10, 10 and 5 values, each read ignoring
  // the rest of its last line.
  write_file("groups.grp",
             "4\n"
             "-3 7 9 11\n"
             "4 1 3 10 11\n"
             "2 5 4\n"
             "-25 1 2 3 4 5 6 7 8 9 10 99 98\n"
             "11 12 13 14 1 2 3 4 5 6 97\n"
             "\n"
             "7 8 9 10 11 96 95\n");
  // Groups 2 and 3 show ranges: 1 to 3 and 10 to 11 give five members, while 5 to 4 gives none. In
  // group 4 the values 99, 98, 97, 96 and 95 are left over at line ends and must not turn up as
  // members; the blank line is passed over.
  get_groups(1);
  EXPECT_EQ(groups.nspgr[1], 3);
  EXPECT_EQ(groups.ispgr[1][1], 7);
  EXPECT_EQ(groups.ispgr[1][3], 11);
  // The count is asserted first, so the loop does not compare slots that were never filled.
  ASSERT_EQ(groups.nspgr[2], 5);
  const std::int32_t want2[] = {1, 2, 3, 10, 11};
  for (int j = 1; j <= 5; ++j) EXPECT_EQ(groups.ispgr[2][j], want2[j - 1]);
  EXPECT_EQ(groups.nspgr[3], 0);
  ASSERT_EQ(groups.nspgr[4], 25);
  const std::int32_t want4[] = {1, 2,  3,  4,  5, 6, 7, 8, 9, 10, 11, 12, 13,
                                14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (int j = 1; j <= 25; ++j) EXPECT_EQ(groups.ispgr[4][j], want4[j - 1]) << j;
  // Spectrum 7 is in groups 1 and 4 and ends with the number of the later one.
  EXPECT_EQ(groups.igrp[7], 4);
  EXPECT_EQ(groups.igrp[12], 4);
  EXPECT_TRUE(printed(" -25 25"));
  // 3 + 5 + 0 + 25 members make 33, more than the 14 spectra of the run, because repeats are
  // counted.
  EXPECT_TRUE(printed("    33 spectra in  4 groups from file " + fixed_text("groups.grp", 50)));
}

TEST_F(GroupsTest, FreshStartReadsNoEarlierMarks) {
  write_file("groups.grp", "1\n-2 1 2\n");
  write_file("spec.bad", " 1 -1\n 2 2\n");
  write_file("spike.dat", "unchanged\n");
  // Marks left in the records from before have to be cleared by a fresh start, not merely left
  // unread.
  groups.ibad[1] = 1;
  groups.ispike[2] = 5;
  get_groups(1);
  EXPECT_EQ(groups.ibad[1], 0);
  EXPECT_EQ(groups.ispike[2], 0);
  EXPECT_EQ(groups.nspgr[0], 14);
  EXPECT_EQ(out.text.find("DIFFERENT"), std::string::npos);
  // A fresh start does not touch the file either. Its content could not be read as marks, so
  // reading it would not go unnoticed.
  EXPECT_EQ(read_file("spike.dat"), "unchanged\n");
}

// Every start mode but 1 continues from the files of an earlier pass.
TEST_F(GroupsTest, StartModesOtherThanOneContinueFromEarlierFiles) {
  for (const std::int32_t mode : {2, 3, 0, -1}) {
    SCOPED_TRACE(mode);
    // The test framework calls SetUp once per test, not once per mode. Without this call, marks
    // from the previous mode could satisfy the checks.
    SetUp();
    out.text.clear();
    write_file("groups.grp", "1\n-2 1 2\n");
    write_file("spec.bad", " 1 -1\n 2 2\n");
    write_file("spike.dat", " h1\n h2\n h3\n h4\n 1 3\n");
    get_groups(mode);
    EXPECT_EQ(groups.ibad[1], -1);
    EXPECT_EQ(groups.ibad[2], 2);
    EXPECT_EQ(groups.ispike[1], 3);
    EXPECT_EQ(groups.nspgr[0], 2);
    // Two marks against 14 spectra give a message only; the marks that were read are kept and
    // grouping goes on.
    EXPECT_EQ(lines()[0], "     2 spectra from spec.bad DIFFERENT from    14 spectra expected");
  }
}

// The highest spectrum the tables hold is accepted, and the lines after it
// are still read.
TEST_F(GroupsTest, EarlierMarkOfTheHighestSpectrumIsKept) {
  // Spectrum 8500 lies far beyond the 14 of this run, yet it is accepted: the bound is the table
  // size, not the number of spectra in the run.
  write_file("groups.grp", "1\n-2 1 2\n");
  write_file("spec.bad", " 8500 -1\n 3 2\n 4 1\n");
  write_file("spike.dat", " h1\n h2\n h3\n h4\n 8500 2\n 5 1\n");
  EXPECT_NO_THROW(get_groups(2));
  EXPECT_EQ(groups.ibad[8500], -1);
  EXPECT_EQ(groups.ibad[3], 2);
  EXPECT_EQ(groups.ibad[4], 1);
  EXPECT_EQ(groups.nspgr[0], 3);
  EXPECT_EQ(groups.ispike[8500], 2);
  EXPECT_EQ(groups.ispike[5], 1);
}

TEST_F(GroupsTest, MissingEarlierFilesGiveBothCountMessages) {
  write_file("groups.grp", "1\n-2 1 2\n");
  get_groups(2);
  const auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "     0 spectra from spec.bad DIFFERENT from    14 spectra expected");
  EXPECT_EQ(l[1], "     0 spectra from spike.dat DIFFERENT from    14 spectra expected");
  // A missing spike.dat is created empty by the attempt to read it, and the step still completes.
  EXPECT_TRUE(fs::exists("spike.dat"));
  EXPECT_EQ(read_file("spike.dat"), "");
}

TEST_F(GroupsTest, ShortEarlierFilesAreCounted) {
  write_file("groups.grp", "1\n-2 1 2\n");
  // The line for spectrum 0 is passed over without ending the read: 3, 12 and 4 are counted, which
  // gives 3.
  write_file("spec.bad", " 3 -2\n 0 1\n 12 1\n 4 2\n");
  write_file("spike.dat", "a\nb\nc\n");  // ends within its headings
  get_groups(2);
  const auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "     3 spectra from spec.bad DIFFERENT from    14 spectra expected");
  EXPECT_EQ(l[1], "     0 spectra from spike.dat DIFFERENT from    14 spectra expected");
  EXPECT_EQ(groups.ibad[3], -2);
  EXPECT_EQ(groups.ibad[12], 1);
  EXPECT_EQ(groups.nspgr[0], 3);
}

TEST_F(GroupsTest, StarMeansTheDefaultGroupsFile) {
  // A star anywhere in the name selects groups_def.dat. The stored length changes from 9 to 14
  // with it, and the .cal listing is named after the new file.
  groups.groups_file = fixed_text("my*groups", 256);
  groups.groups_file_len = 9;
  write_file("groups_def.dat", "1\n-1 3\n");
  get_groups(1);
  EXPECT_EQ(lines()[0], " Name of groups file being read from: " + fixed_text("groups_def.dat", 50));
  EXPECT_EQ(groups.groups_file_len, 14);
  EXPECT_EQ(read_file("groups_def.dat.cal"), crlf("    1   0.000000E+00  0.000000E+00  0.000000E+00"));
}

TEST_F(GroupsTest, FallbackNameIsTriedAndLengthened) {
  run_par.name_prefix = fixed_text("p_", 3);
  run_par.name_prefix_len = 2;
  groups.groups_file = fixed_text("g.grp", 256);
  groups.groups_file_len = 5;
  write_file("p_g.grp", "1\n-1 3\n");
  // Only the prefixed name exists. The first printed line still announces the requested name, and
  // the two names of the fallback follow.
  get_groups(1);
  const auto l = lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[1], " " + fixed_text("g.grp", 80));
  EXPECT_EQ(l[2], " " + fixed_text("p_g.grp", 80));
  // The length grows by the prefix, 5 + 2 = 7; with the old length the .cal name would be cut
  // short.
  EXPECT_EQ(groups.groups_file_len, 7);
  EXPECT_TRUE(printed("     1 spectra in  1 groups from file " + fixed_text("p_g.grp", 50)));
  EXPECT_TRUE(fs::exists("p_g.grp.cal"));
}

// Neither the plain nor the prefixed name exists. The five lines are the announcement, the two
// names tried, a blank line and the message, which quotes the prefixed name.
TEST_F(GroupsTest, MissingGroupsFileStops) {
  run_par.name_prefix = fixed_text("p_", 3);
  run_par.name_prefix_len = 2;
  EXPECT_THROW(get_groups(1), StopProgram);
  const auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[3], "");
  EXPECT_EQ(l[4], "get_groups> Specified groups file: " + fixed_text("p_groups.grp", 80) +
                      " does not exist");
  EXPECT_FALSE(fs::exists("varnek_grp.dat"));
}

// Input that the record cannot hold is refused with a message naming the
// file and the value; a group of 2000 members is the largest accepted.
struct RefusalCase {
  // Also used as the suffix of the test name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* what;
  const char* groups_file;
  const char* spec_bad;   // nullptr: none
  const char* spike_dat;  // nullptr: none
  const char* message;    // "" when accepted
};

class GroupsRefusal : public GroupsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GroupsRefusal, StopsWithItsMessage) {
  const RefusalCase& c = GetParam();
  write_file("groups.grp", c.groups_file);
  if (c.spec_bad != nullptr) write_file("spec.bad", c.spec_bad);
  if (c.spike_dat != nullptr) write_file("spike.dat", c.spike_dat);
  // Marks are read only when continuing, so a case that supplies either file runs in mode 2 and
  // the rest start fresh.
  const std::int32_t start_mode = c.spec_bad != nullptr || c.spike_dat != nullptr ? 2 : 1;
  if (std::string(c.message).empty()) {
    EXPECT_NO_THROW(get_groups(start_mode));
    EXPECT_TRUE(fs::exists("varnek_grp.dat"));
    return;
  }
  EXPECT_THROW(get_groups(start_mode), StopProgram);
  // Only the last line is compared, since lines about the file name or differing counts can come
  // before it.
  EXPECT_EQ(lines().back(), c.message);
  // The listing is written after all input has been accepted, so a refusal leaves none behind.
  EXPECT_FALSE(fs::exists("varnek_grp.dat"));
}

// Ten values to a line, matching the way explicit members are read, with one left for the last
// line. The values run from 1 to 10 and are valid spectra, so only the count of 2001 can be
// refused. The string has static lifetime because the case below keeps just a pointer to its text.
const std::string explicit_2001 = "1\n-2001 " + [] {
  std::string v;
  for (int j = 1; j <= 2001; ++j) v += std::to_string(j % 10 + 1) + (j % 10 == 0 ? "\n" : " ");
  return v;
}();

// Limits are tried from both sides: 1000 + 1000 members pass and 1000 + 1001 are refused, so the
// limit applies to the sum over a group's ranges. In range_2001 the first group is valid and the
// message names group 2. Spectrum 0 is refused in spike.dat, while in spec.bad such a line is
// passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupsRefusal,
    ::testing::Values(
        RefusalCase{"explicit_2001", explicit_2001.c_str(), nullptr, nullptr,
                    "get_groups_azi> Number of spectra in group     1 .gt. mspcgr (= 2000)"},
        RefusalCase{"range_2001", "2\n-1 4\n2 1 2001\n", nullptr, nullptr,
                    "get_groups_azi> Number of spectra in group     2 .gt. mspcgr (= 2000)"},
        RefusalCase{"two_ranges_2001", "1\n4 1 1000 1001 2001\n", nullptr, nullptr,
                    "get_groups_azi> Number of spectra in group     1 .gt. mspcgr (= 2000)"},
        RefusalCase{"range_2000", "1\n4 1 1000 1001 2000\n", nullptr, nullptr, ""},
        RefusalCase{"member_8501", "1\n-2 1 8501\n", nullptr, nullptr,
                    " get_groups> Spectrum number 8501 in file groups.grp is outside 1 to 8500"},
        RefusalCase{"member_0", "1\n-2 0 1\n", nullptr, nullptr,
                    " get_groups> Spectrum number 0 in file groups.grp is outside 1 to 8500"},
        RefusalCase{"range_from_minus_1", "1\n2 -1 3\n", nullptr, nullptr,
                    " get_groups> Spectrum number -1 in file groups.grp is outside 1 to 8500"},
        RefusalCase{"range_to_8501", "1\n2 8499 8501\n", nullptr, nullptr,
                    " get_groups> Spectrum number 8501 in file groups.grp is outside 1 to 8500"},
        RefusalCase{"odd_range_count", "1\n3 1 4 7\n", nullptr, nullptr,
                    " get_groups> Group 1 in file groups.grp has the odd range count 3"},
        RefusalCase{"groups_161", "161\n", nullptr, nullptr,
                    " get_groups> Number of groups 161 in file groups.grp is outside 0 to 160"},
        RefusalCase{"groups_negative", "-1\n", nullptr, nullptr,
                    " get_groups> Number of groups -1 in file groups.grp is outside 0 to 160"},
        RefusalCase{"spec_bad_8501", "1\n-1 1\n", " 1 0\n 8501 -1\n", nullptr,
                    " get_groups> Spectrum number 8501 in file spec.bad is outside 1 to 8500"},
        RefusalCase{"spike_dat_0", "1\n-1 1\n", nullptr, "h\nh\nh\nh\n 1 0\n 0 4\n",
                    " get_groups> Spectrum number 0 in file spike.dat is outside 1 to 8500"},
        RefusalCase{"spike_dat_8501", "1\n-1 1\n", nullptr, "h\nh\nh\nh\n 8501 4\n",
                    " get_groups> Spectrum number 8501 in file spike.dat is outside 1 to 8500"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(GroupsTest, MoreSpectraThanTheTablesHoldStop) {
  run_par.nspec = 8501;
  write_file("groups.grp", "1\n-1 1\n");
  EXPECT_THROW(get_groups(1), StopProgram);
  // The message is the whole output: the number of spectra is checked before the groups file is
  // even announced.
  EXPECT_EQ(out.text, crlf("  No. of spectra,  8501  greater than dimension  8500"));
}

TEST_F(GroupsTest, UnreadableSpikeLineIsFatal) {
  write_file("groups.grp", "1\n-1 1\n");
  // The first mark line is valid and the second has a letter where a number belongs. That raises
  // FatalError, whereas a readable number out of range raises StopProgram.
  write_file("spike.dat", "h\nh\nh\nh\n 1 0\n 2 x\n");
  EXPECT_THROW(get_groups(2), FatalError);
}

}  // namespace
