// Truncated and corrupted files give error codes and reports, never a
// crash, an access outside the file or the caller's arrays, or a hang (run
// under the sanitizer build).
#include <gtest/gtest.h>

#include <random>

#include "raw_fixture.h"
#include "raw_test_util.h"

namespace {

// Damages well-formed files by cutting them, changing random bytes or planting extreme numbers,
// then runs the same sequence of reads on each result. The reads check their own error codes,
// lengths and array bounds, and return a signature of what they reported. Only the truncation test
// compares that signature with the one from the intact file; the others rely on the checks made
// during the reads. Arrays are larger than the room announced to the reader, and the surplus words
// show a write past the end.
constexpr std::int32_t room = 50000;
constexpr std::int32_t guard = -123456;

// Looks only at the words from index room onward; those below it belong to the reader and may hold
// anything.
bool guards_intact(const std::vector<std::int32_t>& v) {
  for (std::size_t i = room; i < v.size(); ++i)
    if (v[i] != guard) return false;
  return true;
}

// Every operation on the file; the error codes and lengths it gave, in order.
std::vector<std::int32_t> exercise(const std::string& name) {
  // Holds codes and lengths but no data values, so a change confined to the values read leaves the
  // signature the same.
  std::vector<std::int32_t> sig;
  const std::string n = name256(name);
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
  open_data_file(n, ntc1, ndet, nuse, err);
  EXPECT_TRUE(err == raw_error::ok || err == raw_error::not_open);
  sig.push_back(err);
  // A failed open ends the sequence with a signature of one entry, which differs from that of a
  // file that opens.
  if (err != raw_error::ok) return sig;

  static const char* int_items[] = {
      "VER1", "SFMT", "SRUN", "VER2", "RUN",  "RPB",  "IRPB", "SINS", "VER3", "IVPB", "NDET", "NMON",
      "NEFF", "NUSE", "MDET", "MONP", "SPEC", "CODE", "TIMR", "SSEN", "VER4", "SPB",  "NSEP", "SE",
      "SE01", "SE02", "SE99", "SDAE", "VER5", "DAEP", "CRAT", "MODN", "MPOS", "UDET", "STCB", "VER6",
      "NTRG", "NFPP", "NPER", "PMAP", "NSP1", "NTC1", "TCM1", "PRE1", "TCB1", "DHDR", "ULEN", "VER7",
      "VER8", "VER9", "NTLL", "FORM", "NTNL"};
  // Filled once and shared by the integer and count reads, so a guard word overwritten by one call
  // also fails the checks after later calls.
  std::vector<std::int32_t> iv(room + 16, guard);
  for (const char* item : int_items) {
    std::int32_t len = 0;
    getpari(n, item, iv.data(), room, len, err);
    EXPECT_TRUE(err >= raw_error::ok && err <= raw_error::not_delivered) << item;
    EXPECT_TRUE(guards_intact(iv)) << item;
    sig.push_back(err);
    sig.push_back(len);
    if (err == raw_error::not_open) return sig;  // the re-open failed
  }
  static const char* real_items[] = {"LEN2", "OMEG", "DELT", "TTHE", "PHI",  "EF01", "EF06", "RVPB",
                                     "UT01", "UT99", "TCP1", "TCB1", "DAT1", "RRPB"};
  std::vector<float> rv(room + 16, 0.0f);
  for (const char* item : real_items) {
    std::int32_t len = 0;
    getparr(n, item, rv.data(), room, len, err);
    EXPECT_TRUE(err == raw_error::ok || err == raw_error::not_delivered) << item;
    sig.push_back(err);
    sig.push_back(len);
  }
  // Ten strings more than the 50 offered to the reader; the size check after the loop covers these
  // as well, so no element may be resized.
  std::vector<std::string> cv(60, std::string(256, ' '));
  for (const char* item : {"HDR", "TITL", "USER", "NAME", "NOTE"}) {
    std::int32_t len = 0;
    getparc(n, item, cv.data(), 50, len, err);
    EXPECT_TRUE(err == raw_error::ok || err == raw_error::not_delivered) << item;
    EXPECT_GE(len, 0);
    EXPECT_LE(len, 50);
    sig.push_back(err);
    sig.push_back(len);
  }
  for (const std::string& e : cv) EXPECT_EQ(e.size(), 256u);

  const CrptSpecials& c = crpt_specials;
  // Widened to 64 bits before the addition, because a damaged count of INT32_MAX plus 1 would
  // overflow 32 bits. The largest product still fits in 64.
  const std::int64_t nspec = (static_cast<std::int64_t>(c.raw_nsp1) + 1) * c.raw_nper;
  // A negative product becomes 0 and a huge one 16, which bounds the work; an intact fixture has
  // (3 + 1) * 2 = 8 spectra and reads them all.
  const std::int32_t take = static_cast<std::int32_t>(std::clamp<std::int64_t>(nspec, 0, 16));
  getdat(n, 0, take, iv.data(), room, err);
  EXPECT_TRUE(err == raw_error::ok ||
              (err >= raw_error::not_delivered && err <= raw_error::unknown_compression));
  EXPECT_TRUE(guards_intact(iv));
  sig.push_back(err);
  // The same spectra again, one at a time: the block read gives a single code for the lot, while
  // this records which spectra fail.
  for (std::int32_t s = 0; s < take; ++s) {
    getdat(n, s, 1, iv.data(), room, err);
    EXPECT_TRUE(err == raw_error::ok ||
                (err >= raw_error::not_delivered && err <= raw_error::unknown_compression));
    EXPECT_TRUE(guards_intact(iv));
    sig.push_back(err);
  }
  close_data_file();
  return sig;
}

// The variants differ in layout as well as in version numbers: the second has no user table and
// has SE blocks of 24 words instead of 32.
std::vector<RawRun> fixtures() {
  std::vector<RawRun> v;
  v.push_back(rich_run(Versions{2, 1, 2, 2, 2, 2, 1}));  // compressed
  v.push_back(rich_run(Versions{1, 1, 1, 1, 1, 1, 0}));  // format 1, plain version 1
  RawRun n0 = rich_run(Versions{2, 2, 2, 2, 2, 2, 0});
  // Sets another notes version, with two lines in place of the fixture's three.
  n0.ver9 = 0;
  n0.notes = {"one", "two"};
  v.push_back(n0);
  return v;
}

// The same file name serves for each damaged copy, so the reader's state is reset before the new
// bytes are written. Standard output is captured while the reads run.
std::vector<std::int32_t> run_on(const std::string& bytes) {
  reset_rawfile();
  write_file("x.raw", bytes);
  CaptureStdout out;
  return exercise("x.raw");
}

using CorruptTest = RawTest;

// Cutting a file anywhere makes some operation fail.
TEST_F(CorruptTest, TruncatedFilesFailSomewhere) {
  for (const RawRun& r : fixtures()) {
    const std::string full = raw_bytes(r);
    const std::vector<std::int32_t> intact = run_on(full);
    // The first entry is the code of the open; without this check a fixture that never opened
    // would make the comparisons below meaningless.
    ASSERT_EQ(intact[0], 0);
    // Cuts at each byte up to 200 and at every third byte after that. As 3 and 4 share no factor,
    // the later cuts still fall at all positions within a word.
    for (std::size_t cut = 0; cut < full.size(); cut += (cut < 200 ? 1 : 3)) {
      const std::vector<std::int32_t> sig = run_on(full.substr(0, cut));
      EXPECT_NE(sig, intact) << "cut at " << cut;
      // Stops at the first failure, since neighbouring cuts would probably repeat it many times.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(CorruptTest, RandomBytesChanged) {
  // A fixed seed gives the same damage on each run, so a failing trial can be repeated.
  std::mt19937 gen(20240611);
  for (const RawRun& r : fixtures()) {
    const std::string full = raw_bytes(r);
    for (int trial = 0; trial < 400; ++trial) {
      std::string b = full;
      const int nflips = 1 + static_cast<int>(gen() % 8);
      // Positions may repeat and a byte may get its old value, so up to 8 bytes change and perhaps
      // none. That is why no particular error is expected here.
      for (int k = 0; k < nflips; ++k) b[gen() % b.size()] = static_cast<char>(gen() & 0xFF);
      run_on(b);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Words that the reader uses as counts and addresses set to hostile values.
TEST_F(CorruptTest, HostileCountsAndAddresses) {
  std::mt19937 gen(99);
  // Mixes small plausible counts with negative ones and with values at the 32-bit limits, where
  // adding 1 or multiplying by a word size would overflow.
  const std::int32_t hostile[] = {0, -1, 1, 2, 3, -2, 7, 20, 65, 1000, 32767, 65536, 1 << 24,
                                  INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 1 << 30};
  for (const RawRun& r : fixtures()) {
    const std::string full = raw_bytes(r);
    const RawLayout L = raw_layout(r);
    // Summary, section table, the counts of the instrument, SE, TCB, user and
    // data sections, the data header, descriptors and the notes.
    std::vector<std::int64_t> words = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    for (std::int64_t off : {0, 67, 68, 69}) words.push_back(L.inst + off);
    for (std::int64_t off : {0, 33, 65}) words.push_back(L.se + off);
    for (std::int64_t off : {0, 1, 3, 260, 261, 287}) words.push_back(L.tcb + off);
    // A run without a user section has 0 here, and adding 1 would then point at the first word of
    // the file.
    if (L.user != 0) words.push_back(L.user + 1);
    for (std::int64_t off : {0, 1, 3}) words.push_back(L.data + off);
    for (std::int64_t off = 0; off < 8; ++off) words.push_back(L.count_table + off);
    for (std::int64_t off : {0, 1, 2, 6}) words.push_back(L.notes + off);
    for (std::int64_t w : words) {
      for (std::int32_t v : hostile) {
        std::string b = full;
        // Words are numbered from 1, so word 21 starts at byte 80.
        std::memcpy(b.data() + 4 * (w - 1), &v, 4);
        run_on(b);
        if (::testing::Test::HasFailure()) {
          ADD_FAILURE() << "word " << w << " = " << v;
          return;
        }
      }
      // And two words at once.
      for (int k = 0; k < 3; ++k) {
        // Pairs reach code that a single bad word may not, such as a bad address combined with a
        // bad count. If both picks are the same word, the second value stands.
        std::string b = full;
        const std::int32_t v1 = hostile[gen() % std::size(hostile)];
        const std::int64_t w2 = words[gen() % words.size()];
        const std::int32_t v2 = hostile[gen() % std::size(hostile)];
        std::memcpy(b.data() + 4 * (w - 1), &v1, 4);
        std::memcpy(b.data() + 4 * (w2 - 1), &v2, 4);
        run_on(b);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
