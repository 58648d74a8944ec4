// A later run whose counts cannot be read in the middle of the job, with
// one thread and with several: the same messages in the same order on
// standard output and standard error, the same exit status, the same files,
// and no result file rewritten. Whether the run's file is held in memory or
// mapped, and whether its counts are plain or compressed, the first spectrum
// that cannot be read decides what is reported, as reading them one by one
// in order does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "perf/perf_case.h"
#include "rawwriter/raw_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr && *b != '\0' ? b : MV_BINARY;
}

// Two blocks of spectra (642 and 8); run 2 plain, run 3 compressed.
PerfCase two_block_job() {
  PerfCase c;
  c.name = "failures";
  c.nspec = 650;
  c.ntc = 7000;
  c.compressed = {false, false, true};
  return c;
}

const std::vector<std::string> result_files = {"run2.rat", "run3.rat", "spec.bad", "run2.bad",
                                               "run3.bad", "spike.dat", "run2.grp", "run3.grp"};

// Word w (from 1) of a file set to `value`.
void put_word(const fs::path& file, std::int64_t w, std::int32_t value) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((w - 1) * 4);
  f.write(reinterpret_cast<const char*>(&value), 4);
}

struct Damage {
  std::string what;
  std::string report;  // a line the RAW library prints for it ("" for none)
  // Spoil the job's run files in `dir`.
  void (*apply)(const fs::path& dir, const PerfCase& job);
};

// The descriptor words of file spectrum s of run r: its length and offset.
std::int64_t descriptor(const PerfCase& job, std::int32_t r, std::int32_t s) {
  return raw_layout(perf_run(job, r)).count_table + 2 * s;
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"plain run cut in its second block", "Attempt to read invalid part of file buffer",
       [](const fs::path& dir, const PerfCase& job) {
         // Without a notes section at the end the open still succeeds.
         RawRun run = perf_run(job, 2);
         run.has_notes = false;
         const fs::path f = dir / "data/run2.raw";
         write_raw(f.string(), run);
         const std::int64_t cut = raw_layout(run).count_table - 1 + 645LL * (job.ntc + 1);
         fs::resize_file(f, static_cast<std::uintmax_t>(cut * 4));
       }},
      {"compressed block beyond the end of the file", "Attempt to read invalid part of file buffer",
       [](const fs::path& dir, const PerfCase& job) {
         put_word(dir / "data/run3.raw", descriptor(job, 3, 646) + 1, 1 << 30);
       }},
      {"compressed block longer than the work buffer", "is longer than the work buffer",
       [](const fs::path& dir, const PerfCase& job) {
         put_word(dir / "data/run3.raw", descriptor(job, 3, 646), 40000);
       }},
      {"compressed spectrum that does not expand", "",
       [](const fs::path& dir, const PerfCase& job) {
         put_word(dir / "data/run3.raw", descriptor(job, 3, 646), 0);
       }},
      // In the first block, the first of two: it is not expanded, which is
      // not reported; the later one, out of the file, would be.
      {"two bad compressed spectra, the first decides", "",
       [](const fs::path& dir, const PerfCase& job) {
         put_word(dir / "data/run3.raw", descriptor(job, 3, 100), 0);
         put_word(dir / "data/run3.raw", descriptor(job, 3, 300) + 1, 1 << 30);
       }},
  };
  return all;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;  // every file the job left, by name
};

Outcome run_job(const fs::path& dir, const std::string& env) {
  Outcome o;
  o.status = run_command("cd '" + dir.string() + "' && " + env + " '" + binary() +
                         "' > ../stdout.txt 2> ../stderr.txt < /dev/null");
  o.out = read_file(dir / "../stdout.txt");
  o.err = read_file(dir / "../stderr.txt");
  for (const auto& e : fs::directory_iterator(dir)) {
    // The job record holds the thread count: it differs by design.
    if (e.is_regular_file() && e.path().filename() != "morlavine.job")
      o.files[e.path().filename().string()] = read_file(e.path());
  }
  return o;
}

class ThreadFailures : public ::testing::TestWithParam<Damage> {};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

}  // namespace

TEST_P(ThreadFailures, ALaterRunFailingMidJobEndsTheSameWithEveryThreadCount) {
  TempDir tmp;
  const PerfCase job = two_block_job();
  fs::create_directory("clean");
  fs::current_path("clean");
  write_perf_case(job);
  fs::current_path("..");

  const Damage& d = GetParam();
  {
    for (const char* reading : {"", "G_MAX_BUFFER_SIZE=100000000"}) {
      SCOPED_TRACE(d.what + (*reading != '\0' ? ", read whole" : ", mapped"));
      Outcome first;
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const fs::path dir = fs::absolute("job");
        fs::remove_all(dir);
        fs::copy("clean", dir, fs::copy_options::recursive);
        d.apply(dir, job);
        for (const std::string& f : result_files) write_file(dir / f, "old " + f + "\n");

        const Outcome o = run_job(dir, std::string(reading) + " MORLAVINE_THREADS=" +
                                           std::to_string(threads));
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(d.what.find("plain") == 0 ? "run2.raw" : "run3.raw"),
                  std::string::npos)
            << o.err;
        if (!d.report.empty()) {
          EXPECT_NE(o.out.find(d.report), std::string::npos);
        }
        for (const std::string& f : result_files) {
          EXPECT_EQ(o.files.at(f), "old " + f + "\n") << f << " rewritten";
        }
        if (threads == 1) {
          first = o;
        } else {
          EXPECT_EQ(o.status, first.status);
          EXPECT_EQ(o.out, first.out);
          EXPECT_EQ(o.err, first.err);
          EXPECT_EQ(o.files, first.files);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, ThreadFailures, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });
