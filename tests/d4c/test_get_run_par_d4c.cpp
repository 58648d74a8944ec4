// D4C set-up: detector sets per position, bank-edge marks in spec.bad, and
// the refusals of runs that cannot be set up.
#include <cmath>

#include "d4c/get_run_par_d4c.h"
#include "d4c_fixture.h"

namespace {

// Writes small D4C run files, calls get_run_par_d4c on their names and checks what it leaves in
// run_par, groups.ibad, spec.bad and the captured standard output. A position's detector set has
// 577 spectra, one monitor and nine banks of 64 cells, spread over 10 modules; the expected totals
// are multiples of these. The D4cTest fixture supplies a new working directory and reset records,
// so marks that should count as earlier ones must be in spec.bad before the call.
struct SetCase {
  const char* what;
  std::vector<float> angles;
  std::int32_t ndet;
  std::int32_t nmod;
};

class D4cSets : public D4cTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(D4cSets, OneSetPerDistinctPosition) {
  const SetCase& c = GetParam();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < c.angles.size(); ++i)
    names.push_back(run_at("run" + std::to_string(i + 1) + ".dat", c.angles[i]));
  get_run_par_d4c(names, static_cast<std::int32_t>(names.size()));
  EXPECT_EQ(run_par.ndet, c.ndet) << c.what;
  EXPECT_EQ(run_par.nmod, c.nmod) << c.what;
  // There is one period, so the spectra of a period are the whole count, and spectra are numbered
  // like the detectors.
  EXPECT_EQ(run_par.nspec, c.ndet);
  EXPECT_EQ(run_par.nspec_period, c.ndet);
  EXPECT_EQ(run_par.nper, 1);
}

// A run adds a set when its angle lies 1.0e-4 or more from the modules already there. With a set
// at 10 the banks stand at 10, 25, ... 130 (10 + 8 * 15) and the monitor at 180, so 25, 130 and
// 180 add nothing. The limit is tried with neighbouring float values: 10.0001f is about 1.0014e-4
// above 10 and gives a second set, 10.00009f is about 0.896e-4 above and does not.
INSTANTIATE_TEST_SUITE_P(
    Angles, D4cSets,
    ::testing::Values(SetCase{"two runs, one angle", {10.0f, 10.0f}, 577, 10},
                      SetCase{"a third run at a new angle", {10.0f, 10.0f, 40.5f}, 1154, 20},
                      SetCase{"25 is the second bank of 10", {10.0f, 25.0f}, 577, 10},
                      SetCase{"130 is the ninth bank of 10", {10.0f, 130.0f}, 577, 10},
                      SetCase{"180 is the monitor's angle", {10.0f, 180.0f}, 577, 10},
                      SetCase{"less than 1.0e-4 apart", {10.0f, 10.00009f}, 577, 10},
                      SetCase{"1.0e-4 apart", {10.0f, 10.0001f}, 1154, 20},
                      SetCase{"only the runs counted are read", {10.0f}, 577, 10}));

TEST_F(D4cTest, RunCountLimitsTheRunsRead) {
  // The second run stands at a new angle, so reading it would show as 1154 detectors.
  std::vector<std::string> names{run_at("a.dat", 10.0f), run_at("b.dat", 40.5f)};
  get_run_par_d4c(names, 1);
  EXPECT_EQ(run_par.ndet, 577);
}

TEST_F(D4cTest, TablesOfTwoSets) {
  std::vector<std::string> names{run_at("a.dat", 10.0f), run_at("b.dat", 12.5f)};
  get_run_par_d4c(names, 2);
  ASSERT_EQ(run_par.nmod, 20);
  const float first_set[] = {180.0f, 10.0f, 25.0f, 40.0f, 55.0f, 70.0f,
                             85.0f,  100.0f, 115.0f, 130.0f};
  for (int k = 1; k <= 10; ++k) {
    EXPECT_EQ(run_par.mod_angle[k], first_set[k - 1]) << "module " << k;
    // Modules 11 to 20 repeat the pattern for the second set: module 11 is its monitor, module 12
    // its first bank at 12.5, module 20 its ninth at 12.5 + 8 * 15 = 132.5. These values are exact
    // in a float, so they can be compared for equality.
    EXPECT_EQ(run_par.mod_angle[k + 10], k == 1 ? 180.0f : 12.5f + 15.0f * static_cast<float>(k - 2))
        << "module " << k + 10;
  }
  struct Det { std::int32_t k, crat, modn; };
  // The detectors picked sit where the module number changes: monitor 1, bank 1 from 2 to 65, bank
  // 2 from 66, and the last cell 577. The second set is the same shifted by 577, with crat one
  // higher and modn starting again at 1.
  for (Det d : {Det{1, 1, 1}, Det{2, 1, 2}, Det{65, 1, 2}, Det{66, 1, 3}, Det{577, 1, 10},
                Det{578, 2, 1}, Det{579, 2, 2}, Det{1154, 2, 10}}) {
    EXPECT_EQ(run_par.spec_of_det[d.k], d.k);
    EXPECT_EQ(run_par.crat[d.k], d.crat) << "detector " << d.k;
    EXPECT_EQ(run_par.modn[d.k], d.modn) << "detector " << d.k;
  }
}

