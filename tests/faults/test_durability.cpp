// The durable placing of result files, seen in the job's system calls
// (strace), on the single-threaded path and with the closing thread: every
// file's data is flushed to the disk before its rename, and its directory
// after the last rename into it; a rename that fails ends the job with
// status 2 naming the file, whichever file of a batch it is, and every file
// after it is given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fault_job.h"
#include "support/support.h"

namespace {

using namespace faults;

bool can_trace() {
  static const int ok = run_command("strace -f -qq -o /dev/null true > /dev/null 2>&1") == 0 ? 1 : 0;
  return ok == 1;
}

// Lines of a trace file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    v.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return v;
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_trace()) GTEST_SKIP() << "no strace, or no right to trace a process here";
    write_job(data, work);
    complete = complete_results(dir.path / "scratch");
    ASSERT_FALSE(complete.empty());
  }
  // The job under strace with `options`, its status.
  int traced(const std::string& threads, const std::string& options) {
    return run_in(work,
                  "MORLAVINE_THREADS=" + threads + " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -o '" +
                      (dir.path / "trace.txt").string() + "' " + options + " '" + binary() + "'",
                  dir.path / "out.txt", dir.path / "err.txt");
  }
  std::string err() const { return read_file(dir.path / "err.txt"); }

  TempDir dir;
  fs::path data = dir.path / "data";
  fs::path work = dir.path / "work";
  std::map<std::string, std::string> complete;
};

// Each temporary file is flushed (fsync of its descriptor) before its rename
// over the result file; the working directory is flushed after the last
// rename into it.
TEST_F(DurabilityTest, DataBeforeTheNameAndTheDirectoryAfterTheLastRename) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    plant_old_versions(work);
    ASSERT_EQ(traced(threads, "-e trace=fsync,rename,renameat,renameat2"), 0) << err();
    const std::vector<std::string> lines = lines_of(read_file(dir.path / "trace.txt"));
    // (A call another thread interrupts is shown "<unfinished ...>".)
    static const std::regex fsync_re(R"re(fsync\(\d+<([^>]*)>)re");
    static const std::regex rename_re(
        R"re(rename(?:at2?)?\(.*"([^"]*\.morlavine_new\.[0-9]+\.[0-9]+\.tmp)", "([^"]+)")re");
    const std::string dir_path = fs::canonical(work).string();
    std::set<std::string> flushed;  // leaves of temporary files flushed
    std::set<std::string> renamed;
    std::size_t last_rename = 0, dir_flush = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      if (std::regex_search(lines[i], m, fsync_re)) {
        const std::string p = m[1];
        if (p == dir_path) dir_flush = i + 1;
        flushed.insert(fs::path(p).filename().string());
      } else if (std::regex_search(lines[i], m, rename_re)) {
        const std::string tmp = fs::path(std::string(m[1])).filename().string();
        EXPECT_EQ(flushed.count(tmp), 1u) << "renamed before its data was flushed: " << lines[i];
        renamed.insert(fs::path(std::string(m[2])).filename().string());
        last_rename = i + 1;
      }
    }
    for (const std::string& f : result_files()) EXPECT_EQ(renamed.count(f), 1u) << f;
    EXPECT_GT(last_rename, 0u);
    EXPECT_GT(dir_flush, last_rename) << "the directory is not flushed after the last rename";
  }
}

// The k-th rename of the job fails (EIO), for every k: status 2 and the file
// named, every result file its old version or a whole one (the file that
// failed keeps the version before), and no temporary file left; on either
// path.
TEST_F(DurabilityTest, ARenameThatFailsEndsTheJobWhicheverFileItIs) {
  const std::size_t files = result_files().size();
  for (const char* threads : {"1", "4"}) {
    for (std::size_t k = 1; k <= files; ++k) {
      SCOPED_TRACE(std::string(threads) + " threads, rename " + std::to_string(k));
      plant_old_versions(work);
      const int st = traced(threads, "-e trace=rename -e inject=rename:error=EIO:when=" + std::to_string(k));
      EXPECT_EQ(st, 2) << err();
      const std::string e = err();
      static const std::regex failed_re(R"re(Error replacing file ([^:]+): Input/output error)re");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(e, m, failed_re)) << e;
      EXPECT_TRUE(std::find(result_files().begin(), result_files().end(), std::string(m[1])) !=
                  result_files().end())
          << e;
      for (const std::string& f : result_files()) {
        const std::string text = read_file(work / f);
        bool whole = text == old_version(f);
        for (const std::string& v : whole_versions(f, complete)) whole = whole || text == v;
        EXPECT_TRUE(whole) << f;
      }
      EXPECT_EQ(leftovers(work), std::vector<std::string>{});
    }
  }
}

}  // namespace
