// How the program ends early. Only main turns these into an exit status.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>

// A stage has printed its message on standard output and stops the program
// (status 1). `what` says on standard error why, naming the file or value as
// the user wrote it.
struct StopProgram {
  std::string what;
};

// An input/output condition that no stage handles, or input that cannot be
// used (status 2); what() is the diagnostic written to standard error.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A signal (SIGINT, SIGTERM, SIGHUP) asked the job to end: thrown at the
// next safe point; main ends with status 128 + the signal.
struct Interrupted {
  int signal = 0;
};

// Stop the program after the stage's own message: `what` goes to standard
// error.
[[noreturn]] inline void stop_program(std::string what) { throw StopProgram{std::move(what)}; }
