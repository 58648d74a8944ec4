// A finished job of the program, read back from its working directory: the
// control file's settings and run list, and whether the result files of the
// listed runs are those of the last job.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct JobRun {
  std::string name;  // the run name as the control file gives it
  std::int32_t period = 0;
  std::string stem;  // the name up to its first "." (the result files' base name)
};

struct JobControl {
  std::string inst;        // the instrument name up to its first blank
  std::string prefix;      // the fallback prefix of the header line
  std::string data_dir;    // put directly in front of every run name
  std::string calib_file;
  std::string groups_file;
  std::int32_t monitor = 0;                       // the monitor spectrum
  std::int32_t spike_first = 0, spike_last = 0;   // the spike search's channels as given
  float spike_threshold = 0.0f;
  float ratio_limit_1 = 0.0f, ratio_limit_2 = 0.0f;
  std::int32_t start_mode = 0;
  std::vector<JobRun> runs;  // the reference run first
};

// Reads DIR/morlavine.dat the way the program reads it: the header line with
// its items in apostrophes (lines before it that start with a blank or a
// control character are passed over), lines 2 to 6 through the comment
// marker, five free-format statements, then the run lines (a line with fewer
// than two fields before the marker is passed over; at most 100 runs).
// Throws std::runtime_error naming the file and what is wrong.
JobControl read_job_control(const std::string& dir);

// The screened runs of the list (every run after the reference) whose
// result files remain, in list order: of the run lines that share a stem
// (and so write the same result files) the last one.
std::vector<JobRun> screened_runs(const JobControl& c);

// The run line (an index into c.runs, 1 or more) whose result files are
// those of run line i: the last one with the same stem.
std::size_t result_line(const JobControl& c, std::size_t i);

// What shows that the result files in DIR are not those of a job run with
// its morlavine.dat, one plain sentence each; empty when they are current:
// spec.bad missing or older than morlavine.dat or than varnek_run_par.dat
// (the first file every job writes), and a listed run's ".rat" or ".bad" file
// missing or older than the job that wrote spec.bad.
std::vector<std::string> stale_results(const std::string& dir, const JobControl& c);
