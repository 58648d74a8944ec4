// D4C counts: the file's 577 values into the spectra of its position's set,
// and the refusal of runs whose counts would have no place.
#include <cmath>
#include <limits>

#include "d4c/get_run_par_d4c.h"
#include "d4c/getdat_d4c.h"
#include "d4c_fixture.h"

namespace {

// Checks where getdat_d4c puts a run's monitor and 576 cell counts in local_data.blk_counts, and
// that a refused run changes nothing there. A test first calls build_sets, which fills run_par
// through get_run_par_d4c and the fixture's module table, then block, which lays out the spectra
// wanted and fills their words with this sentinel, and then getdat_d4c. A word still holding the
// sentinel was not written; a 0 was. The records last for the whole test, so block is called again
// where a fresh start matters.
constexpr std::int32_t sentinel = -12345;

class Getdat : public D4cTest {
 protected:
  // One set per angle (set-up run files set<i>.dat), then the module table.
  void build_sets(const std::vector<float>& angles) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < angles.size(); ++i)
      names.push_back(run_at("set" + std::to_string(i + 1) + ".dat", angles[i]));
    get_run_par_d4c(names, static_cast<std::int32_t>(names.size()));
    // Has to follow the set-up call, since it works from the ndet, crat, modn and spec_of_det that
    // call stores.
    derive_module_table();
    // Drops the set-up's progress lines, so that a test can require getdat_d4c itself to print
    // nothing.
    out.text.clear();
  }
  // Block of spectra first..last, its words filled with a sentinel.
  static void block(std::int32_t first, std::int32_t last) {
    local_data.blk_first = first;
    local_data.blk_last = last;
    local_data.blk_nspec = last - first + 1;
    local_data.blk_nwords = 2 * local_data.blk_nspec;
    // Two more words than the block holds are filled, so that a write past its end can be seen.
    for (std::int32_t w = 1; w <= local_data.blk_nwords + 2; ++w) local_data.blk_counts[w] = sentinel;
  }
  // Channel 1 of spectrum s of the block, after checking its channel 0.
  static std::int32_t count_of(std::int32_t s) {
    // A spectrum has two words, channel 0 and channel 1, and words count from 1. In a block
    // starting at 570, spectrum 578 has t = 8 and words 17 and 18.
    const std::int32_t t = s - local_data.blk_first;
    EXPECT_EQ(local_data.blk_counts[2 * t + 1], 0) << "channel 0 of spectrum " << s;
    return local_data.blk_counts[2 * t + 2];
  }
  static void expect_block_untouched() {
    for (std::int32_t w = 1; w <= local_data.blk_nwords + 2; ++w)
      ASSERT_EQ(local_data.blk_counts[w], sentinel) << "word " << w;
  }
  // Monitor then cells, as the file's counts land in a set starting at `first`.
  static void expect_set_values(std::int32_t first, float monitor,
                                const std::vector<std::int32_t>& cells) {
    EXPECT_EQ(count_of(first), static_cast<std::int32_t>(monitor));
    // ASSERT stops at the first wrong cell, so that shifted counts do not give hundreds of
    // failures.
    for (std::int32_t c = 1; c <= 576; ++c)
      ASSERT_EQ(count_of(first + c), cells[static_cast<std::size_t>(c - 1)]) << "cell " << c;
  }
  static std::string path_of(const std::string& name) { return fixed_text("data/" + name, 256); }
};

struct LayoutCase {
  const char* what;
  std::int32_t per_record;
  std::int32_t lead;
  const char* line_end;
};

class GetdatLayout : public Getdat, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(GetdatLayout, StoresMonitorAndCellsOfTheSet) {
  const LayoutCase& c = GetParam();
  build_sets({10.0f});
  D4cRun r;
  r.angle = 10.0f;
  r.monitor = 1234.0f;
  r.counts = numbered_counts();
  r.counts_per_record = c.per_record;
  r.lead_records = c.lead;
  r.line_end = c.line_end;
  write_d4c_run("data/r.dat", r);
  block(1, 577);
  getdat_d4c(path_of("r.dat"));
  expect_set_values(1, 1234.0f, r.counts);
  EXPECT_EQ(out.text, "") << c.what;
}

