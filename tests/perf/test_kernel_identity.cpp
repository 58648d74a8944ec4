// The fast kernels against their one-value-at-a-time forms, on random and on
// awkward inputs: spike counts, ratio sums, byte-relative expansion, VAX
// reals and the number fields of the text records must be the same bits.
#include <gtest/gtest.h>

#include <algorithm>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "perf/reference_kernels.h"
#include "rawfile/kernels.h"
#include "rawwriter/raw_writer.h"
#include "screening/kernels.h"
#include "support/random.h"
#include "text/text_internal.h"

namespace {

constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Counts of one kind of spectrum: smooth with noise, sparse, alternating,
// with zeros, negative, or of any size.
std::int32_t count_of(SeededRandom& g, int kind, std::int32_t c) {
  // Callers draw kind from 0 to 6, so the default is kind 6: a low level with frequent tall
  // channels. The kinds take different numbers of draws, so changing one shifts all later random
  // input of a test.
  switch (kind) {
    case 0: return 300 + static_cast<std::int32_t>(40.0f * std::sin(c * 0.05f)) + g.below(30);
    case 1: return g.below(8) == 0 ? g.below(5) : 0;
    case 2: return (c % 2 == 0) ? 10 + g.below(3) : 100 + g.below(3);
    case 3: return g.below(4) == 0 ? 0 : 50 + g.below(100);
    case 4: return g.below(200) - 100;
    // Keeps the low 32 bits, so negative counts and counts too large for an exact float occur.
    case 5: return static_cast<std::int32_t>(g.next());
    default: return g.below(3) == 0 ? 1000 + g.below(2000) : 20 + g.below(5);
  }
}

// Channel widths of one kind: slowly growing, random, mostly harmless with odd ones mixed in, or
// all 1.
float width_of(SeededRandom& g, int kind, std::int32_t c) {
  switch (kind) {
    case 0: return 4.0f + 0.002f * static_cast<float>(c);
    case 1: return 0.5f + g.uniform_float() * 10.0f;
    case 2: {  // now and then a width that divides badly
      // Zeros of both signs, a negative, infinity, NaN and a subnormal: divisions by these must
      // also end in the same bits as the plain rule.
      const float odd[] = {0.0f, -1.0f, 1.0e-30f, 1.0e30f, inf_f, nan_f, -0.0f, 1.0e-42f};
      return g.below(20) == 0 ? odd[g.below(8)] : 1.0f + g.uniform_float();
    }
    default: return 1.0f;
  }
}

}  // namespace

// The spike search with the processor's wide vectors off, and on where it
// has them; each case leaves them on, as the program starts.
class BothWidths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the switch below is not reached and the test body does not
    // run; GoogleTest still calls TearDown.
    if (GetParam() && !wide_vectors_available()) GTEST_SKIP() << "no wide vectors here";
    use_wide_vectors(GetParam());
  }
  // The setting outlives the test object, so without this a narrow case would leave later tests
  // running narrow.
  void TearDown() override { use_wide_vectors(true); }
};

// Gives the two instances names ending in narrow and wide in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Vectors, BothWidths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wide" : "narrow"; });

