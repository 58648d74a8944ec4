// The spike finder on a block set by hand.
#include <cstring>

#include "screen_fixture.h"
#include "screening/find_spike.h"

namespace {

class FindSpikeTest : public ScreenTest {
 protected:
  // A block of `nspec` spectra from spectrum `first`, ntc channels of width 1,
  // every count 10.
  void set_block(std::int32_t first, std::int32_t nspec, std::int32_t ntc) {
    run_par.ntc = ntc;
    run_par.ntcb = ntc + 1;
    for (std::int32_t k = 1; k <= ntc; ++k) run_par.tcw[k] = 1.0f;
    local_data.blk_first = first;
    local_data.blk_last = first + nspec - 1;
    local_data.blk_nspec = nspec;
    local_data.blk_nwords = nspec * run_par.ntcb;
    for (std::int32_t j = 1; j <= local_data.blk_nwords; ++j) local_data.blk_counts[j] = 10;
    groups.spike_limit_sq = 9.0f;
    groups.spike_fix = 1;
  }
  // Channel k of the t-th spectrum of the block (t from 0).
  std::int32_t& count(std::int32_t t, std::int32_t k) {
    return local_data.blk_counts[t * run_par.ntcb + 1 + k];
  }
};

}  // namespace

TEST_F(FindSpikeTest, ChannelRangeIsNormalisedInTheRecord) {
  struct Case {
    std::int32_t first, last;  // as given
    std::int32_t c1, c2;       // as kept (ntcb = 21)
  } const cases[] = {
      {0, 0, 2, 21},     {-5, 21, 2, 21}, {5, -10, 5, 11}, {2, 25, 2, 21},
      {10, -15, 10, 21}, {3, 8, 3, 8},    {1, 1, 2, 21},
  };
  for (const auto& c : cases) {
    set_block(1, 1, 20);
    groups.spike_chan_first = c.first;
    groups.spike_chan_last = c.last;
    find_spike(name256("run.raw"));
    EXPECT_EQ(groups.spike_chan_first, c.c1) << c.first << " " << c.last;
    EXPECT_EQ(groups.spike_chan_last, c.c2) << c.first << " " << c.last;
  }
}

TEST_F(FindSpikeTest, SpikesCountedPerSpectrumAndAccumulated) {
  set_block(4, 3, 20);
  count(0, 3) = 100;   // spectrum 4: channel 3, the first that can be found
  count(1, 18) = 100;  // spectrum 5: channel 18 = ntc - 2, the last
  count(2, 19) = 100;  // spectrum 6: channel 19 = ntc - 1, never found
  count(2, 2) = 100;   // nor channel 2
  groups.ispike[4] = 5;
  for (int run = 0; run < 3; ++run) find_spike(name256("run.raw"));
  EXPECT_EQ(groups.ispike[4], 8);
  EXPECT_EQ(groups.ispike[5], 3);
  EXPECT_EQ(groups.ispike[6], 0);
  EXPECT_EQ(groups.ispike[3], 0);
  EXPECT_EQ(groups.ispike[7], 0);
}

TEST_F(FindSpikeTest, SearchRangeLimitsTheChannels) {
  set_block(1, 1, 20);
  count(0, 6) = 100;
  groups.spike_chan_first = 6;  // channels 6.. take part: a spike at 6 is not found
  groups.spike_chan_last = 0;
  find_spike(name256("run.raw"));
  EXPECT_EQ(groups.ispike[1], 0);
  groups.spike_chan_first = 5;
  find_spike(name256("run.raw"));
  EXPECT_EQ(groups.ispike[1], 1);
  groups.spike_chan_last = 8;  // channels up to 6 take part: the jump out at 7 is not seen
  find_spike(name256("run.raw"));
  EXPECT_EQ(groups.ispike[1], 1);
}

TEST_F(FindSpikeTest, CountsOfTheBlockAreNotChanged) {
  // With spike_fix 1 the ratios are still formed from the counts as loaded.
  set_block(1, 2, 10);
  count(1, 5) = 1000;
  std::vector<std::int32_t> before(local_data.blk_counts, local_data.blk_counts + 30);
  find_spike(name256("run.raw"));
  EXPECT_EQ(groups.ispike[2], 1);
  EXPECT_EQ(std::vector<std::int32_t>(local_data.blk_counts, local_data.blk_counts + 30), before);
}

TEST_F(FindSpikeTest, NothingToScan) {
  // A range far beyond the spectra, an empty block, and a spectrum of zeros.
  set_block(1, 1, 10);
  groups.spike_chan_first = 9000;
  find_spike(name256("run.raw"));
  EXPECT_EQ(groups.spike_chan_first, 9000);
  EXPECT_EQ(groups.spike_chan_last, 11);
  EXPECT_EQ(groups.ispike[1], 0);

  set_block(1, 1, 10);
  groups.spike_chan_first = 0;
  local_data.blk_first = 2;  // blk_first > blk_last
  find_spike(name256("run.raw"));
  EXPECT_EQ(groups.ispike[1] + groups.ispike[2], 0);

  set_block(1, 1, 10);
  std::memset(local_data.blk_counts, 0, 20 * sizeof(std::int32_t));
  find_spike(name256("run.raw"));
  EXPECT_EQ(groups.ispike[1], 0);
  EXPECT_TRUE(out->text.empty());
}
