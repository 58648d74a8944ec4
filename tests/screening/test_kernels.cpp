// The numeric inner loops on their own: spike test, ratio integration,
// group statistics and group compaction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "screening/kernels.h"

namespace {

// One spectrum: channel 0 unused (0), channels 1.. as given; widths 1 unless
// given. Searches the whole spectrum (c1 = 2 .. c2 = ntcb).
struct SpikeCase {
  const char* what;
  std::vector<std::int32_t> channels;  // channels 1, 2, ...
  float limit_sq;  // square of the threshold
  std::int32_t fix;
  std::int32_t spikes;
};

std::int32_t spikes_of(const SpikeCase& c, std::vector<float> widths = {}) {
  std::vector<std::int32_t> x(1, 0);
  x.insert(x.end(), c.channels.begin(), c.channels.end());
  const auto ntcb = static_cast<std::int32_t>(x.size());
  std::vector<float> tcw(x.size() + 1, 1.0f);
  for (std::size_t k = 0; k < widths.size(); ++k) tcw[k + 1] = widths[k];
  SpikeSearch p;
  p.c1 = 2;
  p.c2 = ntcb;
  p.limit_sq = c.limit_sq;
  p.fix = c.fix;
  return spectrum_spikes(x.data(), tcw.data(), p);
}

}  // namespace

