// The D4C run-file writer puts its records where the readers look for them;
// checked here on the text itself, apart from the readers.
#include <sstream>

#include "d4c_fixture.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST(D4cWriter, RecordsCountFromTheSampleRecord) {
  D4cRun r;
  r.lead_records = 2;
  r.monitor = 99.9f;
  r.first_value = 7.0f;
  r.angle = 12.5f;
  r.counts = numbered_counts();
  const auto l = lines_of(d4c_run_text(r));
  const std::size_t s = 2;
  EXPECT_EQ(l[s], "SAMPLE: test sample");
  EXPECT_EQ(l[s + 16].substr(0, 6), " 99.9 ");
  EXPECT_EQ(l[s + 18].substr(0, 8), " 7 12.5 ");
  EXPECT_EQ(l[s + 52], " 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010");
  EXPECT_EQ(l[s + 52 + 6], " 1061 1062 1063 1064");          // last of bank 1
  EXPECT_EQ(l[s + 52 + 11], " 1065 1066 1067 1068 1069 1070 1071 1072 1073 1074");  // bank 2
  EXPECT_EQ(l.back(), " 1573 1574 1575 1576");               // nothing after bank 9
  EXPECT_EQ(l.size(), s + 52 + 9 * 7 + 8 * 4);
  for (std::size_t i = 0; i < s; ++i) EXPECT_EQ(l[i].find("SAMPLE"), std::string::npos);
}

TEST(D4cWriter, RefusesAWrongNumberOfCounts) {
  D4cRun r;
  r.counts.resize(575);
  EXPECT_THROW(d4c_run_text(r), std::invalid_argument);
}

}  // namespace
