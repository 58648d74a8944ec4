#include "screening/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MV_WIDE 1
#else
#define MV_WIDE 0
#endif

#include "records/limits.h"

// ---- vector width -----------------------------------------------------------

namespace {

bool wide_vectors_here() {
#if MV_WIDE
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool wide_vectors = wide_vectors_here();

}  // namespace

bool wide_vectors_available() { return wide_vectors_here(); }

void use_wide_vectors(bool on) { wide_vectors = on && wide_vectors_here(); }

// ---- spike test -----------------------------------------------------------
//
// A spectrum is judged in words of up to 64 channels. For each word the rates
// and variances of its channels are formed and every jump is judged, four or
// eight channels at a time, into a bit set of the significant ones; each
// value is computed as the one-channel rule computes it, so the decisions are
// the same bit for bit. Where a step finds a significant jump (rare) the
// directions of its jumps are added, the
// pairs of opposite significant jumps are counted with bit operations, and
// only a word holding two such pairs in a row is walked channel by channel
// (the fix rule makes the second depend on the first).

namespace {

constexpr std::int32_t word_channels = 64;

// The jumps of up to 64 consecutive channels: bit i of `sig` is set when the
// jump into channel i is significant, bit i of `up` when it goes up (d >= 0);
// `up` is needed, and set, only where `sig` is.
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

// True when the vector form of the jump test below gives the rule's
// decisions for channels first .. last of these widths and this limit: every
// width from 2^-30 to 2^30 and the limit from 2^-60 to 2^60.
bool vector_form_fits(const float* tcw, std::int32_t first, std::int32_t last, float limit_sq) {
  if (!(limit_sq >= 0x1p-60f && limit_sq <= 0x1p60f)) return false;
  bool fits = true;
  for (std::int32_t c = first; c <= last; ++c) fits &= tcw[c] >= 0x1p-30f && tcw[c] <= 0x1p30f;
  return fits;
}

// The jumps into the n (1 .. 64) channels x[0 .. n - 1] of widths w[0 .. n - 1];
// (ul, ol) come in as the rate and variance of the channel before and go out
// as those of the last channel.
//
// The vector form (where vector_form_fits) judges four channels at a time.
// There, with t = (2 v) limit formed once per channel, the test
// 2 min(o, v) > 0 and d^2 > 2 min(o, v) limit is thr > 0 and d^2 > thr with
// thr = min(t(c - 1), t(c)): rounding keeps the order of the products, so the
// smaller product is the product of the smaller variance; with the widths
// and limit in range no value is lost below the smallest normal real and no
// value is not a number, so t > 0 exactly when v > 0.
#if MV_WIDE
// Eight channels at a time, as the four-channel steps below judge them, for
// channels 0 .. (n / 8) * 8 - 1; returns the number of channels judged.
__attribute__((target("avx2"))) std::int32_t wide_jumps(const std::int32_t* x, const float* w,
                                                        std::int32_t n, float& ul, float& ol,
                                                        float limit_sq, JumpBits& b) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 lim = _mm256_set1_ps(limit_sq);
  // Lane j takes lane j - 1, lane 0 lane 7 (of the vector before).
  const __m256i before = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  __m256 last_u = _mm256_set1_ps(ul);
  __m256 last_v = _mm256_set1_ps(ol);
  __m256 last_t = _mm256_set1_ps((ol + ol) * limit_sq);
  std::uint64_t sig = 0;
  std::uint64_t up = 0;
  std::int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 wv = _mm256_loadu_ps(w + i);
    const __m256 u = _mm256_div_ps(
        _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i))), wv);
    const __m256 v = _mm256_div_ps(u, wv);
    const __m256 t = _mm256_mul_ps(_mm256_add_ps(v, v), lim);
    const __m256 pu = _mm256_blend_ps(_mm256_permutevar8x32_ps(u, before),
                                      _mm256_permutevar8x32_ps(last_u, before), 1);
    const __m256 pt = _mm256_blend_ps(_mm256_permutevar8x32_ps(t, before),
                                      _mm256_permutevar8x32_ps(last_t, before), 1);
    const __m256 d = _mm256_sub_ps(u, pu);
    const __m256 thr = _mm256_min_ps(pt, t);
    const __m256 hit = _mm256_and_ps(_mm256_cmp_ps(thr, zero, _CMP_GT_OQ),
                                     _mm256_cmp_ps(_mm256_mul_ps(d, d), thr, _CMP_GT_OQ));
    const auto hits = static_cast<std::uint32_t>(_mm256_movemask_ps(hit));
    if (hits != 0) {  // rare: then the directions too
      sig |= static_cast<std::uint64_t>(hits) << i;
      const __m256 rising = _mm256_cmp_ps(d, zero, _CMP_GE_OQ);
      up |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_ps(rising))) << i;
    }
    last_u = u;
    last_v = v;
    last_t = t;
  }
  if (i > 0) {
    const __m256i last = _mm256_set1_epi32(7);
    ul = _mm256_cvtss_f32(_mm256_permutevar8x32_ps(last_u, last));
    ol = _mm256_cvtss_f32(_mm256_permutevar8x32_ps(last_v, last));
  }
  b.sig |= sig;
  b.up |= up;
  return i;
}
#endif

