#include "screening/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "records/limits.h"

// ---- spike test -----------------------------------------------------------
//
// A spectrum is judged in words of up to 64 channels. For each word the rates
// and variances of its channels are formed and every jump is judged, four
// channels at a time, into two bit sets (significant, and upwards); each value
// is computed as the one-channel rule computes it, so the decisions are the
// same bit for bit. The pairs of opposite significant jumps are then counted
// with bit operations, and only a word holding two such pairs in a row is
// walked channel by channel (the fix rule makes the second depend on the
// first).

namespace {

constexpr std::int32_t word_channels = 64;

// The jumps of up to 64 consecutive channels: bit i of `sig` is set when the
// jump into channel i is significant, bit i of `up` when it goes up (d >= 0).
struct JumpBits {
  std::uint64_t sig = 0;
  std::uint64_t up = 0;
};

// The jump from a channel of rate ul and variance ol into one of rate u and
// variance v. Twice the smaller variance; a comparison that fails (NaN)
// takes v.
inline void judge(float ul, float ol, float u, float v, float limit_sq, bool& sig, bool& up) {
  const float d = u - ul;
  const float s = (ol <= v) ? 2.0f * ol : 2.0f * v;
  sig = s > 0.0f && d * d > s * limit_sq;
  up = d >= 0.0f;
}

// The jumps into the n (1 .. 64) channels x[0 .. n - 1] of widths w[0 .. n - 1];
// (ul, ol) come in as the rate and variance of the channel before and go out
// as those of the last channel.
JumpBits word_jumps(const std::int32_t* x, const float* w, std::int32_t n, float& ul, float& ol,
                    float limit_sq) {
  JumpBits b;
  std::int32_t i = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 lim = _mm_set1_ps(limit_sq);
    __m128 last_u = _mm_set1_ps(ul);
    __m128 last_v = _mm_set1_ps(ol);
    for (; i + 4 <= n; i += 4) {
      const __m128 wv = _mm_loadu_ps(w + i);
      const __m128 u =
          _mm_div_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))), wv);
      const __m128 v = _mm_div_ps(u, wv);
      // The channels before these four: lane 3 of the previous vector, then
      // lanes 0 .. 2 of this one.
      const __m128 pu = _mm_shuffle_ps(_mm_shuffle_ps(last_u, u, _MM_SHUFFLE(0, 0, 3, 3)), u,
                                       _MM_SHUFFLE(2, 1, 2, 0));
      const __m128 pv = _mm_shuffle_ps(_mm_shuffle_ps(last_v, v, _MM_SHUFFLE(0, 0, 3, 3)), v,
                                       _MM_SHUFFLE(2, 1, 2, 0));
      const __m128 d = _mm_sub_ps(u, pu);
      const __m128 take_pv = _mm_cmple_ps(pv, v);
      const __m128 s =
          _mm_mul_ps(two, _mm_or_ps(_mm_and_ps(take_pv, pv), _mm_andnot_ps(take_pv, v)));
      const __m128 sig = _mm_and_ps(_mm_cmpgt_ps(s, zero),
                                    _mm_cmpgt_ps(_mm_mul_ps(d, d), _mm_mul_ps(s, lim)));
      const __m128 up = _mm_cmpge_ps(d, zero);
      b.sig |= static_cast<std::uint64_t>(_mm_movemask_ps(sig)) << i;
      b.up |= static_cast<std::uint64_t>(_mm_movemask_ps(up)) << i;
      last_u = u;
      last_v = v;
    }
    ul = _mm_cvtss_f32(_mm_shuffle_ps(last_u, last_u, _MM_SHUFFLE(3, 3, 3, 3)));
    ol = _mm_cvtss_f32(_mm_shuffle_ps(last_v, last_v, _MM_SHUFFLE(3, 3, 3, 3)));
  }
#endif
  for (; i < n; ++i) {
    const float u = static_cast<float>(x[i]) / w[i];
    const float v = u / w[i];
    bool sig = false;
    bool up = false;
    judge(ul, ol, u, v, limit_sq, sig, up);
    b.sig |= static_cast<std::uint64_t>(sig) << i;
    b.up |= static_cast<std::uint64_t>(up) << i;
    ul = u;
    ol = v;
  }
  return b;
}

