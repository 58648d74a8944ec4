// Names from the job's files in the summary's text form: a run name that
// holds control bytes (an escape sequence) reaches the terminal escaped,
// and run names without a "." or starting with "../" find the result files
// the job wrote for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "text/json.h"
#include "example/summary.h"
#include "rawwriter/raw_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

// A job of three runs under the names given, run by the program.
void run_job(const std::string& second, const std::string& third) {
  fs::create_directory("data");
  for (int r = 1; r <= 3; ++r) {
    RawRun run = sample_run(40, 40, 30);
    run.rvpb[23] = 12.0f;
    for (std::size_t s = 1; s <= 40; ++s)
      for (std::size_t c = 1; c <= 30; ++c)
        run.counts[s][c] = static_cast<std::int32_t>((400 + (s * 31 + c * 7) % 90) * r);
    write_raw("data/" + std::string(r == 1 ? "run1.raw" : r == 2 ? second : third), run);
  }
  write_file("morlavine.dat",
             "'x' '!' '../'\nNAMES !\nnames !\ndata/ !\nnone !\ngroups.grp !\n1\n2 -1\n5.0\n"
             "3.0 2.0\n1\nrun1.raw 1 !\n" + second + " 1 !\n" + third + " 1 !\n");
  write_file("groups.grp", "2\n2 2 20\n2 21 40\n");
  ASSERT_EQ(run_command("'" + binary() + "' > job.out 2> job.err"), 0) << read_file("job.err");
}

TEST(SummaryNames, ControlBytesEscapedAndEveryStemFound) {
  TempDir dir;
  run_job("run\x1b[31m2.raw", "run3");
  ASSERT_TRUE(fs::exists("run\x1b[31m2.bad"));
  ASSERT_TRUE(fs::exists("run3.bad"));
  SummaryOptions o;
  CaptureStdout cap;
  EXPECT_EQ(print_summary(".", o), 0);
  EXPECT_EQ(cap.text.find('\x1b'), std::string::npos) << cap.text;
  EXPECT_NE(cap.text.find("run\\x1b[31m2"), std::string::npos) << cap.text;
  EXPECT_NE(cap.text.find(" run3"), std::string::npos) << cap.text;
}

TEST(SummaryNames, ARunFromTheDirectoryAbove) {
  TempDir dir;
  fs::create_directory("data");
  run_job("run2.raw", "../data/run3.raw");
  ASSERT_TRUE(fs::exists("run3.bad"));
  SummaryOptions o;
  CaptureStdout cap;
  EXPECT_EQ(print_summary(".", o), 0) << cap.text;
  EXPECT_NE(cap.text.find("run2 run3\r\n"), std::string::npos) << cap.text;
}

// The edges of UTF-8 in the summary's JSON strings: DEL escaped; overlong
// forms, values past U+10FFFF and lead bytes no sequence starts with each
// taken as Latin-1 bytes; the first and last valid sequences of each length
// kept as they are.
TEST(SummaryNames, JsonStringsAtTheEdgesOfUtf8) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"del\x7f", "\"del\\u007f\""},
      {"\xe0\x80\x80", "\"\xc3\xa0\xc2\x80\xc2\x80\""},
      {"\xf0\x80\x80\x80", "\"\xc3\xb0\xc2\x80\xc2\x80\xc2\x80\""},
      {"\xf4\x90\x80\x80", "\"\xc3\xb4\xc2\x90\xc2\x80\xc2\x80\""},
      {"\xc1\xbf", "\"\xc3\x81\xc2\xbf\""},
      {"\xf5\x80\x80\x80", "\"\xc3\xb5\xc2\x80\xc2\x80\xc2\x80\""},
      {"\xc2\x80", "\"\xc2\x80\""},
      {"\xdf\xbf", "\"\xdf\xbf\""},
      {"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
      {"\xef\xbf\xbf", "\"\xef\xbf\xbf\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

}  // namespace
