#pragma once
#include <cstdint>
#include <string>

// Load the counts of the current block of run `run_name` into local_data.
// An out-of-range period is replaced by 1 in the caller's variable.
void get_data(const std::string& run_name, std::int32_t& period, std::int32_t& frames);