// The spikes closed in a word of n channels' jumps. `m` carries the
// direction of the last jump (+1, -1, or 0 for none) from word to word; with
// `fix`, a jump that closes a spike counts as none.
std::int32_t word_spikes(const JumpBits& b, std::int32_t n, std::int32_t& m, bool fix) {
  // A spike is closed at channel i when the jumps into i - 1 and i are both
  // significant and go opposite ways.
  const std::uint64_t prev_sig = (b.sig << 1) | static_cast<std::uint64_t>(m != 0);
  const std::uint64_t prev_up = (b.up << 1) | static_cast<std::uint64_t>(m > 0);
  const std::uint64_t pair = b.sig & prev_sig & (b.up ^ prev_up);
  std::uint64_t closed = pair;
  if (fix && (pair & (pair << 1)) != 0) {
    // Pairs in a row: one that follows a closing jump is not a pair.
    closed = 0;
    bool after = false;
    for (std::int32_t i = 0; i < n; ++i) {
      const bool c = ((pair >> i) & 1u) != 0 && !after;
      closed |= static_cast<std::uint64_t>(c) << i;
      after = c;
    }
  }
  const std::int32_t last = n - 1;
  const bool last_sig = ((b.sig >> last) & 1u) != 0;
  const bool last_up = ((b.up >> last) & 1u) != 0;
  const bool last_closed = ((closed >> last) & 1u) != 0;
  m = (!last_sig || (fix && last_closed)) ? 0 : (last_up ? 1 : -1);
  return static_cast<std::int32_t>(std::popcount(closed));
}

}  // namespace