TEST_P(BothWidths, SpikeCountsMatchTheChannelByChannelRule) {
  SeededRandom g(12345);
  // A negative limit turns even a difference of zero into a step wherever the variance is
  // positive, while infinity and NaN allow no step at all. Both extremes must match the plain
  // rule.
  const float limits[] = {36.0f, 9.0f, 1.0f, 0.0f, -4.0f, 1.0e-20f, 1.0e30f, inf_f, nan_f, 45.0f};
  std::int32_t checked = 0;
  for (int round = 0; round < 3000; ++round) {
    // One round in ten may have up to 601 boundaries, the others at most 151, so short spectra and
    // long ones both occur.
    const std::int32_t ntcb = 2 + g.below(round % 10 == 0 ? 600 : 150);
    const int kind = g.below(7);
    const int wkind = g.below(4);
    // Eight elements beyond ntcb are filled like the rest. Reads a little past the end stay inside
    // the vector, and a count that depended on them could differ from the reference.
    std::vector<std::int32_t> x(static_cast<std::size_t>(ntcb) + 8);
    std::vector<float> tcw(static_cast<std::size_t>(ntcb) + 8);
    for (std::int32_t c = 0; c < ntcb + 8; ++c) {
      x[static_cast<std::size_t>(c)] = count_of(g, kind, c);
      tcw[static_cast<std::size_t>(c)] = width_of(g, wkind, c);
    }
    SpikeSearch p;
    // Usually the search starts at 2, in a quarter of the rounds up to nine channels later. With a
    // small ntcb, c1 can pass c2, which tests the empty range that must give 0.
    p.c1 = 2 + (g.below(4) == 0 ? g.below(10) : 0);
    p.c2 = g.below(4) == 0 ? p.c1 + g.below(ntcb) : ntcb;
    // The random end can lie past the last boundary, so it is cut back to ntcb.
    if (p.c2 > ntcb) p.c2 = ntcb;
    p.limit_sq = limits[g.below(10)];
    p.fix = g.below(2);
    const std::int32_t want = reference::spectrum_spikes(x.data(), tcw.data(), p);
    ASSERT_EQ(spectrum_spikes(x.data(), tcw.data(), p), want)
        << "round " << round << " ntcb " << ntcb << " kind " << kind << " widths " << wkind
        << " c1 " << p.c1 << " c2 " << p.c2 << " limit " << p.limit_sq << " fix " << p.fix;
    checked += want;
  }
  EXPECT_GT(checked, 1000);  // the cases found spikes, not only their absence
}

