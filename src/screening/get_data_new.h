#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Load the counts of the current block of run `run_name` into local_data.
// An out-of-range period is replaced by 1 in the caller's variable.
// Monitors of the block binned with a channel count of their own (`own`):
// their counts, `ntc` + 1 words with channel 0 zero, are read into `words`
// beside the block (whose words hold zeros for them); a run whose monitors
// are not binned as the reference run's is refused.
struct OwnCounts {
  std::int32_t spectrum = 0;
  std::int32_t ntc = 0;
  std::vector<std::int32_t> words;
};
void get_data(const std::string& run_name, std::int32_t& period, std::int32_t& frames,
              std::span<OwnCounts> own = {});
