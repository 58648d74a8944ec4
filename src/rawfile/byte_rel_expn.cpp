// Byte-relative expansion of one compressed spectrum.
//
// The block's bytes, in file order, encode the values from a running value of
// 0: the byte 0x80 introduces a new value in the next 4 bytes (least
// significant first); any other byte is a signed difference added to the
// running value. One pass over the bytes; nothing is read outside the block
// and nothing is written outside out[0..nout-1].
#include <cstring>

#include "rawfile/kernels.h"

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
    const auto* b = reinterpret_cast<const unsigned char*>(in);
    std::uint32_t value = 0;  // unsigned: differences wrap, as 32-bit words do
    std::int64_t p = 0;       // byte position, from 0
    std::int64_t j = 1;       // value number, from 1
    // Values before `first` are expanded but not stored.
    for (;;) {
      const unsigned char c = b[p];
      if (c == 0x80) {
        if (p + 4 >= nbytes) {
          status = 6;  // the escape needs 4 more bytes
          break;
        }
        value = static_cast<std::uint32_t>(b[p + 1]) | (static_cast<std::uint32_t>(b[p + 2]) << 8) |
                (static_cast<std::uint32_t>(b[p + 3]) << 16) |
                (static_cast<std::uint32_t>(b[p + 4]) << 24);
        p += 4;
      } else {
        value += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
      }
      if (j >= first) out[j - first] = static_cast<std::int32_t>(value);
      if (j == last) break;
      ++j;
      ++p;
      if (p >= nbytes) {
        status = 6;  // the block ends before the last value
        break;
      }
    }
  }
  if (status == 1 && nout < nbytes / 5) status = 3;  // more bytes than nout values can use
}
