// The block of spectra being processed.
#pragma once
#include <cstdint>

#include "records/limits.h"

// (reset_local_data sets each field: a field added here is added there.)
struct LocalData {
  std::int32_t blk_first = 0;   // first spectrum of the block
  std::int32_t blk_last = 0;    // last spectrum of the block
  std::int32_t blk_nspec = 0;   // spectra in the block
  std::int32_t blk_nwords = 0;  // words of the block: blk_nspec * ntcb
  std::int32_t blk_ifsn = 0;    // the block's first spectrum in the file, period included
  std::int32_t blk_counts[max_block_words + 1] = {};  // words 1..max_block_words
  // Where the loaded block's words lie, word 1 first: in the run file's
  // memory when its counts are stored plainly (valid until the next load),
  // else &blk_counts[1]; nullptr (blk_counts) until a load sets it.
  const std::int32_t* blk_words = nullptr;
};
// Word j (from 1) of the loaded block.
inline const std::int32_t* block_words(const LocalData& ld) {
  return ld.blk_words != nullptr ? ld.blk_words : &ld.blk_counts[1];
}
extern LocalData local_data;
void reset_local_data();