JumpBits word_jumps(const std::int32_t* x, const float* w, std::int32_t n, float& ul, float& ol,
                    float limit_sq, bool vector_form) {
  JumpBits b;
  std::int32_t i = 0;
#if defined(__SSE2__)
  if (vector_form && n >= 4) {
#if MV_WIDE
    // Where the processor has them, eight channels at a time first.
    if (wide_vectors) i = wide_jumps(x, w, n, ul, ol, limit_sq, b);
#endif
    const __m128 zero = _mm_setzero_ps();
    const __m128 lim = _mm_set1_ps(limit_sq);
    __m128 last_u = _mm_set1_ps(ul);
    __m128 last_v = _mm_set1_ps(ol);
    __m128 last_t = _mm_set1_ps((ol + ol) * limit_sq);
    for (; i + 4 <= n; i += 4) {
      const __m128 wv = _mm_loadu_ps(w + i);
      const __m128 u = _mm_div_ps(
          _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))), wv);
      const __m128 v = _mm_div_ps(u, wv);
      const __m128 t = _mm_mul_ps(_mm_add_ps(v, v), lim);
      // The channels before these four: lane 3 of the previous vector, then
      // lanes 0 .. 2 of this one.
      const __m128 pu = _mm_shuffle_ps(_mm_shuffle_ps(last_u, u, _MM_SHUFFLE(0, 0, 3, 3)), u,
                                       _MM_SHUFFLE(2, 1, 2, 0));
      const __m128 pt = _mm_shuffle_ps(_mm_shuffle_ps(last_t, t, _MM_SHUFFLE(0, 0, 3, 3)), t,
                                       _MM_SHUFFLE(2, 1, 2, 0));
      const __m128 d = _mm_sub_ps(u, pu);
      const __m128 thr = _mm_min_ps(pt, t);
      const __m128 hit = _mm_and_ps(_mm_cmpgt_ps(thr, zero), _mm_cmpgt_ps(_mm_mul_ps(d, d), thr));
      const auto hits = static_cast<std::uint32_t>(_mm_movemask_ps(hit));
      if (hits != 0) {  // rare: then the directions too
        b.sig |= static_cast<std::uint64_t>(hits) << i;
        const auto rising = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpge_ps(d, zero)));
        b.up |= static_cast<std::uint64_t>(rising) << i;
      }
      last_u = u;
      last_v = v;
      last_t = t;
    }
    ul = _mm_cvtss_f32(_mm_shuffle_ps(last_u, last_u, _MM_SHUFFLE(3, 3, 3, 3)));
    ol = _mm_cvtss_f32(_mm_shuffle_ps(last_v, last_v, _MM_SHUFFLE(3, 3, 3, 3)));
  }
#else
  (void)vector_form;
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
  // (Counted without a call: the target may have no bit-count instruction.)
  std::uint64_t c = closed - ((closed >> 1) & 0x5555555555555555ULL);
  c = (c & 0x3333333333333333ULL) + ((c >> 2) & 0x3333333333333333ULL);
  c = (c + (c >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::int32_t>((c * 0x0101010101010101ULL) >> 56);
}

// The spikes of one spectrum; `vector_form` as vector_form_fits gives it for
// channels c1 .. c2 - 2.
std::int32_t count_spikes(const std::int32_t* x, const float* tcw, const SpikeSearch& p,
                          bool vector_form) {
  const std::int32_t c1 = p.c1;
  const std::int32_t c2 = p.c2;
  if (c1 + 1 > c2 - 2) return 0;  // no channel pair to judge
  float ul = static_cast<float>(x[c1]) / tcw[c1];  // rate of the earlier channel
  float ol = ul / tcw[c1];                         // its variance
  std::int32_t m = 0;                              // direction of the last jump
  std::int32_t found = 0;
  for (std::int32_t a = c1 + 1; a <= c2 - 2; a += word_channels) {
    const std::int32_t n = std::min(word_channels, c2 - 2 - a + 1);
    const JumpBits b = word_jumps(x + a, tcw + a, n, ul, ol, p.limit_sq, vector_form);
    found += word_spikes(b, n, m, p.fix == 1);
  }
  return found;
}

}  // namespace

