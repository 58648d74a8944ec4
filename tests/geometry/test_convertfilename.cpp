// Fallback file names: the prefix in front of the name, cut to 256.
#include <gtest/gtest.h>

#include <string>

#include "geometry/convertfilename.h"
#include "records/records.h"
#include "support/support.h"
#include "text/text.h"

namespace {

// Checks how a fallback name is built from the prefix in the run parameters and a 256-character
// name, and that both names are printed cut to 80 characters. Each case sets the prefix after the
// records are reset.
struct NameCase {
  const char* prefix;
  std::int32_t prefix_len;
  std::string name;
  std::string result;
};

class ConvertFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ConvertFileName, PutsThePrefixInFrontAndPrintsBoth) {
  const NameCase& c = GetParam();
  reset_records();
  run_par.name_prefix = fixed_text(c.prefix, 3);
  run_par.name_prefix_len = c.prefix_len;
  CaptureStdout out;
  const std::string name = fixed_text(c.name, 256);
  const std::string result = convertfilename(name);
  EXPECT_EQ(result, fixed_text(c.result, 256));
  EXPECT_EQ(out.text, crlf(" " + name.substr(0, 80) + "\n " + result.substr(0, 80)));
}

// A prefix length of 0 leaves the name unchanged although the prefix text is set. In the last case
// 2 + 256 characters exceed the field, so the final 56 is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertFileName,
    ::testing::Values(NameCase{"../", 3, "detectors.cal", "../detectors.cal"},
                      NameCase{"../", 0, "detectors.cal", "detectors.cal"},
                      NameCase{"ab", 2, std::string(250, 'x') + "123456",
                               "ab" + std::string(250, 'x') + "1234"}));

}  // namespace
