// The screening result read back from the program's result files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "example/job.h"

struct RunResult {
  std::string name;                 // the run name of the control file
  std::string stem;                 // the run name up to its first "."
  std::vector<float> ratio, error;  // [s] from the run's ".rat" file; empty when missing
  std::vector<std::int32_t> mark;   // [s] from the run's ".bad" file; empty when missing
  std::int32_t nmark = 0;           // records of the ".bad" file
};

struct ScreeningResult {
  JobControl control;                // morlavine.dat
  std::int32_t nspec = 0;            // records of spec.bad
  std::int32_t nspike = 0;           // spectrum records of spike.dat
  std::vector<std::int32_t> mark;    // [s] from spec.bad
  std::vector<std::int32_t> spikes;  // [s] from spike.dat
  std::vector<RunResult> runs;       // the screened runs of morlavine.dat, each stem once
  std::vector<std::string> files;    // result files present, for the summary
  std::vector<std::string> stale;    // why the files are not current; empty when they are
};

// Reads morlavine.dat, spec.bad, spike.dat and the ".rat" and ".bad" files of
// the runs it lists in `dir`, and judges whether they are current. Throws
// std::runtime_error naming the file when morlavine.dat, spec.bad or
// spike.dat is missing, or any of them is unreadable.
ScreeningResult read_result(const std::string& dir);

