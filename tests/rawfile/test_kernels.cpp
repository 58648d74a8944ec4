// VAX number conversion and byte-relative expansion.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "rawfile/kernels.h"
#include "raw_test_util.h"

namespace {

// Checks number conversion and byte-relative expansion first against fixed tables of bytes and
// results, then against the test writer's own encoders on random input. Inputs are built from
// bytes in file order, so the expected results do not lean on the host's byte order. Conversions
// work in place on 32-bit words, which is why floats are looked at through bit_cast. The random
// tests use fixed seeds and so repeat the same cases on each run, and the expansion tests put
// marker values after the output to catch writes past its end.
float vax_bytes_to_float(std::initializer_list<int> bytes) {
  std::vector<std::int32_t> w = words_of(bytes);
  std::int32_t status = -1;
  vaxf_to_local(w.data(), 1, status);
  // This has to be an EXPECT: a fatal assertion returns without a value, which a function
  // returning float cannot do.
  EXPECT_EQ(status, 0);
  return std::bit_cast<float>(w[0]);
}

struct VaxCase {
  const char* what;
  // The list does not own its bytes. They live as long as the array of cases that was initialised
  // with them, so a copy of a case must not outlive that array.
  std::initializer_list<int> bytes;
  std::uint32_t ieee_bits;
};

TEST(VaxReal, ConversionTable) {
  const VaxCase cases[] = {
      {"1.0", {0x80, 0x40, 0x00, 0x00}, 0x3F800000u},
      {"2.0", {0x00, 0x41, 0x00, 0x00}, 0x40000000u},
      {"-1.0", {0x80, 0xc0, 0x00, 0x00}, 0xBF800000u},
      {"+0", {0x00, 0x00, 0x00, 0x00}, 0x00000000u},
      {"reserved operand", {0x00, 0x80, 0x00, 0x00}, 0x80000000u},
      {"reserved, fraction set", {0x00, 0x80, 0xff, 0xff}, 0x80000000u},
      {"exponent 0, fraction set", {0x00, 0x00, 0x12, 0x34}, 0x00000000u},
      {"exponent 1", {0x80, 0x00, 0x00, 0x00}, 1u << 21},
      {"exponent 2", {0x00, 0x01, 0x00, 0x00}, 1u << 22},
      {"exponent 2, low fraction FFFF", {0x00, 0x01, 0xff, 0xff}, 0x407FFFu},
      {"largest VAX", {0xff, 0x7f, 0xff, 0xff}, 0x7F800000u},
      {"largest VAX negative", {0xff, 0xff, 0xff, 0xff}, 0xFF800000u},
      {"exponent 255, low half 0", {0xff, 0x7f, 0x00, 0x00}, (253u << 23) | 0x7F0000u},
  };
  for (const VaxCase& c : cases) {
    const float f = vax_bytes_to_float(c.bytes);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f), c.ieee_bits) << c.what;
  }
  // The same two edge cases checked as values: fraction 0x7F0000 is 127/128, and stored exponent
  // 253 means a power of 126.
  EXPECT_EQ(vax_bytes_to_float({0xff, 0x7f, 0x00, 0x00}), 1.9921875f * std::ldexp(1.0f, 126));
  EXPECT_EQ(vax_bytes_to_float({0x80, 0x00, 0x00, 0x00}), std::ldexp(1.0f, -128));
}

TEST(VaxReal, WholeArrayInPlaceAndEmptyCount) {
  std::vector<std::int32_t> w = words_of({0x80, 0x40, 0, 0, 0x00, 0x41, 0, 0, 0x80, 0xc0, 0, 0});
  std::int32_t status = -1;
  // The count is in words, and the third word must keep its unconverted bytes.
  vaxf_to_local(w.data(), 2, status);  // only the first two
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::bit_cast<float>(w[0]), 1.0f);
  EXPECT_EQ(std::bit_cast<float>(w[1]), 2.0f);
  EXPECT_EQ(w[2], words_of({0x80, 0xc0, 0, 0})[0]);
  status = -1;
  vaxf_to_local(w.data(), 0, status);
  EXPECT_EQ(status, 0);
  status = -1;
  // A zero or negative count is no error: status is set to 0 and no word is touched.
  vaxf_to_local(w.data(), -3, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(w[2], words_of({0x80, 0xc0, 0, 0})[0]);
}

