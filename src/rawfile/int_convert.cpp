// VAX integer conversion: RAW files hold integers least significant byte
// first. The routines assemble each value from its bytes, so that they give
// the same result on a host of either byte order; on a little-endian host the
// array conversion has nothing to do.
#include <bit>
#include <cstring>

#include "rawfile/kernels.h"

namespace {

std::uint32_t le32(const std::int32_t& word) {
  unsigned char b[4];
  std::memcpy(b, &word, 4);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::int32_t to_le32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                              static_cast<unsigned char>(u >> 16),
                              static_cast<unsigned char>(u >> 24)};
  std::int32_t w;
  std::memcpy(&w, b, 4);
  return w;
}

std::uint16_t le16(const std::int16_t& v) {
  unsigned char b[2];
  std::memcpy(b, &v, 2);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::int16_t to_le16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  const unsigned char b[2] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8)};
  std::int16_t w;
  std::memcpy(&w, b, 2);
  return w;
}

}  // namespace

std::int32_t vax_to_local_int(const std::int32_t& word) {
  return static_cast<std::int32_t>(le32(word));
}

void vax_to_local_ints(std::int32_t* words, std::int32_t count) {
  // On a little-endian host every word already holds its value.
  if constexpr (std::endian::native == std::endian::little) return;
  for (std::int32_t i = 0; i < count; ++i) words[i] = vax_to_local_int(words[i]);
}

std::int16_t vax_to_local_short(const std::int16_t& v) { return static_cast<std::int16_t>(le16(v)); }

void vax_to_local_shorts(std::int16_t* v, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) v[i] = vax_to_local_short(v[i]);
}

std::int32_t local_to_vax_int(const std::int32_t& v) { return to_le32(v); }

void local_to_vax_ints(std::int32_t* v, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) v[i] = local_to_vax_int(v[i]);
}

std::int16_t local_to_vax_short(const std::int16_t& v) { return to_le16(v); }

void local_to_vax_shorts(std::int16_t* v, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) v[i] = local_to_vax_short(v[i]);
}
