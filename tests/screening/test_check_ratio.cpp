// The ratio screening of one run, on ratios set by hand.
#include <cmath>

#include "screen_fixture.h"
#include "screening/check_ratio_new.h"

namespace {

struct Spectrum {
  float ratio;
  float ratio_var;
  std::int32_t group;
  std::int32_t mark;  // before the screening
};

class CheckRatioTest : public ScreenTest {
 protected:
  // Spectra 1.. of run r, and group member lists in spectrum order.
  void set_run(std::int32_t r, const std::vector<Spectrum>& spectra) {
    run_par.nspec = static_cast<std::int32_t>(spectra.size());
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      const auto s = static_cast<std::int32_t>(i + 1);
      spec_ratio.ratio[r][s] = spectra[i].ratio;
      spec_ratio.ratio_var[r][s] = spectra[i].ratio_var;
      const std::int32_t g = spectra[i].group;
      groups.igrp[s] = g;
      groups.ibad[s] = spectra[i].mark;
      if (g > 0 && g <= max_groups) groups.ispgr[g][++groups.nspgr[g]] = s;
    }
  }
  std::vector<std::int32_t> marks() const {
    return std::vector<std::int32_t>(groups.ibad.begin() + 1, groups.ibad.begin() + 1 + run_par.nspec);
  }
};

}  // namespace

// Worked by hand. Group 1: spectra 1-7 and 10; group 2: spectrum 8;
// spectrum 9 in no group; spectrum 10 marked before.
// Pass 1 (band 1e-5..100, no error test): spectrum 6 (ratio 0) is marked -1;
//   group 1 accepts 1-5 and 7: n 6, sum 7, sum of squares 9, mean 7/6,
//   sd sqrt(1.5 - (7/6)^2) = 0.37268; errors 0.5 .. 2.0 spread 4 > 3, so the
//   error limits become 1.02 * 0.5 and 0.8 * 2.0; F = 1 + 0.37268 / 1.16667,
//   band 0.8842 .. 1.5393. Group 2: mean 0.5, sd 0, band and errors 0.5.
// Pass 2: spectrum 1 (error 0.5 < 0.51) +2, spectrum 5 (ratio 2) +1,
//   spectrum 7 (error 2 > 1.6) -2; group 1 keeps 2-4: mean 1, sd 0, band 1..1.
//   Group 2 moves by less than 1 %.
// Pass 3: nothing moves; the screening ends.
TEST_F(CheckRatioTest, PassesMarksAndPrintoutOfAWorkedCase) {
  groups.ngroup = 2;
  groups.ratio_limit_1 = 1.0f;
  groups.ratio_limit_2 = 3.0f;
  set_run(2, {{1.0f, 0.25f, 1, 0},
              {1.0f, 0.36f, 1, 0},
              {1.0f, 0.36f, 1, 0},
              {1.0f, 0.36f, 1, 0},
              {2.0f, 0.36f, 1, 0},
              {0.0f, 0.0f, 1, 0},
              {1.0f, 4.0f, 1, 0},
              {0.5f, 0.25f, 2, 0},
              {5.0f, 0.25f, 0, 0},
              {1.0f, 0.25f, 1, 1}});

  check_ratio(name256("run2.raw"), 2);

  EXPECT_EQ(marks(), (std::vector<std::int32_t>{2, 0, 0, 0, 1, -1, -2, 0, 0, 1}));
  const std::string group2 =
      " Grp:   2    1 Dets, mean ratio:  0.50000E+00, and mean dev.:  0.00000E+00\n"
      " Next RMS test values:  0.50000E+00  0.50000E+00\n";
  const std::string later_pass =
      "     4 good spectra. \n"
      " Grp:   1    3 Dets, mean ratio:  0.10000E+01, and mean dev.:  0.00000E+00\n"
      " Next RMS test values:  0.60000E+00  0.60000E+00\n" +
      group2;
  EXPECT_EQ(out->text,
            crlf("   10 good spectra at start\n"
                 " 0. 0.\n"
                 " Pass  1;     7 good spectra. \n"
                 " Grp:   1    6 Dets, mean ratio:  0.11667E+01, and mean dev.:  0.37268E+00\n"
                 " Next RMS test values:  0.51000E+00  0.16000E+01\n" +
                 group2 +
                 " 0. 0.\n"
                 " Pass  2;" + later_pass +
                 " 0. 0.\n"
                 " Pass  3;" + later_pass +
                 "     4 spectra in  2 groups to file run2.grp" + std::string(42, ' ')));
  // write_groups ended the call.
  EXPECT_EQ(read_file("run2.grp"), crlf("     2\n     -3     2     3     4\n     -1     8\n"));
  EXPECT_EQ(records_of(read_file("spec.bad"))[0], "     1        2");
}

