// The ratio integration: each spectrum's width-weighted sums of its channel
// ratios against the reference run, taken channel after channel.
#include "screening/kernels.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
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
#include "text/diagnostics.h"

// ---- the rule of one channel ------------------------------------------------
//
// A channel whose reference count r is positive adds its width w to sumw,
// w q to s1 and w (q + 1) to s2, with q = c / r for the run's count c; any
// other channel adds +0 to each, which leaves a sum that started at +0 as it
// was (a sum that starts at +0 never becomes -0). The rule is written once,
// for a lane type V: a single real, or four reals of four spectra side by
// side (one spectrum to a lane, each lane keeping its own order).

namespace {

inline float div(float a, float b) { return a / b; }
inline float mul(float a, float b) { return a * b; }
inline float add(float a, float b) { return a + b; }
// x where r is positive, else +0.
inline float where_used(float r, float x) { return r > 0.0f ? x : 0.0f; }

#if defined(__SSE2__)
inline __m128 div(__m128 a, __m128 b) { return _mm_div_ps(a, b); }
inline __m128 mul(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
inline __m128 add(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
inline __m128 where_used(__m128 r, __m128 x) {
  return _mm_and_ps(_mm_cmpgt_ps(r, _mm_setzero_ps()), x);
}
#endif

template <class V>
inline void add_channel(V r, V c, V w, V one, V& s1, V& s2) {
  const V q = div(c, r);
  s1 = add(s1, where_used(r, mul(w, q)));
  s2 = add(s2, where_used(r, mul(w, add(q, one))));
}

template <class V>
inline void add_width(V r, V w, V& sumw) {
  sumw = add(sumw, where_used(r, w));
}

inline float real_of(float c) { return c; }
inline float real_of(std::int32_t c) { return static_cast<float>(c); }

#if defined(__SSE2__)
inline __m128 load4(const float* p) { return _mm_loadu_ps(p); }
inline __m128 load4(const std::int32_t* p) {
  return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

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
    add_width(ref[k], tcw[k], r.sumw);
    add_channel(ref[k], cur[k], tcw[k], 1.0f, r.s1, r.s2);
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
    const RatioSums r = spectrum_ratio_sums(ref.data() + base, cur.data() + base, tcw.data(), ntc);
    store_ratio(static_cast<std::size_t>(first + t), r.sumw, r.s1, r.s2, fntc, sumw.data(),
                ratio.data(), ratio_var.data());
  }
}

// ---- against a prepared reference block ---------------------------------------
//
// Four spectra are integrated side by side, one in each lane of a vector, so
// that their sums advance together while each keeps its own order. The
// reference block serves every further run: its counts are laid out once as
// the four-spectrum vectors the integration uses (so that only the run's
// counts need turning), and its sums of widths, which depend on the
// reference counts alone, are taken once.

//
// Two groups 2 p and 2 p + 1 laid out together whose counts are all whole
// numbers from 0 to 65535 are kept in 16 bits a count, in the place of group
// 2 p in the lanes: channel k of both as the eight 16-bit words at byte
// (k - 1) * 16 there, those of group 2 p first, lane by lane. Every such
// number is a real exactly, so the integration takes the same reals from
// them, and reads half the bytes of the reference for every further
// run.

namespace {

// Channels 1 .. n of a spectrum's counts all whole numbers 0 .. 65535
// (counts already reals are kept as they are).
bool fits_16_bits(const float*, std::size_t) { return false; }
bool fits_16_bits(const std::int32_t* r, std::size_t n) {
  std::uint32_t high = 0;
  for (std::size_t k = 1; k <= n; ++k) high |= static_cast<std::uint32_t>(r[k]) >> 16;
  return high == 0;
}

inline std::uint16_t word16_of(float) { return 0; }  // not called: reals are not kept so
inline std::uint16_t word16_of(std::int32_t c) { return static_cast<std::uint16_t>(c); }

// Bytes of the 16-bit counts of one channel of two groups.
constexpr std::size_t pair_record = 16;

// The 16-bit counts of the two groups from group g (even), channel 1 first.
struct Pair16 {
  const char* p;
};
// Those of group g alone: the half of each channel's record that is its.
struct Half16 {
  const char* p;
};
inline Pair16 pair16(const RatioReference& ref, std::size_t g) {
  return {reinterpret_cast<const char*>(ref.lanes.data() + g * static_cast<std::size_t>(ref.ntc) * 4)};
}
inline Half16 half16(const RatioReference& ref, std::size_t g) {
  return {pair16(ref, g & ~std::size_t{1}).p + (g & 1) * (pair_record / 2)};
}

// Groups g and g + 1 (spectra t .. t + 7 of the block, `r[i]` channel 0 of
// spectrum t + i, nullptr after the last) laid out in 16 bits in the place
// of group g, and each spectrum's sum of widths as the rule takes it.
template <class Count>
void prepare_pair_16(const Count* const* r, std::int32_t t, const float* tcw, std::size_t n,
                     float* lane, RatioReference& out) {
  char* to = reinterpret_cast<char*>(lane);
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Count, std::int32_t>) {
    if (r[7] != nullptr) {
      // Eight whole spectra: four channels at a time, turned so that each
      // vector holds one channel of four spectra, the sums of widths four
      // lanes at a time as the layout of reals takes them.
      const float* w = out.widths.data();
      __m128 sumw[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
      const __m128i half = _mm_set1_epi32(32768);
      const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
      // Channel k of both groups (a, b): stored as 16-bit words (shifted
      // into the signed range to be packed, and back), added to the sums.
      auto put = [&](std::size_t k, __m128i a, __m128i b) {
        const __m128i words = _mm_xor_si128(
            _mm_packs_epi32(_mm_sub_epi32(a, half), _mm_sub_epi32(b, half)), flip);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (k - 1) * pair_record), words);
        const __m128 wk = _mm_loadu_ps(w + (k - 1) * 4);
        add_width(_mm_cvtepi32_ps(a), wk, sumw[0]);
        add_width(_mm_cvtepi32_ps(b), wk, sumw[1]);
      };
      auto load = [&](std::size_t i, std::size_t k) {
        return _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r[i] + k)));
      };
      std::size_t k = 1;
      for (; k + 3 <= n; k += 4) {
        __m128 a0 = load(0, k), a1 = load(1, k), a2 = load(2, k), a3 = load(3, k);
        __m128 b0 = load(4, k), b1 = load(5, k), b2 = load(6, k), b3 = load(7, k);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
        put(k, _mm_castps_si128(a0), _mm_castps_si128(b0));
        put(k + 1, _mm_castps_si128(a1), _mm_castps_si128(b1));
        put(k + 2, _mm_castps_si128(a2), _mm_castps_si128(b2));
        put(k + 3, _mm_castps_si128(a3), _mm_castps_si128(b3));
      }
      for (; k <= n; ++k) {
        put(k, _mm_setr_epi32(r[0][k], r[1][k], r[2][k], r[3][k]),
            _mm_setr_epi32(r[4][k], r[5][k], r[6][k], r[7][k]));
      }
      _mm_storeu_ps(out.sumw.data() + t, sumw[0]);
      _mm_storeu_ps(out.sumw.data() + t + 4, sumw[1]);
      return;
    }
  }
#endif
  for (std::size_t k = 1; k <= n; ++k) {
    std::uint16_t w[8];
    for (std::size_t i = 0; i < 8; ++i) w[i] = r[i] != nullptr ? word16_of(r[i][k]) : 0;
    std::memcpy(to + (k - 1) * pair_record, w, sizeof w);
  }
  for (std::size_t i = 0; i < 8 && r[i] != nullptr; ++i) {
    float sumw = 0.0f;
    for (std::size_t k = 1; k <= n; ++k) add_width(real_of(r[i][k]), tcw[k], sumw);
    out.sumw[static_cast<std::size_t>(t) + i] = sumw;
  }
}

// `ref`: channel 0 of spectrum t0 of the block.
template <class Count>
void prepare_groups(const Count* ref, std::int32_t t0, const float* tcw, std::int32_t g_begin,
                    std::int32_t g_end, RatioReference& out) {
  const auto n = static_cast<std::size_t>(out.ntc);
  const auto stride = static_cast<std::size_t>(out.ntcb);
  const std::int32_t nspec = out.nspec;
  const std::int32_t groups = (nspec + 3) / 4;
  for (std::int32_t g = g_begin; g < g_end; ++g) {
    std::int32_t t = 4 * g;
    float* lane = out.lanes.data() + static_cast<std::size_t>(g) * n * 4;
    out.narrow[static_cast<std::size_t>(g)] = 0;
    // A pair of groups both laid out here (or a last group on its own).
    if (g % 2 == 0 && (g + 1 < g_end || g + 1 == groups) && !out.lanes16_off) {
      const Count* r[8] = {};
      bool fits = true;
      for (std::int32_t i = 0; i < 8 && t + i < nspec; ++i) {
        r[i] = ref + static_cast<std::size_t>(t + i - t0) * stride;
        fits = fits && fits_16_bits(r[i], n);
      }
      if (fits) {
        prepare_pair_16(r, t, tcw, n, lane, out);
        out.narrow[static_cast<std::size_t>(g)] = 1;
        if (g + 1 < groups) out.narrow[static_cast<std::size_t>(g) + 1] = 1;
        g += 1;
        continue;
      }
    }
#if defined(__SSE2__)
    if (t + 4 <= nspec) {
      // Turned four channels at a time.
      const Count* r0 = ref + static_cast<std::size_t>(t - t0) * stride;  // channel 0
      const Count* r1 = r0 + stride;
      const Count* r2 = r1 + stride;
      const Count* r3 = r2 + stride;
      const float* w = out.widths.data();
      __m128 sumw = _mm_setzero_ps();
      auto put = [&](std::size_t k, __m128 v) {
        _mm_storeu_ps(lane + (k - 1) * 4, v);
        add_width(v, _mm_loadu_ps(w + (k - 1) * 4), sumw);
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
      continue;
    }
#endif
    for (std::int32_t i = 0; i < 4; ++i, ++t) {
      float* l = lane + i;
      if (t >= nspec) {  // the empty lanes of a last group of fewer than four
        for (std::size_t k = 1; k <= n; ++k) l[(k - 1) * 4] = 0.0f;
        continue;
      }
      const Count* r = ref + static_cast<std::size_t>(t - t0) * stride;  // channel 0
      float sumw = 0.0f;
      for (std::size_t k = 1; k <= n; ++k) {
        const float rk = real_of(r[k]);
        l[(k - 1) * 4] = rk;
        add_width(rk, tcw[k], sumw);
      }
      out.sumw[static_cast<std::size_t>(t)] = sumw;
    }
  }
}

// s1 and s2 of the spectra of group g (lanes 0 .. 3) against the run's
// counts, whose channel 0 of lane 0 is at cur.
struct Sums4 {
  float s1[4];
  float s2[4];
};

// The reference count of channel k (from 1) of lane i of group g.
inline float lane_value(const RatioReference& ref, bool narrow, std::size_t g, std::size_t k,
                        std::size_t i) {
  if (!narrow) return ref.lanes[(g * static_cast<std::size_t>(ref.ntc) + k - 1) * 4 + i];
  std::uint16_t w = 0;
  std::memcpy(&w, half16(ref, g).p + (k - 1) * pair_record + i * sizeof w, sizeof w);
  return static_cast<float>(w);
}

void group_sums_plain(const RatioReference& ref, std::size_t g, const std::int32_t* cur,
                      std::int32_t lanes, Sums4& out) {
  const auto n = static_cast<std::size_t>(ref.ntc);
  const bool narrow = ref.narrow[g] != 0;
  for (std::int32_t i = 0; i < lanes; ++i) {
    const std::int32_t* c = cur + static_cast<std::size_t>(i) * ref.ntcb;
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (std::size_t k = 1; k <= n; ++k) {
      add_channel(lane_value(ref, narrow, g, k, static_cast<std::size_t>(i)),
                  static_cast<float>(c[k]), ref.widths[(k - 1) * 4], 1.0f, s1, s2);
    }
    out.s1[i] = s1;
    out.s2[i] = s2;
  }
}

#if defined(__SSE2__)
// The four reference counts of channel k (from 1) of a group as reals: kept
// as reals at r, or in 16 bits.
inline __m128 reference4(const float* r, std::size_t k) { return _mm_loadu_ps(r + (k - 1) * 4); }
inline __m128 reference4(Half16 r16, std::size_t k) {
  const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r16.p + (k - 1) * pair_record));
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, _mm_setzero_si128()));
}