TEST_P(BothWidths, RatioSumsMatchTheChannelByChannelRule) {
  SeededRandom g(777);
  for (int round = 0; round < 300; ++round) {
    const std::int32_t ntc = 1 + g.below(round % 5 == 0 ? 40 : 700);
    const std::int32_t ntcb = ntc + 1;
    const std::int32_t nspec = 1 + g.below(round % 3 == 0 ? 27 : 11);
    const std::int32_t first = 1 + g.below(5);
    const int wkind = g.below(4);
    // Element 0 is unused: spectrum t starts with its channel 0 at t * ntcb + 1. With 40 channels,
    // ntcb is 41 and spectrum 2 starts at element 83.
    std::vector<float> ref(static_cast<std::size_t>(nspec) * ntcb + 1);
    std::vector<std::int32_t> refi(ref.size());
    std::vector<std::int32_t> cur(ref.size());
    std::vector<float> curf(ref.size());
    std::vector<float> tcw(static_cast<std::size_t>(ntcb) + 1);
    for (std::size_t j = 0; j < ref.size(); ++j) {
      // The kind is drawn anew for each element, so neighbouring channels mix zeros, negatives and
      // huge counts.
      const int kind = g.below(7);
      refi[j] = count_of(g, kind, static_cast<std::int32_t>(j));
      ref[j] = static_cast<float>(refi[j]);
      cur[j] = count_of(g, g.below(7), static_cast<std::int32_t>(j));
      // The first call below takes the current counts as reals, the others as integers. Both must
      // round large counts to the same float.
      curf[j] = static_cast<float>(cur[j]);
    }
    for (std::int32_t k = 0; k <= ntc; ++k) tcw[static_cast<std::size_t>(k)] = width_of(g, wkind, k);
    // Results are stored under the spectrum number first + t, so the elements below first are not
    // compared.
    const std::size_t nout = static_cast<std::size_t>(first + nspec);
    std::vector<float> sumw2(nout), ratio2(nout), var2(nout);
    block_ratios(ref, curf, tcw, ntc, ntcb, first, nspec, sumw2, ratio2, var2);
    // And against the reference block prepared once, as the run-ratio stage
    // does (a previous larger block left its lanes behind).
    RatioReference prepared;
    // The fill is not zero, so a lane that prepare_reference failed to overwrite would show up in
    // the sums.
    prepared.lanes.assign(static_cast<std::size_t>(nspec + 8) * ntc * 4, 1234.5f);
    prepare_reference(ref, tcw, ntc, ntcb, nspec, prepared);
    std::vector<float> sumw3(nout), ratio3(nout), var3(nout);
    block_ratios(prepared, cur, first, sumw3, ratio3, var3);
    // The same from the reference counts as loaded.
    RatioReference from_counts;
    prepare_reference(refi, tcw, ntc, ntcb, nspec, from_counts);
    std::vector<float> sumw4(nout), ratio4(nout), var4(nout);
    block_ratios(from_counts, cur, first, sumw4, ratio4, var4);
    // And piece by piece, each piece's counts on their own (pieces of a
    // multiple of four spectra), as the counts read by the threads are.
    const std::int32_t piece = 4 * (1 + g.below(4));
    RatioReference by_pieces;
    // Sizes the reference for the whole block once; the loop after it then fills it piece by
    // piece.
    size_reference(tcw, ntc, ntcb, nspec, by_pieces);
    std::vector<float> sumw5(nout), ratio5(nout), var5(nout);
    for (std::int32_t b = 0; b < nspec; b += piece) {
      const std::int32_t e = std::min(nspec, b + piece);
      // The copy drops the unused element 0 and holds this piece alone, so the kernel must index
      // from the start of the piece and not of the block.
      const std::vector<std::int32_t> own(refi.begin() + 1 + static_cast<std::ptrdiff_t>(b) * ntcb,
                                          refi.begin() + 1 + static_cast<std::ptrdiff_t>(e) * ntcb);
      // Groups hold four spectra and the end is rounded up: spectra 8 to 10 of 11 are groups 2 up
      // to but not including 3, one group that is only partly filled.
      prepare_reference_piece(own.data(), tcw, b / 4, (e + 3) / 4, by_pieces);
    }
    for (std::int32_t b = 0; b < nspec; b += piece) {
      const std::int32_t e = std::min(nspec, b + piece);
      const std::vector<std::int32_t> own(cur.begin() + 1 + static_cast<std::ptrdiff_t>(b) * ntcb,
                                          cur.begin() + 1 + static_cast<std::ptrdiff_t>(e) * ntcb);
      // b and e count spectra within the block, while own starts at spectrum b; first shifts the
      // place of the results.
      piece_ratios(by_pieces, own.data(), b, e, first, sumw5, ratio5, var5);
    }
    for (std::int32_t t = 0; t < nspec; ++t) {
      const std::size_t base = static_cast<std::size_t>(t) * ntcb + 1;
      const RatioSums r = reference::spectrum_ratio_sums(&ref[base], &curf[base], tcw.data(), ntc);
      const float fntc = static_cast<float>(ntc);
      // If no channel counted, or the weights sum to a negative or NaN, the expected ratio and
      // variance are 0, not the result of a division.
      const float want_ratio = r.sumw > 0.0f ? r.s1 / r.sumw : 0.0f;
      const float want_var = r.sumw > 0.0f ? (r.s2 / r.sumw) / fntc : 0.0f;
      const auto s = static_cast<std::size_t>(first + t);
      // Bits are compared because == would call equal NaNs different and would miss a zero of the
      // wrong sign.
      for (const auto* got : {&sumw2, &sumw3, &sumw4, &sumw5}) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[s]), std::bit_cast<std::uint32_t>(r.sumw))
            << "round " << round << " spectrum " << t;
      }
      for (const auto* got : {&ratio2, &ratio3, &ratio4, &ratio5}) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[s]), std::bit_cast<std::uint32_t>(want_ratio))
            << "round " << round << " spectrum " << t;
      }
      for (const auto* got : {&var2, &var3, &var4, &var5}) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[s]), std::bit_cast<std::uint32_t>(want_var))
            << "round " << round << " spectrum " << t;
      }
    }
  }
}

