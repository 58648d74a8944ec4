// The screening result read back from the program's result files, and a
// short summary of it on standard output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RunResult {
  std::string stem;                 // the run name up to its first "."
  std::vector<float> ratio, error;  // [s] from the run's ".rat" file
  std::vector<std::int32_t> mark;   // [s] from the run's ".bad" file; empty when missing
};

struct ScreeningResult {
  std::int32_t nspec = 0;
  std::vector<std::int32_t> mark;    // [s] from spec.bad
  std::vector<std::int32_t> spikes;  // [s] from spike.dat
  std::vector<RunResult> runs;       // one per ".rat" file, in name order
  std::vector<std::string> files;    // result files present, for the summary
};

// Reads spec.bad, spike.dat and every ".rat" file (with its ".bad" file) of
// `dir`. Throws std::runtime_error naming the file when one is missing or
// unreadable.
ScreeningResult read_result(const std::string& dir);

// Prints the summary of the result in `dir`. With `expect` (a fault list as
// written by morlavine_example) it also compares the marks and spike counts with
// the list. Returns 0 when all is well, 1 when the result differs from the
// list, 2 when the result cannot be read.
int print_summary(const std::string& dir, const std::string& expect);