// The counts of a bank run on over as many records as they need: 64 take 7 records of ten, 10 of
// seven, or a single one. With no leading records the SAMPLE record is the first of the file.
INSTANTIATE_TEST_SUITE_P(
    Files, GetdatLayout,
    ::testing::Values(LayoutCase{"ten counts to a record", 10, 3, "\n"},
                      LayoutCase{"a bank on one record", 64, 3, "\n"},
                      LayoutCase{"seven to a record", 7, 1, "\n"},
                      LayoutCase{"one to a record", 1, 0, "\n"},
                      LayoutCase{"CR LF line ends", 10, 2, "\r\n"}));

TEST_F(Getdat, RunAtSecondPositionFillsSecondSetOnly) {
  build_sets({10.0f, 40.5f});
  D4cRun r;
  r.angle = 40.5f;
  r.monitor = 77.0f;
  r.counts = numbered_counts();
  write_d4c_run("data/b.dat", r);
  block(1, 1154);
  getdat_d4c(path_of("b.dat"));
  // The spectra of the other set become 0 rather than keeping the sentinel.
  for (std::int32_t s = 1; s <= 577; ++s) ASSERT_EQ(count_of(s), 0) << s;
  expect_set_values(578, 77.0f, r.counts);

  // The block is not refilled before this second run, so the zeros expected below for 578 to 1154
  // show that the first run's counts were cleared.
  r.angle = 10.0f;
  write_d4c_run("data/a.dat", r);
  getdat_d4c(path_of("a.dat"));
  expect_set_values(1, 77.0f, r.counts);
  for (std::int32_t s = 578; s <= 1154; ++s) ASSERT_EQ(count_of(s), 0) << s;
}

TEST_F(Getdat, BlockAcrossTwoSets) {
  build_sets({10.0f, 40.5f});
  D4cRun r;
  r.angle = 40.5f;
  r.monitor = 5.0f;
  r.counts = numbered_counts();
  write_d4c_run("data/b.dat", r);
  // Holds the last 8 spectra of the first set and the first 23 of the second, so both ends cut
  // through a set.
  block(570, 600);
  getdat_d4c(path_of("b.dat"));
  for (std::int32_t s = 570; s <= 577; ++s) EXPECT_EQ(count_of(s), 0) << s;
  EXPECT_EQ(count_of(578), 5);
  for (std::int32_t s = 579; s <= 600; ++s) EXPECT_EQ(count_of(s), 1001 + (s - 579)) << s;
  // The 31 spectra take words 1 to 62; this is word 63.
  EXPECT_EQ(local_data.blk_counts[2 * 31 + 1], sentinel);  // past the block: untouched
}

TEST_F(Getdat, MonitorCutTowardZero) {
  struct Case { float monitor; std::int32_t stored; };
  build_sets({10.0f});
  // 2147483520 is the largest float below 2^31, and -2147483648 is exactly the smallest 32-bit
  // integer, so both still fit.
  for (Case c : {Case{99.9f, 99}, Case{-0.5f, 0}, Case{-99.9f, -99}, Case{0.0f, 0},
                 Case{2147483520.0f, 2147483520},
                 Case{-2147483648.0f, std::numeric_limits<std::int32_t>::min()}}) {
    D4cRun r;
    r.monitor = c.monitor;
    write_d4c_run("data/r.dat", r);
    block(1, 577);
    getdat_d4c(path_of("r.dat"));
    EXPECT_EQ(local_data.blk_counts[2], c.stored) << c.monitor;
  }
}

TEST_F(Getdat, MonitorBeyondIntegersIsRefused) {
  build_sets({10.0f});
  // 2^31 is one more than the largest 32-bit integer, and -2147483904 is the next float below the
  // smallest one.
  for (float m : {2147483648.0f, -2147483904.0f, 1.0e12f}) {
    D4cRun r;
    r.monitor = m;
    write_d4c_run("data/r.dat", r);
    block(1, 577);
    EXPECT_THROW(getdat_d4c(path_of("r.dat")), FatalError) << m;
    expect_block_untouched();
  }
}

