// A limit on the address space (ulimit -v): the same job either runs or
// fails with the reason, and a job that runs under one limit runs under
// every higher one, whatever the number of threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The job's status under `limit_mb` with `threads` threads; its standard
// error in err.txt.
[[maybe_unused]] int job_under_limit(const fs::path& dir, int limit_mb, int threads) {
  const std::string cmd = "cd " + quoted(dir.string()) + " && (ulimit -v " +
                          std::to_string(limit_mb * 1024) + " && MORLAVINE_THREADS=" +
                          std::to_string(threads) + " exec " + quoted(MV_BINARY) +
                          ") > morlavine.log 2> err.txt";
  return run_command(cmd);
}

TEST(MemoryLimit, RunsAboveTheLeastLimitAndFailsWithTheReasonBelow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit here";
#else
  TempDir dir;
  // Plain counts, each run file larger than the whole-file buffer, so that
  // the runs are mapped where the limit allows it.
  const std::string gen = quoted(MV_EXAMPLE_GEN) + " --out " + quoted(dir.path.string()) +
                          " --spectra 2000 --channels 1500 --runs 3 --plain > /dev/null";
  ASSERT_EQ(run_command(gen), 0);
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    std::vector<int> status;
    std::string failures;
    for (int mb = 40; mb <= 160; mb += 4) {
      const int s = job_under_limit(dir.path, mb, threads);
      status.push_back(s);
      const std::string err = read_file(dir.path / "err.txt");
      if (s != 0) {
        // Before main (the loader cannot map a library) or the program's
        // own line, naming what it could not have.
        EXPECT_TRUE(err.find("out of memory") != std::string::npos ||
                    err.find("error while loading shared libraries") != std::string::npos)
            << mb << " MB: status " << s << ": " << err;
        failures += std::to_string(mb) + " ";
      } else {
        EXPECT_EQ(err, "") << mb << " MB";
      }
      for (const auto& f : fs::directory_iterator(dir.path))
        EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos)
            << mb << " MB left " << f.path();
    }
    // Once the job runs, it runs under every higher limit.
    bool ran = false;
    for (std::size_t i = 0; i < status.size(); ++i) {
      if (status[i] == 0) ran = true;
      EXPECT_FALSE(ran && status[i] != 0) << "fails at " << 40 + 4 * i << " MB after running "
                                          << "under a lower limit; failures at " << failures;
    }
    EXPECT_TRUE(ran) << "never ran; failures at " << failures;
    EXPECT_NE(status.front(), 0);
  }
#endif
}

}  // namespace