// The reference 256 channels after channel k, asked for ahead.
inline const char* ahead(const float* r, std::size_t k) {
  return reinterpret_cast<const char*>(r + (k - 1) * 4 + 1024);
}
inline const char* ahead(Half16 r16, std::size_t k) { return r16.p + (k - 1) * pair_record + 4096; }

template <class Lanes>
void group_sums_from(const RatioReference& ref, Lanes r, const std::int32_t* cur, Sums4& out) {
  const std::size_t n = static_cast<std::size_t>(ref.ntc);
  const std::size_t stride = static_cast<std::size_t>(ref.ntcb);
  const float* w = ref.widths.data();
  const std::int32_t* c0 = cur;
  const std::int32_t* c1 = cur + stride;
  const std::int32_t* c2 = cur + 2 * stride;
  const std::int32_t* c3 = cur + 3 * stride;
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  // Channel k (from 1) of the four spectra, cv the run's counts.
  auto add = [&](std::size_t k, __m128 cv) {
    add_channel(reference4(r, k), cv, _mm_loadu_ps(w + (k - 1) * 4), one, s1, s2);
  };
  std::size_t k = 1;
  for (; k + 3 <= n; k += 4) {
    // The streams are read faster when asked for well ahead: the block
    // is larger than the caches.
    _mm_prefetch(ahead(r, k), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c0 + k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c1 + k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c2 + k + 256), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c3 + k + 256), _MM_HINT_T0);
    // Four channels of the four spectra, turned so that each vector holds
    // one channel of every spectrum.
    __m128 b0 = load4(c0 + k), b1 = load4(c1 + k), b2 = load4(c2 + k), b3 = load4(c3 + k);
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

