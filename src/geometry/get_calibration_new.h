#pragma once
#include <cstdint>
#include <span>
#include <string>

// The calibration's first line: user table 0 announced, since the azimuthal
// angles never come from a user table.
void announce_user_table();
// Geometry of every detector into calibration, from the run parameters
// already gathered; writes varnek_calib.dat. The driver's run_calibration
// runs the whole calibration step.
void get_calibration(std::span<const std::string> run_name, const std::string& calib_file);
