// Run ratios block by block, the ratio files and the dump file.
#include <filesystem>

#include "rawwriter/raw_writer.h"
#include "screen_fixture.h"
#include "screening/get_ratio_new.h"
#include "screening/kernels.h"

namespace {

class GetRatioTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    run_par.inst_name = fixed_text("TESTINST", 256);
    run_par.data_dir = fixed_text("", 256);
    monitor.mon_spec = 1;
  }
  // The set-up the earlier stages leave for a reference run of `nspec`
  // spectra and `ntc` channels of the given widths (1 when not given).
  void set_reference(std::int32_t nspec, std::int32_t ntc, std::int32_t nper = 1,
                     std::vector<float> widths = {}) {
    run_par.nspec = nspec;
    run_par.nspec_period = nspec + 1;
    run_par.nper = nper;
    run_par.ntc = run_par.ntc_ref = ntc;
    run_par.ntcb = run_par.ntcb_ref = ntc + 1;
    for (std::int32_t k = 1; k <= ntc; ++k) {
      run_par.tcw[k] = k <= static_cast<std::int32_t>(widths.size()) ? widths[k - 1] : 1.0f;
    }
  }
  // A run whose spectrum s (1..) of period 1 has the given channels 0..ntc.
  static void put(const std::string& file, const std::vector<std::vector<std::int32_t>>& spectra,
                  std::int32_t compression = 0) {
    const auto nspec = static_cast<std::int32_t>(spectra.size());
    const auto ntc = static_cast<std::int32_t>(spectra[0].size()) - 1;
    RawRun r = sample_run(nspec, nspec, ntc);
    r.compression = compression;
    for (std::int32_t s = 1; s <= nspec; ++s) r.counts[s] = spectra[s - 1];
    write_raw(file, r);
  }
  static std::vector<std::string> names(std::initializer_list<const char*> n) {
    std::vector<std::string> v;
    for (auto s : n) v.push_back(name256(s));
    return v;
  }
};

}  // namespace

TEST(BlockPlanTest, SpectraPerBlockAndBlocks) {
  struct Case {
    std::int32_t nspec, ntcb_ref, spb, nblk;
  } const cases[] = {
      {8500, 2001, 2248, 4}, {8500, 2, 2250000, 1}, {4496, 2001, 2248, 2},
      {4497, 2001, 2248, 3}, {1, 7500, 600, 1},     {601, 7500, 600, 2},
  };
  for (const auto& c : cases) {
    const BlockPlan p = block_plan(c.nspec, c.ntcb_ref);
    EXPECT_EQ(p.spb, c.spb) << c.nspec << " " << c.ntcb_ref;
    EXPECT_EQ(p.nblk, c.nblk) << c.nspec << " " << c.ntcb_ref;
  }
}