// A reference whose counts fit 16 bits is kept so: the same sums as the
// rule gives, whichever form each group takes (a count just out of range,
// negative, or huge in one spectrum keeps its pair of groups as reals,
// beside pairs in 16 bits), and the same as with every group as reals.
TEST_P(BothWidths, RatioSumsAreTheSameFromA16BitReference) {
  SeededRandom g(4242);
  struct Odd {
    std::int32_t value;
    const char* what;
  };
  // 65535 and 0 still fit 16 bits and should not push a group into reals by themselves; the other
  // three do not fit.
  const Odd odd[] = {{65535, "largest in 16 bits"}, {65536, "just out of range"}, {-1, "negative"},
                     {0, "zero"}, {2000000000, "huge"}};
  std::int32_t narrow_groups = 0;
  std::int32_t real_groups = 0;
  for (int round = 0; round < 400; ++round) {
    const std::int32_t ntc = 1 + g.below(round % 4 == 0 ? 30 : 400);
    const std::int32_t ntcb = ntc + 1;
    const std::int32_t nspec = 1 + g.below(40);
    const std::int32_t first = 1 + g.below(3);
    // Unlike the test above, there is no unused leading element: spectrum t starts at t * ntcb.
    std::vector<std::int32_t> ref(static_cast<std::size_t>(nspec) * ntcb);
    std::vector<std::int32_t> cur(ref.size());
    std::vector<float> tcw(static_cast<std::size_t>(ntcb) + 1);
    for (std::size_t j = 0; j < ref.size(); ++j) {
      // About a third of the reference channels are zero, to exercise the skipping. Even rounds
      // use the full 16-bit range, odd rounds stay below 300.
      ref[j] = g.below(3) == 0 ? 0 : g.below(round % 2 == 0 ? 65536 : 300);
      cur[j] = count_of(g, g.below(7), static_cast<std::int32_t>(j));
    }
    // Now and then one odd count in a spectrum (channel 0 is not used).
    const Odd& o = odd[g.below(5)];
    for (std::int32_t t = 0; t < nspec; ++t) {
      // The column is 1 to ntc, never channel 0, where the odd value would have no effect on the
      // sums.
      if (g.below(6) == 0) ref[static_cast<std::size_t>(t) * ntcb + 1 + g.below(ntc)] = o.value;
    }
    const int wkind = g.below(4);
    for (std::int32_t k = 0; k <= ntc; ++k) tcw[static_cast<std::size_t>(k)] = width_of(g, wkind, k);
    const std::size_t nout = static_cast<std::size_t>(first + nspec);
    std::vector<float> sumw16(nout), ratio16(nout), var16(nout);
    std::vector<float> sumw32(nout), ratio32(nout), var32(nout);
    // Laid out in pieces of one to four groups (a piece of an odd number
    // of groups parts the pairs of groups kept together), integrated in
    // pieces of one, two or four groups.
    const std::int32_t layout_piece = 4 * (1 + g.below(4));
    // Gives 4, 8 or 16 spectra, drawn independently of layout_piece, so integration can start and
    // stop in other places than the layout did.
    const std::int32_t piece = 4 << g.below(3);
    RatioReference both[2];
    // Set before the reference is sized and filled. It forces every group to reals, which the
    // check on narrow further down confirms.
    both[1].lanes16_off = true;
    for (RatioReference& r : both) {
      r.lanes.assign(static_cast<std::size_t>(nspec + 8) * ntc * 4, 1234.5f);
      size_reference(tcw, ntc, ntcb, nspec, r);
      for (std::int32_t b = 0; b < nspec; b += layout_piece) {
        const std::int32_t e = std::min(nspec, b + layout_piece);
        // The pointer is to channel 0 of spectrum b, whereas the group numbers count from the
        // start of the block.
        prepare_reference_piece(ref.data() + static_cast<std::ptrdiff_t>(b) * ntcb, tcw, b / 4,
                                (e + 3) / 4, r);
      }
    }
    for (std::int32_t b = 0; b < nspec; b += piece) {
      const std::int32_t e = std::min(nspec, b + piece);
      const std::int32_t* words = cur.data() + static_cast<std::ptrdiff_t>(b) * ntcb;
      // Both references get the same counts and the same split, so a difference between them can
      // only come from the form of the reference.
      piece_ratios(both[0], words, b, e, first, sumw16, ratio16, var16);
      piece_ratios(both[1], words, b, e, first, sumw32, ratio32, var32);
    }
    // Rounded up, so a last group with fewer than four spectra is counted too.
    for (std::int32_t gr = 0; gr < (nspec + 3) / 4; ++gr) {
      ASSERT_EQ(both[1].narrow[static_cast<std::size_t>(gr)], 0);
      (both[0].narrow[static_cast<std::size_t>(gr)] != 0 ? narrow_groups : real_groups) += 1;
    }
    for (std::int32_t t = 0; t < nspec; ++t) {
      std::vector<float> rf(static_cast<std::size_t>(ntcb)), cf(static_cast<std::size_t>(ntcb));
      for (std::int32_t k = 0; k < ntcb; ++k) {
        rf[static_cast<std::size_t>(k)] = static_cast<float>(ref[static_cast<std::size_t>(t) * ntcb + k]);
        cf[static_cast<std::size_t>(k)] = static_cast<float>(cur[static_cast<std::size_t>(t) * ntcb + k]);
      }
      const RatioSums r = reference::spectrum_ratio_sums(rf.data(), cf.data(), tcw.data(), ntc);
      const float fntc = static_cast<float>(ntc);
      // Sum of weights, ratio, variance: the order must agree with the rows of got, since the two
      // are compared by index.
      const float want[3] = {r.sumw, r.sumw > 0.0f ? r.s1 / r.sumw : 0.0f,
                             r.sumw > 0.0f ? (r.s2 / r.sumw) / fntc : 0.0f};
      const auto s = static_cast<std::size_t>(first + t);
      const float got[2][3] = {{sumw16[s], ratio16[s], var16[s]}, {sumw32[s], ratio32[s], var32[s]}};
      for (int form = 0; form < 2; ++form) {
        for (int q = 0; q < 3; ++q) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[form][q]), std::bit_cast<std::uint32_t>(want[q]))
              << "round " << round << " spectrum " << t << (form == 0 ? " 16 bits" : " reals")
              << " value " << q << " odd count " << o.what;
        }
      }
    }
  }
  // Both forms were taken, often.
  EXPECT_GT(narrow_groups, 200);
  EXPECT_GT(real_groups, 50);
}

