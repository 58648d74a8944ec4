// Group statistics of the ratio screening, and the compaction of a group's
// member list.
#include "screening/kernels.h"

#include <algorithm>
#include <cmath>

// ---- group statistics -----------------------------------------------------

std::int32_t screen_pass(std::span<const float> ratio, std::span<const float> err,
                         std::span<const std::int32_t> igrp, std::span<std::int32_t> ibad,
                         std::int32_t nspec, std::int32_t npass,
                         std::span<const GroupBand> band, std::span<GroupSums> sums) {
  // Groups count from 1, so element 0 of `band` is unused and `sums` must be as long; the sums are
  // added to, never cleared here.
  const auto ngroup = static_cast<std::int32_t>(band.size()) - 1;
  std::int32_t ngood = 0;
  for (std::int32_t s = 1; s <= nspec; ++s) {
    const std::int32_t g = igrp[s];
    // A mark set in an earlier pass stays and keeps that spectrum out of the sums.
    if (ibad[s] != 0 || g < 1 || g > ngroup) continue;
    const GroupBand& b = band[g];
    const float r = ratio[s];
    const float e = err[s];
    // The ratio is tested first, so its mark wins when both fail; error limits apply from pass 2,
    // once update_band can have set them.
    if (r < b.rat_lo) {
      ibad[s] = -1;
    } else if (r > b.rat_hi) {
      ibad[s] = 1;
    } else if (npass >= 2 && e > b.err_hi) {
      ibad[s] = -2;
    } else if (npass >= 2 && e < b.err_lo) {
      ibad[s] = 2;
    } else {
      GroupSums& a = sums[g];
      if (e > a.err_max) a.err_max = e;
      // Zero stands for no minimum yet, so errors 0 then 0.3 leave 0.3.
      if (a.err_min == 0.0f || a.err_min > e) a.err_min = e;
      a.sum += r;
      a.sumsq += r * r;
      a.n += 1;
      ++ngood;
    }
  }
  return ngood;
}

bool update_band(const GroupSums& sums, std::int32_t npass, float ratio_limit_1,
                 float ratio_limit_2, GroupBand& band, float& mean, float& sd) {
  mean = 0.0f;
  sd = 0.0f;
  if (sums.n <= 0) return false;
  const float fn = static_cast<float>(sums.n);
  mean = sums.sum / fn;
  const float var = sums.sumsq / fn - mean * mean;
  // Rounding can push the variance below zero, hence the guard.
  sd = var > 0.0f ? std::sqrt(var) : 0.0f;

  const float spread = sums.err_min > 0.0f ? sums.err_max / sums.err_min : 0.0f;
  // With errors 0.1 to 1 and a limit of 5, the spread 10 narrows the limits to 0.102 and 0.8.
  if (spread > ratio_limit_2) {
    band.err_hi = 0.8f * sums.err_max;
    band.err_lo = 1.02f * sums.err_min;
  } else {
    band.err_hi = sums.err_max;
    band.err_lo = sums.err_min;
  }

  if (std::fabs(mean - band.prev_mean) > 0.01f * band.prev_mean && npass <= 9 &&
      mean >= 0.2f) {
    // Mean 2, sd 1 and limit 3 give f = 2.5, a band of 0.8 to 5.
    const float f = 1.0f + ratio_limit_1 * sd / mean;
    band.rat_lo = mean / f;
    band.rat_hi = mean * f;
    if (mean * f > 100.0f) band.rat_hi = 100.0f;
    if (mean / f < 1.0e-5f) band.rat_lo = 1.0e-5f;
    band.prev_mean = mean;
    return true;
  }
  return false;
}

// ---- group compaction -----------------------------------------------------

void compact_group(std::span<std::int32_t> member, std::int32_t& n,
                   std::span<const std::int32_t> ibad, std::span<const std::int32_t> ispike) {
  const auto nmark = static_cast<std::int32_t>(std::min(ibad.size(), ispike.size()));
  std::int32_t j = 1;
  while (j <= n) {
    const std::int32_t m = member[j];
    const bool unwanted = m >= 1 && m < nmark && (ibad[m] != 0 || ispike[m] != 0);
    // The last remaining member stays even when marked, so a group is not emptied.
    if (unwanted && n > 1) {
      n -= 1;
      if (j > n) break;
      // j stays put, since the member moved into its place is still untested.
      for (std::int32_t k = j; k <= n; ++k) member[k] = member[k + 1];
    } else {
      j += 1;
    }
  }
}