// Worked by hand: three spectra, four channels of widths 1, 2, 1, 4.
// Spectrum 1 (the monitor): run 2 is twice the reference in every channel:
//   sumw 8, ratio 2, variance (3 * 8 / 8) / 4 = 0.75.
// Spectrum 2: reference 10, 20, 0, 40 and run 30, 20, 50, 10: channel 3 is
//   skipped; q = 3, 1, 0.25; sumw 7, s1 = 3 + 2 + 1 = 6, s2 = 4 + 4 + 5 = 13:
//   ratio 6/7, variance (13/7) / 4.
// Spectrum 3: no reference counts: sumw 0, ratio and variance 0.
// Normalised by the monitor's ratio 2: 1 and 0.1875 (error 0.433013);
//   3/7 = 0.428571 and 13/112 (error 0.340693); 0 and 0.
TEST_F(GetRatioTest, RatioFileDumpAndStandardOutputOfAWorkedCase) {
  set_reference(3, 4, 1, {1, 2, 1, 4});
  put("run1.raw", {{5, 10, 10, 10, 10}, {5, 10, 20, 0, 40}, {5, 0, 0, 0, 0}});
  put("run2.raw", {{9, 20, 20, 20, 20}, {9, 30, 20, 50, 10}, {9, 70, 70, 70, 70}});
  auto run = names({"run1.raw", "run2.raw"});
  std::vector<std::int32_t> period = {1, 1};

  get_ratio(2, run, period);

  const std::string got1 = " Got    3 spectra from file run1.raw" + std::string(72, ' ');
  const std::string got2 = " Got    3 spectra from file run2.raw" + std::string(72, ' ');
  EXPECT_EQ(out->text, crlf("  No. of blocks of spectra =  1\n"
                            "  No. of spectra per block =  900000\n"
                            "\n"
                            " Spectra being read:  1 3\n"
                            "\n"
                            "\n" +
                            got1 + "\n" + got2 + "\n" +
                            " 1 8.\n"
                            " 2 7.\n"
                            " 3 0.\n"));
  EXPECT_EQ(read_file("run2.rat"), crlf("#run2.rat" + std::string(248, ' ') + "\n"
                                        " #\n"
                                        " #\n"
                                        " #\n"
                                        "     1  0.100000E+01  0.433013E+00\n"
                                        "     2  0.428571E+00  0.340693E+00\n"
                                        "     3  0.000000E+00  0.000000E+00\n"));
  EXPECT_FALSE(std::filesystem::exists("run1.rat"));
  EXPECT_EQ(spec_ratio.ratio[2][1], 1.0f);
  EXPECT_EQ(spec_ratio.ratio_var[2][1], 0.1875f);
  EXPECT_EQ(spec_ratio.ratio[2][2], 6.0f / 7.0f / 2.0f);
  // The block has fewer than 100 spectra: the dump shows the zero-filled
  // words 496..500 of the work buffers.
  std::string dump;
  for (int j = 496; j <= 500; ++j) dump += "      " + std::to_string(j) + "        0.000        0.000\n";
  EXPECT_EQ(read_file("get_ratio_new.dat"), crlf(dump));
  // local_data describes the last block (its counts were read piece by
  // piece by the threads that worked on them, not into the block buffer).
  EXPECT_EQ(local_data.blk_first, 4);
  EXPECT_EQ(local_data.blk_nwords, 15);
}

TEST_F(GetRatioTest, DumpShowsTheHundredthSpectrumOfTheLastRun) {
  // 120 spectra of 3 channels; run 3 is three times the reference.
  set_reference(120, 3);
  std::vector<std::vector<std::int32_t>> ref, twice, thrice;
  for (std::int32_t s = 1; s <= 120; ++s) {
    std::vector<std::int32_t> c = {s, 100 * s, 100 * s + 1, 100 * s + 2};
    ref.push_back(c);
    for (auto& x : c) x *= 2;
    twice.push_back(c);
    for (auto& x : c) x = x / 2 * 3;
    thrice.push_back(c);
  }
  put("a.raw", ref);
  put("b.raw", twice, 1);  // compressed
  put("c.raw", thrice);
  auto run = names({"a.raw", "b.raw", "c.raw"});
  std::vector<std::int32_t> period = {1, 1, 1};
  get_ratio(3, run, period);
  EXPECT_EQ(read_file("get_ratio_new.dat"), crlf("      397      300.000      100.000\n"
                                                 "      398    30000.000    10000.000\n"
                                                 "      399    30003.000    10001.000\n"
                                                 "      400    30006.000    10002.000\n"));
  // Every spectrum of runs 2 and 3 has the monitor's ratio: 1 after
  // normalisation, with the variance (q + 1) / ntc over the monitor's square.
  for (std::int32_t s = 1; s <= 120; ++s) {
    ASSERT_EQ(spec_ratio.ratio[2][s], 1.0f) << s;
    ASSERT_EQ(spec_ratio.ratio[3][s], 1.0f) << s;
  }
  EXPECT_EQ(spec_ratio.ratio_var[2][5], 1.0f / 4.0f);  // 1 / 2 / 2
  EXPECT_TRUE(std::filesystem::exists("b.rat"));
  EXPECT_TRUE(std::filesystem::exists("c.rat"));
}