// Every finite IEEE single in the VAX range survives writer encoding and
// library conversion, and the library's own reverse routine agrees.
TEST(VaxReal, RoundTripWithWriterAndReverse) {
  std::mt19937 gen(12345);
  // The fixed values add what the random draw skips: both zeros, and two denormals that correspond
  // to VAX exponents 2 and 1. A quarter of the float maximum has VAX exponent 254 and so stays
  // clear of the infinity case.
  std::vector<float> vals = {0.0f, -0.0f, 1.0f, -1.0f, 0.03125f, 123.456f, 1e-30f, -3e30f,
                             std::ldexp(1.0f, -127), std::ldexp(1.5f, -128),
                             std::numeric_limits<float>::max() / 4.0f};
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(gen());
    const std::uint32_t e = (bits >> 23) & 0xFF;
    // IEEE exponent 254 would need VAX exponent 256, which does not fit in 8 bits. Random
    // denormals are skipped because their encoding has no room for every pattern at exponent 0.
    if (e == 0 || e >= 254) continue;  // normal values inside the VAX range
    vals.push_back(std::bit_cast<float>(bits));
  }
  for (float v : vals) {
    std::int32_t w = static_cast<std::int32_t>(vaxf_word(v));
    std::int32_t status = -1;
    vaxf_to_local(&w, 1, status);
    // Comparing bits rather than floats keeps -0.0 and 0.0 apart.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w), std::bit_cast<std::uint32_t>(v)) << v;
    std::int32_t back = std::bit_cast<std::int32_t>(v);
    local_to_vaxf(&back, 1, status);
    ASSERT_EQ(static_cast<std::uint32_t>(back), vaxf_word(v)) << v;
  }
}

TEST(VaxInt, LittleEndianWords) {
  EXPECT_EQ(vax_to_local_int(words_of({0x01, 0x00, 0x00, 0x00})[0]), 1);
  EXPECT_EQ(vax_to_local_int(words_of({0xff, 0xff, 0xff, 0xff})[0]), -1);
  // Bytes 10 27 read from the low end are 0x2710, which is 10000.
  EXPECT_EQ(vax_to_local_int(words_of({0x10, 0x27, 0x00, 0x00})[0]), 10000);
  std::vector<std::int32_t> w = words_of({1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0});
  vax_to_local_ints(w.data(), 3);
  EXPECT_EQ(w, (std::vector<std::int32_t>{1, 2, 256}));
  EXPECT_EQ(local_to_vax_int(258), words_of({2, 1, 0, 0})[0]);
  std::int16_t s = 0;
  const unsigned char sb[2] = {0x34, 0x12};
  // Copying the bytes fixes their order in memory, whatever the host's own order is.
  std::memcpy(&s, sb, 2);
  EXPECT_EQ(vax_to_local_short(s), 0x1234);
  EXPECT_EQ(local_to_vax_short(0x1234), s);
}

// ---- byte-relative expansion ----

struct ExpnCase {
  const char* what;
  std::vector<std::int32_t> block;
  std::int32_t nout;
  std::vector<std::int32_t> values;  // expected out[0 .. values.size() - 1]
  std::int32_t status;
};

// nbytes must be a multiple of 4: the vector holds nbytes / 4 whole words, and memset writes
// exactly nbytes.
std::vector<std::int32_t> ones(std::size_t nbytes) {
  std::vector<std::int32_t> w(nbytes / 4);
  std::memset(w.data(), 1, nbytes);
  return w;
}

// The running value starts at 0 and each signed byte is added to it; 0x80 means that the next 4
// bytes replace it. So 05 03 fd gives 5, 8, 5, the escape gives 10000 and 02 gives 10002. Status 1
// is success, and 3 is success with many bytes left over, as with 58 here but not with 10. Status
// 2 means no input, 4 too few bytes, and 6 an escape cut short.
TEST(ByteRelExpn, ExamplesAndStatuses) {
  const ExpnCase cases[] = {
      {"differences and escape", words_of({0x05, 0x03, 0xfd, 0x80, 0x10, 0x27, 0x00, 0x00, 0x02, 0, 0, 0}),
       5, {5, 8, 5, 10000, 10002}, 1},
      {"eight ones", words_of({1, 1, 1, 1, 1, 1, 1, 1}), 4, {1, 2, 3, 4}, 1},
      {"too few bytes for nout", words_of({1, 1, 1, 1, 1, 1, 1, 1}), 10, {}, 4},
      {"escape at the end", words_of({0x80, 0x10, 0x27, 0x00}), 1, {}, 6},
      {"12 bytes, nout 2", ones(12), 2, {1, 2}, 1},
      {"60 bytes, nout 2", ones(60), 2, {1, 2}, 3},
      {"no bytes", {}, 1, {}, 2},
      {"negative difference", words_of({0x81, 0xff, 0x7f, 0x00}), 4, {-127, -128, -1, -1}, 1},
      {"escape to negative", words_of({0x80, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0}), 2, {-1, 1}, 1},
  };
  for (const ExpnCase& c : cases) {
    // Four extra elements hold -99, so a write just past nout shows up.
    std::vector<std::int32_t> out(static_cast<std::size_t>(std::max(c.nout, 0)) + 4, -99);
    std::int32_t status = -1;
    // The input length is given in words, not bytes, and the 1 asks for delivery from the first
    // value on.
    byte_rel_expn(c.block.data(), static_cast<std::int32_t>(c.block.size()), 1, out.data(), c.nout,
                  status);
    EXPECT_EQ(status, c.status) << c.what;
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(out[i], c.values[i]) << c.what << " " << i;
    for (std::size_t i = static_cast<std::size_t>(std::max(c.nout, 0)); i < out.size(); ++i)
      EXPECT_EQ(out[i], -99) << c.what << ": written past nout";
  }
}

