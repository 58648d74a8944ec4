// The result files: spec.bad, the run's .bad, spike.dat and the run's .grp.
#include "screen_fixture.h"
#include "screening/write_groups.h"
#include "screening/files.h"

#include <cstring>

namespace {

class WriteGroupsTest : public ScreenTest {
 protected:
  void set_group(std::int32_t g, const std::vector<std::int32_t>& members) {
    groups.nspgr[g] = static_cast<std::int32_t>(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) groups.ispgr[g][j + 1] = members[j];
    for (auto s : members) groups.igrp[s] = g;
  }
};

}  // namespace

TEST_F(WriteGroupsTest, LayoutsOfAllFourFiles) {
  run_par.nspec = 5;
  groups.ngroup = 2;
  set_group(1, {1, 2, 3});
  set_group(2, {5, 4});
  groups.ibad[2] = -1;
  groups.ibad[4] = 2;
  groups.ispike[3] = 7;    // spiky, mark 0
  groups.ibad[5] = 12345;  // a mark read back from an earlier spec.bad

  write_groups(name256("run2.raw"));

  const std::string bad = crlf(
      "     1        0\n"
      "     2       -1\n"
      "     3        0\n"
      "     4        2\n"
      "     5    12345\n");
  EXPECT_EQ(read_file("spec.bad"), bad);
  EXPECT_EQ(read_file("run2.bad"), bad);
  EXPECT_EQ(read_file("spike.dat"), crlf(" spike.dat\n\n\n\n"
                                         " 1 0 0.\n"
                                         " 2 0 0.\n"
                                         " 3 7 0.\n"
                                         " 4 0 0.\n"
                                         " 5 0 0.\n"));
  // Group 1 keeps 1 (2 bad, 3 spiky); group 2 loses 5 (marked) and keeps 4
  // as its last member, bad as it is.
  EXPECT_EQ(read_file("run2.grp"), crlf("     2\n"
                                        "     -1     1\n"
                                        "     -1     4\n"));
  EXPECT_EQ(out->text, crlf("     2 spectra in  2 groups to file run2.grp" + std::string(42, ' ')));
}

TEST_F(WriteGroupsTest, LongGroupsTakeTenMembersToARecord) {
  run_par.nspec = 30;
  groups.ngroup = 1;
  std::vector<std::int32_t> members;
  for (std::int32_t s = 1; s <= 25; ++s) members.push_back(s);
  set_group(1, members);
  write_groups(name256("r.x.y"));
  auto field = [](int s) {  // 1x,i5
    std::string d = std::to_string(s);
    return std::string(6 - d.size(), ' ') + d;
  };
  std::string line1 = "    -25";
  std::string line2, line3;
  for (int s = 1; s <= 10; ++s) line1 += field(s);
  for (int s = 11; s <= 20; ++s) line2 += field(s);
  for (int s = 21; s <= 25; ++s) line3 += field(s);
  EXPECT_EQ(read_file("r.grp"), crlf("     1\n" + line1 + "\n" + line2 + "\n" + line3 + "\n"));
  EXPECT_EQ(records_of(read_file("r.bad")).size(), 30u);
}

TEST_F(WriteGroupsTest, CompactionIsCumulativeOverRuns) {
  run_par.nspec = 6;
  groups.ngroup = 1;
  set_group(1, {1, 2, 3, 4, 5, 6});
  groups.ibad[2] = 1;
  write_groups(name256("run2.raw"));
  EXPECT_EQ(groups.nspgr[1], 5);
  groups.ibad[2] = 0;  // a mark cleared again does not bring a member back
  groups.ispike[6] = 1;
  write_groups(name256("run3.raw"));
  EXPECT_EQ(read_file("run2.grp"), crlf("     1\n     -5     1     3     4     5     6\n"));
  EXPECT_EQ(read_file("run3.grp"), crlf("     1\n     -4     1     3     4     5\n"));
  EXPECT_EQ(groups.igrp[2], 1);  // igrp is not changed
  EXPECT_EQ(records_of(out->text),
            (std::vector<std::string>{
                "     5 spectra in  1 groups to file run2.grp" + std::string(42, ' '),
                "     4 spectra in  1 groups to file run3.grp" + std::string(42, ' ')}));
}

// A run name without a "." gives its result files its whole name: two such
// runs no longer write the same ".bad" and ".grp".
TEST_F(WriteGroupsTest, NamesWithoutADotTakeTheWholeName) {
  run_par.nspec = 1;
  write_groups(name256("run2"));
  EXPECT_TRUE(std::filesystem::exists("run2.bad"));
  EXPECT_FALSE(std::filesystem::exists(".bad"));
  EXPECT_EQ(read_file("run2.grp"), crlf("     0\n"));
  EXPECT_EQ(read_file("spec.bad"), crlf("     1        0\n"));
  EXPECT_EQ(out->text, crlf("     0 spectra in  0 groups to file run2.grp" + std::string(42, ' ')));
}

TEST_F(WriteGroupsTest, HundredGroupsOverflowTheMessage) {
  run_par.nspec = 100;
  groups.ngroup = 100;
  for (std::int32_t g = 1; g <= 100; ++g) set_group(g, {g});
  write_groups(name256("a.raw"));
  EXPECT_EQ(out->text, crlf("   100 spectra in ** groups to file a.grp" + std::string(45, ' ')));
  EXPECT_EQ(records_of(read_file("a.grp")).size(), 101u);
}

TEST_F(WriteGroupsTest, EmptyGroupIsWrittenWithCountZero) {
  run_par.nspec = 2;
  groups.ngroup = 2;
  set_group(2, {2});
  write_groups(name256("b.raw"));
  EXPECT_EQ(read_file("b.grp"), crlf("     2\n      0\n     -1     2\n"));
}

namespace {

// The stem of a run's result files is never empty, and two run names that
// differ in their directories only keep the stem they always had.
TEST(RunStem, NeverEmpty) {
  const struct {
    const char* name;
    const char* stem;
  } cases[] = {
      {"run1.raw", "run1"},
      {"MVD01002.raw.gz", "MVD01002"},
      {"run1", "run1"},
      {"sub/run1.raw", "sub/run1"},
      {"../run1.raw", "run1"},
      {"../data/run1.nxs", "run1"},
      {"./run1.raw", "run1"},
      {".hidden", ".hidden"},
      {".hidden.raw", ".hidden"},
      {"sub/.x.raw", ".x"},
  };
  for (const auto& c : cases) {
    const std::string padded = std::string(c.name) + std::string(256 - std::strlen(c.name), ' ');
    EXPECT_EQ(run_stem(padded), c.stem) << c.name;
  }
}

}  // namespace