std::int32_t spectrum_spikes(const std::int32_t* x, const float* tcw, const SpikeSearch& p) {
  if (p.c1 + 1 > p.c2 - 2) return 0;
  return count_spikes(x, tcw, p, vector_form_fits(tcw, p.c1, p.c2 - 2, p.limit_sq));
}

void block_spikes(std::span<const std::int32_t> counts, std::int32_t nspec, std::int32_t ntcb,
                  std::span<const float> tcw, const SpikeSearch& p, std::int32_t first,
                  std::span<std::int32_t> ispike) {
  // The widths are those of every spectrum: judged once for the block.
  const bool vector_form =
      p.c1 + 1 <= p.c2 - 2 && vector_form_fits(tcw.data(), p.c1, p.c2 - 2, p.limit_sq);
  for (std::int32_t t = 0; t < nspec; ++t) {
    const std::int32_t* x = counts.data() + static_cast<std::size_t>(t) * ntcb + 1;
    ispike[static_cast<std::size_t>(first + t)] += count_spikes(x, tcw.data(), p, vector_form);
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

namespace {

// Ratio and variance estimate of spectrum s from its sums.
void store_ratio(std::size_t s, float sumw_s, float s1, float s2, float fntc, float* sumw,
                 float* ratio, float* ratio_var) {
  sumw[s] = sumw_s;
  if (sumw_s > 0.0f) {
    ratio[s] = s1 / sumw_s;
    ratio_var[s] = (s2 / sumw_s) / fntc;
  } else {
    ratio[s] = 0.0f;
    ratio_var[s] = 0.0f;
  }
}

}  // namespace

void block_ratios(std::span<const float> ref, std::span<const float> cur,
                  std::span<const float> tcw, std::int32_t ntc, std::int32_t ntcb,
                  std::int32_t first, std::int32_t nspec, std::span<float> sumw,
                  std::span<float> ratio, std::span<float> ratio_var) {
  const float fntc = static_cast<float>(ntc);
  for (std::int32_t t = 0; t < nspec; ++t) {
    const std::size_t base = static_cast<std::size_t>(t) * ntcb + 1;
    const RatioSums r = spectrum_ratio_sums(ref.data() + base, cur.data() + base, tcw.data(), ntc);
    store_ratio(static_cast<std::size_t>(first + t), r.sumw, r.s1, r.s2, fntc, sumw.data(),
                ratio.data(), ratio_var.data());
  }
}

// ---- ratio integration against a prepared reference block ------------------
//
// Each spectrum's sums are taken channel after channel, as in the rule; four
// spectra are integrated side by side, one in each lane of a vector, so that
// their sums advance together while each keeps its own order. A channel
// without a positive reference count adds +0 to the sums of its lane, which
// leaves a sum that started at +0 unchanged.
//
// The reference block serves every further run: its counts are laid out once
// as the four-spectrum vectors the integration uses (so that only the run's
// counts need turning), and its sums of widths, which depend on the
// reference counts alone, are taken once, in channel order as always.

namespace {

inline float real_of(float c) { return c; }
inline float real_of(std::int32_t c) { return static_cast<float>(c); }

#if defined(__SSE2__)
inline __m128 load4(const float* p) { return _mm_loadu_ps(p); }
inline __m128 load4(const std::int32_t* p) {
  return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

template <class Count>
void prepare(const Count* ref, const float* tcw, std::int32_t ntc, std::int32_t ntcb,
             std::int32_t nspec, RatioReference& out) {
  out.ntc = ntc;
  out.ntcb = ntcb;
  out.nspec = nspec;
  const auto n = static_cast<std::size_t>(ntc);
  const auto stride = static_cast<std::size_t>(ntcb);
  const std::size_t groups = static_cast<std::size_t>((nspec + 3) / 4);
  if (out.lanes.size() < groups * n * 4) out.lanes.resize(groups * n * 4);
  out.widths.resize(n * 4);
  out.sumw.resize(static_cast<std::size_t>(nspec));
  for (std::size_t k = 1; k <= n; ++k) {
    for (std::size_t i = 0; i < 4; ++i) out.widths[(k - 1) * 4 + i] = tcw[k];
  }
  std::int32_t t = 0;
#if defined(__SSE2__)
  // Four spectra at a time, turned four channels at a time; each lane's sum
  // of widths is taken in channel order.
  const __m128 zero = _mm_setzero_ps();
  for (; t + 4 <= nspec; t += 4) {
    const Count* r0 = ref + static_cast<std::size_t>(t) * stride + 1;  // channel 0
    const Count* r1 = r0 + stride;
    const Count* r2 = r1 + stride;
    const Count* r3 = r2 + stride;
    float* lane = out.lanes.data() + static_cast<std::size_t>(t / 4) * n * 4;
    const float* w = out.widths.data();
    __m128 sumw = _mm_setzero_ps();
    auto put = [&](std::size_t k, __m128 v) {
      _mm_storeu_ps(lane + (k - 1) * 4, v);
      sumw = _mm_add_ps(sumw, _mm_and_ps(_mm_cmpgt_ps(v, zero), _mm_loadu_ps(w + (k - 1) * 4)));
    };
    std::size_t k = 1;
    for (; k + 3 <= n; k += 4) {
      __m128 a0 = load4(r0 + k), a1 = load4(r1 + k), a2 = load4(r2 + k), a3 = load4(r3 + k);
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      put(k, a0);
      put(k + 1, a1);
      put(k + 2, a2);
      put(k + 3, a3);
    }
    for (; k <= n; ++k) {
      put(k, _mm_setr_ps(real_of(r0[k]), real_of(r1[k]), real_of(r2[k]), real_of(r3[k])));
    }
    _mm_storeu_ps(out.sumw.data() + t, sumw);
  }
#endif
  for (; t < nspec; ++t) {
    const Count* r = ref + static_cast<std::size_t>(t) * stride + 1;  // channel 0
    float* lane = out.lanes.data() + static_cast<std::size_t>(t / 4) * n * 4 + static_cast<std::size_t>(t % 4);
    float sumw = 0.0f;
    for (std::size_t k = 1; k <= n; ++k) {
      const float rk = real_of(r[k]);
      lane[(k - 1) * 4] = rk;
      if (rk > 0.0f) sumw += tcw[k];
    }
    out.sumw[static_cast<std::size_t>(t)] = sumw;
  }
  // The empty lanes of a last group of fewer than four spectra.
  for (; t % 4 != 0; ++t) {
    float* lane = out.lanes.data() + static_cast<std::size_t>(t / 4) * n * 4 + static_cast<std::size_t>(t % 4);
    for (std::size_t k = 1; k <= n; ++k) lane[(k - 1) * 4] = 0.0f;
  }
}

}  // namespace

void prepare_reference(std::span<const float> ref, std::span<const float> tcw, std::int32_t ntc,
                       std::int32_t ntcb, std::int32_t nspec, RatioReference& out) {
  prepare(ref.data(), tcw.data(), ntc, ntcb, nspec, out);
}

void prepare_reference(std::span<const std::int32_t> ref, std::span<const float> tcw,
                       std::int32_t ntc, std::int32_t ntcb, std::int32_t nspec,
                       RatioReference& out) {
  prepare(ref.data(), tcw.data(), ntc, ntcb, nspec, out);
}

namespace {

// s1 and s2 of the spectra of group g (lanes 0 .. 3) against the run's
// counts, whose channel 0 of lane 0 is at cur.
struct Sums4 {
  float s1[4];
  float s2[4];
};

void group_sums_plain(const RatioReference& ref, std::size_t g, const std::int32_t* cur,
                      std::int32_t lanes, Sums4& out) {
  const auto n = static_cast<std::size_t>(ref.ntc);
  const float* r = ref.lanes.data() + g * n * 4;
  for (std::int32_t i = 0; i < lanes; ++i) {
    const std::int32_t* c = cur + static_cast<std::size_t>(i) * ref.ntcb;
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (std::size_t k = 1; k <= n; ++k) {
      const float rk = r[(k - 1) * 4 + static_cast<std::size_t>(i)];
      if (rk > 0.0f) {
        const float w = ref.widths[(k - 1) * 4];
        const float q = static_cast<float>(c[k]) / rk;
        s1 += w * q;
        s2 += w * (q + 1.0f);
      }
    }
    out.s1[i] = s1;
    out.s2[i] = s2;
  }
}

#if defined(__SSE2__)
void group_sums(const RatioReference& ref, std::size_t g, const std::int32_t* cur, Sums4& out) {
  const std::size_t n = static_cast<std::size_t>(ref.ntc);
  const std::size_t stride = static_cast<std::size_t>(ref.ntcb);
  const float* r = ref.lanes.data() + g * n * 4;
  const float* w = ref.widths.data();
  const std::int32_t* c0 = cur;
  const std::int32_t* c1 = cur + stride;
  const std::int32_t* c2 = cur + 2 * stride;
  const std::int32_t* c3 = cur + 3 * stride;
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  // Channel k (from 1) of the four spectra: rv the reference counts, cv the run's.
  auto add = [&](std::size_t k, __m128 cv) {
    const __m128 rv = _mm_loadu_ps(r + (k - 1) * 4);
    const __m128 wv = _mm_loadu_ps(w + (k - 1) * 4);
    const __m128 q = _mm_div_ps(cv, rv);
    const __m128 used = _mm_cmpgt_ps(rv, zero);
    s1 = _mm_add_ps(s1, _mm_and_ps(used, _mm_mul_ps(wv, q)));
    s2 = _mm_add_ps(s2, _mm_and_ps(used, _mm_mul_ps(wv, _mm_add_ps(q, one))));
  };
  auto load = [](const std::int32_t* p) {
    return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  std::size_t k = 1;
  for (; k + 3 <= n; k += 4) {
    // The streams are read faster when asked for well ahead: the block
    // is larger than the caches.
    _mm_prefetch(reinterpret_cast<const char*>(r + (k - 1) * 4 + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c0 + k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c1 + k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c2 + k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c3 + k + 256), _MM_HINT_T0);
    // Four channels of the four spectra, turned so that each vector holds
    // one channel of every spectrum.
    __m128 b0 = load(c0 + k), b1 = load(c1 + k), b2 = load(c2 + k), b3 = load(c3 + k);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    add(k, b0);
    add(k + 1, b1);
    add(k + 2, b2);
    add(k + 3, b3);
  }
  for (; k <= n; ++k) {
    add(k, _mm_setr_ps(static_cast<float>(c0[k]), static_cast<float>(c1[k]),
                       static_cast<float>(c2[k]), static_cast<float>(c3[k])));
  }
  _mm_storeu_ps(out.s1, s1);
  _mm_storeu_ps(out.s2, s2);
}
#else
void group_sums(const RatioReference& ref, std::size_t g, const std::int32_t* cur, Sums4& out) {
  group_sums_plain(ref, g, cur, 4, out);
}
#endif

}  // namespace

void block_ratios(const RatioReference& ref, std::span<const std::int32_t> cur,
                  std::int32_t first, std::span<float> sumw, std::span<float> ratio,
                  std::span<float> ratio_var) {
  const float fntc = static_cast<float>(ref.ntc);
  const auto stride = static_cast<std::size_t>(ref.ntcb);
  for (std::int32_t t = 0; t < ref.nspec; t += 4) {
    const std::int32_t lanes = std::min(4, ref.nspec - t);
    const std::int32_t* c = cur.data() + static_cast<std::size_t>(t) * stride + 1;
    Sums4 r;
    // A last group of fewer than four spectra is taken one by one: the
    // counts of the spectra after it are not there to be read.
    if (lanes == 4) {
      group_sums(ref, static_cast<std::size_t>(t / 4), c, r);
    } else {
      group_sums_plain(ref, static_cast<std::size_t>(t / 4), c, lanes, r);
    }
    for (std::int32_t i = 0; i < lanes; ++i) {
      store_ratio(static_cast<std::size_t>(first + t + i), ref.sumw[static_cast<std::size_t>(t + i)],
                  r.s1[i], r.s2[i], fntc, sumw.data(), ratio.data(), ratio_var.data());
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
