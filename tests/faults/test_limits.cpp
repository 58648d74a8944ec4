// The limits a user can meet, through the program binary: run paths up to
// the 256 characters a name holds, result names up to the 255 a directory
// entry holds, header counts no run can have, text inputs of any size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fault_job.h"
#include "rawwriter/raw_writer.h"
#include "support/support.h"
#include "text/text.h"

namespace {

using namespace faults;

class LimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_job(data, work);
    plant_old_versions(work);
  }

  int run() { return run_in(work, "'" + binary() + "'", dir.path / "out.txt", dir.path / "err.txt"); }
  std::string err() const { return read_file(dir.path / "err.txt"); }
  std::string out() const { return read_file(dir.path / "out.txt"); }

  // morlavine.dat with the run line of `run` changed to `line`.
  void change_run_line(const std::string& run, const std::string& line) {
    std::string c = read_file(work / "morlavine.dat");
    const std::string old = run + " 1 !\n";
    const std::size_t at = c.find(old);
    ASSERT_NE(at, std::string::npos);
    c.replace(at, old.size(), line + "\n");
    write_file(work / "morlavine.dat", c);
  }

  // The result files of `work` that are not as `want` has them (by name, as
  // the files are long).
  std::vector<std::string> differing(const std::map<std::string, std::string>& want) {
    std::vector<std::string> d;
    const auto now = snapshot(work);
    for (const std::string& f : result_files()) {
      const auto a = now.find(f);
      const auto b = want.find(f);
      if ((a == now.end()) != (b == want.end()) || (a != now.end() && a->second != b->second))
        d.push_back(f);
    }
    return d;
  }
  std::vector<std::string> rewritten() {
    std::map<std::string, std::string> old;
    for (const std::string& f : result_files()) old[f] = old_version(f);
    return differing(old);
  }

  TempDir dir;
  fs::path data = dir.path / "data";
  fs::path work = dir.path / "work";
};

// The reference run's path (data directory "../data/", 8 characters, and the
// run name) at the 256 characters a name holds is opened whole; one longer
// is refused with its length and the limit before anything is written, even
// though a file under the first 256 characters exists (the cut name could
// name another file).
TEST_F(LimitTest, RunPathUpToTheNameLength) {
  const std::string dir_part = "../data/";
  for (const std::size_t len : {std::size_t{256}, std::size_t{257}}) {
    SCOPED_TRACE(len);
    write_job(data, work);
    plant_old_versions(work);
    const std::string name = std::string(len - dir_part.size() - 4, 'r') + ".raw";
    fs::copy_file(data / "run1.raw", data / name);
    if (len > 256) fs::copy_file(data / "run2.raw", data / name.substr(0, name.size() - 1));
    change_run_line("run1.raw", name + " 1 !");
    const int status = run();
    if (len == 256) {
      EXPECT_EQ(status, 0) << err();
      // Only the listings that name the run differ.
      EXPECT_EQ(differing(complete_results(dir.path / "scratch")),
                (std::vector<std::string>{"varnek_run_par.dat", "varnek_sam_tcb.dat"}));
      EXPECT_EQ(read_file(work / "varnek_run_par.dat").substr(0, len), dir_part + name);
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_NE(err().find("is 257 characters long"), std::string::npos) << err();
      EXPECT_NE(err().find("at most 256"), std::string::npos) << err();
      EXPECT_EQ(rewritten(), std::vector<std::string>{});
    }
    fs::remove(data / name);
    fs::remove(data / name.substr(0, name.size() - 1));
  }
}

// A later run whose name before its first "." has 251 characters gives result
// names of 255 characters (".bad", ".grp", ".rat"): they are written.
TEST_F(LimitTest, ResultNamesOf255Characters) {
  // The data directory "d/" inside the working directory leaves room for
  // the run name in the 256 characters of a path.
  const fs::path near = work / "d";
  write_job(near, work);
  plant_old_versions(work);
  const std::string stem(251, 's');
  fs::rename(near / "run2.raw", near / (stem + ".r"));
  change_run_line("run2.raw", stem + ".r 1!");  // 256 characters: the longest line
  ASSERT_EQ(run(), 0) << err();
  for (const char* ext : {".bad", ".grp", ".rat"}) {
    const fs::path p = work / (stem + ext);
    ASSERT_EQ(p.filename().string().size(), 255u);
    // The ratio file's first record names the file.
    const auto body = [](const std::string& t) { return t.substr(t.find('\n')); };
    EXPECT_EQ(body(read_file(p)), body(complete_results(dir.path / "scratch").at(std::string("run2") + ext)))
        << ext;
  }
  EXPECT_EQ(leftovers(work), std::vector<std::string>{});
}

