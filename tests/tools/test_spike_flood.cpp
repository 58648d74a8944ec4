// A spike flood through the binaries: at low counts more than a tenth of
// the spectra are spiky; the summary says so first, with the median count
// per channel, and lists the marked spectra before the spiky ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// The environment variable MV_BINARY wins over the macro of the same name, which is the path fixed
// at compile time. A variable that is set but empty still counts as set.
std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

// Splits only at CR LF, so a lone line feed stays inside its record. A last piece without a
// terminator is kept, and a final CR LF adds no empty record: "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// All paths are relative, so the generator, the binary and the later summary have to run in one
// working directory, in that order.
void job(const std::string& scale) {
  ASSERT_EQ(run_command(std::string("'") + MV_EXAMPLE_GEN +
                        "' --out . --spectra 600 --channels 1000 --runs 3 --scale " + scale + " > gen.out"),
            0);
  ASSERT_EQ(run_command("'" + binary() + "' > morlavine.log"), 0);
}

TEST(SpikeFlood, SaidFirstWithTheMedianCountsAndTheMarkedSpectraFirst) {
  TempDir dir;
  job("0.01");
  ASSERT_EQ(run_command(std::string("'") + MV_EXAMPLE_SUMMARY + "' . > summary.txt"), 0);
  const std::vector<std::string> r = records(read_file("summary.txt"));
  // Guards the fixed indexes below: r[3] is the table header and r[4] the first row.
  ASSERT_GT(r.size(), 4u);
  const std::string& first = r[0];
  // Searching backwards from position 0 can match only there, which makes this a starts-with
  // check.
  EXPECT_EQ(first.rfind(" Spike flood: ", 0), 0u) << first;
  for (const char* part : {" of the 600 spectra (", " %) are spiky, more than a tenth; their median count per channel "
                           "in the reference run is ", ": at such counts the spike search finds noise",
                           " marked spectra come first in the verdict."})
    EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
  EXPECT_EQ(r[1].rfind(" Screening result: 600 spectra", 0), 0u);
  // The verdict: every marked spectrum before the first one that is only spiky.
  ASSERT_EQ(r[3].rfind("   spectrum  detectors", 0), 0u) << r[3];
  bool only_spiky_seen = false;
  std::size_t marked = 0, spiky = 0;
  // The table ends at the first record that lacks the seven-space indent or has 60 characters or
  // fewer.
  for (std::size_t i = 4; i < r.size() && r[i].rfind("       ", 0) == 0 && r[i].size() > 60; ++i) {
    // A row that is spiky but also names a ratio or an error counts as marked.
    const bool only_spiky = r[i].find(" spiky ") != std::string::npos && r[i].find("ratio") == std::string::npos &&
                            r[i].find("error") == std::string::npos;
    if (only_spiky) {
      only_spiky_seen = true;
      ++spiky;
    } else {
      EXPECT_FALSE(only_spiky_seen) << "a marked spectrum after a spiky one: " << r[i];
      ++marked;
    }
  }
  EXPECT_GT(marked, 0u);
  // More than a tenth in whole numbers: 61 rows give 610 and pass, 60 give 600 and fail.
  EXPECT_GT((marked + spiky) * 10, 600u);
  ASSERT_EQ(run_command(std::string("'") + MV_EXAMPLE_SUMMARY + "' . --json - > summary.json"), 0);
  const std::string json = read_file("summary.json");
  EXPECT_NE(json.find("  \"spike_flood\": {\"spiky\": "), std::string::npos) << json.substr(0, 600);
  EXPECT_NE(json.find(", \"spectra\": 600, \"marked\": "), std::string::npos);
  EXPECT_NE(json.find("\"median_counts_per_channel\": "), std::string::npos);
}

TEST(SpikeFlood, NoneAtFullCounts) {
  TempDir dir;
  job("1");
  ASSERT_EQ(run_command(std::string("'") + MV_EXAMPLE_SUMMARY + "' . > summary.txt"), 0);
  EXPECT_EQ(read_file("summary.txt").find("Spike flood"), std::string::npos);
  ASSERT_EQ(run_command(std::string("'") + MV_EXAMPLE_SUMMARY + "' . --json - > summary.json"), 0);
  // Without a flood the key stays in the JSON with the value null.
  EXPECT_NE(read_file("summary.json").find("  \"spike_flood\": null,"), std::string::npos);
}

}  // namespace