TEST(SpikeTest, RulesOfTheJumpTest) {
  // Channel 1 never takes part; the last two channels of the spectrum neither.
  const SpikeCase cases[] = {
      {"one spike", {0, 10, 10, 100, 10, 10, 0, 0}, 9.0f, 1, 1},
      {"dip to zero: no variance", {0, 10, 10, 0, 10, 10, 0, 0}, 9.0f, 1, 0},
      {"downward spike", {0, 100, 100, 10, 100, 100, 0, 0}, 9.0f, 1, 1},
      {"plain step", {0, 10, 10, 100, 100, 100, 0, 0}, 9.0f, 1, 0},
      {"plateau two channels wide", {0, 10, 10, 100, 100, 10, 10, 0, 0}, 9.0f, 1, 0},
      {"two steps up then a drop", {0, 10, 10, 40, 160, 10, 10, 0, 0}, 9.0f, 1, 1},
      {"alternating, fix 0", {0, 10, 100, 10, 100, 100, 0, 0}, 9.0f, 0, 2},
      {"alternating, fix 1", {0, 10, 100, 10, 100, 100, 0, 0}, 9.0f, 1, 1},
      {"below the threshold", {0, 10, 10, 20, 10, 10, 0, 0}, 9.0f, 1, 0},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, 9.0f, 1, 0},
      {"spike in channel ntc - 2", {0, 10, 10, 10, 10, 10, 100, 10, 0}, 9.0f, 1, 1},
      {"spike in channel ntc - 1 is not seen", {0, 10, 10, 10, 10, 10, 10, 100, 10}, 9.0f, 1, 0},
      {"spike in channel 2 is not seen", {0, 100, 10, 10, 10, 10, 0, 0}, 9.0f, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(spikes_of(c), c.spikes) << c.what;
}

TEST(SpikeTest, JumpMustExceedTwiceTheSmallerVarianceStrictly) {
  // 10 -> 40: d = 30, d^2 = 900, S = 2 * 10 = 20; 40 -> 10 likewise.
  // A squared limit of 45 makes S * limit = 900 exactly: not significant.
  EXPECT_EQ(spikes_of({"equal", {0, 10, 40, 10, 10, 0, 0}, 45.0f, 1, 0}), 0);
  EXPECT_EQ(spikes_of({"just below", {0, 10, 40, 10, 10, 0, 0}, 44.89f, 1, 1}), 1);
  // Limit 40: twice the smaller variance (20 * 40 = 800) lets 900 pass; the
  // sum of the variances (50 * 40 = 2000) would not.
  EXPECT_EQ(spikes_of({"smaller variance", {0, 10, 40, 10, 10, 0, 0}, 40.0f, 1, 1}), 1);
}

TEST(SpikeTest, RatesUseTheChannelWidths) {
  // Counts 10, 10, 100, 10, 10 where the high channel is ten times as wide:
  // all rates are 10, no spike.
  EXPECT_EQ(spikes_of({"wide channel", {0, 10, 10, 100, 10, 10, 0, 0}, 9.0f, 1, 0},
                      {1, 1, 1, 10, 1, 1, 1, 1}),
            0);
  // Equal counts with a narrow channel in the middle: its rate jumps.
  EXPECT_EQ(spikes_of({"narrow channel", {0, 100, 100, 100, 100, 100, 0, 0}, 9.0f, 1, 1},
                      {1, 1, 1, 0.1f, 1, 1, 1, 1}),
            1);
}

TEST(SpikeTest, EmptyRangeReadsNothing) {
  // c1 far beyond the spectrum: nothing is read (the pointer covers only
  // channel 0) and nothing is found.
  std::int32_t x[1] = {0};
  float tcw[1] = {1.0f};
  SpikeSearch p;
  p.c1 = 9000;
  p.c2 = 5;
  p.limit_sq = 9.0f;
  EXPECT_EQ(spectrum_spikes(x, tcw, p), 0);
}

TEST(SpikeTest, BlockAddsToTheCountsOfEachSpectrum) {
  // Two spectra of ntcb = 8 words; only the second has a spike.
  const std::int32_t ntcb = 8;
  std::vector<std::int32_t> counts(1 + 2 * ntcb, 10);
  counts[0] = 0;
  counts[ntcb + 1 + 4] = 100;  // spectrum 2, channel 4
  std::vector<float> tcw(ntcb + 1, 1.0f);
  std::vector<std::int32_t> ispike(10, 0);
  ispike[6] = 2;
  SpikeSearch p;
  p.c1 = 2;
  p.c2 = ntcb;
  p.limit_sq = 9.0f;
  p.fix = 1;
  block_spikes(counts, 2, ntcb, tcw, p, 5, ispike);
  EXPECT_EQ(ispike[5], 0);
  EXPECT_EQ(ispike[6], 3);
}

TEST(RatioSumsTest, WidthWeightedOverChannelsWithPositiveReference) {
  // Channel 0 is never used; channel 2 has no reference count.
  const float ref[] = {500, 10, 0, 20};
  const float cur[] = {900, 20, 50, 10};
  const float tcw[] = {0, 1, 2, 1};
  const RatioSums r = spectrum_ratio_sums(ref, cur, tcw, 3);
  EXPECT_EQ(r.sumw, 2.0f);
  EXPECT_EQ(r.s1, 2.5f);  // 1 * 2 + 1 * 0.5
  EXPECT_EQ(r.s2, 4.5f);  // 1 * 3 + 1 * 1.5
}

TEST(RatioSumsTest, BlockRatiosAndTheirVariance) {
  // Two spectra of ntc = 3 (ntcb = 4): the hand case above, and one without
  // any positive reference count.
  const std::vector<float> ref = {0, 500, 10, 0, 20, 0, 0, 0, 0};
  const std::vector<float> cur = {0, 900, 20, 50, 10, 7, 7, 7, 7};
  const std::vector<float> tcw = {0, 1, 2, 1};
  std::vector<float> sumw(5, -1), ratio(5, -1), var(5, -1);
  block_ratios(ref, cur, tcw, 3, 4, 3, 2, sumw, ratio, var);
  EXPECT_EQ(sumw[3], 2.0f);
  EXPECT_EQ(ratio[3], 1.25f);
  EXPECT_EQ(var[3], 0.75f);  // (4.5 / 2) / 3
  EXPECT_EQ(sumw[4], 0.0f);
  EXPECT_EQ(ratio[4], 0.0f);
  EXPECT_EQ(var[4], 0.0f);
  EXPECT_EQ(ratio[2], -1.0f);  // outside the block: untouched
}

TEST(RatioSumsTest, SingleChannelGivesCountRatioAndRatioPlusOne) {
  const std::vector<float> ref = {0, 0, 40};
  const std::vector<float> cur = {0, 0, 30};
  const std::vector<float> tcw = {0, 2};
  std::vector<float> sumw(2), ratio(2), var(2);
  block_ratios(ref, cur, tcw, 1, 2, 1, 1, sumw, ratio, var);
  EXPECT_EQ(ratio[1], 0.75f);
  EXPECT_EQ(var[1], 1.75f);
}

TEST(RatioSumsTest, SumsAreTakenInChannelOrderInFloat) {
  // 1e8 + 1 + ... in float: the small terms after the large one are lost;
  // in another order or in double they would not be.
  const float ref[] = {0, 1, 1, 1, 1};
  const float cur[] = {0, 1.0e8f, 1, 1, 1};
  const float tcw[] = {0, 1, 1, 1, 1};
  const RatioSums r = spectrum_ratio_sums(ref, cur, tcw, 4);
  EXPECT_EQ(r.s1, 1.0e8f);
}

TEST(GroupStatsTest, PassMarksAndSums) {
  // Spectra 1..6; group 1: 1-4, group 2: 5, spectrum 6 in group 3 (beyond
  // ngroup = 2), spectrum 4 marked before.
  const std::vector<float> ratio = {0, 1.0f, 0.0f, 200.0f, 1.0f, 2.0f, 1.0f};
  const std::vector<float> err = {0, 0.5f, 0.0f, 1.0f, 0.7f, 3.0f, 1.0f};
  const std::vector<std::int32_t> igrp = {0, 1, 1, 1, 1, 2, 3};
  std::vector<std::int32_t> ibad = {0, 0, 0, 0, 5, 0, 0};
  std::vector<GroupBand> band(3);
  std::vector<GroupSums> sums(3);
  EXPECT_EQ(screen_pass(ratio, err, igrp, ibad, 6, 1, band, sums), 2);
  EXPECT_EQ(ibad, (std::vector<std::int32_t>{0, 0, -1, 1, 5, 0, 0}));
  EXPECT_EQ(sums[1].n, 1);
  EXPECT_EQ(sums[1].sum, 1.0f);
  EXPECT_EQ(sums[2].n, 1);
  EXPECT_EQ(sums[2].sumsq, 4.0f);
  EXPECT_EQ(sums[2].err_min, 3.0f);
  EXPECT_EQ(sums[2].err_max, 3.0f);

  // Pass 2: the error limits apply; spectrum 5's error (3) is below group 2's
  // lower limit.
  ibad = {0, 0, 0, 0, 0, 0, 0};
  band[2].err_lo = 3.5f;
  band[2].err_hi = 4.0f;
  band[1].err_lo = 0.6f;  // spectrum 1 (0.5) too small, 4 (0.7) accepted
  band[1].err_hi = 0.9f;  // spectrum 3 (1.0) too large, but its ratio is judged first
  sums.assign(3, GroupSums{});
  EXPECT_EQ(screen_pass(ratio, err, igrp, ibad, 6, 2, band, sums), 1);
  EXPECT_EQ(ibad, (std::vector<std::int32_t>{0, 2, -1, 1, 0, 2, 0}));
  // The same limits do not apply in pass 1.
  ibad = {0, 0, 0, 0, 0, 0, 0};
  sums.assign(3, GroupSums{});
  EXPECT_EQ(screen_pass(ratio, err, igrp, ibad, 6, 1, band, sums), 3);
}

TEST(GroupStatsTest, ZeroErrorDoesNotHoldTheMinimum) {
  // err_min takes E when it is still 0: a zero error first does not stick.
  const std::vector<float> ratio = {0, 1, 1, 1};
  const std::vector<float> err = {0, 0.0f, 0.4f, 0.6f};
  const std::vector<std::int32_t> igrp = {0, 1, 1, 1};
  std::vector<std::int32_t> ibad(4, 0);
  std::vector<GroupBand> band(2);
  std::vector<GroupSums> sums(2);
  screen_pass(ratio, err, igrp, ibad, 3, 1, band, sums);
  EXPECT_EQ(sums[1].err_min, 0.4f);
  EXPECT_EQ(sums[1].err_max, 0.6f);
}

TEST(GroupStatsTest, BandFromMeanAndDeviation) {
  // Mean 1.0 and sd 0.1 with ratio_limit_1 = 3: F = 1.3.
  GroupSums s;
  s.n = 2;
  s.sum = 2.0f;
  s.sumsq = 0.9f * 0.9f + 1.1f * 1.1f;
  s.err_min = 1.0f;
  s.err_max = 2.0f;
  GroupBand b;
  float mean = -1, sd = -1;
  EXPECT_TRUE(update_band(s, 1, 3.0f, 1.5f, b, mean, sd));
  EXPECT_EQ(mean, 1.0f);
  EXPECT_NEAR(sd, 0.1f, 1e-5f);
  const float f = 1.0f + 3.0f * sd / mean;
  EXPECT_EQ(b.rat_lo, mean / f);
  EXPECT_EQ(b.rat_hi, mean * f);
  EXPECT_NEAR(b.rat_lo, 0.769f, 1e-3f);
  EXPECT_NEAR(b.rat_hi, 1.3f, 1e-4f);
  EXPECT_EQ(b.prev_mean, 1.0f);
  // Spread 2 > 1.5: the error limits close in.
  EXPECT_EQ(b.err_hi, 0.8f * 2.0f);
  EXPECT_EQ(b.err_lo, 1.02f * 1.0f);
  // Spread 2 <= 2: the error limits are the range itself.
  EXPECT_TRUE(update_band(s, 1, 3.0f, 2.0f, (b = GroupBand{}), mean, sd));
  EXPECT_EQ(b.err_hi, 2.0f);
  EXPECT_EQ(b.err_lo, 1.0f);
}

TEST(GroupStatsTest, WhenTheBandStaysPut) {
  GroupSums s;
  s.n = 4;
  s.sum = 4.0f;
  s.sumsq = 4.0f;  // all equal: sd 0, F 1
  GroupBand b;
  float mean = 0, sd = 0;
  ASSERT_TRUE(update_band(s, 1, 3.0f, 1.5f, b, mean, sd));
  EXPECT_EQ(b.rat_lo, 1.0f);
  EXPECT_EQ(b.rat_hi, 1.0f);
  // A mean within 1 % of the previous one does not move the band.
  b.prev_mean = 0.995f;
  b.rat_lo = b.rat_hi = 7.0f;
  EXPECT_FALSE(update_band(s, 2, 3.0f, 1.5f, b, mean, sd));
  EXPECT_EQ(b.rat_lo, 7.0f);
  // Nor in pass 10, nor for a mean below 0.2.
  b.prev_mean = 0.0f;
  EXPECT_FALSE(update_band(s, 10, 3.0f, 1.5f, b, mean, sd));
  s.sum = s.sumsq = 0.4f;  // mean 0.1
  EXPECT_FALSE(update_band(s, 2, 3.0f, 1.5f, b, mean, sd));
  // A group without accepted spectra keeps everything and shows 0.
  GroupSums none;
  GroupBand kept;
  kept.err_lo = 0.3f;
  EXPECT_FALSE(update_band(none, 1, 3.0f, 1.5f, kept, mean, sd));
  EXPECT_EQ(mean, 0.0f);
  EXPECT_EQ(sd, 0.0f);
  EXPECT_EQ(kept.err_lo, 0.3f);
}

TEST(GroupStatsTest, BandIsClippedToItsOuterLimits) {
  GroupSums s;
  s.n = 2;
  s.sum = 100.0f;  // values 0.5 and 99.5: mean 50, sd 49.5
  s.sumsq = 0.25f + 99.5f * 99.5f;
  GroupBand b;
  float mean = 0, sd = 0;
  ASSERT_TRUE(update_band(s, 1, 1.0e7f, 1.5f, b, mean, sd));
  EXPECT_EQ(b.rat_hi, 100.0f);
  EXPECT_EQ(b.rat_lo, 1.0e-5f);
}

namespace {
struct CompactCase {
  const char* what;
  std::vector<std::int32_t> members;
  std::vector<std::int32_t> bad;    // spectra marked bad
  std::vector<std::int32_t> spiky;  // spectra with spikes
  std::vector<std::int32_t> kept;
};
}  // namespace

TEST(CompactTest, RemovesBadAndSpikyButNeverEmptiesAGroup) {
  const CompactCase cases[] = {
      {"all good", {4, 5, 6}, {}, {}, {4, 5, 6}},
      {"first two bad", {1, 2, 3}, {1, 2}, {}, {3}},
      {"only member bad", {7}, {7}, {}, {7}},
      {"all bad: the last left stays", {1, 2, 3}, {1, 2, 3}, {}, {3}},
      {"spiky, mark 0", {1, 2, 3}, {}, {2}, {1, 3}},
      {"last member bad", {1, 2, 3}, {3}, {}, {1, 2}},
      {"alternating", {1, 2, 3, 4, 5}, {2, 4}, {5}, {1, 3}},
      {"empty group", {}, {}, {}, {}},
      {"number outside the tables kept", {0, 9999, 3}, {3}, {}, {0, 9999}},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> ibad(20, 0), ispike(20, 0);
    for (auto s : c.bad) ibad[s] = 1;
    for (auto s : c.spiky) ispike[s] = 1;
    std::vector<std::int32_t> member(1, 0);
    member.insert(member.end(), c.members.begin(), c.members.end());
    auto n = static_cast<std::int32_t>(c.members.size());
    compact_group(member, n, ibad, ispike);
    std::vector<std::int32_t> kept(member.begin() + 1, member.begin() + 1 + n);
    EXPECT_EQ(kept, c.kept) << c.what;
  }
}