void group_sums(const RatioReference& ref, std::size_t g, const std::int32_t* cur, Sums4& out) {
  if (ref.narrow[g] != 0) {
    group_sums_from(ref, half16(ref, g), cur, out);
  } else {
    group_sums_from(ref, ref.lanes.data() + g * static_cast<std::size_t>(ref.ntc) * 4, cur, out);
  }
}
#else
void group_sums(const RatioReference& ref, std::size_t g, const std::int32_t* cur, Sums4& out) {
  group_sums_plain(ref, g, cur, 4, out);
}
#endif

#if MV_WIDE
// The eight reference counts of channel k (from 1) of groups g (lanes 0 .. 3)
// and g + 1 (lanes 4 .. 7) as reals: kept as reals, or in 16 bits.
__attribute__((target("avx2"))) inline __m256 reference8(const float* r0, const float* r1,
                                                          std::size_t k) {
  return _mm256_set_m128(_mm_loadu_ps(r1 + (k - 1) * 4), _mm_loadu_ps(r0 + (k - 1) * 4));
}
__attribute__((target("avx2"))) inline __m256 reference8(Pair16 r, Pair16, std::size_t k) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.p + (k - 1) * pair_record))));
}

// Channel k (from 1) of the eight spectra of groups g and g + 1 (cv, lane i
// spectrum i) added to their sums, as add_channel adds it in each lane.
template <class Lanes>
__attribute__((target("avx2"))) inline void add_pair_channel(Lanes r0, Lanes r1,
                                                             const float* w, std::size_t k,
                                                             __m256 cv, __m256& s1, __m256& s2) {
  const __m256 rv = reference8(r0, r1, k);
  const __m256 wv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w + (k - 1) * 4));
  const __m256 used = _mm256_cmp_ps(rv, _mm256_setzero_ps(), _CMP_GT_OQ);
  const __m256 q = _mm256_div_ps(cv, rv);
  s1 = _mm256_add_ps(s1, _mm256_and_ps(used, _mm256_mul_ps(wv, q)));
  s2 = _mm256_add_ps(s2, _mm256_and_ps(used, _mm256_mul_ps(wv, _mm256_add_ps(q, _mm256_set1_ps(1.0f)))));
}

