#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The settings of the control file that the driver keeps for itself; the
// others go straight into the shared records.
struct Control {
  std::string calib_file;             // 256 characters
  std::int32_t start_mode = 0;
  std::vector<std::string> run_name;  // 256 characters each; the first is the reference run
  std::vector<std::int32_t> period;
};
// Read morlavine.dat from the working directory, store and echo its settings.
void read_control(Control& c);
// The calibration step of the job: the calibration's announcement; the run
// parameters gathered again (for run_count runs) when no detectors are known,
// as for a run whose header reports none; then the detector geometry.
void run_calibration(std::span<const std::string> run_name, std::int32_t run_count,
                     const std::string& calib_file);
// The whole job: read morlavine.dat from the working directory and run the
// stages. Throws StopProgram or FatalError to end early.
void morlavine_new();
// The program's entry: runs the job and turns its end into an exit status.
int run_program();
