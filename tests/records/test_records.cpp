// The shared records start, and start again after a reset, as zeros, and
// the zeroing of a large block clears exactly its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "records/dims.h"
#include "records/groups.h"
#include "records/local_data.h"
#include "records/records.h"
#include "records/spec_ratio.h"
#include "records/table.h"

namespace {

// Blocks of every size class (cleared by hand, and given back page by page),
// starting on and off a page boundary: every byte of the block is zero
// afterwards and no byte around it changed.
TEST(ZeroBytes, ClearsExactlyTheBlock) {
  struct Case {
    std::size_t offset, size;
  };
  const Case cases[] = {{0, 0},           {3, 1},           {0, 4095},        {1, 4096},
                        {4095, 4097},     {0, 262143},      {17, 262144},     {4096, 262145},
                        {1, 1048576 + 123}, {4095, 3 << 20}, {0, 8 << 20}};
  constexpr std::size_t guard = 3 * 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", size " + std::to_string(c.size));
    std::vector<unsigned char> buf(guard + c.offset + c.size + guard, 0xA5);
    unsigned char* block = buf.data() + guard + c.offset;
    zero_bytes(block, c.size);
    std::size_t wrong_inside = 0, wrong_outside = 0;
    for (std::size_t i = 0; i < buf.size(); ++i) {
      const bool inside = &buf[i] >= block && &buf[i] < block + c.size;
      if (inside && buf[i] != 0) ++wrong_inside;
      if (!inside && buf[i] != 0xA5) ++wrong_outside;
    }
    EXPECT_EQ(wrong_inside, 0u);
    EXPECT_EQ(wrong_outside, 0u);
    // The block is usable memory afterwards.
    std::memset(block, 0x11, c.size);
    if (c.size > 0) {
      EXPECT_EQ(block[c.size - 1], 0x11);
    }
  }
}

TEST(Tables, ResizeZerosAndCopiesKeepTheCells) {
  Table<float> t(3, 200000);
  EXPECT_EQ(t.rows(), 3u);
  EXPECT_EQ(t.cols, 200000u);
  EXPECT_EQ(t[2][199999], 0.0f);
  t[0][0] = 1.0f;
  t[1][5] = 2.0f;
  t[2][199999] = 3.0f;

  Table<float> copy = t;
  EXPECT_EQ(copy[1][5], 2.0f);
  EXPECT_EQ(copy[2][199999], 3.0f);
  copy[1][5] = 7.0f;
  EXPECT_EQ(t[1][5], 2.0f) << "a copy has cells of its own";

  Table<float> moved = std::move(copy);
  EXPECT_EQ(moved[1][5], 7.0f);
  EXPECT_EQ(copy.rows(), 0u);

  // The same shape again, and another shape: every cell zero.
  for (const auto& shape : {std::pair{3, 200000}, std::pair{5, 1001}, std::pair{3, 200000}}) {
    t[0][0] = 9.0f;
    t.resize(shape.first, shape.second);
    ASSERT_EQ(t.rows(), static_cast<std::size_t>(shape.first));
    ASSERT_EQ(t.cols, static_cast<std::size_t>(shape.second));
    std::size_t nonzero = 0;
    for (std::size_t r = 0; r < t.rows(); ++r)
      for (float v : t[r]) nonzero += v != 0.0f;
    EXPECT_EQ(nonzero, 0u) << shape.first << " x " << shape.second;
    t[shape.first - 1][static_cast<std::size_t>(shape.second - 1)] = 4.0f;
  }
}

// What a job leaves in the records (the block buffer written at its ends
// and in its middle, ratios, group members, records sized for a large run)
// is gone after the reset: the sizes of limits.h and zeros everywhere.
TEST(Records, ResetLeavesZerosAtTheFirstSizes) {
  for (int round = 0; round < 2; ++round) {
    reset_records();
    local_data.blk_counts[0] = 5;
    local_data.blk_counts[1] = 6;
    local_data.blk_counts[max_block_words / 2] = 7;
    local_data.blk_counts[max_block_words] = 8;
    local_data.blk_nwords = 9;
    local_data.blk_words = &local_data.blk_counts[1];
    spec_ratio.ratio[max_runs][max_spec] = 1.5f;
    spec_ratio.ratio_var[1][1] = 2.5f;
    groups.ispgr[max_groups][max_spec_per_group] = 3;
    groups.ibad[1] = 1;
    if (round == 1) size_records_for_run(20000, 30000);

    reset_records();
    EXPECT_EQ(dims.spectra, max_spec);
    EXPECT_EQ(dims.group_members, max_spec_per_group);
    EXPECT_EQ(local_data.blk_nwords, 0);
    EXPECT_EQ(local_data.blk_words, nullptr);
    std::size_t nonzero = 0;
    for (std::int32_t w = 0; w <= max_block_words; ++w) nonzero += local_data.blk_counts[w] != 0;
    EXPECT_EQ(nonzero, 0u) << "round " << round;
    ASSERT_EQ(spec_ratio.ratio.rows(), static_cast<std::size_t>(max_runs) + 1);
    ASSERT_EQ(spec_ratio.ratio.cols, static_cast<std::size_t>(max_spec) + 1);
    ASSERT_EQ(spec_ratio.ratio_var.cols, static_cast<std::size_t>(max_spec) + 1);
    ASSERT_EQ(groups.ispgr.rows(), static_cast<std::size_t>(max_groups) + 1);
    ASSERT_EQ(groups.ispgr.cols, static_cast<std::size_t>(max_spec_per_group) + 1);
    EXPECT_EQ(spec_ratio.ratio[max_runs][max_spec], 0.0f);
    EXPECT_EQ(spec_ratio.ratio_var[1][1], 0.0f);
    EXPECT_EQ(groups.ispgr[max_groups][max_spec_per_group], 0);
    EXPECT_EQ(groups.ibad[1], 0);
  }
}

}  // namespace
