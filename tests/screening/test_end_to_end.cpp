// The whole program on RAW runs with injected faults: a dead detector, a hot
// one, a noisy one and single-channel spikes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rawwriter/raw_writer.h"
#include "support/random.h"
#include "support/support.h"

namespace {

// A count with mean `m` and Poisson-like spread.
std::int32_t noisy_count(SeededRandom& n, double m) {
  const double c = std::round(m + std::sqrt(m) * n.normal());
  return static_cast<std::int32_t>(c < 0 ? 0 : c);
}

constexpr std::int32_t nspec = 41;  // groups 1..20 and 21..40; 41 is the monitor
constexpr std::int32_t ntc = 200;
constexpr std::int32_t dead = 5;    // no counts in run 2
constexpr std::int32_t noisy = 12;  // wildly fluctuating channels in every run
constexpr std::int32_t hot = 25;    // three times the counts in run 2
constexpr std::int32_t spiky_a = 8;   // one channel doubled in run 3
constexpr std::int32_t spiky_b = 30;  // one channel doubled in run 2

double expected_count(std::int32_t s, std::int32_t c) {
  return 1000.0 * (0.8 + 0.01 * s) * (1.0 + 0.5 * std::sin(c / 30.0));
}

// Counts of one period: the expected counts times `beam`, with noise.
std::vector<std::vector<std::int32_t>> period_counts(SeededRandom& n, double beam, int run) {
  std::vector<std::vector<std::int32_t>> sp(nspec + 1, std::vector<std::int32_t>(ntc + 1, 0));
  for (std::int32_t s = 1; s <= nspec; ++s) {
    for (std::int32_t c = 1; c <= ntc; ++c) {
      double m = beam * expected_count(s, c);
      if (s == noisy) m *= 0.2 + 1.6 * n.uniform();
      if (s == hot && run == 2) m *= 3.0;
      sp[s][c] = noisy_count(n, m);
    }
  }
  if (run == 2) {
    sp[dead].assign(ntc + 1, 0);
    sp[spiky_b][77] *= 2;
  }
  if (run == 3) sp[spiky_a][120] *= 2;
  return sp;
}

RawRun run_file(std::uint64_t seed, double beam, int run, std::int32_t nper, std::int32_t ntc1 = ntc) {
  RawRun r = sample_run(nspec, nspec, ntc1, nper);
  SeededRandom n(seed);
  r.counts.clear();
  for (std::int32_t p = 1; p <= nper; ++p) {
    // In a two-period run only period 2 is the one asked for; period 1
    // holds nothing, so reading the wrong period shows.
    auto sp = (nper == 2 && p == 1)
                  ? std::vector<std::vector<std::int32_t>>(nspec + 1, std::vector<std::int32_t>(ntc1 + 1, 0))
                  : period_counts(n, beam, run);
    for (auto& c : sp) c.resize(static_cast<std::size_t>(ntc1) + 1);
    r.counts.insert(r.counts.end(), sp.begin(), sp.end());
  }
  return r;
}

std::string control(std::int32_t start_mode, const std::vector<std::string>& run_lines) {
  std::string s =
      "'x' '!' 'xx_'\n"
      "TESTINST !\n"
      "end to end ! notes\n"
      "data/ !\n"
      "none !\n"
      "groups.dat !\n"
      "41\n"
      "0 0\n"
      "5.0\n"
      "3.0 10.0\n" +
      std::to_string(start_mode) + "\n";
  for (const auto& l : run_lines) s += l + " !\n";
  return s;
}

// Two numbers per record after `skip` records: spectrum -> value.
std::map<std::int32_t, std::int32_t> pairs(const std::string& text, int skip) {
  std::map<std::int32_t, std::int32_t> m;
  std::istringstream in(text);
  std::string line;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i < skip) continue;
    std::istringstream l(line);
    std::int32_t a = 0, b = 0;
    if (l >> a >> b) m[a] = b;
  }
  return m;
}

// The members of every group of a grouping file, in order.
std::vector<std::vector<std::int32_t>> groups_of(const std::string& text) {
  std::istringstream in(text);
  std::int32_t ngroup = 0;
  in >> ngroup;
  std::vector<std::vector<std::int32_t>> g(static_cast<std::size_t>(ngroup));
  for (auto& members : g) {
    std::int32_t c = 0;
    in >> c;
    members.resize(static_cast<std::size_t>(-c));
    for (auto& m : members) in >> m;
  }
  return g;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("data");
    // The reference run has two periods (so that period 2 of a later run
    // is in range); period 2 is the one compared.
    write_raw("data/run1.raw", run_file(11, 1.0, 1, 2));
    RawRun r2 = run_file(22, 1.2, 2, 1);
    r2.compression = 1;
    write_raw("data/run2.raw", r2);
    write_raw("data/run3.raw", run_file(33, 0.8, 3, 2));
    write_file("groups.dat", "2\n2 1 20\n2 21 40\n");
  }
  int run_program(const std::string& ctl) {
    write_file("morlavine.dat", ctl);
    return run_command("'" + std::string(MV_BINARY) + "' > stdout.txt 2> stderr.txt");
  }
  TempDir dir;
  const std::vector<std::string> runs = {"run1.raw 2", "run2.raw 1", "run3.raw 2"};
};

}  // namespace

