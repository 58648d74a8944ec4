// VAX F-floating conversion. A VAX real word is two 16-bit little-endian
// halves: the first holds the sign (bit 15), the exponent (bits 14..7, excess
// 128) and the high 7 fraction bits; the second the low 16 fraction bits.
// The same value in IEEE single has a biased exponent 2 smaller.
#include <bit>
#include <cstring>

#include "rawfile/kernels.h"

namespace {

constexpr std::uint32_t ieee_inf = 0x7F800000u;

// IEEE single bits of one VAX word given as its 4 file bytes.
inline std::uint32_t vax_bits_to_ieee(const unsigned char* b) {
  const std::uint32_t first = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8);
  const std::uint32_t second = static_cast<std::uint32_t>(b[2]) | (static_cast<std::uint32_t>(b[3]) << 8);
  const std::uint32_t sign = (first & 0x8000u) << 16;
  const std::uint32_t e = (first >> 7) & 0xFFu;
  const std::uint32_t f = ((first & 0x7Fu) << 16) | second;
  std::uint32_t mag;
  if (e == 0) {
    mag = 0;  // zero, and the reserved operand
  } else if (e <= 2) {
    mag = (f >> (3 - e)) + (1u << (e + 20));  // below the IEEE normal range: denormal, truncated
  } else if (e == 255 && f == 0x7FFFFFu) {
    mag = ieee_inf;  // the largest VAX magnitude
  } else {
    mag = ((e - 2) << 23) | f;
  }
  return sign | mag;
}

// The 4 file bytes of the VAX word of one IEEE single.
inline void ieee_to_vax_bytes(std::uint32_t bits, unsigned char* b) {
  const std::uint32_t sign = bits >> 31;
  const std::uint32_t ei = (bits >> 23) & 0xFFu;
  const std::uint32_t fi = bits & 0x7FFFFFu;
  std::uint32_t e = 0, f = 0;
  if (ei >= 254) {
    e = 255;  // beyond the VAX range, infinity and NaN: the largest magnitude
    f = 0x7FFFFFu;
  } else if (ei >= 1) {
    e = ei + 2;
    f = fi;
  } else if (fi >= (1u << 22)) {
    e = 2;
    f = (fi - (1u << 22)) << 1;
  } else if (fi >= (1u << 21)) {
    e = 1;
    f = (fi - (1u << 21)) << 2;
  }
  const std::uint32_t first = (sign << 15) | (e << 7) | (f >> 16);
  const std::uint32_t second = f & 0xFFFFu;
  b[0] = static_cast<unsigned char>(first);
  b[1] = static_cast<unsigned char>(first >> 8);
  b[2] = static_cast<unsigned char>(second);
  b[3] = static_cast<unsigned char>(second >> 8);
}

// vax_bits_to_ieee for a word read as a host integer on a little-endian host, with
// no branch, so that a group of words converts as one vector operation:
// first half in the low 16 bits, second half in the high 16 bits.
inline std::uint32_t vax_word_to_ieee(std::uint32_t word) {
  const std::uint32_t first = word & 0xFFFFu;
  const std::uint32_t sign = (first & 0x8000u) << 16;
  const std::uint32_t e = (first >> 7) & 0xFFu;
  const std::uint32_t f = ((first & 0x7Fu) << 16) | (word >> 16);
  const std::uint32_t normal = ((e - 2) << 23) | f;
  const std::uint32_t denormal_1 = (f >> 2) + (1u << 21);
  const std::uint32_t denormal_2 = (f >> 1) + (1u << 22);
  std::uint32_t mag = normal;
  mag = (e == 255 && f == 0x7FFFFFu) ? ieee_inf : mag;
  mag = e == 2 ? denormal_2 : mag;
  mag = e == 1 ? denormal_1 : mag;
  mag = e == 0 ? 0u : mag;
  return sign | mag;
}

}  // namespace

void vaxf_to_local(void* words, std::int32_t count, std::int32_t& status) {
  status = 0;
  auto* p = static_cast<unsigned char*>(words);
  std::int32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::int32_t group = 8;
    for (; i + group <= count; i += group, p += 4 * group) {
      std::uint32_t w[group];
      std::memcpy(w, p, sizeof w);
      // The halves swapped give sign, exponent and fraction in IEEE order;
      // for exponents 3 to 254 the IEEE word is then 2 exponent steps lower.
      std::uint32_t r[group];
      std::uint32_t odd = 0;  // not 0 when an exponent is 0, 1, 2 or 255
      for (std::int32_t k = 0; k < group; ++k) r[k] = (w[k] << 16) | (w[k] >> 16);
      for (std::int32_t k = 0; k < group; ++k) odd |= (((r[k] >> 23) & 0xFFu) - 3u) > 251u ? 1u : 0u;
      if (odd == 0) {
        for (std::int32_t k = 0; k < group; ++k) w[k] = r[k] - (2u << 23);
      } else {
        for (std::int32_t k = 0; k < group; ++k) w[k] = vax_word_to_ieee(w[k]);
      }
      std::memcpy(p, w, sizeof w);
    }
  }
  for (; i < count; ++i, p += 4) {
    const std::uint32_t r = vax_bits_to_ieee(p);
    std::memcpy(p, &r, 4);
  }
}

void local_to_vaxf(void* words, std::int32_t count, std::int32_t& status) {
  status = 0;
  auto* p = static_cast<unsigned char*>(words);
  for (std::int32_t i = 0; i < count; ++i, p += 4) {
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    ieee_to_vax_bytes(bits, p);
  }
}