std::int32_t spectrum_spikes(const std::int32_t* x, const float* tcw, const SpikeSearch& p) {
  const std::int32_t c1 = p.c1;
  const std::int32_t c2 = p.c2;
  if (c1 + 1 > c2 - 2) return 0;  // no channel pair to judge
  float ul = static_cast<float>(x[c1]) / tcw[c1];  // rate of the earlier channel
  float ol = ul / tcw[c1];                         // its variance
  std::int32_t m = 0;                              // direction of the last jump
  std::int32_t found = 0;
  for (std::int32_t a = c1 + 1; a <= c2 - 2; a += word_channels) {
    const std::int32_t n = std::min(word_channels, c2 - 2 - a + 1);
    const JumpBits b = word_jumps(x + a, tcw + a, n, ul, ol, p.limit_sq);
    found += word_spikes(b, n, m, p.fix == 1);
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
//
// Each spectrum's three sums are taken channel after channel, as in the rule;
// four spectra are integrated side by side, one in each lane of a vector, so
// that their sums advance together while each keeps its own order. A channel
// without a positive reference count adds +0 to every sum of its lane, which
// leaves a sum that started at +0 unchanged.

BlockPlan block_plan(std::int32_t nspec, std::int32_t ntcb_ref) {
  BlockPlan p;
  p.spb = max_block_words / ntcb_ref;
  p.nblk = nspec / p.spb;
  if (p.nblk * p.spb < nspec) p.nblk += 1;
  return p;
}

namespace {

inline float real_of(float c) { return c; }
inline float real_of(std::int32_t c) { return static_cast<float>(c); }

template <class Count>
RatioSums ratio_sums(const float* ref, const Count* cur, const float* tcw, std::int32_t ntc) {
  RatioSums r;
  for (std::int32_t k = 1; k <= ntc; ++k) {
    if (ref[k] > 0.0f) {
      const float w = tcw[k];
      const float q = real_of(cur[k]) / ref[k];
      r.sumw += w;
      r.s1 += w * q;
      r.s2 += w * (q + 1.0f);
    }
  }
  return r;
}

#if defined(__SSE2__)
inline __m128 load4(const float* p) { return _mm_loadu_ps(p); }
inline __m128 load4(const std::int32_t* p) {
  return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The sums of the four spectra whose channel 0 is at ref + t * stride and
// cur + t * stride (t = 0 .. 3).
template <class Count>
void ratio_sums_4(const float* ref, const Count* cur, const float* tcw, std::int32_t ntc,
                  std::size_t stride, RatioSums* out) {
  __m128 sumw = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  // One channel of the four spectra: r and c hold lane t's counts.
  auto add = [&](__m128 r, __m128 c, float width) {
    const __m128 w = _mm_set1_ps(width);
    const __m128 q = _mm_div_ps(c, r);
    const __m128 used = _mm_cmpgt_ps(r, zero);
    sumw = _mm_add_ps(sumw, _mm_and_ps(used, w));
    s1 = _mm_add_ps(s1, _mm_and_ps(used, _mm_mul_ps(w, q)));
    s2 = _mm_add_ps(s2, _mm_and_ps(used, _mm_mul_ps(w, _mm_add_ps(q, one))));
  };
  const float* r0 = ref;
  const float* r1 = ref + stride;
  const float* r2 = ref + 2 * stride;
  const float* r3 = ref + 3 * stride;
  const Count* c0 = cur;
  const Count* c1 = cur + stride;
  const Count* c2 = cur + 2 * stride;
  const Count* c3 = cur + 3 * stride;
  std::int32_t k = 1;
  for (; k + 3 <= ntc; k += 4) {
    // Four channels of four spectra, turned so that each vector holds one
    // channel of every spectrum.
    __m128 a0 = load4(r0 + k), a1 = load4(r1 + k), a2 = load4(r2 + k), a3 = load4(r3 + k);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    __m128 b0 = load4(c0 + k), b1 = load4(c1 + k), b2 = load4(c2 + k), b3 = load4(c3 + k);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    add(a0, b0, tcw[k]);
    add(a1, b1, tcw[k + 1]);
    add(a2, b2, tcw[k + 2]);
    add(a3, b3, tcw[k + 3]);
  }
  for (; k <= ntc; ++k) {
    add(_mm_setr_ps(r0[k], r1[k], r2[k], r3[k]),
        _mm_setr_ps(real_of(c0[k]), real_of(c1[k]), real_of(c2[k]), real_of(c3[k])), tcw[k]);
  }
  float w4[4], a4[4], b4[4];
  _mm_storeu_ps(w4, sumw);
  _mm_storeu_ps(a4, s1);
  _mm_storeu_ps(b4, s2);
  for (int t = 0; t < 4; ++t) out[t] = RatioSums{w4[t], a4[t], b4[t]};
}
#else
template <class Count>
void ratio_sums_4(const float* ref, const Count* cur, const float* tcw, std::int32_t ntc,
                  std::size_t stride, RatioSums* out) {
  for (std::size_t t = 0; t < 4; ++t) out[t] = ratio_sums(ref + t * stride, cur + t * stride, tcw, ntc);
}
#endif

template <class Count>
void ratios_of_block(const float* ref, const Count* cur, const float* tcw, std::int32_t ntc,
                     std::int32_t ntcb, std::int32_t first, std::int32_t nspec, float* sumw,
                     float* ratio, float* ratio_var) {
  const float fntc = static_cast<float>(ntc);
  const auto stride = static_cast<std::size_t>(ntcb);
  std::int32_t t = 0;
  auto store = [&](std::int32_t t_, const RatioSums& r) {
    const auto s = static_cast<std::size_t>(first + t_);
    sumw[s] = r.sumw;
    if (r.sumw > 0.0f) {
      ratio[s] = r.s1 / r.sumw;
      ratio_var[s] = (r.s2 / r.sumw) / fntc;
    } else {
      ratio[s] = 0.0f;
      ratio_var[s] = 0.0f;
    }
  };
  for (; t + 4 <= nspec; t += 4) {
    const std::size_t base = static_cast<std::size_t>(t) * stride + 1;
    RatioSums r[4];
    ratio_sums_4(ref + base, cur + base, tcw, ntc, stride, r);
    for (std::int32_t i = 0; i < 4; ++i) store(t + i, r[i]);
  }
  for (; t < nspec; ++t) {
    const std::size_t base = static_cast<std::size_t>(t) * stride + 1;
    store(t, ratio_sums(ref + base, cur + base, tcw, ntc));
  }
}

}  // namespace

RatioSums spectrum_ratio_sums(const float* ref, const float* cur, const float* tcw,
                              std::int32_t ntc) {
  return ratio_sums(ref, cur, tcw, ntc);
}

void block_ratios(std::span<const float> ref, std::span<const float> cur,
                  std::span<const float> tcw, std::int32_t ntc, std::int32_t ntcb,
                  std::int32_t first, std::int32_t nspec, std::span<float> sumw,
                  std::span<float> ratio, std::span<float> ratio_var) {
  ratios_of_block(ref.data(), cur.data(), tcw.data(), ntc, ntcb, first, nspec, sumw.data(),
                  ratio.data(), ratio_var.data());
}

void block_ratios(std::span<const float> ref, std::span<const std::int32_t> cur,
                  std::span<const float> tcw, std::int32_t ntc, std::int32_t ntcb,
                  std::int32_t first, std::int32_t nspec, std::span<float> sumw,
                  std::span<float> ratio, std::span<float> ratio_var) {
  ratios_of_block(ref.data(), cur.data(), tcw.data(), ntc, ntcb, first, nspec, sumw.data(),
                  ratio.data(), ratio_var.data());
}

constexpr std::int32_t lanes = 8;  // a fixed-length loop the compiler turns into vector code

void counts_to_reals(const std::int32_t* __restrict counts, float* __restrict reals, std::int32_t n) {
  std::int32_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::int32_t k = 0; k < lanes; ++k) reals[i + k] = static_cast<float>(counts[i + k]);
  }
  for (; i < n; ++i) reals[i] = static_cast<float>(counts[i]);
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
