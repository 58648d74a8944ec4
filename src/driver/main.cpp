#include <sys/resource.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <typeinfo>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "driver/job_control.h"
#include "driver/morlavine_new.h"

#ifndef MORLAVINE_VERSION
#define MORLAVINE_VERSION "unknown"
#endif

namespace {

// "out of memory" (or "failed") and `when`, with the limit on the address
// space when one is set, on standard error; written without allocating.
void say_memory(bool memory, const char* when) {
  char line[200];
  int n = std::snprintf(line, sizeof line, "morlavine_new: %s%s", memory ? "out of memory" : "failed", when);
  struct rlimit rl {};
  if (n > 0 && ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                       " (the address space is limited to %llu MB: ulimit -v)",
                       static_cast<unsigned long long>(rl.rlim_cur >> 20));
  }
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line - 1) {
    line[n++] = '\n';
    (void)!::write(2, line, static_cast<std::size_t>(n));
  }
}

// The records are made before main; memory that cannot be had for them
// (a very low ulimit -v) ends the program with a line and status 2 instead
// of an abort.
[[noreturn]] void ended_before_main() {
  // The exception's type, looked at without rethrowing it (which would
  // allocate). None at all: there was no memory even for the exception.
  const std::type_info* t = abi::__cxa_current_exception_type();
  const bool memory = t == nullptr || *t == typeid(std::bad_alloc);
  say_memory(memory, " before the job could start");
  ::_exit(2);
}

struct BeforeMain {
  std::terminate_handler earlier = std::set_terminate(ended_before_main);
};
__attribute__((init_priority(101))) BeforeMain before_main;

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a signal from now on ends the job with its word.
  take_job_signals();
  std::set_terminate(before_main.earlier);
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return end_for_late_signal(run_program(args, MORLAVINE_VERSION));
  } catch (const std::bad_alloc&) {
    // Before the job began or after it ended (the job's own end says more).
    say_memory(true, "");
    return 2;
  }
}
