// rawdump on the example's runs shows the values the generator wrote, and
// fails with a message and a non-zero status on files it cannot read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "example/example.h"
#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "records/records.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

const std::string rawdump = MV_RAWDUMP;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct Output {
  int status = 0;
  std::string out, err;
  std::vector<std::string> lines;  // standard output, one per record, line ends dropped
};

// Runs rawdump with `args` in the working directory.
Output dump(const std::string& args) {
  Output o;
  o.status = run_command(quoted(rawdump) + " " + args + " > out.txt 2> err.txt");
  o.out = read_file("out.txt");
  o.err = read_file("err.txt");
  std::istringstream in(o.out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    o.lines.push_back(l);
  }
  return o;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// The example's runs, written once for the suite: run 1 compressed (the
// reference, two periods), run 5 compressed (two periods), and run 1 plain.
class RawdumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ExampleOptions o;
    o.spectra = 600;
    o.channels = 1000;
    o.runs = 5;
    ex = new Example(plan_example(o));
    dir = new fs::path(fs::temp_directory_path() / ("mvtest-rawdump-" + std::to_string(::getpid())));
    fs::create_directories(*dir);
    ref = new RawRun(example_run(*ex, 1));
    last = new RawRun(example_run(*ex, 5));
    write_raw((*dir / "MVD01001.raw").string(), *ref);
    write_raw((*dir / "MVD01005.raw").string(), *last);
    RawRun plain = *ref;
    plain.compression = 0;
    write_raw((*dir / "PLAIN.raw").string(), plain);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    delete ex;
    delete dir;
    delete ref;
    delete last;
  }
  void SetUp() override {
    reset_records();
    reset_rawfile();
  }
  static std::string file(const char* name) { return quoted((*dir / name).string()); }

  static Example* ex;
  static fs::path* dir;
  static RawRun *ref, *last;
  TempDir tmp;
};
Example* RawdumpTest::ex = nullptr;
fs::path* RawdumpTest::dir = nullptr;
RawRun* RawdumpTest::ref = nullptr;
RawRun* RawdumpTest::last = nullptr;

std::map<std::string, std::string> labelled(const Output& o) {
  std::map<std::string, std::string> m;
  for (const std::string& l : o.lines) {
    const std::size_t colon = l.find(':');
    if (l.size() < 2 || l[0] != ' ' || l[1] == ' ' || colon == std::string::npos) continue;
    std::string v = l.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    m[l.substr(1, colon - 1)] = v;
  }
  return m;
}

std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

TEST_F(RawdumpTest, SummaryShowsTheRunAsWritten) {
  const Output o = dump(file("MVD01005.raw"));
  ASSERT_EQ(o.status, 0) << o.err;
  auto m = labelled(o);
  // The header's fields, set apart (the title fills its 24 characters).
  EXPECT_EQ(last->header.substr(28, 24), "Al powder, run 5 of 5   ");
  EXPECT_EQ(m["Run header"], "MVDIFF | A. Example | Al powder, run 5 of 5 | 05-MAR-2024 | 10:00:00 | 180.0");
  EXPECT_EQ(m["Title"], last->title);
  EXPECT_EQ(m["Instrument name"], "MVDIFF");
  EXPECT_EQ(m["Run number"], "1005");
  EXPECT_EQ(m["Format version"], "2");
  EXPECT_EQ(m["Section versions"], "run 1, instrument 2, SE 2, DAE 2, TCB 1, user 1, data 2, notes 2");
  EXPECT_EQ(m["NDET"], std::to_string(ex->inst.detectors.size()));
  EXPECT_EQ(m["NMON"], "2");
  EXPECT_EQ(m["NSP1"], "600");
  EXPECT_EQ(m["NTC1"], "1000");
  EXPECT_EQ(m["NPER"], "2");
  EXPECT_EQ(m["NUSE"], "0");
  EXPECT_EQ(m["Compression"], "byte-relative");
  EXPECT_EQ(m["Notes"], std::to_string(last->notes.size()) + " lines");
  for (const std::string& note : last->notes)
    EXPECT_NE(o.out.find("   " + note + "\r\n"), std::string::npos) << note;

  const Output p = dump(file("PLAIN.raw"));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(labelled(p)["Compression"], "none");
  EXPECT_EQ(labelled(p)["Run number"], "1001");
}

