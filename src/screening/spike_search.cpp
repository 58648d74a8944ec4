// The spike search: a spectrum judged in words of up to 64 channels.
#include "screening/kernels.h"

#include <algorithm>
#include <bit>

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

bool wide_vectors_in_use() { return wide_vectors; }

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

bool spike_vector_form(std::span<const float> tcw, const SpikeSearch& p) {
  return p.c1 + 1 <= p.c2 - 2 && vector_form_fits(tcw.data(), p.c1, p.c2 - 2, p.limit_sq);
}

void spectra_spikes(const std::int32_t* words, std::int32_t t_begin, std::int32_t t_end,
                    std::int32_t ntcb, std::span<const float> tcw, const SpikeSearch& p,
                    bool vector_form, std::int32_t first, std::span<std::int32_t> ispike) {
  if (p.c1 + 1 > p.c2 - 2) return;
  for (std::int32_t t = t_begin; t < t_end; ++t) {
    const std::int32_t* x = words + static_cast<std::size_t>(t) * ntcb;
    ispike[static_cast<std::size_t>(first + t)] += count_spikes(x, tcw.data(), p, vector_form);
  }
}