// The first pass judges ratios against its starting band alone, from 1.0e-5
// up; a ratio equal to the limit is accepted. One spectrum in one group, so
// its mean stays below 0.2 and the screening ends after that pass.
TEST_F(CheckRatioTest, FirstPassLowerLimitIsOneInAHundredThousand) {
  struct Case {
    float ratio;
    std::int32_t mark;
  };
  const float limit = 1.0e-5f;
  for (const Case& c : {Case{std::nextafter(limit, 0.0f), -1}, Case{limit, 0},
                        Case{std::nextafter(limit, 1.0f), 0}, Case{0.99e-5f, -1},
                        Case{1.01e-5f, 0}}) {
    SCOPED_TRACE(c.ratio);
    reset_records();
    groups.ngroup = 1;
    set_run(2, {{c.ratio, 0.0f, 1, 0}});
    check_ratio(name256("run2.raw"), 2);
    EXPECT_EQ(marks(), (std::vector<std::int32_t>{c.mark}));
  }
}

TEST_F(CheckRatioTest, SpectrumThirteenRecord) {
  // With 13 spectra the record shows spectrum 13's ratio and error; with
  // fewer it shows 0 and 0 (nothing is read beyond the run's spectra).
  std::vector<Spectrum> spectra(13, {1.0f, 1.0f, 0, 0});
  spectra[12] = {1.5f, 0.25f, 0, 0};
  set_run(2, spectra);
  check_ratio(name256("run2.raw"), 2);
  EXPECT_EQ(records_of(out->text)[1], " 1.5 0.5");

  reset_records();
  out->text.clear();
  spectra.resize(12);
  set_run(2, spectra);
  spec_ratio.ratio[2][13] = 9.0f;  // beyond nspec: not the run's
  check_ratio(name256("run2.raw"), 2);
  EXPECT_EQ(records_of(out->text)[1], " 0. 0.");
}

TEST_F(CheckRatioTest, NoGroupsMeansOnePassAndNoMarks) {
  set_run(2, {{0.0f, 0.0f, 0, 0}, {1.0f, 1.0f, 0, 0}, {200.0f, 1.0f, 1, 0}});
  check_ratio(name256("run2.raw"), 2);
  EXPECT_EQ(marks(), (std::vector<std::int32_t>{0, 0, 0}));
  const auto rec = records_of(out->text);
  ASSERT_GE(rec.size(), 4u);
  EXPECT_EQ(rec[0], "    3 good spectra at start");
  EXPECT_EQ(rec[2], " Pass  1;     0 good spectra. ");
  EXPECT_EQ(rec.back(), "     0 spectra in  0 groups to file run2.grp" + std::string(42, ' '));
  EXPECT_EQ(read_file("spec.bad"), crlf("     1        0\n     2        0\n     3        0\n"));
}

TEST_F(CheckRatioTest, EarlierMarksStayAndLimitsStartAfreshPerRun) {
  // Run 2 marks spectrum 1 (ratio 0) -1. For run 3 its ratio is normal, but
  // it is not examined again; run 3's band starts from 1e-5..100 again, so
  // a group mean that has moved a lot is accepted in its first pass.
  groups.ngroup = 1;
  groups.ratio_limit_1 = 3.0f;
  groups.ratio_limit_2 = 100.0f;
  set_run(2, {{0.0f, 0.0f, 1, 0}, {1.0f, 1.0f, 1, 0}, {1.0f, 1.0f, 1, 0}});
  for (std::int32_t s = 1; s <= 3; ++s) {
    spec_ratio.ratio[3][s] = 50.0f;
    spec_ratio.ratio_var[3][s] = 1.0f;
  }
  check_ratio(name256("run2.raw"), 2);
  EXPECT_EQ(marks(), (std::vector<std::int32_t>{-1, 0, 0}));
  out->text.clear();
  check_ratio(name256("run3.raw"), 3);
  EXPECT_EQ(marks(), (std::vector<std::int32_t>{-1, 0, 0}));
  const auto rec = records_of(out->text);
  ASSERT_GE(rec.size(), 3u);
  EXPECT_EQ(rec[2], " Pass  1;     2 good spectra. ");
  EXPECT_EQ(rec[3], " Grp:   1    2 Dets, mean ratio:  0.50000E+02, and mean dev.:  0.00000E+00");
  EXPECT_EQ(read_file("run3.bad"), read_file("spec.bad"));
}

TEST_F(CheckRatioTest, AtMostTenPasses) {
  // Ratios 1.05^k, k = 0..49: every pass cuts the tails a little and moves
  // the mean by more than 1 %; the tenth pass changes no band and ends it.
  groups.ngroup = 1;
  groups.ratio_limit_1 = 2.0f;
  groups.ratio_limit_2 = 1.0e6f;
  std::vector<Spectrum> spectra;
  float r = 1.0f;
  for (int k = 0; k < 50; ++k, r *= 1.05f) spectra.push_back({r, 1.0f, 1, 0});
  set_run(2, spectra);
  check_ratio(name256("run2.raw"), 2);
  std::int32_t passes = 0;
  for (const auto& line : records_of(out->text)) passes += line.rfind(" Pass ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(passes, 10);
  EXPECT_NE(out->text.find(" Pass 10;"), std::string::npos);
}
