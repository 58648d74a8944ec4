#pragma once
#include <cstdint>
#include <span>
#include <string>

// Ratios of every run to the first, block by block; writes the .rat files.
void get_ratio(std::int32_t nrun, std::span<const std::string> run_name,
               std::span<std::int32_t> period);
