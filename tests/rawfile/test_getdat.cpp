// Counts of ranges of spectra, plain and compressed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rawfile/getsect.h"
#include "raw_fixture.h"
#include "raw_test_util.h"

namespace {

using GetdatTest = RawTest;

struct Counts {
  std::vector<std::int32_t> v;
  std::int32_t err = -99;
};

// Spectra first .. first + n - 1 into a buffer of `room` words plus guards.
Counts get(const std::string& name, std::int32_t first, std::int32_t n, std::int32_t room = 4096) {
  Counts c;
  // The buffer is 8 words longer than the room getdat is told about and starts as -5 throughout.
  // Words still -5 afterwards show how far getdat wrote, inside the room after a refusal and in
  // the guards behind it.
  c.v.assign(static_cast<std::size_t>(room) + 8, -5);
  getdat(name256(name), first, n, c.v.data(), room, c.err);
  return c;
}

// Joins the spectra of the run in memory, without going through the file. The range must lie
// inside r.counts, as the index is not checked; n = 0 gives an empty vector.
std::vector<std::int32_t> expected(const RawRun& r, std::int32_t first, std::int32_t n) {
  std::vector<std::int32_t> v;
  for (std::int32_t s = first; s < first + n; ++s)
    v.insert(v.end(), r.counts[static_cast<std::size_t>(s)].begin(), r.counts[static_cast<std::size_t>(s)].end());
  return v;
}

std::vector<std::int32_t> head(const std::vector<std::int32_t>& v, std::size_t n) {
  return std::vector<std::int32_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

struct Layout {
  const char* what;
  std::int32_t ver8, compression, table;  // table: dhdr word 3 (0: default)
};
// Later tests pick entries by index: layouts[1] as plain version 2 counts and layouts[3] as
// compressed counts without a gap. New entries therefore belong at the end.
const Layout layouts[] = {
    {"version 1 plain", 1, 0, 0},
    {"version 2 plain", 2, 0, 0},
    {"version 2 plain with a gap before the counts", 2, 0, 50},
    {"version 2 compressed", 2, 1, 0},
    {"version 2 compressed with a gap", 2, 1, 41},
};

// Big jumps, negatives and runs of small differences, so that the
// compressed blocks hold both escapes and one-byte differences.
RawRun counts_run(const Layout& l, std::int32_t ver1) {
  // Spectrum 0 and channel 0 count too, so NSP1 3, 20 channels and 2 periods make (3 + 1) * 2 = 8
  // spectra of 20 + 1 = 21 words.
  RawRun r = sample_run(3, 3, 20, 2);
  r.ver1 = ver1;
  r.ver8 = l.ver8;
  r.compression = l.compression;
  r.dhdr[3] = l.table;
  // In spectrum 2, channel 10 holds 200000 - 770 = 199230 and channels 11 to 14 hold 7, 8, 9 and
  // 10. The jumps into and out of channel 10 need an escape, the steps of 1 fit in a byte.
  for (std::size_t s = 0; s < r.counts.size(); ++s)
    for (std::size_t c = 0; c < r.counts[s].size(); ++c)
      r.counts[s][c] = static_cast<std::int32_t>((c % 5 == 0) ? 100000 * static_cast<int>(s) - 77 * static_cast<int>(c)
                                                                : static_cast<int>(s * 3 + c) - 10);
  return r;
}

TEST_F(GetdatTest, EveryRangeOfEveryLayout) {
  for (std::int32_t ver1 : {1, 2}) {
    for (const Layout& l : layouts) {
      // The same name is written again for each layout, so what the reader keeps about the
      // previous c.raw has to be dropped before the open.
      reset_rawfile();
      const RawRun r = counts_run(l, ver1);
      write_raw("c.raw", r);
      ASSERT_EQ(open_raw("c.raw"), raw_error::ok) << l.what;
      CaptureStdout out;
      const std::int32_t total = 8, nval = 21;
      for (std::int32_t first = 0; first < total; ++first) {
        // n starts at 0 and the room is exactly n * 21 words, so an empty range must succeed with
        // no room at all and a longer one has nothing to spare before the guards.
        for (std::int32_t n = 0; first + n <= total; ++n) {
          Counts c = get("c.raw", first, n, n * nval);
          ASSERT_EQ(c.err, raw_error::ok) << l.what << " " << first << " " << n;
          ASSERT_EQ(head(c.v, static_cast<std::size_t>(n * nval)), expected(r, first, n)) << l.what;
          for (std::size_t i = static_cast<std::size_t>(n * nval); i < c.v.size(); ++i) ASSERT_EQ(c.v[i], -5);
        }
      }
      EXPECT_EQ(out.text, "") << l.what;
    }
  }
}

TEST_F(GetdatTest, PeriodsAndRangeLimits) {
  const RawRun r = counts_run(layouts[3], 2);  // NPER 2, NSP1 3: spectra 0 to 7
  write_raw("c.raw", r);
  ASSERT_EQ(open_raw("c.raw"), raw_error::ok);
  Counts c = get("c.raw", 4, 1);  // spectrum 0 of the second period
  EXPECT_EQ(c.err, raw_error::ok);
  EXPECT_EQ(head(c.v, 21), r.counts[4]);
  CaptureStdout out;
  struct Case {
    std::int32_t first, n, err;
  };
  constexpr std::int32_t ok = raw_error::ok, outside = raw_error::not_delivered;
  // A range is accepted when first lies in 0 to 7, n is not negative and first + n is at most 8.
  // An empty range still needs a valid start: {3, 0} passes and {8, 0} does not. In the last case
  // first + n would be 2147483648, which a 32-bit sum cannot hold.
  for (const Case& k : {Case{7, 1, ok}, Case{0, 8, ok}, Case{7, 2, outside}, Case{8, 1, outside},
                        Case{8, 0, outside}, Case{-1, 1, outside}, Case{0, 9, outside}, Case{3, 0, ok},
                        Case{3, -1, outside}, Case{INT32_MAX, 1, outside}, Case{1, INT32_MAX, outside}}) {
    Counts g = get("c.raw", k.first, k.n, 400);
    EXPECT_EQ(g.err, k.err) << k.first << " " << k.n;
    if (k.err != raw_error::ok) {
      EXPECT_EQ(g.v[0], -5);
    }
  }
  EXPECT_EQ(out.text, "");
}

TEST_F(GetdatTest, CompressedRangeInTheMiddleReadsOnlyItsBlocks) {
  const RawRun r = counts_run(layouts[3], 2);
  write_raw("c.raw", r);
  ASSERT_EQ(open_raw("c.raw"), raw_error::ok);
  const std::int64_t reads = section_reader.reads;
  // Spectra 3 to 5 cross from the first period (0 to 3) into the second (4 to 7).
  Counts c = get("c.raw", 3, 3);
  EXPECT_EQ(c.err, raw_error::ok);
  EXPECT_EQ(head(c.v, 63), expected(r, 3, 3));
  EXPECT_EQ(section_reader.reads - reads, 6);  // a descriptor and a block per spectrum
}

TEST_F(GetdatTest, StreamReadsGiveTheSameCounts) {
  // The limits are read from the environment once, so both are set before reset_rawfile and
  // open_raw. A file above 64 bytes is then read as a stream, through a buffer of 24 bytes or 6
  // words, so a spectrum of 21 words spans several fills.
  EnvVar max("G_MAX_BUFFER_SIZE", "64");
  EnvVar fop("G_FOPEN_BUFFER_SIZE", "24");
  for (const Layout& l : layouts) {
    reset_rawfile();
    const RawRun r = counts_run(l, 2);
    write_raw("c.raw", r);
    ASSERT_EQ(open_raw("c.raw"), raw_error::ok);
    EXPECT_EQ(section_reader.buffer_option, 1);
    Counts c = get("c.raw", 0, 8);
    EXPECT_EQ(c.err, raw_error::ok) << l.what;
    EXPECT_EQ(head(c.v, 168), expected(r, 0, 8)) << l.what;
    Counts m = get("c.raw", 5, 2);
    EXPECT_EQ(head(m.v, 42), expected(r, 5, 2)) << l.what;
    EXPECT_EQ(ipar("c.raw", "TCB1").v[20], r.tcb[20]);
  }
}

TEST_F(GetdatTest, UnknownCompressionAndCurrentRun) {
  RawRun r = counts_run(layouts[1], 2);
  r.compression = 7;  // counts laid out plainly, dhdr word 1 = 7
  write_raw("c.raw", r);
  // The same run goes under both names. Its unknown compression is refused for c.raw, while under
  // the name CURRENT.RUN the counts are read as plain ones.
  write_raw("CURRENT.RUN", r);
  ASSERT_EQ(open_raw("c.raw"), raw_error::ok);
  Counts c = get("c.raw", 0, 2);
  EXPECT_EQ(c.err, raw_error::unknown_compression);
  EXPECT_EQ(c.v[0], -5);
  ASSERT_EQ(open_raw("CURRENT.RUN"), raw_error::ok);
  Counts cr = get("CURRENT.RUN", 1, 2);
  EXPECT_EQ(cr.err, raw_error::ok);
  EXPECT_EQ(head(cr.v, 42), expected(r, 1, 2));
}

TEST_F(GetdatTest, RefusedWhenTheRoomIsTooSmall) {
  const RawRun r = counts_run(layouts[3], 2);
  write_raw("c.raw", r);
  ASSERT_EQ(open_raw("c.raw"), raw_error::ok);
  CaptureStdout out;
  // Two spectra need 42 words, so a room of 41 is one short. The range is refused as a whole,
  // although spectrum 0 alone would fit.
  Counts c = get("c.raw", 0, 2, 41);
  EXPECT_EQ(c.err, raw_error::not_delivered);
  for (std::int32_t v : c.v) ASSERT_EQ(v, -5);
  EXPECT_EQ(out.text, ferror_text("GETDAT", field256("Error in reading data from file " + name256("c.raw"))));
}

// Patch one word (from 1) of a file's bytes.
std::string patched(std::string b, std::int64_t word, std::int32_t v) {
  // Word w starts at byte 4 * (w - 1), so word 5 covers bytes 16 to 19. The string is taken by
  // value, which leaves the caller's bytes unpatched; the word must lie inside it, because memcpy
  // checks nothing.
  std::memcpy(b.data() + 4 * (word - 1), &v, 4);
  return b;
}

TEST_F(GetdatTest, DamagedCompressedBlocks) {
  const RawRun r = counts_run(layouts[3], 2);
  const std::string good = raw_bytes(r);
  const RawLayout L = raw_layout(r);
  const std::int64_t desc = L.count_table;  // spectrum s: length at desc + 2s, offset at desc + 2s + 1
  struct Case {
    const char* what;
    std::string bytes;
    std::int32_t err;
    bool read_report;
  };
  // The first six cases damage spectrum 2, whose descriptor is at desc + 4 (length) and desc + 5
  // (offset). A length of 30000 stays below the work buffer of 33000 words, so the read is tried
  // and fails at the end of the file; lengths of 0, -3 and 2 give not_expandable without a read
  // report.
  const Case cases[] = {
      {"block length 0", patched(good, desc + 2 * 2, 0), raw_error::not_expandable, false},
      {"block length negative", patched(good, desc + 2 * 2, -3), raw_error::not_expandable, false},
      {"block too short for its values", patched(good, desc + 2 * 2, 2), raw_error::not_expandable, false},
      {"block offset past the end", patched(good, desc + 2 * 2 + 1, 1 << 28), raw_error::not_delivered, true},
      {"block offset negative", patched(good, desc + 2 * 2 + 1, -1000000), raw_error::not_delivered, true},
      {"block length past the end", patched(good, desc + 2 * 2, 30000), raw_error::not_delivered, true},
      {"descriptor table past the end", patched(good, L.data + 3, INT32_MAX - 100), raw_error::not_delivered,
       true},
  };
  for (const Case& c : cases) {
    reset_rawfile();
    write_file("d.raw", c.bytes);
    ASSERT_EQ(open_raw("d.raw"), raw_error::ok) << c.what;
    CaptureStdout out;
    Counts g = get("d.raw", 0, 4, 84);
    EXPECT_EQ(g.err, c.err) << c.what;
    // With the table out of reach no descriptor can be read, so this case has no earlier spectra
    // to compare.
    if (std::string(c.what) != "descriptor table past the end") {
      EXPECT_EQ(head(g.v, 42), expected(r, 0, 2)) << c.what;  // the spectra before stay
    }
    for (std::size_t i = 84; i < g.v.size(); ++i) ASSERT_EQ(g.v[i], -5) << c.what;
    EXPECT_EQ(out.text.find("Error in reading data from file") != std::string::npos, c.read_report)
        << c.what << "\n" << out.text;
  }
}

TEST_F(GetdatTest, BlockLongerThanTheWorkBufferIsRefused) {
  RawRun r = sample_run(1, 1, 30000, 1);
  // Neighbours differ by 2000000, far beyond a byte, so the 30001 values take 150005 bytes,
  // rounded up to 37502 words. That is the length in the expected message.
  for (auto& spectrum : r.counts)
    for (std::size_t c = 0; c < spectrum.size(); ++c) spectrum[c] = (c % 2) ? 1000000 : -1000000;  // 5 bytes each
  r.counts[0].assign(r.counts[0].size(), 1);  // spectrum 0 is small
  r.ver8 = 2;
  r.compression = 1;
  write_raw("big.raw", r);
  ASSERT_EQ(open_raw("big.raw"), raw_error::ok);
  CaptureStdout out;
  Counts c = get("big.raw", 0, 2, 2 * 30001);
  EXPECT_EQ(c.err, raw_error::not_expandable);
  EXPECT_EQ(head(c.v, 30001), r.counts[0]);
  // The first word of spectrum 1 is untouched, so a refused block leaves nothing of itself behind
  // the spectra already delivered.
  EXPECT_EQ(c.v[30001], -5);
  EXPECT_NE(out.text.find("Compressed block of 37502 words of spectrum 1 is longer than the work buffer of "
                          "33000 words in file big.raw"),
            std::string::npos)
      << out.text;
}

// Spectrum 1 compressed into a block of exactly the work buffer (33000
// words: 132000 values of one byte each) is read; one word more is refused.
TEST_F(GetdatTest, BlockOfTheWorkBufferSizeIsReadAndOneWordMoreRefused) {
  constexpr std::int32_t ntc1 = 4 * 33000 - 1;
  struct Case {
    const char* what;
    std::int32_t escapes;  // values written as an escape and four bytes
    std::int32_t err;
  };
  for (const Case& c :
       {Case{"33000 words", 0, raw_error::ok}, Case{"33001 words", 1, raw_error::not_expandable}}) {
    SCOPED_TRACE(c.what);
    reset_rawfile();
    RawRun r = sample_run(1, 1, ntc1, 1);
    // Steps of +1, and of -6 where k % 7 falls back to 0, fit in one byte each: 132000 bytes make
    // 33000 words.
    for (std::size_t k = 0; k < r.counts[1].size(); ++k)
      r.counts[1][k] = static_cast<std::int32_t>(k % 7);
    // The escape goes at the very end because a large value in the middle would need a second one
    // for the step back. With it the block takes 131999 + 5 = 132004 bytes, or 33001 words.
    for (std::int32_t e = 1; e <= c.escapes; ++e) r.counts[1][r.counts[1].size() - e] = 1000000;
    r.ver8 = 2;
    r.compression = 1;
    write_raw("edge.raw", r);
    ASSERT_EQ(open_raw("edge.raw"), raw_error::ok);
    CaptureStdout out;
    Counts got = get("edge.raw", 1, 1, ntc1 + 1);
    EXPECT_EQ(got.err, c.err);
    if (c.err == raw_error::ok) {
      EXPECT_EQ(head(got.v, ntc1 + 1), r.counts[1]);
      EXPECT_EQ(out.text, "");
    } else {
      EXPECT_NE(out.text.find("Compressed block of 33001 words of spectrum 1 is longer than "
                              "the work buffer of 33000 words"),
                std::string::npos)
          << out.text;
    }
  }
}

TEST_F(GetdatTest, TruncatedPlainCountsAreAReadFailure) {
  const RawRun r = counts_run(layouts[1], 2);
  // Without notes the counts are the last thing in the file, so cutting 8 bytes takes only the
  // last 2 words of spectrum 7, and spectra 0 to 6 stay readable.
  RawRun no_notes = r;
  no_notes.has_notes = false;
  const std::string b = raw_bytes(no_notes);
  write_file("t.raw", b.substr(0, b.size() - 8));
  ASSERT_EQ(open_raw("t.raw"), raw_error::ok);
  CaptureStdout out;
  Counts c = get("t.raw", 0, 8);
  EXPECT_EQ(c.err, raw_error::not_delivered);
  EXPECT_NE(out.text.find("Attempt to read invalid part of file buffer"), std::string::npos);
  EXPECT_NE(out.text.find(ferror_text("GETDAT", field256("Error in reading data from file " + name256("t.raw")))),
            std::string::npos);
  Counts ok = get("t.raw", 0, 7);
  EXPECT_EQ(ok.err, raw_error::ok);
  EXPECT_EQ(head(ok.v, 147), expected(r, 0, 7));
}

// ---- by pieces ------------------------------------------------------------------

// Spectra begin .. end - 1 of the range accepted last, read as a piece, with
// guards after them.
Counts piece(std::int32_t begin, std::int32_t end, std::int32_t nval) {
  // Depends on the range left by the last successful getdat_pieces call, so that call must come
  // first. begin and end count from the start of that range, not of the file: with first = 3,
  // piece(1, 3, 21) gives spectra 4 and 5.
  Counts c;
  c.v.assign(static_cast<std::size_t>((end - begin) * nval) + 8, -5);
  std::vector<std::int32_t> scratch;
  c.err = getdat_piece(begin, end, c.v.data(), scratch) ? raw_error::ok : raw_error::not_delivered;
  return c;
}

TEST_F(GetdatTest, PiecesOfEveryRangeAreTheCountsGetdatGives) {
  for (const bool stream : {false, true}) {
    for (const Layout& l : layouts) {
      // Set before reset_rawfile so that the next open sees it: 64 bytes forces stream reads,
      // 4000000 lets the whole file be held.
      EnvVar max("G_MAX_BUFFER_SIZE", stream ? "64" : "4000000");
      reset_rawfile();
      const RawRun r = counts_run(l, 2);
      write_raw("c.raw", r);
      ASSERT_EQ(open_raw("c.raw"), raw_error::ok) << l.what;
      EXPECT_EQ(section_reader.buffer_option, stream ? 1 : 0);
      CaptureStdout out;
      const std::int32_t total = 8, nval = 21;
      for (std::int32_t first = 0; first < total; ++first) {
        // Starts at 1, since getdat_pieces refuses an empty range that getdat accepts.
        for (std::int32_t n = 1; first + n <= total; ++n) {
          std::int32_t err = -99;
          ASSERT_TRUE(getdat_pieces(name256("c.raw"), first, n, n * nval, err)) << l.what;
          EXPECT_EQ(err, raw_error::ok);
          // One accepted range serves all of its pieces in turn, overlapping ones included; a
          // range of 8 spectra is read as 36 pieces.
          for (std::int32_t b = 0; b < n; ++b) {
            for (std::int32_t e = b + 1; e <= n; ++e) {
              const Counts c = piece(b, e, nval);
              ASSERT_EQ(c.err, raw_error::ok) << l.what << " " << first << " " << b << " " << e;
              const std::size_t words = static_cast<std::size_t>((e - b) * nval);
              ASSERT_EQ(head(c.v, words), expected(r, first + b, e - b)) << l.what;
              for (std::size_t i = words; i < c.v.size(); ++i) ASSERT_EQ(c.v[i], -5);
            }
          }
        }
      }
      // Nothing is reported on the way.
      EXPECT_EQ(out.text, "") << l.what;
    }
  }
}

TEST_F(GetdatTest, RangesThatGetdatRefusesOrReportsAreNotTakenInPieces) {
  const RawRun r = counts_run(layouts[1], 2);
  write_raw("c.raw", r);
  ASSERT_EQ(open_raw("c.raw"), raw_error::ok);
  CaptureStdout out;
  struct Case {
    const char* what;
    std::string name;
    std::int32_t first, n, room;
  };
  const Case cases[] = {
      {"another file than the open one", "x.raw", 0, 2, 100},
      {"no spectra", "c.raw", 0, 0, 100},
      {"past the last spectrum", "c.raw", 6, 3, 100},
      {"before the first", "c.raw", -1, 2, 100},
      {"more than the room", "c.raw", 0, 2, 41},
  };
  for (const Case& c : cases) {
    std::int32_t err = -99;
    EXPECT_FALSE(getdat_pieces(name256(c.name), c.first, c.n, c.room, err)) << c.what;
  }
  // getdat prints a message for a small room or a file that is not open; getdat_pieces only
  // returns false.
  EXPECT_EQ(out.text, "");

  // A file cut inside the counts, and an unknown compression.
  RawRun no_notes = r;
  no_notes.has_notes = false;
  const std::string b = raw_bytes(no_notes);
  reset_rawfile();
  write_file("t.raw", b.substr(0, b.size() - 8));
  ASSERT_EQ(open_raw("t.raw"), raw_error::ok);
  std::int32_t err = -99;
  // The cut is noticed when the range is offered, before a piece is read: 8 spectra reach the 2
  // missing words, the first 7 do not.
  EXPECT_FALSE(getdat_pieces(name256("t.raw"), 0, 8, 168, err));
  EXPECT_TRUE(getdat_pieces(name256("t.raw"), 0, 7, 168, err));
  RawRun odd = counts_run(layouts[3], 2);
  odd.compression = 2;
  reset_rawfile();
  write_raw("u.raw", odd);
  ASSERT_EQ(open_raw("u.raw"), raw_error::ok);
  EXPECT_FALSE(getdat_pieces(name256("u.raw"), 0, 2, 42, err));
  EXPECT_EQ(out.text, "");
}

TEST_F(GetdatTest, DamagedCompressedSpectraFailTheirPieceAlone) {
  const RawRun r = counts_run(layouts[3], 2);
  const std::string good = raw_bytes(r);
  const RawLayout L = raw_layout(r);
  const std::int64_t desc = L.count_table;
  const std::pair<const char*, std::string> cases[] = {
      {"block length 0", patched(good, desc + 2 * 2, 0)},
      {"block length negative", patched(good, desc + 2 * 2, -3)},
      {"block too short for its values", patched(good, desc + 2 * 2, 2)},
      {"block offset past the end", patched(good, desc + 2 * 2 + 1, 1 << 28)},
      {"block offset negative", patched(good, desc + 2 * 2 + 1, -1000000)},
      {"block length past the end", patched(good, desc + 2 * 2, 30000)},
      {"block longer than the work buffer", patched(good, desc + 2 * 2, 33001)},
  };
  for (const auto& [what, bytes] : cases) {
    for (const bool stream : {false, true}) {
      EnvVar max("G_MAX_BUFFER_SIZE", stream ? "64" : "4000000");
      reset_rawfile();
      write_file("d.raw", bytes);
      ASSERT_EQ(open_raw("d.raw"), raw_error::ok) << what;
      CaptureStdout out;
      std::int32_t err = -99;
      // The range is accepted although one block is damaged; the error shows only when a piece
      // includes spectrum 2.
      ASSERT_TRUE(getdat_pieces(name256("d.raw"), 0, 4, 84, err)) << what;
      // Pieces without spectrum 2 succeed. Those holding spectra 1 and 2, or 2 and 3, fail
      // although their other spectrum is intact. Spectrum 3 is read after two failures, so a
      // failed piece must not spoil later ones.
      EXPECT_EQ(piece(0, 2, 21).err, raw_error::ok) << what;
      EXPECT_EQ(head(piece(0, 2, 21).v, 42), expected(r, 0, 2)) << what;
      EXPECT_EQ(piece(1, 3, 21).err, raw_error::not_delivered) << what;
      EXPECT_EQ(piece(2, 4, 21).err, raw_error::not_delivered) << what;
      EXPECT_EQ(piece(3, 4, 21).err, raw_error::ok) << what;
      // Even the block of 33001 words stays unreported here, whereas getdat prints a message for
      // one that long.
      EXPECT_EQ(out.text, "") << what;
    }
  }
}

}  // namespace