TEST_F(D4cTest, ProgressLineAndRunHeaderOfTheLastRun) {
  D4cRun a;
  a.sample_record = "SAMPLE: vanadium rod";
  write_d4c_run("data/a.dat", a);
  D4cRun b;
  b.sample_record = "xx SAMPLE:: nickel";
  b.angle = 12.25f;
  write_d4c_run("data/b.dat", b);
  // The file name ends at the first blank, so "b.dat 1" must open data/b.dat.
  std::vector<std::string> names{fixed_text("a.dat", 256), fixed_text("b.dat 1", 256)};
  get_run_par_d4c(names, 2);
  // The header is what follows the first colon of the last run's record, which is why the second
  // colon of "::" stays in it.
  EXPECT_EQ(run_par.run_header, fixed_text(": nickel", 256));
  const std::string path_b = fixed_text("data/b.dat", 256);
  EXPECT_NE(out.text.find(" 1  " + fixed_text("data/a.dat", 256) + "  10.\r\n"), std::string::npos);
  EXPECT_NE(out.text.find(" 2  " + path_b + "  12.25\r\n"), std::string::npos);
}

TEST_F(D4cTest, RunHeaderStopsAtColumn80) {
  struct Case { std::string record; std::string header; };
  const std::string pad(70, 'x');  // "SAMPLE" + 70 = 76 characters before the colon
  // Only the first 80 columns count. In the second case the colon is at 79, so "c" at column 80 is
  // kept and "1234" is dropped. The cases share run_par, so the empty headers also show that the
  // "c" stored before them is overwritten.
  for (const Case& c : {Case{"SAMPLE: a name", " a name"},
                        Case{"SAMPLE" + pad + "ab:c" + "1234", "c"},        // colon at 79
                        Case{"SAMPLE" + pad + "abc:" + "1234", ""},         // colon at 80
                        Case{"SAMPLE" + pad + "abcd" + "1:34", ""}}) {      // colon at 82
    D4cRun r;
    r.sample_record = c.record;
    write_d4c_run("data/a.dat", r);
    std::vector<std::string> names{fixed_text("a.dat", 256)};
    get_run_par_d4c(names, 1);
    EXPECT_EQ(run_par.run_header, fixed_text(c.header, 256)) << c.record;
  }
}

std::int32_t count_of(const std::string& text, const std::string& piece) {
  std::int32_t n = 0;
  for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

TEST_F(D4cTest, SpecBadFreshHoldsTheBankEdges) {
  std::vector<std::string> names{run_at("a.dat", 10.0f), run_at("b.dat", 40.5f)};
  get_run_par_d4c(names, 2);
  const std::string bad = read_file("spec.bad");
  EXPECT_EQ(count_of(bad, "\r\n"), 1154);
  // Two sets of nine banks, with three cells marked at either end of a bank: 108 marks.
  EXPECT_EQ(count_of(bad, " -1\r\n"), 2 * 9 * 6);
  const std::string head = " 1 0\r\n 2 -1\r\n 3 -1\r\n 4 -1\r\n 5 0\r\n 6 0\r\n";
  EXPECT_EQ(bad.substr(0, head.size()), head);
  // The line end and blank in front of the number keep 3 from being found inside 63. Spectra 63 to
  // 65 close bank 1, 66 to 68 open bank 2.
  for (std::int32_t s : {63, 64, 65, 66, 67, 68, 577, 579, 1154})
    EXPECT_NE(bad.find("\r\n " + std::to_string(s) + " -1\r\n"), std::string::npos) << s;
  // These are the two monitors, 1 and 578, and the cells just inside the marked edges, such as 62
  // and 69.
  for (std::int32_t s : {1, 62, 69, 574, 578, 582, 1151})
    EXPECT_EQ(groups.ibad[s], 0) << s;
}

TEST_F(D4cTest, SpecBadKeepsEarlierMarks) {
  // Spectrum 8500 is the last the tables hold; 0 and 9000 are passed over.
  write_file("spec.bad", " 2 0\n 3 0\n 100 2\n 0 5\n 8500 3\n 9000 1\n 200 -2\n");
  std::vector<std::string> names{run_at("a.dat", 10.0f)};
  get_run_par_d4c(names, 1);
  EXPECT_EQ(groups.ibad[8500], 3);
  const std::string bad = read_file("spec.bad");
  // Spectra 2 and 3 came in as 0 but are bank edges, so the edge mark replaces the 0. Spectra 100
  // and 200 are inner cells and keep their own marks.
  EXPECT_NE(bad.find("\r\n 2 -1\r\n 3 -1\r\n"), std::string::npos);
  EXPECT_NE(bad.find("\r\n 100 2\r\n"), std::string::npos);
  EXPECT_NE(bad.find("\r\n 200 -2\r\n"), std::string::npos);
  // The mark of 8500 stays in the table, but the file is rewritten for the 577 spectra of the set
  // alone.
  EXPECT_EQ(count_of(bad, "\r\n"), 577);
}

TEST_F(D4cTest, SpecBadReadStopsAtAnUnreadableRecord) {
  write_file("spec.bad", " 100 2\n end of marks\n 200 2\n");
  std::vector<std::string> names{run_at("a.dat", 10.0f)};
  get_run_par_d4c(names, 1);
  // The unreadable record ends the reading without an error: the mark before it holds, the one
  // after it is not taken.
  EXPECT_EQ(groups.ibad[100], 2);
  EXPECT_EQ(groups.ibad[200], 0);
}

// A run whose file is missing: the open message, then a fatal error, and
// spec.bad is left as it was.
TEST_F(D4cTest, MissingRunFileIsRefused) {
  write_file("spec.bad", " 1 0\n 100 2\n");
  std::vector<std::string> names{run_at("a.dat", 10.0f), fixed_text("missing.dat", 256)};
  try {
    get_run_par_d4c(names, 2);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("data/missing.dat"), std::string::npos) << e.what();
  }
  EXPECT_NE(out.text.find(" Error code "), std::string::npos);
  EXPECT_NE(out.text.find("  when opening filedata/missing.dat\r\n"), std::string::npos) << out.text;
  // The first run was readable, so the unchanged text shows that spec.bad is not rewritten until
  // the later runs have been read too.
  EXPECT_EQ(read_file("spec.bad"), " 1 0\n 100 2\n");
}

