// The screening job run inside the interpreter's process, as morlavine_new
// runs it: in the job's directory, its standard output into morlavine.log,
// its standard error kept for the caller.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct JobEnd {
  int status = 0;            // morlavine_new's exit status
  std::string error_text;    // what it wrote on standard error
  bool interrupted_after = false;  // SIGINT came as the job was ending: it ran to its end
};

// Runs the job in `dir` with the arguments of morlavine_new (`args`), with
// `threads` threads (0: as MORLAVINE_THREADS or the CPUs say). The signal
// dispositions, the alternate signal stack, the working directory and the
// standard streams are the caller's again when it returns.
JobEnd run_job_in(const std::string& dir, const std::vector<std::string>& args, std::int32_t threads);
