#pragma once
#include <span>
#include <string>

// Time-channel boundaries and widths of the reference run (run_name[0]);
// writes varnek_sam_tcb.dat.
void get_tcbs(std::span<const std::string> run_name);
