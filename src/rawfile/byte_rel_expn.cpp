// Byte-relative expansion of one compressed spectrum.
//
// The block's bytes, in file order, encode the values from a running value of
// 0: the byte 0x80 introduces a new value in the next 4 bytes (least
// significant first); any other byte is a signed difference added to the
// running value. One pass over the bytes; nothing is read outside the block
// and nothing is written outside out[0..nout-1].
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
  // While 5 bytes remain, no value can run past the block.
  for (; k < count && p + 5 <= n; ++k) {
    const unsigned char x = b[p];
    if (x == 0x80) {
      value = load32(b + p + 1);
      p += 5;
    } else {
      value += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(x)));
      p += 1;
    }
    if constexpr (store) out[k] = static_cast<std::int32_t>(value);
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
