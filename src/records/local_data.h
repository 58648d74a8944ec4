// The block of spectra being processed.
#pragma once
#include <cstdint>

#include "records/limits.h"

struct LocalData {
  std::int32_t blk_first = 0;   // first spectrum of the block
  std::int32_t blk_last = 0;    // last spectrum of the block
  std::int32_t blk_nspec = 0;   // spectra in the block
  std::int32_t blk_nwords = 0;  // words of the block: blk_nspec * ntcb
  std::int32_t blk_ifsn = 0;    // the block's first spectrum in the file, period included
  std::int32_t blk_counts[max_block_words + 1] = {};  // words 1..max_block_words
};
extern LocalData local_data;
void reset_local_data();