TEST_F(GetRatioTest, MonitorRatioIsTakenOnceBeforeTheRows) {
  // The monitor is spectrum 2: rows before and after it use the same value.
  set_reference(3, 1);
  put("r1.raw", {{0, 10}, {0, 10}, {0, 10}});
  put("r2.raw", {{0, 20}, {0, 40}, {0, 80}});
  monitor.mon_spec = 2;
  auto run = names({"r1.raw", "r2.raw"});
  std::vector<std::int32_t> period = {1, 1};
  get_ratio(2, run, period);
  EXPECT_EQ(spec_ratio.ratio[2][1], 0.5f);
  EXPECT_EQ(spec_ratio.ratio[2][2], 1.0f);
  EXPECT_EQ(spec_ratio.ratio[2][3], 2.0f);
  // ntc = 1: variance = ratio + 1 before normalisation: (8 + 1) / 16.
  EXPECT_EQ(spec_ratio.ratio_var[2][3], 9.0f / 16.0f);
  const auto rec = records_of(read_file("r2.rat"));
  ASSERT_EQ(rec.size(), 7u);
  EXPECT_EQ(rec[5], "     2  0.100000E+01  0.559017E+00");  // sqrt(5 / 16)
}

TEST_F(GetRatioTest, MonitorWithoutCountsLeavesRatiosUnnormalised) {
  set_reference(2, 1);
  put("r1.raw", {{0, 0}, {0, 10}});
  put("r2.raw", {{0, 5}, {0, 30}});
  auto run = names({"r1.raw", "r2.raw"});
  std::vector<std::int32_t> period = {1, 1};
  get_ratio(2, run, period);
  EXPECT_EQ(spec_ratio.ratio[2][1], 0.0f);
  EXPECT_EQ(spec_ratio.ratio[2][2], 3.0f);
  EXPECT_EQ(spec_ratio.ratio_var[2][2], 4.0f);
}

TEST_F(GetRatioTest, OneRunReadsAndCountsSpikesButFormsNoRatio) {
  set_reference(2, 8);
  groups.spike_limit_sq = 9.0f;
  groups.spike_fix = 1;
  put("only.raw", {{0, 10, 10, 10, 100, 10, 10, 10, 10}, {0, 10, 10, 10, 10, 10, 10, 10, 10}});
  auto run = names({"only.raw"});
  std::vector<std::int32_t> period = {1};
  get_ratio(1, run, period);
  EXPECT_EQ(groups.ispike[1], 1);
  EXPECT_EQ(groups.ispike[2], 0);
  EXPECT_FALSE(std::filesystem::exists("only.rat"));
  EXPECT_TRUE(std::filesystem::exists("get_ratio_new.dat"));
}

TEST_F(GetRatioTest, PeriodsAreReadAndOutOfRangeOnesWrittenBack) {
  // Reference period 2 holds other counts than period 1; run 2's period 7
  // is out of range and becomes 1 in the caller's list.
  set_reference(2, 1, 2);
  RawRun r = sample_run(2, 2, 1, 2);  // file spectra 0..2 and 3..5
  r.counts = {{0, 0}, {0, 10}, {0, 10}, {0, 0}, {0, 40}, {0, 80}};
  write_raw("two.raw", r);
  put("one.raw", {{0, 20}, {0, 20}});
  auto run = names({"two.raw", "one.raw"});
  std::vector<std::int32_t> period = {2, 7};
  get_ratio(2, run, period);
  EXPECT_EQ(period, (std::vector<std::int32_t>{2, 1}));
  // Ratios 0.5 and 0.25, normalised by the monitor's 0.5.
  EXPECT_EQ(spec_ratio.ratio[2][1], 1.0f);
  EXPECT_EQ(spec_ratio.ratio[2][2], 0.5f);
}

TEST_F(GetRatioTest, NameWithoutADotTakesTheWholeName) {
  set_reference(1, 1);
  put("ref", {{0, 1}});
  put("run", {{0, 1}});
  auto run = names({"ref", "run"});
  std::vector<std::int32_t> period = {1, 1};
  get_ratio(2, run, period);
  EXPECT_FALSE(std::filesystem::exists(".rat"));
  EXPECT_EQ(records_of(read_file("run.rat"))[0], "#run.rat" + std::string(249, ' '));
}

