/*
 * Computes spike counts, ratio sums, byte-relative expansion and VAX real conversion one value at
 * a time, as the yardstick for the fast kernels. The four functions are independent and keep no
 * state between calls. Results are compared bit for bit, so the order and the float precision of
 * the operations are part of the result.
 */
#include "perf/reference_kernels.h"

#include <cstring>

namespace reference {

std::int32_t spectrum_spikes(const std::int32_t* x, const float* tcw, const SpikeSearch& p) {
  const std::int32_t c1 = p.c1;
  const std::int32_t c2 = p.c2;
  if (c1 + 1 > c2 - 2) return 0;
  std::int32_t found = 0;
  float l = static_cast<float>(x[c1]) / tcw[c1];
  float o = l / tcw[c1];
  std::int32_t m = 0;
  for (std::int32_t c = c1 + 1; c <= c2 - 2; ++c) {
    const float u = static_cast<float>(x[c]) / tcw[c];
    const float v = u / tcw[c];
    const float d = u - l;
    // Twice the smaller variance stands for the variance of the difference. Counts 100 and 200 at
    // unit width give d * d = 10000 against 200 * 36 = 7200 for a limit_sq of 36: a step up.
    const float s = (o <= v) ? 2.0f * o : 2.0f * v;
    std::int32_t j = 0;
    // Two empty channels give s = 0 and so no step; a NaN fails the comparison too.
    if (s > 0.0f && d * d > s * p.limit_sq) j = (d >= 0.0f) ? 1 : -1;
    if (m != 0 && j == -m) {
      ++found;
      // The step back is used up, so it cannot open another spike: 100, 200, 100, 200 counts one
      // spike with fix 1 and two without.
      if (p.fix == 1) j = 0;
    }
    l = u;
    o = v;
    m = j;
  }
  return found;
}

RatioSums spectrum_ratio_sums(const float* ref, const float* cur, const float* tcw,
                              std::int32_t ntc) {
  RatioSums r;
  for (std::int32_t k = 1; k <= ntc; ++k) {
    // Channels with a zero, negative or NaN reference add neither weight nor ratio.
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

void byte_rel_expn(const std::int32_t* in, std::int32_t nin, std::int32_t first,
                   std::int32_t* out, std::int32_t nout, std::int32_t& status) {
  const std::int64_t nbytes = 4 * static_cast<std::int64_t>(nin);
  // Worked out in 64 bits, so a large first plus nout cannot overflow.
  const std::int64_t last = static_cast<std::int64_t>(first) + nout - 1;
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  status = 1;
  if (nbytes <= 0) {
    status = 2;
  } else if (nbytes < last) {
    status = 4;
  } else if (last > 0) {
    std::uint32_t value = 0;
    std::int64_t j = 1;
    std::int64_t p = 1;  // byte number, from 1
    for (;;) {
      const unsigned char x = b[p - 1];
      // 0x80 announces a full value in the next four bytes, low byte first; p counts from 1, so
      // b[p] is the byte after the marker.
      if (x == 0x80) {
        if (p + 4 > nbytes) {
          status = 6;
          break;
        }
        value = static_cast<std::uint32_t>(b[p]) | (static_cast<std::uint32_t>(b[p + 1]) << 8) |
                (static_cast<std::uint32_t>(b[p + 2]) << 16) |
                (static_cast<std::uint32_t>(b[p + 3]) << 24);
        p += 4;
      } else {
        // Another byte is a signed step from the previous value: 0xFF after 5 gives 4. Unsigned
        // addition lets the sum wrap without undefined behaviour.
        value += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(x)));
      }
      // Values before first must still be decoded, since later ones build on them.
      if (j >= first) out[j - first] = static_cast<std::int32_t>(value);
      if (j == last) break;
      ++j;
      ++p;
      if (p > nbytes) {
        status = 6;
        break;
      }
    }
  }
  // Set only after an expansion without error; the output is already written by then.
  if (status == 1 && nout < nbytes / 5) status = 3;
}

void vaxf_to_local(std::uint32_t* words, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    unsigned char b[4];
    std::memcpy(b, &words[i], 4);
    const std::uint32_t first = b[0] | (static_cast<std::uint32_t>(b[1]) << 8);
    const std::uint32_t second = b[2] | (static_cast<std::uint32_t>(b[3]) << 8);
    const std::uint32_t sign = (first & 0x8000u) << 16;
    const std::uint32_t e = (first >> 7) & 0xFFu;
    const std::uint32_t f = ((first & 0x7Fu) << 16) | second;
    std::uint32_t mag;
    if (e == 0) {
      mag = 0;
    } else if (e <= 2) {
      // Exponents 1 and 2 are too small for a normal IEEE real, so the fraction is shifted down
      // with its hidden bit made explicit.
      mag = (f >> (3 - e)) + (1u << (e + 20));
    } else if (e == 255 && f == 0x7FFFFFu) {
      mag = 0x7F800000u;
    } else {
      // The exponent bias differs by two: 0x00004080 has e = 129 and becomes 0x3F800000, which is
      // 1.0.
      mag = ((e - 2) << 23) | f;
    }
    words[i] = sign | mag;
  }
}

}  // namespace reference
