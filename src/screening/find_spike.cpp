#include "screening/find_spike.h"

#include <span>
#include <string>

#include "records/dims.h"
#include "records/groups.h"
#include "records/limits.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "threads/threads.h"
#include "text/fail.h"

bool spike_search_settings(SpikeSearch& p) {
  auto& g = groups;
  const std::int32_t ntcb = run_par.ntcb;
  // The channel range, normalised in the record for all later calls.
  if (g.spike_chan_first < 2) g.spike_chan_first = 2;
  if (g.spike_chan_last < 1) g.spike_chan_last += ntcb;  // counts back from the end
  if (g.spike_chan_last < g.spike_chan_first || g.spike_chan_last > ntcb) {
    g.spike_chan_last = ntcb;
  }

  // An empty block has nothing to search.
  const auto& ld = local_data;
  if (ld.blk_first > ld.blk_last) return false;

  // The block must lie within the buffer and the spectra within the table.
  const std::int32_t nspec = ld.blk_last - ld.blk_first + 1;
  if (ld.blk_first < 1 || ld.blk_last > dims.spectra || ntcb < 1 ||
      static_cast<long long>(nspec) * ntcb > max_block_words) {
    throw FatalError("find_spike: block of spectra " + std::to_string(ld.blk_first) + " to " +
                     std::to_string(ld.blk_last) + " with " + std::to_string(ntcb) +
                     " words each does not fit the block buffer");
  }
  p.c1 = g.spike_chan_first;
  p.c2 = g.spike_chan_last;
  p.limit_sq = g.spike_limit_sq;
  p.fix = g.spike_fix;
  return true;
}

void find_spike(const std::string& /*run_name*/) {
  SpikeSearch p;
  if (!spike_search_settings(p)) return;
  // Every spectrum of the block, spread over the threads.
  const auto& ld = local_data;
  const std::int32_t nspec = ld.blk_last - ld.blk_first + 1;
  const std::int32_t ntcb = run_par.ntcb;
  const std::span<const float> tcw(run_par.tcw);
  const bool vector_form = spike_vector_form(tcw, p);
  const std::int32_t* words = block_words(ld);
  for_pieces(nspec, 16, [&](std::int32_t begin, std::int32_t end) {
    spectra_spikes(words, begin, end, ntcb, tcw, p, vector_form, ld.blk_first,
                   std::span<std::int32_t>(groups.ispike));
  });
}
