#pragma once
#include <cstdint>
#include <span>
#include <string>

// Detector sets and modules of D4C runs into run_par; rewrites spec.bad.
void get_run_par_d4c(std::span<const std::string> run_name, std::int32_t run_count);
