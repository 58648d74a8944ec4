#pragma once
#include <cstdint>
#include <span>
#include <string>

// Run parameters of the reference run (run_name[0]) into run_par; writes
// varnek_run_par.dat. run_count is handed on to the D4C set-up.
void get_run_par(std::span<const std::string> run_name, std::int32_t run_count);