// A missing run file used to leave the previous run's counts in the block.
TEST_F(Getdat, MissingFileIsRefusedAfterItsMessage) {
  build_sets({10.0f});
  block(1, 577);
  try {
    getdat_d4c(path_of("missing.dat"));
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("data/missing.dat"), std::string::npos) << e.what();
  }
  // These 25 characters end just before the error number, which is left unchecked because it comes
  // from the system.
  EXPECT_EQ(out.text.substr(0, 25), "\r\ngetdat_D4C> Error code ");
  EXPECT_NE(out.text.find(" when opening file: " + fixed_text("data/missing.dat", 50) + "\r\n"),
            std::string::npos)
      << out.text;
  expect_block_untouched();
}

// Runs at a position for which no set was built used to store nothing (or,
// at a later bank of a set, zeros or values shifted into other spectra) and
// to leave the block as the previous run had left it.
struct NoSetCase {
  const char* what;
  std::vector<float> sets;
  float angle;
  const char* angle_text;
};

class GetdatNoSet : public Getdat, public ::testing::WithParamInterface<NoSetCase> {};

TEST_P(GetdatNoSet, IsRefusedNamingRunAndAngle) {
  const NoSetCase& c = GetParam();
  build_sets(c.sets);
  D4cRun r;
  r.angle = c.angle;
  write_d4c_run("data/other.dat", r);
  block(1, run_par.nspec);
  try {
    getdat_d4c(path_of("other.dat"));
    FAIL() << c.what;
  } catch (const FatalError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("data/other.dat"), std::string::npos) << msg;
    // The blank and the comma enclose the number, so " 25," is not found in "33.25,".
    EXPECT_NE(msg.find(std::string(" ") + c.angle_text + ","), std::string::npos) << msg;
  }
  expect_block_untouched();
  EXPECT_EQ(out.text, "");
}

// A run has to stand at the first bank of a set. The set-up takes 25 as already covered by a set
// at 10, yet its counts have no place here, since its nine banks would run from 25 to 145. An
// angle 1.0e-4 or more away is another position, as in the set-up.
INSTANTIATE_TEST_SUITE_P(
    Positions, GetdatNoSet,
    ::testing::Values(NoSetCase{"an angle of no module", {10.0f}, 33.25f, "33.25"},
                      NoSetCase{"the second bank of the only set", {10.0f}, 25.0f, "25"},
                      NoSetCase{"the second bank, a set following", {10.0f, 40.5f}, 25.0f, "25"},
                      NoSetCase{"the second set's monitor", {10.0f, 40.5f}, 180.0f, "180"},
                      NoSetCase{"1.0e-4 from the set", {10.0f}, 10.0001f, "10.0001"}));

TEST_F(Getdat, UnreadableFilesAreFatal) {
  build_sets({10.0f});
  D4cRun r;
  const std::string text = d4c_run_text(r);
  std::size_t bank5 = 0;  // a point inside the counts of bank 5
  // Passes the 3 leading records, the 52 before the counts, four banks of 11 records (7 of counts,
  // 4 between banks) and 3 records of bank 5, so the text stops after 30 of its 64 counts.
  for (int n = 0; n < 3 + 52 + 4 * 11 + 3; ++n) bank5 = text.find('\n', bank5) + 1;
  std::string real_count = text;
  real_count.replace(real_count.rfind(" 0"), 2, " 0.5");
  struct Case { const char* what; std::string text; };
  for (const Case& c : {Case{"no SAMPLE record", "a\nb\n"},
                        Case{"ends in bank 5", text.substr(0, bank5)},
                        Case{"a count that is no integer", real_count}}) {
    write_file("data/r.dat", c.text);
    block(1, 577);
    EXPECT_THROW(getdat_d4c(path_of("r.dat")), FatalError) << c.what;
    // The cut file has a readable monitor and four whole banks, and still no word changes: storing
    // waits until the whole file has been read.
    expect_block_untouched();
  }
}

}  // namespace
