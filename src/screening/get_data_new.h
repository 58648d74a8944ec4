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

// get_data in its three steps, so that the counts may be read piece by
// piece by the stage that uses them (getdat_piece) between the first and
// the last: open_block opens the run and checks it (with `by_pieces`,
// by_pieces tells whether its block can be read in pieces), read_block
// reads the block into local_data as get_data does (also after a read in
// pieces that failed, to report why), finish_block reads what else the run
// gives, checks the file again, and refuses a block that was not read.
struct RunBlock {
  std::string path;
  std::int32_t period = 1;
  std::int32_t open_err = 0;
  std::int32_t count_err = 0;
  bool d4c = false;
  bool by_pieces = false;
};
RunBlock open_block(const std::string& run_name, std::int32_t& period, bool by_pieces);
void read_block(RunBlock& rb);
void finish_block(const RunBlock& rb, std::int32_t& frames, std::span<OwnCounts> own = {});