TEST_F(RawdumpTest, ItemsGiveTheWrittenValues) {
  auto ints_of = [](const std::vector<std::int32_t>& v) {
    std::vector<std::string> w;
    for (std::int32_t x : v) w.push_back(std::to_string(x));
    return w;
  };
  struct Case {
    std::string args;
    std::string head;
    std::vector<std::string> values;  // the words after the first line
  };
  const std::vector<Case> cases = {
      {"NDET", "NDET: 1 integer value", {std::to_string(last->ndet)}},
      {"RUN", "RUN: 1 integer value", {"1005"}},
      {"SPEC", "SPEC: " + std::to_string(last->ndet) + " integer values", ints_of(last->spec_of_det)},
      {"CRAT", "CRAT: " + std::to_string(last->ndet) + " integer values", ints_of(last->crat)},
      {"UDET", "UDET: " + std::to_string(last->ndet) + " integer values", ints_of(last->udet)},
      {"TCB1 --int", "TCB1: 1001 integer values", ints_of(last->tcb)},
      {"PRE1", "PRE1: 1 integer value", {"2"}},
  };
  for (const Case& c : cases) {
    const Output o = dump(file("MVD01005.raw") + " " + c.args);
    ASSERT_EQ(o.status, 0) << c.args << o.err;
    ASSERT_FALSE(o.lines.empty()) << c.args;
    EXPECT_EQ(o.lines[0], " " + c.head) << c.args;
    EXPECT_EQ(words(o.out.substr(o.out.find('\n') + 1)), c.values) << c.args;
  }

  // Reals: every value reads back as the 32-bit real written.
  struct RealCase {
    std::string item;
    std::vector<float> values;
  };
  std::vector<float> tcb_us;
  for (std::int32_t t : last->tcb) tcb_us.push_back(static_cast<float>(0.03125 * 2 * t));
  for (const RealCase& c : {RealCase{"TTHE", last->tthe}, RealCase{"LEN2", last->len2},
                            RealCase{"DELT", last->delt}, RealCase{"TCB1", tcb_us}}) {
    const Output o = dump(file("MVD01005.raw") + " " + c.item);
    ASSERT_EQ(o.status, 0) << c.item << o.err;
    const std::vector<std::string> w = words(o.out.substr(o.out.find('\n') + 1));
    ASSERT_EQ(w.size(), c.values.size()) << c.item;
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_EQ(std::strtof(w[i].c_str(), nullptr), c.values[i]) << c.item << " " << i;
  }

  // Texts.
  Output o = dump(file("MVD01005.raw") + " HDR");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[1], " " + trimmed(last->header));
  o = dump(file("MVD01005.raw") + " NOTE");
  ASSERT_EQ(o.lines.size(), last->notes.size() + 1);
  for (std::size_t i = 0; i < last->notes.size(); ++i) EXPECT_EQ(o.lines[i + 1], " " + last->notes[i]);
  o = dump(file("MVD01005.raw") + " NAME");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[1], " MVDIFF");
}