TEST(ByteRelExpn, EscapeNeedsAllFourBytes) {
  // The escape's 4 bytes end exactly at the block end: fine. One byte short: status 6.
  std::vector<std::int32_t> ok = words_of({0x01, 0x01, 0x01, 0x80, 0x05, 0x00, 0x00, 0x00});
  std::int32_t out[4] = {}, status = 0;
  byte_rel_expn(ok.data(), 2, 1, out, 4, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out[3], 5);
  // Four differences and the escape use 5 of the 8 bytes, which leaves only 3 for the value.
  std::vector<std::int32_t> bad = words_of({0x01, 0x01, 0x01, 0x01, 0x80, 0x05, 0x00, 0x00});
  byte_rel_expn(bad.data(), 2, 1, out, 5, status);
  EXPECT_EQ(status, 6);
}

TEST(ByteRelExpn, LaterFirstValueSkipsEarlierOnes) {
  std::vector<std::int32_t> blk = words_of({0x05, 0x03, 0xfd, 0x80, 0x10, 0x27, 0x00, 0x00, 0x02, 0, 0, 0});
  std::int32_t out[3] = {-1, -1, -1}, status = 0;
  // Delivery starts at the third value. The earlier 5 and 8 are still decoded, because the third
  // is 8 - 3 = 5 and depends on them.
  byte_rel_expn(blk.data(), 3, 3, out, 3, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 10000);
  EXPECT_EQ(out[2], 10002);
}

// The writer's encoder and the expansion agree on random spectra, including
// large jumps, negative values and the extremes of the 32-bit range.
TEST(ByteRelExpn, RoundTripWithEncoder) {
  std::mt19937 gen(2024);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + gen() % 600;
    std::vector<std::int32_t> v(n);
    // 64 bits let a step beyond the 32-bit limits be clamped instead of overflowing.
    std::int64_t cur = 0;
    for (std::size_t i = 0; i < n; ++i) {
      switch (gen() % 4) {
        // Differences from -127 to 127 fit in one byte; -128 is the escape marker and cannot be a
        // difference.
        case 0: cur += static_cast<int>(gen() % 255) - 127; break;
        case 1: cur = static_cast<std::int32_t>(gen()); break;
        case 2: cur += static_cast<int>(gen() % 7) - 3; break;
        default: cur = (gen() % 2) ? INT32_MAX : INT32_MIN; break;
      }
      cur = std::clamp<std::int64_t>(cur, INT32_MIN, INT32_MAX);
      v[i] = static_cast<std::int32_t>(cur);
    }
    const std::vector<std::int32_t> blk = byte_rel_encode(v);
    std::vector<std::int32_t> out(n, 0);
    std::int32_t status = 0;
    byte_rel_expn(blk.data(), static_cast<std::int32_t>(blk.size()), 1, out.data(),
                  static_cast<std::int32_t>(n), status);
    // Both codes mean that all n values were delivered; they differ only in how many input bytes
    // were left over.
    ASSERT_TRUE(status == 1 || status == 3) << status;
    ASSERT_EQ(out, v) << "trial " << trial;
  }
}

// Garbage blocks never make the expansion read or write outside its arrays
// (checked by the sanitizer build).
TEST(ByteRelExpn, RandomBlocksStayInBounds) {
  std::mt19937 gen(77);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t nin = gen() % 20;
    std::vector<std::int32_t> blk(nin);
    // The mask leaves each byte as either 0x00 or the escape 0x80, so escapes often run into the
    // end of the block.
    for (auto& w : blk) w = static_cast<std::int32_t>(gen() & 0x80808080u);  // many escapes
    const std::int32_t nout = static_cast<std::int32_t>(gen() % 90);
    std::vector<std::int32_t> out(static_cast<std::size_t>(nout) + 1, -5);
    std::int32_t status = 0;
    byte_rel_expn(blk.data(), static_cast<std::int32_t>(nin), 1, out.data(), nout, status);
    ASSERT_GE(status, 1);
    ASSERT_LE(status, 6);
    // The one element past nout must keep its marker even when nout or the input length is 0.
    ASSERT_EQ(out[static_cast<std::size_t>(nout)], -5);
  }
}

}  // namespace
