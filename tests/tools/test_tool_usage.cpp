// Every installed program answers alike: --help and --version, one wording
// and status 2 for a usage error, status 2 naming a missing input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// A path in the MV_BINARY environment variable takes the place of the one compiled in under the
// same name. A variable that is set but empty still counts as set and gives an empty path.
std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

// The name is the word the program must print before its version and its error messages. It is
// kept apart from the path, whose file name may differ.
struct Tool {
  const char* name;
  std::string path;
};

std::vector<Tool> tools() {
  return {{"morlavine_new", binary()},          {"morlavine_summary", MV_EXAMPLE_SUMMARY},
          {"morlavine_example", MV_EXAMPLE_GEN}, {"rawdump", MV_RAWDUMP},
          {"raw2nexus", MV_RAW2NEXUS},           {"morlavine_report", MV_REPORT}};
}

struct Ran {
  int status = 0;
  std::string out, err;
};

// The path is quoted for the shell, so blanks in it survive, while args is left bare for the shell
// to split: ". --json" arrives as two arguments. Standard input is /dev/null, so a program that
// reads it meets the end at once instead of holding up the test. The next call overwrites both
// output files, hence the copies in the result.
Ran run(const std::string& path, const std::string& args) {
  Ran r;
  r.status = run_command("'" + path + "' " + args + " > out.txt 2> err.txt < /dev/null");
  r.out = read_file("out.txt");
  r.err = read_file("err.txt");
  return r;
}

TEST(ToolUsage, HelpAndVersionOnEveryTool) {
  TempDir dir;
  const Ran v = run(binary(), "--version");
  ASSERT_EQ(v.status, 0);
  // Drops the program's name: "morlavine_new 1.2\n" leaves "1.2\n". Without a blank, find gives
  // npos, and npos + 1 wraps to 0, so the whole text is kept.
  const std::string version = v.out.substr(v.out.find(' ') + 1);
  for (const Tool& t : tools()) {
    SCOPED_TRACE(t.name);
    Ran r = run(t.path, "--version");
    EXPECT_EQ(r.status, 0) << r.err;
    // The same version line for every tool (CR LF or LF ends it).
    std::string line = r.out;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The first program's line ending is still on version, so it is cut off a copy before the
    // lines are compared.
    std::string want = version;
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    EXPECT_EQ(line, std::string(t.name) + " " + want);
    EXPECT_EQ(r.err, "");
    r = run(t.path, "--help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The usage errors: each tool's words, one line on standard error, status 2,
// nothing on standard output.
TEST(ToolUsage, UsageErrorsInOneWordingWithStatusTwo) {
  TempDir dir;
  struct Case {
    const char* tool;
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"morlavine_new", "--bogus", "unknown option --bogus"},
      {"morlavine_new", "extra", "unexpected argument extra"},
      {"morlavine_new", "--tof-bins", "--tof-bins needs a value"},
      {"morlavine_summary", "--bogus", "unknown option --bogus"},
      {"morlavine_summary", ". extra", "unexpected argument extra"},
      {"morlavine_summary", ". --json", "--json needs a value"},
      {"morlavine_summary", ". --marks", "--marks needs a value"},
      {"morlavine_summary", ". --masks --marks 5", "--marks needs marks of -2, -1, 1, 2 separated by commas, not 5"},
      {"morlavine_summary", ". --masks --marks -1,0", "--marks needs marks of -2, -1, 1, 2 separated by commas, not -1,0"},
      {"morlavine_summary", ". --masks --spikes 0", "--spikes needs a spike count of 1 or more, not 0"},
      {"morlavine_example", "--bogus", "unknown option --bogus"},
      {"morlavine_example", "extra", "unexpected argument extra"},
      {"morlavine_example", "--spectra", "--spectra needs a whole number"},
      {"rawdump", "", "give a run file"},
      {"rawdump", "--bogus", "unknown option --bogus"},
      {"rawdump", "x.raw --bogus", "unknown option --bogus"},
      {"rawdump", "x.raw NDET extra", "unexpected argument extra"},
      {"raw2nexus", "--bogus", "unknown option --bogus"},
      {"raw2nexus", "in.raw", "give one RAW file and one NeXus file"},
      {"raw2nexus", "in.raw out.nxs --gzip", "--gzip needs a level from 0 to 9"},
      {"morlavine_report", "--bogus", "unknown option --bogus"},
      {"morlavine_report", ". extra", "unexpected argument extra"},
      {"morlavine_report", "", "give the work directory WORKDIR"},
      {"morlavine_report", ". --max-tof", "--max-tof needs a value"},
      {"morlavine_report", ". --max-tof x", "--max-tof needs a whole number, not x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // A tool name missing from tools() leaves this empty; the shell then has no program to run and
    // the status check fails, so a misspelt row does not pass unnoticed.
    std::string path;
    for (const Tool& t : tools())
      if (std::string(t.name) == c.tool) path = t.path;
    const Ran r = run(path, c.args);
    EXPECT_EQ(r.status, 2);
    // The whole text is compared: rawdump without arguments must print "rawdump: give a run file;
    // see --help" and one LF, with nothing before or after.
    EXPECT_EQ(r.err, std::string(c.tool) + ": " + c.says + "; see --help\n");
    EXPECT_EQ(r.out, "");
  }
}

// A missing input: status 2, the input named.
TEST(ToolUsage, AMissingInputIsStatusTwoNamingIt) {
  TempDir dir;
  struct Case {
    const char* tool;
    const char* args;
    const char* names;
  };
  // The rows share one directory and run in this order. None may create morlavine.dat, or the
  // third row would find its input; the generator's row names a place under /proc, where no
  // directory can be made.
  const Case cases[] = {
      {"morlavine_new", "", "morlavine.dat"},
      {"morlavine_summary", "no-such-dir", "no-such-dir"},
      {"morlavine_summary", ".", "morlavine.dat"},
      {"morlavine_example", "--out /proc/no-such-place", "/proc/no-such-place"},
      {"rawdump", "no-such.raw", "no-such.raw"},
      {"raw2nexus", "no-such.raw out.nxs", "no-such.raw"},
      {"morlavine_report", "no-such-dir", "no-such-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    std::string path;
    for (const Tool& t : tools())
      if (std::string(t.name) == c.tool) path = t.path;
    const Ran r = run(path, c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    // With position 0, rfind can match at the start alone, so the message must begin with the
    // program's name.
    EXPECT_EQ(r.err.rfind(std::string(c.tool) + ": ", 0), 0u) << r.err;
  }
  // A job without a control file is no job: it leaves no record.
  EXPECT_FALSE(std::filesystem::exists("morlavine.job"));
}

}  // namespace
