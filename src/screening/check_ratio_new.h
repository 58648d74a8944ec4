#pragma once
#include <cstdint>
#include <string>

// Screen run number r (2..nrun) in passes; ends with write_groups.
void check_ratio(const std::string& run_name, std::int32_t r);
