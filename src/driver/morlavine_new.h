#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
// The program's entry: answers --help and --version, or runs the job, and
// turns its end into an exit status (0 ran to its end, 1 a stage stopped it,
// 2 an input/output error, unusable input or a bad argument).
int run_program(std::span<const std::string> args = {}, std::string_view version = "");
// For the program's main, after run_program: a signal that came after the
// job's last check (its files all in place, its lines written) ends it as
// any other, with 128 + the signal; `status` otherwise. The signals stay
// blocked to the exit.
int end_for_late_signal(int status);
