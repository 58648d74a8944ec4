// The example generator: the program's verdict on the generated runs must be
// exactly the list of faults put into them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "example/example.h"
#include "example/mask.h"
#include "example/summary.h"
#include "rawfile/rawfile.h"
#include "records/records.h"
#include "support/support.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

const std::string gen = MV_EXAMPLE_GEN;
const std::string summary = MV_EXAMPLE_SUMMARY;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Generates the small example in `dir` with the generator's command line and
// screens it there with the program.
void generate_and_screen(const fs::path& dir, const std::string& extra) {
  const std::string cmd = quoted(gen) + " --out " + quoted(dir.string()) +
                          " --spectra 600 --channels 1000 --runs 5 " + extra + " > /dev/null";
  ASSERT_EQ(run_command(cmd), 0) << cmd;
  const std::string run =
      "cd " + quoted(dir.string()) + " && " + quoted(MV_BINARY) + " > morlavine.log 2> err.txt";
  ASSERT_EQ(run_command(run), 0) << read_file(dir / "err.txt");
}

struct Expected {
  std::vector<std::int32_t> mark, spikes;
  std::vector<std::string> run;  // run file in which the fault starts
};

Expected expected_from(const fs::path& list, std::size_t nspec) {
  Expected e{std::vector<std::int32_t>(nspec + 1, 0), std::vector<std::int32_t>(nspec + 1, 0),
             std::vector<std::string>(nspec + 1)};
  for (const ListedFault& f : read_fault_list(list.string())) {
    const auto s = static_cast<std::size_t>(f.spectrum);
    if (f.kind == "spike") {
      ++e.spikes[s];
    } else {
      e.mark[s] = f.mark;
      e.run[s] = f.run;
    }
  }
  return e;
}

class ExampleScreening : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_records();
    reset_rawfile();
  }
  TempDir tmp;
};

TEST_F(ExampleScreening, VerdictIsExactlyTheInjectedFaults) {
  generate_and_screen(tmp.path, "");
  const ScreeningResult res = read_result(tmp.path.string());
  ASSERT_EQ(res.nspec, 600);
  ASSERT_EQ(res.runs.size(), 4u);
  const Expected want = expected_from(tmp.path / example_faults_file, 600);

  // Every kind of mark and spikes are in the list.
  for (std::int32_t m : {-2, -1, 1, 2})
    EXPECT_NE(std::count(want.mark.begin(), want.mark.end(), m), 0) << "mark " << m;
  EXPECT_NE(std::count(want.spikes.begin(), want.spikes.end(), 2), 0);

  for (std::size_t s = 1; s <= 600; ++s) {
    EXPECT_EQ(res.mark[s], want.mark[s]) << "spec.bad, spectrum " << s;
    EXPECT_EQ(res.spikes[s], want.spikes[s]) << "spike.dat, spectrum " << s;
  }
  // Each run's own bad file holds the marks set up to that run: a fault shows
  // from the run it starts in (a fault of the reference run from the first
  // screened run).
  for (std::size_t r = 0; r < res.runs.size(); ++r) {
    const RunResult& run = res.runs[r];
    ASSERT_EQ(run.mark.size(), 601u) << run.stem;
    for (std::size_t s = 1; s <= 600; ++s) {
      if (want.mark[s] == 0) {
        EXPECT_EQ(run.mark[s], 0) << run.stem << " spectrum " << s;
        continue;
      }
      const std::string from = want.run[s] == "MVD01001.raw" ? "MVD01002" : want.run[s].substr(0, 8);
      EXPECT_EQ(run.mark[s], run.stem >= from ? want.mark[s] : 0) << run.stem << " spectrum " << s;
    }
  }
  // The summary tool agrees, and says so.
  const std::string cmd = quoted(summary) + " " + quoted(tmp.path.string()) + " --expect " +
                          quoted((tmp.path / example_faults_file).string()) + " > summary.txt";
  EXPECT_EQ(run_command(cmd), 0);
  EXPECT_NE(read_file("summary.txt").find("and nothing else is marked"), std::string::npos)
      << read_file("summary.txt");
}

// The masks of the example name exactly the faulty spectra of faults.txt and
// every detector that feeds them, by the generator's own detector table (a
// shared spectrum gives both its tubes), and the XML mask reads back as
// Mantid's mask format.
TEST_F(ExampleScreening, MasksNameTheFaultyDetectorsAndSpectra) {
  generate_and_screen(tmp.path, "");
  ExampleOptions o;
  o.spectra = 600;
  o.channels = 1000;
  o.runs = 5;
  const Example ex = plan_example(o);
  std::vector<std::int32_t> spectra, udets;
  bool shared = false;
  for (const ListedFault& f : read_fault_list((tmp.path / example_faults_file).string())) {
    if (f.mark == 0) continue;
    spectra.push_back(f.spectrum);
    const auto& dets = ex.inst.dets_of_spec[static_cast<std::size_t>(f.spectrum)];
    shared = shared || dets.size() == 2;
    for (std::int32_t d : dets) udets.push_back(ex.inst.detectors[static_cast<std::size_t>(d) - 1].udet);
  }
  std::sort(spectra.begin(), spectra.end());
  std::sort(udets.begin(), udets.end());
  ASSERT_TRUE(shared) << "no faulty spectrum of two tubes in the example";
  ASSERT_GT(udets.size(), spectra.size());

  // --masks: mask.xml and mask.msk in the job's directory, and their record.
  const std::string cmd = quoted(summary) + " " + quoted(tmp.path.string()) + " --masks > summary.txt";
  ASSERT_EQ(run_command(cmd), 0) << read_file("summary.txt");
  EXPECT_EQ(read_file(tmp.path / "mask.msk"), number_ranges(spectra, " ") + "\r\n");
  EXPECT_NE(read_file(tmp.path / mask_record_file).find(" detector mask: " + std::to_string(udets.size()) + " mask.xml\r\n"),
            std::string::npos);
  // A mark the screening never gives is refused, and writes nothing.
  const std::string mask_files = " --mask-xml " + quoted((tmp.path / "empty.xml").string()) + " --mask-spectra " +
                                 quoted((tmp.path / "empty.msk").string());
  EXPECT_EQ(run_command(quoted(summary) + " " + quoted(tmp.path.string()) + " --marks 7" + mask_files +
                        " > empty.txt 2> empty.err"),
            2);
  EXPECT_EQ(read_file("empty.err"),
            "morlavine_summary: --marks needs marks of -2, -1, 1, 2 separated by commas, not 7; see --help\n");
  EXPECT_FALSE(fs::exists(tmp.path / "empty.msk"));
  // A job where nothing is marked (one without a job record, whose spec.bad
  // holds no mark): empty masks, and said so.
  {
    fs::remove(tmp.path / "morlavine.job");
    std::string zero;
    InFile bad;
    ASSERT_TRUE(open_in(bad, (tmp.path / "spec.bad").string()));
    std::string rec;
    while (read_record(bad, rec)) {
      char line[32];
      std::snprintf(line, sizeof line, "%6d%9d\r\n", std::atoi(rec.c_str()), 0);
      zero += line;
    }
    close_in(bad);
    write_file(tmp.path / "spec.bad", zero);
  }
  const std::string empty = quoted(summary) + " " + quoted(tmp.path.string()) + " --marks -1" + mask_files +
                            " > empty.txt";
  ASSERT_EQ(run_command(empty), 0) << read_file("empty.txt");
  EXPECT_NE(read_file("empty.txt").find(" Masked: nothing: no spectrum has a mark that masks it"), std::string::npos)
      << read_file("empty.txt");

  // Parsed back with Python's XML parser (the root, one group holding one
  // detids element or none, its ranges expanded) and as the .msk form (lines
  // of spectrum numbers and ranges).
  if (run_command("python3 -c 'import xml.etree.ElementTree' 2> /dev/null") != 0)
    GTEST_SKIP() << "no python3 to parse the masks with";
  write_file("parse.py",
             "import sys, re, xml.etree.ElementTree as ET\n"
             "def expand(items):\n"
             "    out = []\n"
             "    for item in items:\n"
             "        a, _, b = item.partition('-')\n"
             "        out += range(int(a), int(b or a) + 1)\n"
             "    return out\n"
             "root = ET.parse(sys.argv[1]).getroot()\n"
             "print(root.tag, [c.tag for c in root], [[g.tag for g in c] for c in root])\n"
             "ids = [i for d in root.iter('detids') for i in expand(d.text.split(','))]\n"
             "print(' '.join(map(str, ids)))\n"
             "text = open(sys.argv[2], newline='').read()\n"
             "assert all(re.fullmatch(r'(\\d+(-\\d+)?( \\d+(-\\d+)?)*)?\\r', l) for l in text.split('\\n')[:-1]), text\n"
             "print(' '.join(map(str, expand(text.split()))))\n");
  ASSERT_EQ(run_command("python3 parse.py " + quoted((tmp.path / "mask.xml").string()) + " " +
                        quoted((tmp.path / "mask.msk").string()) + " > parsed.txt 2>&1"),
            0)
      << read_file("parsed.txt");
  std::string want = "detector-masking ['group'] [['detids']]\n";
  for (std::size_t i = 0; i < udets.size(); ++i) want += (i ? " " : "") + std::to_string(udets[i]);
  want += "\n";
  for (std::size_t i = 0; i < spectra.size(); ++i) want += (i ? " " : "") + std::to_string(spectra[i]);
  EXPECT_EQ(read_file("parsed.txt"), want + "\n");
  EXPECT_EQ(read_file(tmp.path / "mask.xml").rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
  ASSERT_EQ(run_command("python3 parse.py " + quoted((tmp.path / "empty.xml").string()) + " " +
                        quoted((tmp.path / "empty.msk").string()) + " > parsed.txt 2>&1"),
            0)
      << read_file("parsed.txt");
  EXPECT_EQ(read_file("parsed.txt"), "detector-masking ['group'] [[]]\n\n\n");
}

TEST_F(ExampleScreening, PlainCountsGiveTheSameResultFiles) {
  generate_and_screen(tmp.path / "packed", "");
  generate_and_screen(tmp.path / "plain", "--plain");
  EXPECT_LT(fs::file_size(tmp.path / "packed/data/MVD01002.raw"),
            fs::file_size(tmp.path / "plain/data/MVD01002.raw"));
  for (const char* f : {"spec.bad", "spike.dat", "MVD01003.rat", "MVD01005.grp"})
    EXPECT_EQ(read_file(tmp.path / "packed" / f), read_file(tmp.path / "plain" / f)) << f;
}

TEST(ExampleGenerator, SameOptionsSameBytes) {
  TempDir tmp;
  ExampleOptions o;
  o.spectra = 600;
  o.channels = 1000;
  o.runs = 2;
  o.out_dir = "a";
  write_example(plan_example(o));
  o.out_dir = "b";
  write_example(plan_example(o));
  o.out_dir = "c";
  o.seed = 2;
  write_example(plan_example(o));
  for (const char* f : {"data/MVD01001.raw", "data/MVD01002.raw", "morlavine.dat", "mvdiff.grp", "mvdiff.cal",
                        "faults.txt"}) {
    EXPECT_FALSE(read_file(fs::path("a") / f).empty()) << f;
    EXPECT_EQ(read_file(fs::path("a") / f), read_file(fs::path("b") / f)) << f;
  }
  EXPECT_NE(read_file("a/data/MVD01002.raw"), read_file("c/data/MVD01002.raw"));
  EXPECT_NE(read_file("a/faults.txt"), read_file("c/faults.txt"));
}

// The plan holds at the sizes the options allow, the benchmark's included:
// planning replays the screening and throws when a fault would be missed or
// a sound spectrum marked.
TEST(ExampleGenerator, PlansHoldAcrossSizes) {
  struct Size {
    std::int32_t spectra, channels, runs;
  };
  for (const Size& z : {Size{600, 1000, 2}, Size{600, 1000, 20}, Size{3000, 1000, 9}, Size{8500, 2000, 20}}) {
    ExampleOptions o;
    o.spectra = z.spectra;
    o.channels = z.channels;
    o.runs = z.runs;
    const Example ex = plan_example(o);
    const Verdict v = expected_verdict(ex);
    EXPECT_NE(std::count(v.mark.begin(), v.mark.end(), -1), 0) << z.spectra << " " << z.runs;
    EXPECT_NE(std::count(v.mark.begin(), v.mark.end(), 1), 0) << z.spectra << " " << z.runs;
    // The groups file limit: at most 2000 spectra in a bank.
    for (const Bank& b : ex.inst.banks) EXPECT_LE(b.nspec, 2000) << b.name;
    EXPECT_LE(ex.inst.detectors.size(), 10000u);
  }
}

TEST(ExampleGenerator, RefusesOptionsOutsideItsLimits) {
  struct Case {
    std::int32_t spectra, channels, runs;
    const char* word;
  };
  for (const Case& c :
       {Case{599, 1000, 5, "spectra"}, Case{8501, 1000, 5, "spectra"}, Case{600, 999, 5, "channels"},
        Case{600, 7500, 5, "channels"}, Case{600, 1000, 1, "runs"}, Case{600, 1000, 101, "runs"}}) {
    ExampleOptions o;
    o.spectra = c.spectra;
    o.channels = c.channels;
    o.runs = c.runs;
    EXPECT_NE(check_options(o).find(c.word), std::string::npos)
        << c.spectra << " " << c.channels << " " << c.runs;
    EXPECT_THROW(plan_example(o), std::runtime_error);
  }
  TempDir tmp;
  for (const char* args : {"--spectra 100", "--runs x", "--bogus", "--seed"}) {
    const std::string cmd = quoted(gen) + " --out x " + args + " > out.txt 2> err.txt";
    EXPECT_EQ(run_command(cmd), 2) << args;
    EXPECT_EQ(read_file("err.txt").rfind("morlavine_example: ", 0), 0u) << args;
    EXPECT_TRUE(read_file("err.txt").ends_with("; see --help\n")) << args;
  }
  EXPECT_FALSE(fs::exists("x"));
}

// The screening's decisions on known ratios: what makes a fault visible.
TEST(ScreenModel, MarksOfTheFaultKinds) {
  struct Case {
    const char* what;
    std::int32_t nspec;           // spectra in the one group
    std::vector<float> outliers;  // ratios of spectra 1.. (the rest are sound)
    double intensity;
    std::vector<std::int32_t> marks;  // of the outliers
  };
  const std::vector<Case> cases = {
      {"dead and hot in a big bank", 150, {0.0f, 250.0f}, 1.0, {-1, 1}},
      {"weak and warm, one per bank", 150, {0.3f}, 1.0, {-1}},
      {"warm", 150, {4.0f}, 1.0, {1}},
      {"noisy pair in the small bank", 12, {6.0f, 0.3f}, 1.2, {-2, 2}},
      {"a mild noisy pair spreads its errors too little", 12, {2.0f, 0.6f}, 1.2, {0, 0}},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::size_t>(c.nspec);
    std::vector<std::vector<float>> ratio(3, std::vector<float>(n + 1, 1.0f));
    for (std::size_t s = 1; s <= n; ++s)
      ratio[2][s] = 1.0f + 0.015f * static_cast<float>((s * 37) % 7) - 0.045f;
    for (std::size_t i = 0; i < c.outliers.size(); ++i) ratio[2][i + 1] = c.outliers[i];
    std::vector<std::int32_t> group(n + 1, 1);
    group[0] = 0;
    const Verdict v = screen_model(ratio, {1.0, 1.0, c.intensity}, group, 1, 1000, 6.0f, 2.0f);
    for (std::size_t s = 1; s <= n; ++s) {
      const std::int32_t want = s <= c.marks.size() ? c.marks[s - 1] : 0;
      EXPECT_EQ(v.mark[s], want) << c.what << ", spectrum " << s;
    }
  }
}

}  // namespace
