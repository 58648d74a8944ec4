#include "screening/kernels.h"

#include <algorithm>
#include <cmath>

#include "records/limits.h"

// ---- spike test -----------------------------------------------------------

std::int32_t spectrum_spikes(const std::int32_t* x, const float* tcw, const SpikeSearch& p) {
  const std::int32_t c1 = p.c1;
  const std::int32_t c2 = p.c2;
  if (c1 + 1 > c2 - 2) return 0;  // no channel pair to judge
  std::int32_t found = 0;
  float l = static_cast<float>(x[c1]) / tcw[c1];  // rate of the earlier channel
  float o = l / tcw[c1];                          // its variance
  std::int32_t m = 0;                             // direction of the last jump
  for (std::int32_t c = c1 + 1; c <= c2 - 2; ++c) {
    const float u = static_cast<float>(x[c]) / tcw[c];
    const float v = u / tcw[c];
    const float d = u - l;
    // Twice the smaller variance; a comparison that fails (NaN) takes v.
    const float s = (o <= v) ? 2.0f * o : 2.0f * v;
    std::int32_t j = 0;
    if (s > 0.0f && d * d > s * p.limit_sq) j = (d >= 0.0f) ? 1 : -1;
    if (m != 0 && j == -m) {
      ++found;  // channel c - 1 is a spike
      if (p.fix == 1) j = 0;
    }
    l = u;
    o = v;
    m = j;
  }
  return found;
}

void block_spikes(std::span<const std::int32_t> counts, std::int32_t nspec, std::int32_t ntcb,
                  std::span<const float> tcw, const SpikeSearch& p, std::int32_t first,
                  std::span<std::int32_t> ispike) {
  for (std::int32_t t = 0; t < nspec; ++t) {
    const std::int32_t* x = counts.data() + static_cast<std::size_t>(t) * ntcb + 1;
    ispike[static_cast<std::size_t>(first + t)] += spectrum_spikes(x, tcw.data(), p);
  }
}

// ---- ratio integration ----------------------------------------------------

BlockPlan block_plan(std::int32_t nspec, std::int32_t ntcb_ref) {
  BlockPlan p;
  p.spb = max_block_words / ntcb_ref;
  p.nblk = nspec / p.spb;
  if (p.nblk * p.spb < nspec) p.nblk += 1;
  return p;
}

RatioSums spectrum_ratio_sums(const float* ref, const float* cur, const float* tcw,
                              std::int32_t ntc) {
  RatioSums r;
  for (std::int32_t k = 1; k <= ntc; ++k) {
    if (ref[k] > 0.0f) {
      const float w = tcw[k];
      const float q = cur[k] / ref[k];
      r.sumw += w;
      r.s1 += w * q;
      r.s2 += w * (q + 1.0f);
    }
  }
  return r;
}

void block_ratios(std::span<const float> ref, std::span<const float> cur,
                  std::span<const float> tcw, std::int32_t ntc, std::int32_t ntcb,
                  std::int32_t first, std::int32_t nspec, std::span<float> sumw,
                  std::span<float> ratio, std::span<float> ratio_var) {
  const float fntc = static_cast<float>(ntc);
  for (std::int32_t t = 0; t < nspec; ++t) {
    const std::size_t base = static_cast<std::size_t>(t) * ntcb + 1;
    const RatioSums r =
        spectrum_ratio_sums(ref.data() + base, cur.data() + base, tcw.data(), ntc);
    const auto s = static_cast<std::size_t>(first + t);
    sumw[s] = r.sumw;
    if (r.sumw > 0.0f) {
      ratio[s] = r.s1 / r.sumw;
      ratio_var[s] = (r.s2 / r.sumw) / fntc;
    } else {
      ratio[s] = 0.0f;
      ratio_var[s] = 0.0f;
    }
  }
}

// ---- group statistics -----------------------------------------------------

std::int32_t screen_pass(std::span<const float> ratio, std::span<const float> err,
                         std::span<const std::int32_t> igrp, std::span<std::int32_t> ibad,
                         std::int32_t nspec, std::int32_t npass,
                         std::span<const GroupBand> band, std::span<GroupSums> sums) {
  const auto ngroup = static_cast<std::int32_t>(band.size()) - 1;
  std::int32_t ngood = 0;
  for (std::int32_t s = 1; s <= nspec; ++s) {
    const std::int32_t g = igrp[s];
    if (ibad[s] != 0 || g < 1 || g > ngroup) continue;
    const GroupBand& b = band[g];
    const float r = ratio[s];
    const float e = err[s];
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
  sd = var > 0.0f ? std::sqrt(var) : 0.0f;

  const float spread = sums.err_min > 0.0f ? sums.err_max / sums.err_min : 0.0f;
  if (spread > ratio_limit_2) {
    band.err_hi = 0.8f * sums.err_max;
    band.err_lo = 1.02f * sums.err_min;
  } else {
    band.err_hi = sums.err_max;
    band.err_lo = sums.err_min;
  }

  if (std::fabs(mean - band.prev_mean) > 0.01f * band.prev_mean && npass <= 9 &&
      mean >= 0.2f) {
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
    if (unwanted && n > 1) {
      n -= 1;
      if (j > n) break;
      for (std::int32_t k = j; k <= n; ++k) member[k] = member[k + 1];
    } else {
      j += 1;
    }
  }
}