TEST_F(EndToEnd, FaultySpectraAreMarkedAndSpikySpectraDropped) {
  ASSERT_EQ(run_program(control(1, runs)), 0) << read_file("stderr.txt");
  const auto marks = pairs(read_file("spec.bad"), 0);
  ASSERT_EQ(marks.size(), 41u);
  for (std::int32_t s = 1; s <= nspec; ++s) {
    std::int32_t want = 0;
    if (s == dead) want = -1;
    if (s == hot || s == noisy) want = 1;  // noise inflates a ratio of counts
    EXPECT_EQ(marks.at(s), want) << "spectrum " << s;
  }
  EXPECT_EQ(read_file("run3.bad"), read_file("spec.bad"));
  // run2.bad holds the marks after run 2's screening: the same here, as
  // run 3 finds nothing new.
  EXPECT_EQ(read_file("run2.bad"), read_file("spec.bad"));

  const auto spikes = pairs(read_file("spike.dat"), 4);
  ASSERT_EQ(spikes.size(), 41u);
  for (std::int32_t s = 1; s <= nspec; ++s) {
    if (s == noisy) {
      EXPECT_GT(spikes.at(s), 3) << "spectrum " << s;
    } else {
      EXPECT_EQ(spikes.at(s), (s == spiky_a || s == spiky_b) ? 1 : 0) << "spectrum " << s;
    }
  }

  // The grouping files lack the bad and the spiky spectra (spikes are all
  // counted before the first run is screened).
  std::vector<std::int32_t> g1, g2;
  for (std::int32_t s = 1; s <= 20; ++s)
    if (s != dead && s != noisy && s != spiky_a) g1.push_back(s);
  for (std::int32_t s = 21; s <= 40; ++s)
    if (s != hot && s != spiky_b) g2.push_back(s);
  const std::vector<std::vector<std::int32_t>> want = {g1, g2};
  EXPECT_EQ(groups_of(read_file("run2.grp")), want);
  EXPECT_EQ(groups_of(read_file("run3.grp")), want);

  // Ratio files: the monitor's row shows 1; healthy spectra lie close to it.
  for (const char* rat : {"run2.rat", "run3.rat"}) {
    const std::string text = read_file(rat);
    ASSERT_FALSE(text.empty()) << rat;
    EXPECT_NE(text.find("\r\n    41  0.100000E+01 "), std::string::npos) << rat;
    std::istringstream in(text);
    std::string line;
    for (int i = 0; i < 4; ++i) std::getline(in, line);
    for (std::int32_t s = 1; s <= nspec; ++s) {
      std::getline(in, line);
      std::istringstream l(line);
      std::int32_t n = 0;
      double ratio = 0, err = 0;
      l >> n >> ratio >> err;
      EXPECT_EQ(n, s);
      if (s != dead && s != hot && s != noisy) {
        EXPECT_NEAR(ratio, 1.0, 0.02) << rat << " " << s;
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists("run1.rat"));
  const std::string out = read_file("stdout.txt");
  EXPECT_NE(out.find(" Done get ratio\r\n"), std::string::npos);
  EXPECT_NE(out.find("    35 spectra in  2 groups to file run2.grp"), std::string::npos);
}

TEST_F(EndToEnd, SecondInvocationContinuesFromTheResultFiles) {
  ASSERT_EQ(run_program(control(1, runs)), 0) << read_file("stderr.txt");
  const std::string first_bad = read_file("spec.bad");
  // Only run 2 again: the marks read back stay, the spike counts grow by
  // those found again in runs 1 and 2.
  ASSERT_EQ(run_program(control(2, {"run1.raw 2", "run2.raw 1"})), 0) << read_file("stderr.txt");
  const std::string out = read_file("stdout.txt");
  EXPECT_EQ(out.find("DIFFERENT"), std::string::npos) << out;
  EXPECT_EQ(read_file("spec.bad"), first_bad);
  const auto spikes = pairs(read_file("spike.dat"), 4);
  EXPECT_EQ(spikes.at(spiky_a), 1);  // found in run 3 only, read back
  EXPECT_EQ(spikes.at(spiky_b), 2);  // read back, and found again in run 2
  EXPECT_EQ(spikes.at(1), 0);
  // Run 2's screening skips the spectra marked before: the pass starts
  // without them.
  EXPECT_NE(out.find(" Pass  1;    37 good spectra. "), std::string::npos) << out;
}

TEST_F(EndToEnd, RunThatCannotBeComparedStopsBeforeAnyResultFile) {
  // A first invocation leaves its result files; a second one whose last run
  // has another number of time channels, or no period 2, must leave them
  // as they are and end with status 2.
  ASSERT_EQ(run_program(control(1, runs)), 0) << read_file("stderr.txt");
  std::map<std::string, std::string> before;
  for (const char* f : {"spec.bad", "spike.dat", "run2.bad", "run2.grp", "run2.rat"})
    before[f] = read_file(f);
  write_raw("data/run4.raw", run_file(44, 1.0, 4, 1, ntc - 1));

  struct Case {
    const char* what;
    std::vector<std::string> runs;
    const char* reason;
  } const cases[] = {
      {"other time channels", {"run1.raw 2", "run2.raw 1", "run4.raw 1"},
       "has 199 time channels, the reference run has 200"},
      {"no such period", {"run1.raw 2", "run2.raw 1", "run2.raw 2"}, "outside the file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_program(control(2, c.runs)), 2) << c.what;
    const std::string err = read_file("stderr.txt");
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find("run"), std::string::npos) << err;
    for (const auto& [name, bytes] : before) EXPECT_EQ(read_file(name), bytes) << c.what << " " << name;
  }
}