TEST_F(GetRatioTest, TwoBlocks) {
  // 601 spectra of 7499 channels: 600 spectra per block. The second block's
  // dump shows what the first block left in the work buffers.
  const std::int32_t ntc = 7499;
  set_reference(601, ntc);
  RawRun a = sample_run(601, 601, ntc);
  for (auto& c : a.counts) c.assign(ntc + 1, 1);
  a.counts[100][5] = 9;  // spectrum 100 (block 1) channel 5
  write_raw("a.raw", a);
  for (auto& c : a.counts) c.assign(ntc + 1, 2);
  a.counts[601][7] = 0;  // a channel of the second block
  write_raw("b.raw", a);
  auto run = names({"a.raw", "b.raw"});
  std::vector<std::int32_t> period = {1, 1};
  get_ratio(2, run, period);
  const auto rec = records_of(out->text);
  EXPECT_EQ(rec[0], "  No. of blocks of spectra =  2");
  EXPECT_EQ(rec[1], "  No. of spectra per block =  600");
  EXPECT_NE(out->text.find("\r\n Spectra being read:  1 600\r\n\r\n\r\n"), std::string::npos);
  EXPECT_NE(out->text.find("\r\n Spectra being read:  601 601\r\n\r\n\r\n"), std::string::npos);
  EXPECT_NE(out->text.find("\r\n Got  600 spectra from file a.raw"), std::string::npos);
  EXPECT_NE(out->text.find("\r\n Got    1 spectra from file b.raw"), std::string::npos);
  EXPECT_NE(out->text.find("\r\n 601 7499.\r\n"), std::string::npos);
  const auto dump = records_of(read_file("get_ratio_new.dat"));
  ASSERT_EQ(dump.size(), 7500u);
  EXPECT_EQ(dump[0], "   742501        2.000        1.000");
  EXPECT_EQ(dump[5], "   742506        2.000        9.000");
  // Spectrum 601: one channel of 7499 gives 0: (7498 * 2) / 7499, over the
  // monitor's 2.
  EXPECT_EQ(spec_ratio.ratio[2][601], (7498.0f * 2.0f / 7499.0f) / 2.0f);
}

// Settings that cannot work are refused before any block is read.
TEST_F(GetRatioTest, RefusesImpossibleSettingsBeforeTheWork) {
  struct Case {
    const char* what;
    std::int32_t nspec, ntc, mon_spec;  // ntc < 0: -ntc channels, out of step
    const char* reason;
  } const cases[] = {
      {"monitor 0", 3, 4, 0, "monitor spectrum 0"},
      {"monitor beyond the spectra", 3, 4, 4, "monitor spectrum 4"},
      {"monitor negative", 3, 4, -2, "monitor spectrum -2"},
      {"no spectra", 0, 4, 1, "gives 0 spectra"},
      {"no time channels", 3, 0, 1, "at least one time channel"},
      {"channels in use not the reference's", 3, -4, 1, "are not those of the reference run"},
  };
  put("run1.raw", {{0, 1, 1, 1, 1}, {0, 1, 1, 1, 1}, {0, 1, 1, 1, 1}});
  for (const auto& c : cases) {
    set_reference(c.nspec, c.ntc < 0 ? -c.ntc : c.ntc);
    if (c.ntc < 0) run_par.ntc = run_par.ntcb;  // channels in use out of step
    monitor.mon_spec = c.mon_spec;
    out->text.clear();
    auto run = names({"run1.raw", "run1.raw"});
    std::vector<std::int32_t> period = {1, 1};
    try {
      get_ratio(2, run, period);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(out->text.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists("get_ratio_new.dat")) << c.what;
  }
  // A reference run never set up (ntcb_ref 0) divides nothing by zero.
  reset_run_par();
  run_par.nspec = 3;
  auto run = names({"run1.raw"});
  std::vector<std::int32_t> period = {1};
  EXPECT_THROW(get_ratio(1, run, period), FatalError);
}

TEST_F(GetRatioTest, LaterRunThatCannotBeComparedStopsBeforeAnyRatioFile) {
  set_reference(2, 4);
  put("run1.raw", {{0, 1, 1, 1, 1}, {0, 1, 1, 1, 1}});
  put("run2.raw", {{0, 1, 1, 1, 1}, {0, 1, 1, 1, 1}});
  put("run3.raw", {{0, 1, 1, 1}, {0, 1, 1, 1}});  // 3 channels
  auto run = names({"run1.raw", "run2.raw", "run3.raw"});
  std::vector<std::int32_t> period = {1, 1, 1};
  try {
    get_ratio(3, run, period);
    ADD_FAILURE() << "not refused";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("run3.raw has 3 time channels"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists("run2.rat"));
  EXPECT_FALSE(std::filesystem::exists("run3.rat"));
}
