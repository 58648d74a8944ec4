#pragma once
#include <cstdint>
#include <span>
#include <string>

// Geometry of every detector into calibration; writes varnek_calib.dat.
void get_calibration(std::span<const std::string> run_name, std::int32_t run_count,
                     const std::string& calib_file);