// Channels k .. k + 3 of spectra i and i + 4 as reals: lanes 0 .. 3 and 4 .. 7.
__attribute__((target("avx2"))) inline __m256 load_pair(const std::int32_t* const* c,
                                                        std::size_t i, std::size_t k) {
  return _mm256_cvtepi32_ps(
      _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c[i + 4] + k)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[i] + k))));
}

// Groups g and g + 1 (the eight spectra whose channel 0 of the first is at
// cur) at once, each lane of a 256-bit vector one spectrum: lanes 0 .. 3
// group g, lanes 4 .. 7 group g + 1, every lane taking the steps
// group_sums takes for it, in the same order.
template <class Lanes>
__attribute__((target("avx2"))) void group_pair_sums_from(const RatioReference& ref, Lanes r0,
                                                          Lanes r1, const std::int32_t* cur,
                                                          Sums4& lo, Sums4& hi) {
  const std::size_t n = static_cast<std::size_t>(ref.ntc);
  const std::size_t stride = static_cast<std::size_t>(ref.ntcb);
  const float* w = ref.widths.data();
  const std::int32_t* c[8];
  for (std::size_t i = 0; i < 8; ++i) c[i] = cur + i * stride;
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  std::size_t k = 1;
  for (; k + 3 <= n; k += 4) {
    // Four channels of the eight spectra, turned within each half so that
    // each vector holds one channel of every spectrum.
    const __m256 a0 = load_pair(c, 0, k), a1 = load_pair(c, 1, k);
    const __m256 a2 = load_pair(c, 2, k), a3 = load_pair(c, 3, k);
    const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpacklo_ps(a2, a3);
    const __m256 t2 = _mm256_unpackhi_ps(a0, a1), t3 = _mm256_unpackhi_ps(a2, a3);
    add_pair_channel(r0, r1, w, k, _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)), s1, s2);
    add_pair_channel(r0, r1, w, k + 1, _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)), s1, s2);
    add_pair_channel(r0, r1, w, k + 2, _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)), s1, s2);
    add_pair_channel(r0, r1, w, k + 3, _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2)), s1, s2);
  }
  for (; k <= n; ++k) {
    const __m256 cv = _mm256_setr_ps(static_cast<float>(c[0][k]), static_cast<float>(c[1][k]),
                                     static_cast<float>(c[2][k]), static_cast<float>(c[3][k]),
                                     static_cast<float>(c[4][k]), static_cast<float>(c[5][k]),
                                     static_cast<float>(c[6][k]), static_cast<float>(c[7][k]));
    add_pair_channel(r0, r1, w, k, cv, s1, s2);
  }
  _mm_storeu_ps(lo.s1, _mm256_castps256_ps128(s1));
  _mm_storeu_ps(lo.s2, _mm256_castps256_ps128(s2));
  _mm_storeu_ps(hi.s1, _mm256_extractf128_ps(s1, 1));
  _mm_storeu_ps(hi.s2, _mm256_extractf128_ps(s2, 1));
}

// The two groups kept together in 16 bits, or both as reals; otherwise
// taken a group at a time (each lane the same steps either way).
void group_pair_sums(const RatioReference& ref, std::size_t g, const std::int32_t* cur,
                     Sums4& lo, Sums4& hi) {
  const std::size_t n = static_cast<std::size_t>(ref.ntc);
  const bool narrow0 = ref.narrow[g] != 0;
  const bool narrow1 = ref.narrow[g + 1] != 0;
  if (narrow0 && narrow1 && g % 2 == 0) {
    group_pair_sums_from(ref, pair16(ref, g), pair16(ref, g), cur, lo, hi);
  } else if (!narrow0 && !narrow1) {
    const float* r0 = ref.lanes.data() + g * n * 4;
    group_pair_sums_from(ref, r0, r0 + n * 4, cur, lo, hi);
  } else {
    group_sums(ref, g, cur, lo);
    group_sums(ref, g + 1, cur + 4 * static_cast<std::size_t>(ref.ntcb), hi);
  }
}
#endif

}  // namespace