// 14 positions (8078 spectra) fit the screening records; a 15th is refused
// before anything is written past them or spec.bad is rewritten.
TEST_F(D4cTest, FifteenthPositionIsRefused) {
  // Angles 1 to 15 differ by less than the 15 degrees between banks, so no run falls on a bank of
  // another and each needs its own set. A run at 16 would be the second bank of the run at 1.
  std::vector<std::string> names;
  for (int i = 1; i <= 15; ++i)
    names.push_back(run_at("r" + std::to_string(i) + ".dat", static_cast<float>(i)));
  get_run_par_d4c(names, 14);
  EXPECT_EQ(run_par.ndet, 14 * 577);
  // 8078 = 14 * 577 is the last cell of the last set and so a bank edge. A 15th set would end at
  // 8655, beyond 8500.
  EXPECT_EQ(groups.ibad[8078], -1);

  // The first call wrote spec.bad; it is removed so that its absence at the end says something
  // about the second call.
  std::filesystem::remove("spec.bad");
  reset_records();
  run_par.data_dir = fixed_text("data/", 256);
  run_par.data_dir_len = 5;
  try {
    get_run_par_d4c(names, 15);
    // ADD_FAILURE lets the checks below still run, where FAIL would leave the test here.
    ADD_FAILURE() << "the 15th position was taken";
  } catch (const StopProgram& stop) {
    // Standard error names the run file and the limit.
    EXPECT_EQ(stop.what, "Run 15 (data/r15.dat) at angle 15 would need detector set 15; the "
                         "screening holds at most 8500 spectra (D4C position limit)");
  }
  EXPECT_NE(out.text.find("\r\nget_run_par_d4c> Tried to generate more than   8500 spectra\r\n"),
            std::string::npos);
  EXPECT_NE(out.text.find("(data/r15.dat) at angle 15 would need detector set 15"),
            std::string::npos);
  EXPECT_EQ(run_par.ndet, 14 * 577);
  EXPECT_FALSE(std::filesystem::exists("spec.bad"));
}

TEST_F(D4cTest, UnreadableHeadersAreFatal) {
  D4cRun good;
  const std::string text = d4c_run_text(good);
  std::size_t s18 = 0;  // start of record S+18
  // Passes 21 line ends: the 3 records in front of the SAMPLE record, then S to S+17.
  for (int n = 0; n < 3 + 18; ++n) s18 = text.find('\n', s18) + 1;
  struct Case { const char* what; std::string text; };
  for (const Case& c : {Case{"no SAMPLE record", "one\ntwo\nthree\n"},
                        Case{"ends before S+18", text.substr(0, s18)},
                        Case{"angle not a number", text.substr(0, s18) + " 0.0 north\n"},
                        Case{"angle NaN", text.substr(0, s18) + " 0.0 NaN\n"},
                        Case{"angle infinite", text.substr(0, s18) + " 0.0 Inf\n"}}) {
    write_file("data/a.dat", c.text);
    std::vector<std::string> names{fixed_text("a.dat", 256)};
    EXPECT_THROW(get_run_par_d4c(names, 1), FatalError) << c.what;
    EXPECT_FALSE(std::filesystem::exists("spec.bad")) << c.what;
  }
}

}  // namespace
