// The program's outputs on fixed jobs, byte for byte: standard output and
// every file it writes must keep the SHA-256 recorded in tests/perf/expected
// (made with the program before its reading, conversion, integration and
// output paths were made fast, and before it used threads). Each job runs
// with 1, 2, 3 and 8 threads, and each also with the other way of reading
// its RAW files (whole file in memory, or streamed and mapped), which must
// not change a byte either.
//
// To record the hashes anew (only when an output is meant to change):
//   MV_PERF_RECORD=<dir> test_perf   writes <dir>/<case>.sha256
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "perf/perf_case.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

struct IdentityCase {
  PerfCase job;
  std::string env;        // how the job's files are read by default (empty: defaults)
  std::string other_env;  // the other way, which must give the same bytes
  int threads = 1;
};

// file name -> SHA-256; standard output is "<stdout>".
using Hashes = std::map<std::string, std::string>;

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr && *b != '\0' ? b : MV_BINARY;
}

// Run the program in the current directory and hash what it wrote.
Hashes run_and_hash(const std::vector<std::string>& inputs, const std::string& env) {
  const int status =
      run_command(env + " '" + binary() + "' > ../stdout.txt 2> ../stderr.txt < /dev/null");
  EXPECT_EQ(status, 0) << read_file("../stderr.txt");
  EXPECT_EQ(read_file("../stderr.txt"), "");
  Hashes h;
  h["<stdout>"] = sha256_hex(read_file("../stdout.txt"));
  const std::set<std::string> in(inputs.begin(), inputs.end());
  for (const auto& e : fs::directory_iterator(".")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (in.count(name) != 0) continue;
    // The job record holds the thread count and the version: it is no
    // output of the screening.
    if (name == "morlavine.job") continue;
    h[name] = sha256_hex(read_file(e.path()));
  }
  return h;
}

Hashes read_expected(const std::string& name) {
  Hashes h;
  std::ifstream in(std::string(MV_PERF_EXPECTED) + "/" + name + ".sha256");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string hex, file;
    if (l >> hex >> file) h[file] = hex;
  }
  return h;
}

void write_hashes(const std::string& path, const Hashes& h) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& [file, hex] : h) out << hex << "  " << file << "\n";
}

PerfCase job(const std::string& name, std::int32_t nspec, std::int32_t ntc, std::vector<bool> comp) {
  PerfCase c;
  c.name = name;
  c.nspec = nspec;
  c.ntc = ntc;
  c.compressed = std::move(comp);
  return c;
}

const std::vector<IdentityCase>& cases() {
  static const std::vector<IdentityCase> all = [] {
    const std::vector<IdentityCase> jobs = {
        // Files of under 4 MB are read whole; the other run streams them.
        {job("plain", 600, 300, {false, false, false, false}), "", "G_MAX_BUFFER_SIZE=1000"},
        {job("compressed", 600, 300, {true, true, true, true}), "",
         "G_MAX_BUFFER_SIZE=1000 G_FOPEN_BUFFER_SIZE=4096"},
        // 7001 words per spectrum: two blocks of spectra (642 and 8), files of
        // 18 MB, streamed by default.
        {job("blocks", 650, 7000, {false, true}), "", "G_MAX_BUFFER_SIZE=100000000"},
    };
    std::vector<IdentityCase> v;
    for (const IdentityCase& c : jobs) {
      for (int threads : {1, 2, 3, 8}) {
        IdentityCase t = c;
        t.threads = threads;
        const std::string n = "MORLAVINE_THREADS=" + std::to_string(threads);
        t.env = n + (c.env.empty() ? "" : " " + c.env);
        t.other_env = n + " " + c.other_env;
        v.push_back(t);
      }
    }
    return v;
  }();
  return all;
}

// A case by its name in test messages.
void PrintTo(const IdentityCase& c, std::ostream* os) {
  *os << c.job.name << " with " << c.threads << " threads";
}

class OutputIdentity : public ::testing::TestWithParam<IdentityCase> {};

}  // namespace

TEST_P(OutputIdentity, StandardOutputAndEveryFileKeepTheirBytes) {
  const IdentityCase& c = GetParam();
  TempDir dir;
  fs::create_directory("job");
  fs::current_path("job");
  const std::vector<std::string> inputs = write_perf_case(c.job);
  std::vector<std::string> input_names;
  for (const auto& n : inputs) input_names.push_back(fs::path(n).filename().string());

  const Hashes got = run_and_hash(input_names, c.env);
  if (const char* rec = std::getenv("MV_PERF_RECORD"); rec != nullptr && *rec != '\0') {
    if (c.threads != 1) GTEST_SKIP() << "recorded with one thread";
    write_hashes(std::string(rec) + "/" + c.job.name + ".sha256", got);
    GTEST_SKIP() << "recorded " << got.size() << " hashes";
  }
  const Hashes want = read_expected(c.job.name);
  ASSERT_FALSE(want.empty()) << "no recorded hashes for " << c.job.name;
  EXPECT_EQ(got, want);

  // The other way of reading the RAW files, over the same job without the
  // files the first run wrote.
  const std::set<std::string> in(input_names.begin(), input_names.end());
  for (const auto& e : fs::directory_iterator(".")) {
    if (e.is_regular_file() && in.count(e.path().filename().string()) == 0) fs::remove(e.path());
  }
  EXPECT_EQ(run_and_hash(input_names, c.other_env), want) << c.other_env;
}

INSTANTIATE_TEST_SUITE_P(Jobs, OutputIdentity, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           return info.param.job.name + "_threads" + std::to_string(info.param.threads);
                         });