void size_reference(std::span<const float> tcw, std::int32_t ntc, std::int32_t ntcb,
                    std::int32_t nspec, RatioReference& out) {
  out.ntc = ntc;
  out.ntcb = ntcb;
  out.nspec = nspec;
  const auto n = static_cast<std::size_t>(ntc);
  const std::size_t groups = static_cast<std::size_t>((nspec + 3) / 4);
  try {
    if (out.lanes.size() < groups * n * 4) out.lanes.resize(groups * n * 4);
    out.widths.resize(n * 4);
    out.sumw.resize(static_cast<std::size_t>(nspec));
    out.narrow.assign(groups, 0);
  } catch (const std::bad_alloc&) {
    out_of_memory("the reference run's counts, kept for the ratios,", groups * n * 4 * sizeof(float));
  }
  for (std::size_t k = 1; k <= n; ++k) {
    for (std::size_t i = 0; i < 4; ++i) out.widths[(k - 1) * 4 + i] = tcw[k];
  }
}

void prepare_reference_groups(const std::int32_t* words, std::span<const float> tcw,
                              std::int32_t g_begin, std::int32_t g_end, RatioReference& out) {
  prepare_groups(words, 0, tcw.data(), g_begin, g_end, out);
}

void prepare_reference_piece(const std::int32_t* words, std::span<const float> tcw,
                             std::int32_t g_begin, std::int32_t g_end, RatioReference& out) {
  prepare_groups(words, 4 * g_begin, tcw.data(), g_begin, g_end, out);
}

void prepare_reference(std::span<const float> ref, std::span<const float> tcw, std::int32_t ntc,
                       std::int32_t ntcb, std::int32_t nspec, RatioReference& out) {
  size_reference(tcw, ntc, ntcb, nspec, out);
  prepare_groups(ref.data() + 1, 0, tcw.data(), 0, (nspec + 3) / 4, out);
}

void prepare_reference(std::span<const std::int32_t> ref, std::span<const float> tcw,
                       std::int32_t ntc, std::int32_t ntcb, std::int32_t nspec,
                       RatioReference& out) {
  size_reference(tcw, ntc, ntcb, nspec, out);
  prepare_groups(ref.data() + 1, 0, tcw.data(), 0, (nspec + 3) / 4, out);
}

void piece_ratios(const RatioReference& ref, const std::int32_t* words, std::int32_t t_begin,
                  std::int32_t t_end, std::int32_t first, std::span<float> sumw,
                  std::span<float> ratio, std::span<float> ratio_var) {
  const float fntc = static_cast<float>(ref.ntc);
  const auto stride = static_cast<std::size_t>(ref.ntcb);
  std::int32_t t = t_begin;
#if MV_WIDE
  // Where the processor has them, eight spectra at a time first.
  if (wide_vectors_in_use()) {
    for (; t + 8 <= t_end; t += 8) {
      const std::int32_t* c = words + static_cast<std::size_t>(t - t_begin) * stride;
      Sums4 r[2];
      group_pair_sums(ref, static_cast<std::size_t>(t / 4), c, r[0], r[1]);
      for (std::int32_t i = 0; i < 8; ++i) {
        store_ratio(static_cast<std::size_t>(first + t + i), ref.sumw[static_cast<std::size_t>(t + i)],
                    r[i / 4].s1[i % 4], r[i / 4].s2[i % 4], fntc, sumw.data(), ratio.data(),
                    ratio_var.data());
      }
    }
  }
#endif
  for (; t < t_end; t += 4) {
    const std::int32_t lanes = std::min(4, t_end - t);
    const std::int32_t* c = words + static_cast<std::size_t>(t - t_begin) * stride;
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

void spectra_ratios(const RatioReference& ref, const std::int32_t* words, std::int32_t t_begin,
                    std::int32_t t_end, std::int32_t first, std::span<float> sumw,
                    std::span<float> ratio, std::span<float> ratio_var) {
  piece_ratios(ref, words + static_cast<std::size_t>(t_begin) * ref.ntcb, t_begin, t_end, first,
               sumw, ratio, ratio_var);
}

void block_ratios(const RatioReference& ref, std::span<const std::int32_t> cur,
                  std::int32_t first, std::span<float> sumw, std::span<float> ratio,
                  std::span<float> ratio_var) {
  spectra_ratios(ref, cur.data() + 1, 0, ref.nspec, first, sumw, ratio, ratio_var);
}
