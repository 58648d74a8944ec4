// How the program ends early. Only main turns these into an exit status.
#pragma once
#include <stdexcept>
#include <string>

// A stage has printed its message and ends the program normally (status 0).
struct StopProgram {};

// An input/output condition that no stage handles (status 2); what() is the
// diagnostic written to standard error.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
