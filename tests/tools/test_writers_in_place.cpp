// The run-file writers (morlavine_example, raw2nexus) through their
// binaries: a file appears under its name only when complete, so a writer
// that is killed leaves none; a file over --max-gb is refused before it is
// started, saying how big it would be.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A hidden temporary file of a writer in `dir` (".NAME.PID.tmp"; with
// `whole`, of a file whose tree is complete and whose events are being
// written, not of the tree itself), or "".
std::string temporary_in(const fs::path& dir, bool whole = false) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 4 && n[0] == '.' && n.ends_with(".tmp") && !(whole && n.starts_with(".."))) return n;
  }
  return "";
}

TEST(WritersInPlace, AKilledGeneratorLeavesNoFileUnderTheRunsName) {
  TempDir dir;
  // An event run takes seconds to write: long enough to be caught at it.
  ASSERT_EQ(run_command(quoted(MV_EXAMPLE_GEN) +
                        " --out ex --format events --scale 0.05 > gen.out 2>&1 & echo $! > gen.pid"),
            0);
  const pid_t pid = static_cast<pid_t>(std::stol(read_file("gen.pid")));
  std::string tmp;
  for (int i = 0; i < 20000 && tmp.empty(); ++i) {
    tmp = temporary_in("ex/data", true);
    if (tmp.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(tmp.empty()) << "the generator never wrote a file: " << read_file("gen.out");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 5000 && fs::exists("/proc/" + std::to_string(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The file it was writing is there under its temporary name only.
  const std::string run = tmp.substr(1, tmp.find(".nxs.") + 3);
  EXPECT_EQ(run, "MVD01001.nxs") << tmp;
  EXPECT_FALSE(fs::exists("ex/data/" + run));
  EXPECT_TRUE(fs::exists("ex/data/" + tmp));
  EXPECT_FALSE(fs::exists("ex/morlavine.dat"));
}

TEST(WritersInPlace, AFileOverTheLimitIsRefusedSayingHowBig) {
  TempDir dir;
  // The default event run: 5e9 events, 40 GB before compression.
  ASSERT_EQ(run_command(quoted(MV_EXAMPLE_GEN) + " --out ex --format events > out.txt 2> err.txt"), 2);
  EXPECT_EQ(read_file("err.txt"),
            "morlavine_example: ex/data/MVD01001.nxs would hold 39.9 GB (4.98e+09 events, before compression), "
            "more than --max-gb 4: it is not written (--scale lowers the counts)\n");
  EXPECT_EQ(temporary_in("ex/data"), "");
  EXPECT_FALSE(fs::exists("ex/data/MVD01001.nxs"));
  // RAW runs too, by their counts.
  ASSERT_EQ(run_command(quoted(MV_EXAMPLE_GEN) + " --out raw --max-gb 0.01 > out.txt 2> err.txt"), 2);
  EXPECT_NE(read_file("err.txt").find("morlavine_example: raw/data/MVD01001.raw would hold 24 MB of counts "
                                      "(before compression), more than --max-gb 0.01: it is not written"),
            std::string::npos)
      << read_file("err.txt");
  EXPECT_FALSE(fs::exists("raw/data/MVD01001.raw"));

  // raw2nexus, on a RAW run of the example.
  ASSERT_EQ(run_command(quoted(MV_EXAMPLE_GEN) + " --out small --spectra 600 --channels 1000 --runs 2 > out.txt"), 0);
  ASSERT_EQ(run_command(quoted(MV_RAW2NEXUS) + " small/data/MVD01001.raw out.nxs --max-gb 0.001 > out.txt 2> err.txt"),
            2);
  EXPECT_NE(read_file("err.txt").find("\nraw2nexus: out.nxs would hold 5 MB of counts (before compression), "), std::string::npos)
      << read_file("err.txt");
  EXPECT_NE(read_file("err.txt").find("more than --max-gb 0.001: it is not written"), std::string::npos);
  EXPECT_FALSE(fs::exists("out.nxs"));
  ASSERT_EQ(run_command(quoted(MV_RAW2NEXUS) + " small/data/MVD01001.raw out.nxs > out.txt 2> err.txt"), 0)
      << read_file("err.txt");
  EXPECT_TRUE(fs::exists("out.nxs"));
  EXPECT_EQ(temporary_in("."), "");
  for (const char* bad : {"0", "-1", "x"}) {
    EXPECT_EQ(run_command(quoted(MV_RAW2NEXUS) + " small/data/MVD01001.raw o.nxs --max-gb " + bad + " 2> err.txt"), 2);
    EXPECT_EQ(read_file("err.txt"),
              std::string("raw2nexus: --max-gb needs a number of gigabytes above 0, not ") + bad + "; see --help\n");
  }
}

// A mask that cannot be written is named by its own name, not that of the
// temporary file it goes through.
TEST(WritersInPlace, AMaskThatCannotBeWrittenIsNamed) {
  TempDir dir;
  ASSERT_EQ(run_command(quoted(MV_EXAMPLE_GEN) + " --out . --spectra 600 --channels 1000 --runs 2 > out.txt"), 0);
  ASSERT_EQ(run_command(quoted(MV_BINARY) + " > morlavine.log"), 0);
  ASSERT_EQ(run_command(quoted(MV_EXAMPLE_SUMMARY) + " . --mask-spectra no/dir/m.msk > out.txt 2> err.txt"), 2);
  const std::string err = read_file("err.txt");
  EXPECT_EQ(err.rfind("morlavine_summary: cannot write the mask no/dir/m.msk: ", 0), 0u) << err;
  EXPECT_EQ(err.find(".part"), std::string::npos) << err;
  EXPECT_EQ(err.find(".tmp"), std::string::npos) << err;
}

}  // namespace