TEST_F(RawdumpTest, SpectrumGivesItsCountsAndBoundaries) {
  struct Case {
    const char* file;
    const RawRun* run;
    std::int32_t spectrum, period;
  };
  const std::int32_t s = ex->faults.back().spectrum;  // a spectrum with a spike
  for (const Case& c :
       {Case{"MVD01005.raw", last, s, 2}, Case{"MVD01005.raw", last, s, 1}, Case{"MVD01001.raw", ref, 3, 1},
        Case{"PLAIN.raw", ref, 600, 2}, Case{"MVD01001.raw", ref, 0, 1}}) {
    const std::string args =
        file(c.file) + " --spectrum " + std::to_string(c.spectrum) + " --period " + std::to_string(c.period);
    const Output o = dump(args);
    ASSERT_EQ(o.status, 0) << args << o.err;
    const std::size_t fs_index = static_cast<std::size_t>((c.period - 1) * 601 + c.spectrum);
    const std::vector<std::int32_t>& want = c.run->counts[fs_index];
    ASSERT_EQ(o.lines.size(), 1000u + 4u) << args;
    EXPECT_EQ(o.lines[0], " Spectrum " + std::to_string(c.spectrum) + " of period " + std::to_string(c.period) +
                              " (file spectrum " + std::to_string(fs_index) + ") of " +
                              (*dir / c.file).string() + ": 1000 time channels");
    EXPECT_EQ(o.lines[1], " Channel 0 (before the first boundary): " + std::to_string(want[0]) + " counts");
    long long total = 0;
    for (std::size_t k = 1; k <= 1000; ++k) {
      const std::vector<std::string> w = words(o.lines[k + 2]);
      ASSERT_EQ(w.size(), 4u) << o.lines[k + 2];
      EXPECT_EQ(w[0], std::to_string(k));
      EXPECT_EQ(std::strtod(w[1].c_str(), nullptr), 0.0625 * c.run->tcb[k - 1]) << args << " channel " << k;
      EXPECT_EQ(std::strtod(w[2].c_str(), nullptr), 0.0625 * c.run->tcb[k]) << args << " channel " << k;
      EXPECT_EQ(w[3], std::to_string(want[k])) << args << " channel " << k;
      total += want[k];
    }
    EXPECT_EQ(o.lines.back(), " Total counts in channels 1 to 1000: " + std::to_string(total));
  }
}

TEST_F(RawdumpTest, FailsCleanlyOnFilesItCannotRead) {
  const std::string good = read_file(*dir / "MVD01001.raw");
  const RawLayout layout = raw_layout(*ref);
  auto with_word = [&](std::int64_t word, std::int32_t value) {
    std::string b = good;
    const auto at = static_cast<std::size_t>((word - 1) * 4);
    for (int i = 0; i < 4; ++i)
      b[at + static_cast<std::size_t>(i)] =
          static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xff);
    return b;
  };
  write_file("short.raw", good.substr(0, good.size() / 2));
  write_file("tiny.raw", good.substr(0, 90));
  write_file("text.raw", "'x' '!' '../'\nMVDIFF ! instrument\n");
  write_file("ndet.raw", with_word(layout.inst + 67, 5000000));
  write_file("ntc1.raw", with_word(layout.tcb + 261, -7));
  write_file("table.raw", with_word(28, static_cast<std::int32_t>(layout.words + 50)));
  write_file("empty.raw", "");
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const std::string long_name(130, 'a');
  const std::vector<Case> cases = {
      {"missing.raw", 1, "rawdump: no such file: missing.raw"},
      {"short.raw", 1, "rawdump: "},
      {"tiny.raw", 1, "rawdump: cannot open tiny.raw as a RAW file"},
      {"text.raw", 1, "rawdump: cannot open text.raw as a RAW file"},
      {"empty.raw", 1, "rawdump: "},
      {"ndet.raw", 1, "rawdump: ndet.raw is not a readable RAW file: the instrument section"},
      {"ntc1.raw", 1, "rawdump: ntc1.raw is not a readable RAW file: negative or missing counts"},
      {"table.raw", 1, "rawdump: "},
      {long_name, 1, "is longer than 120 characters"},
      {file("MVD01001.raw") + " XYZW", 1, "rawdump: no such item XYZW"},
      {file("MVD01001.raw") + " --spectrum 601", 1, "rawdump: spectrum 601 is outside 0 to 600 (NSP1)"},
      {file("MVD01001.raw") + " --spectrum 5 --period 3", 1, "rawdump: period 3 is outside 1 to 2 (NPER)"},
      {file("MVD01001.raw") + " PHI", 1, "rawdump: cannot read item PHI"},
      {"", 2, "usage: rawdump FILE"},
      {file("MVD01001.raw") + " --spectrum", 2, "--spectrum needs a spectrum number"},
      {file("MVD01001.raw") + " --spectrum x", 2, "--spectrum needs a spectrum number"},
      {file("MVD01001.raw") + " --period 2", 2, "--period goes with --spectrum"},
      {file("MVD01001.raw") + " NDET --spectrum 3", 2, "not both"},
      {file("MVD01001.raw") + " NDETX", 2, "item codes have 2 to 4 characters"},
  };
  for (const Case& c : cases) {
    const Output o = dump(c.args);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
  }
}

}  // namespace