// Header counts of the reference run that no run can have are refused when
// the set-up reads them, before any listing is written with them (they were
// once refused only by the ratio stage, after varnek_run_par.dat,
// varnek_grp.dat and the groups file's .cal had been rewritten).
TEST_F(LimitTest, ImpossibleHeaderCountsAreRefusedBeforeAnyListing) {
  const RawLayout at = raw_layout(sample_run(600, 600, 400));
  struct Case {
    const char* item;
    std::int64_t word;
    std::int32_t value;
  };
  const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  const std::vector<Case> cases = {
      {"NSP1", at.tcb + 260, -1}, {"NSP1", at.tcb + 260, lowest}, {"NSP1", at.tcb + 260, 0},
      {"NDET", at.inst + 67, -1}, {"NDET", at.inst + 67, lowest}, {"NPER", at.tcb + 3, -2},
      {"NPER", at.tcb + 3, 0},    {"NTC1", at.tcb + 261, -1},     {"NTC1", at.tcb + 261, lowest},
      {"NTC1", at.tcb + 261, 0},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.item) + " = " + std::to_string(c.value);
    SCOPED_TRACE(what);
    write_job(data, work);
    plant_old_versions(work);
    std::string raw = read_file(data / "run1.raw");
    const std::size_t byte = static_cast<std::size_t>(c.word - 1) * 4;
    ASSERT_LT(byte + 4, raw.size());
    const auto u = static_cast<std::uint32_t>(c.value);
    for (int b = 0; b < 4; ++b) raw[byte + static_cast<std::size_t>(b)] = static_cast<char>((u >> (8 * b)) & 0xff);
    write_file(data / "run1.raw", raw);
    EXPECT_EQ(run(), 2);
    EXPECT_NE(err().find("gives " + what), std::string::npos) << err();
    EXPECT_NE(err().find("run1.raw"), std::string::npos) << err();
    EXPECT_EQ(rewritten(), std::vector<std::string>{});
  }
}

// A groups file of 130 MB, run with an address-space limit that the job fits
// in easily (96 MB) but the file held whole would not: refused with the
// file's name and the bound, with memory to spare. The set-up listings
// before it are complete, the rest old.
TEST_F(LimitTest, HugeGroupsFileIsRefusedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#else
  constexpr rlim_t limit = 96u * 1024u * 1024u;
  const auto limited_run = [&]() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(125);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      if (std::freopen((dir.path / "out.txt").c_str(), "w", stdout) == nullptr) ::_exit(126);
      if (std::freopen((dir.path / "err.txt").c_str(), "w", stderr) == nullptr) ::_exit(126);
      ::setenv("MORLAVINE_THREADS", "1", 1);
      const std::string bin = binary();
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // The job itself fits.
  ASSERT_EQ(limited_run(), 0) << err();
  plant_old_versions(work);
  const std::uintmax_t size = 130u * 1000u * 1000u;
  fs::resize_file(work / "groups.grp", size);  // its groups, then zero bytes
  EXPECT_EQ(limited_run(), 2) << err();
  EXPECT_NE(err().find("File groups.grp is " + std::to_string(size) + " bytes long"),
            std::string::npos)
      << err();
  EXPECT_NE(err().find(std::to_string(max_text_file_bytes) + " bytes"), std::string::npos) << err();
  for (const std::string& f : result_files()) {
    const bool before = f == "varnek_run_par.dat" || f == "deadtime.cor" ||
                        f == "varnek_sam_tcb.dat" || f == "varnek_calib.dat";
    if (!before) {
      EXPECT_EQ(read_file(work / f), old_version(f)) << f;
    }
  }
#endif
}

}  // namespace
