// Byte-relative expansion of one compressed spectrum.
//
// The block's bytes, in file order, encode the values from a running value of
// 0: the byte 0x80 introduces a new value in the next 4 bytes (least
// significant first); any other byte is a signed difference added to the
// running value. One pass over the bytes; nothing is read outside the block
// and nothing is written outside out[0..nout-1].
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rawfile/kernels.h"

namespace {

struct Cursor {
  const unsigned char* b;
  std::int64_t nbytes;
  std::int64_t p = 0;       // next byte, from 0
  std::uint32_t value = 0;  // running value; unsigned, so that differences wrap
};

inline std::uint32_t load32(const unsigned char* q) {
  return static_cast<std::uint32_t>(q[0]) | (static_cast<std::uint32_t>(q[1]) << 8) |
         (static_cast<std::uint32_t>(q[2]) << 16) | (static_cast<std::uint32_t>(q[3]) << 24);
}

#if defined(__SSE2__)
// Four values from four differences d and the running value before them
// (in every lane of `run`): stored at out[0..3]; returns the last in every
// lane.
inline __m128i store_sums(__m128i d, __m128i run, std::int32_t* out) {
  d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
  d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
  d = _mm_add_epi32(d, run);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), d);
  return _mm_shuffle_epi32(d, _MM_SHUFFLE(3, 3, 3, 3));
}
#endif

// Expand `count` values into out[0..count-1] (or only skip them). False when
// the block ends before them (an escape cut short included).
template <bool store>
bool expand(Cursor& c, std::int64_t count, std::int32_t* out) {
  const unsigned char* const b = c.b;
  const std::int64_t n = c.nbytes;
  std::int64_t p = c.p;
  std::uint32_t value = c.value;
  std::int64_t k = 0;
  bool ok = true;
#if defined(__SSE2__)
  // Far from both ends, sixteen bytes at a time: the differences before the
  // first escape among them, then that escape. All sixteen bytes are laid out
  // as differences and stored; the values after the first escape are wrong,
  // but the next values expanded (which the slack guarantees, an escape
  // taking 5 bytes each) write over them.
  if constexpr (store) {
    while (k + 32 <= count && p + 96 <= n) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
      const int escapes = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(-128)));
      const int plain = std::countr_zero(static_cast<unsigned>(escapes) | 0x10000u);
      if (plain < 4) {
        // An escape close ahead (large values come in runs): four values one
        // by one, each a difference or an escape, without branches.
        for (int j = 0; j < 4; ++j) {
          const unsigned char x = b[p];
          const std::uint32_t escape = x == 0x80 ? 1u : 0u;
          const std::uint32_t keep = escape - 1u;  // all ones for a difference
          const std::uint32_t next =
              value + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(x)));
          value = (next & keep) | (load32(b + p + 1) & ~keep);
          out[k] = static_cast<std::int32_t>(value);
          p += 1 + 4 * static_cast<std::int64_t>(escape);
          ++k;
        }
        continue;
      }
      // The running value after each byte: the value before them plus the
      // sum of the differences so far, four at a time (32-bit sums wrap as
      // the value does).
      const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
      const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
      __m128i run = _mm_set1_epi32(static_cast<std::int32_t>(value));
      run = store_sums(_mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16), run, out + k);
      run = store_sums(_mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16), run, out + k + 4);
      run = store_sums(_mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16), run, out + k + 8);
      run = store_sums(_mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 16), run, out + k + 12);
      // Then the escape, if there is one, without a branch: with none, the
      // value stored after the sixteen is overwritten by the next ones.
      const std::uint32_t escape = plain < 16 ? 1u : 0u;
      const std::uint32_t keep = escape - 1u;  // all ones when there is none
      const auto summed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(run));
      value = (summed & keep) | (load32(b + p + plain + 1) & ~keep);
      out[k + plain] = static_cast<std::int32_t>(value);
      p += plain + 5 * static_cast<std::int64_t>(escape);
      k += plain + static_cast<std::int64_t>(escape);
    }
  }
#endif
  // While 5 bytes remain, no value can run past the block.
  while (k < count && p + 5 <= n) {
    const unsigned char x = b[p];
    if (x == 0x80) {
      value = load32(b + p + 1);
      p += 5;
    } else {
      value += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(x)));
      p += 1;
    }
    if constexpr (store) out[k] = static_cast<std::int32_t>(value);
    ++k;
  }
  for (; k < count; ++k) {
    const unsigned char x = p < n ? b[p] : 0;
    if (p >= n || (x == 0x80 && p + 4 >= n)) {
      ok = false;
      break;
    }
    if (x == 0x80) {
      value = load32(b + p + 1);
      p += 5;
    } else {
      value += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(x)));
      p += 1;
    }
    if constexpr (store) out[k] = static_cast<std::int32_t>(value);
  }
  c.p = p;
  c.value = value;
  return ok;
}

}  // namespace

void byte_rel_expn(const std::int32_t* in, std::int32_t nin, std::int32_t first,
                   std::int32_t* out, std::int32_t nout, std::int32_t& status) {
  const std::int64_t nbytes = 4 * static_cast<std::int64_t>(nin);
  const std::int64_t last = static_cast<std::int64_t>(first) + nout - 1;
  status = 1;
  if (nbytes <= 0) {
    status = 2;
  } else if (nbytes < last) {
    status = 4;  // every value needs at least one byte
  } else if (last > 0) {
    Cursor c{reinterpret_cast<const unsigned char*>(in), nbytes};
    // Values before `first` are expanded but not stored.
    const std::int64_t skip = first > 1 ? first - 1 : 0;
    const std::int64_t store_from = first > 1 ? first : 1;  // value numbers below 1 do not exist
    if (!expand<false>(c, skip, nullptr) || !expand<true>(c, last - store_from + 1, out + (store_from - first)))
      status = 6;
  }
  if (status == 1 && nout < nbytes / 5) status = 3;  // more bytes than nout values can use
}