TEST(KernelIdentity, ExpansionMatchesTheByteByByteRule) {
  SeededRandom g(99);
  for (int round = 0; round < 4000; ++round) {
    // Values that are mostly small steps, with large jumps now and then;
    // blocks cut short, padded, or with stray bytes.
    const std::int32_t nval = 1 + g.below(round % 7 == 0 ? 3000 : 120);
    std::vector<std::int32_t> values(static_cast<std::size_t>(nval));
    std::int32_t v = 0;
    for (auto& e : values) {
      // Small steps run from -127 to 127 and so fit one byte; -128 is left out because its byte,
      // 0x80, is the marker of a full value. About one step in sixteen is a jump of up to 50000
      // either way.
      v += g.below(16) == 0 ? static_cast<std::int32_t>(g.next() % 100000) - 50000 : g.below(255) - 127;
      e = v;
    }
    std::vector<std::int32_t> block = byte_rel_encode(values);
    // Shape 0 leaves the block whole, 1 cuts it, 2 pads it, 3 plants stray bytes, 4 may hide its
    // last word and 5 starts at a later value.
    const int shape = g.below(6);
    // Leaves at least one word. A block of a single word stays as it is, since there would be
    // nothing to draw from.
    if (shape == 1 && block.size() > 1) block.resize(block.size() - 1 - g.below(static_cast<std::int32_t>(block.size() - 1)));
    // Forty words of padding add 160 bytes, or 32 to nbytes / 5, so a short block can exceed nout
    // and reach status 3.
    if (shape == 2) block.resize(block.size() + 1 + g.below(40), 0x01010101);
    if (shape == 3) {
      for (int k = 0; k < 5; ++k) {
        auto* bytes = reinterpret_cast<unsigned char*>(block.data());
        // A stray 0x80 makes the next four bytes a value, which shifts the meaning of all that
        // follows and can run off the end of the block.
        bytes[g.below(static_cast<std::int32_t>(block.size() * 4))] = g.below(2) == 0 ? 0x80 : static_cast<unsigned char>(g.below(256));
      }
    }
    // Shape 4 sometimes passes one word less than the block holds; the kernel must go by nin. A
    // one-word block then gives nin = 0 and status 2.
    const std::int32_t nin = static_cast<std::int32_t>(block.size()) - (shape == 4 ? g.below(2) : 0);
    const std::int32_t first = shape == 5 ? 1 + g.below(nval) : 1;
    // In one round of five the request is random and can exceed the values present by up to ten,
    // which leads to the statuses for too little input.
    const std::int32_t nout = g.below(5) == 0 ? 1 + g.below(nval + 10) : nval - first + 1;
    // One element more than nout, all set to -7: comparing the whole vectors also catches a write
    // past the end and differences in what is left after a failure.
    std::vector<std::int32_t> got(static_cast<std::size_t>(nout) + 1, -7), want(got);
    std::int32_t got_status = -1, want_status = -1;
    byte_rel_expn(block.data(), nin, first, got.data(), nout, got_status);
    reference::byte_rel_expn(block.data(), nin, first, want.data(), nout, want_status);
    ASSERT_EQ(got_status, want_status) << "round " << round;
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST(KernelIdentity, VaxRealsMatchTheWordByWordRule) {
  SeededRandom g(5);
  std::vector<std::uint32_t> words(100000);
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Every exponent, both signs, and fractions of all kinds.
    words[k] = static_cast<std::uint32_t>(g.next());
    // The first 512 words go through each pair of sign and exponent once. Every third has all
    // fraction bits set; k = 255 gives 0xFFFF7FFF, the largest positive VAX real, which becomes
    // infinity.
    if (k < 512) words[k] = (static_cast<std::uint32_t>(k) << 7) | (k % 3 == 0 ? 0xFFFF007Fu : 0u);
  }
  // Copied before the conversion, because both kernels work in place.
  std::vector<std::uint32_t> want = words;
  std::int32_t status = -1;
  vaxf_to_local(words.data(), static_cast<std::int32_t>(words.size()), status);
  reference::vaxf_to_local(want.data(), static_cast<std::int32_t>(want.size()));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(words, want);
}

namespace {

// The fields as printf lays them out.
std::string printf_e(float v, int w, int d) {
  char p[512];
  // One digit before the point and d - 1 after it make d digits in all. For 1234.5 with w = 13 and
  // d = 6 this gives 1.23450e+03, which becomes 0.123450E+04 with one blank in front.
  std::snprintf(p, sizeof p, "%.*e", d - 1, static_cast<double>(v));
  std::string s = p;
  std::string out = s[0] == '-' ? "-" : "";
  const std::size_t at = out.size();
  const std::size_t e_pos = s.find('e');
  std::string digits;
  for (std::size_t k = at; k < e_pos; ++k)
    if (s[k] != '.') digits += s[k];
  int exp10 = std::atoi(s.c_str() + e_pos + 1);
  // Moving the point one place left raises the exponent by one; zero has no leading digit to move
  // and keeps E+00.
  if (v != 0.0f) exp10 += 1;
  const int mag = exp10 < 0 ? -exp10 : exp10;
  out += "0." + digits + 'E' + (exp10 < 0 ? '-' : '+') + (mag < 10 ? "0" : "") + std::to_string(mag);
  // A field one character too long may lose the zero before the point: 5 with w = 6 and d = 1 is
  // 0.5E+01 and becomes .5E+01. The sign, if present, stays in front.
  if (out.size() == static_cast<std::size_t>(w) + 1) {
    const std::size_t z = out[0] == '-' ? 1 : 0;
    if (out[z] == '0' && out[z + 1] == '.') out.erase(z, 1);
  }
  // What still does not fit becomes asterisks over the full width.
  if (out.size() > static_cast<std::size_t>(w)) return std::string(static_cast<std::size_t>(w), '*');
  return std::string(static_cast<std::size_t>(w) - out.size(), ' ') + out;
}

std::string printf_f(float v, int w, int d) {
  char p[512];
  // The # flag keeps the point when there are no decimals, so 2.5 with d = 0 gives "2." and not
  // "2".
  std::snprintf(p, sizeof p, "%#.*f", d, static_cast<double>(v));
  std::string out = p;
  // The same rule as in printf_e: the leading zero goes only if that saves the one character
  // missing.
  if (out.size() == static_cast<std::size_t>(w) + 1) {
    const std::size_t z = out[0] == '-' ? 1 : 0;
    if (out.size() > z + 1 && out[z] == '0' && out[z + 1] == '.') out.erase(z, 1);
  }
  if (out.size() > static_cast<std::size_t>(w)) return std::string(static_cast<std::size_t>(w), '*');
  return std::string(static_cast<std::size_t>(w) - out.size(), ' ') + out;
}

}  // namespace

TEST(KernelIdentity, RealFieldsMatchPrintf) {
  SeededRandom g(2024);
  struct Layout {
    int w, d;
  };
  const Layout e_layouts[] = {{13, 6}, {12, 5}, {9, 2}, {15, 8}, {6, 1}, {30, 12}, {8, 3}};
  const Layout f_layouts[] = {{12, 3}, {10, 4}, {8, 2}, {6, 0}, {5, 1}, {40, 20}, {10, 0}};
  for (int k = 0; k < 200000; ++k) {
    float v;
    switch (k % 4) {
      // Any bit pattern, so very large, very small and subnormal values occur; infinities and NaNs
      // are dropped by the check below.
      case 0: v = std::bit_cast<float>(static_cast<std::uint32_t>(g.next())); break;
      case 1: v = static_cast<float>(g.below(2000001) - 1000000) / 1000.0f; break;
      // Below 100000 a half is exact in a float, so layouts without decimals get true ties to
      // round.
      case 2: v = static_cast<float>(g.below(100000)) + 0.5f; break;  // ties
      // Values from -0.5 to just under 0.5, where the zero before the point and the sign of a
      // result rounded to zero matter.
      default: v = static_cast<float>(g.below(2000)) * 0.0005f - 0.5f; break;
    }
    if (!std::isfinite(v)) continue;
    // The layout goes by k % 7 and the kind of value by k % 4; as 4 and 7 share no factor, each
    // kind meets each layout within 28 steps.
    const Layout e = e_layouts[k % 7];
    const Layout f = f_layouts[k % 7];
    // On a failure the bits of v are printed, from which the exact value can be rebuilt.
    ASSERT_EQ(e_field(v, e.w, e.d), printf_e(v, e.w, e.d)) << std::bit_cast<std::uint32_t>(v);
    ASSERT_EQ(f_field(v, f.w, f.d), printf_f(v, f.w, f.d)) << std::bit_cast<std::uint32_t>(v);
  }
  // Random values seldom hit negative zero, so it is tested by itself.
  EXPECT_EQ(f_field(-0.0f, 12, 3), printf_f(-0.0f, 12, 3));
  EXPECT_EQ(e_field(-0.0f, 13, 6), printf_e(-0.0f, 13, 6));
  // A fixed text, not taken from printf: the tie goes to the even 2, the point stays, and two
  // blanks fill the width of 4.
  EXPECT_EQ(f_field(2.5f, 4, 0), "  2.");
}
