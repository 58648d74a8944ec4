#include "job.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "capture.h"
#include "driver/morlavine_new.h"
#include "rawfile/rawfile.h"
#include "text/diagnostics.h"
#include "threads/threads.h"

#ifndef MORLAVINE_VERSION
#define MORLAVINE_VERSION "unknown"
#endif

namespace {

// The signals whose handling the job sets for itself: the interrupts it
// ends on, and the faults of a damaged run file.
constexpr int job_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGBUS, SIGSEGV, SIGFPE, SIGILL};
constexpr std::size_t n_job_signals = sizeof job_signals / sizeof job_signals[0];

// The caller's signal dispositions and alternate stack, put back at the end.
struct CallerSignals {
  struct sigaction action[n_job_signals] {};
  stack_t alt {};
  bool have_alt = false;
};

void save_signals(CallerSignals& s) {
  for (std::size_t i = 0; i < n_job_signals; ++i) ::sigaction(job_signals[i], nullptr, &s.action[i]);
  s.have_alt = ::sigaltstack(nullptr, &s.alt) == 0;
}

void restore_signals(const CallerSignals& s) {
  for (std::size_t i = 0; i < n_job_signals; ++i) ::sigaction(job_signals[i], &s.action[i], nullptr);
  if (s.have_alt) {
    stack_t alt = s.alt;
    if ((alt.ss_flags & SS_DISABLE) != 0) {
      alt.ss_sp = nullptr;
      alt.ss_size = 0;
      alt.ss_flags = SS_DISABLE;
    }
    ::sigaltstack(&alt, nullptr);
  }
}

JobEnd refused(const std::string& why) {
  JobEnd e;
  e.status = 2;
  e.error_text = "morlavine_new: " + why + "\n";
  return e;
}

}  // namespace

JobEnd run_job_in(const std::string& dir, const std::vector<std::string>& args, std::int32_t threads) {
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return refused(std::string("cannot open the current directory: ") + std::strerror(errno));
  if (::chdir(dir.c_str()) != 0) {
    const int e = errno;
    ::close(here);
    return refused("cannot work in the directory " + dir + ": " + std::strerror(e));
  }
  // The log, as the shell makes it for `morlavine_new > morlavine.log`.
  const int log = ::open("morlavine.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log < 0) {
    const int e = errno;
    (void)!::fchdir(here);
    ::close(here);
    return refused("cannot write " + dir + "/morlavine.log: " + std::strerror(e));
  }
  JobEnd end;
  {
    StreamsAside streams(log);
    if (!streams.ok()) {
      end = refused(streams.why());
    } else {
      CallerSignals caller;
      save_signals(caller);
      set_thread_count(threads);
      // As a new process starts: the RAW library and the NeXus reader keep
      // what they learnt of earlier files (the tables, the warnings given).
      reset_rawfile();
      std::string escaped;
      try {
        end.status = run_program(args, MORLAVINE_VERSION);
      } catch (const std::exception& x) {
        // What the job's end could not turn into its status (no memory for
        // its last message): the caller's process state comes back all the same.
        end.status = 2;
        escaped = x.what();
      }
      // A SIGINT after the job's last safe point: it ran to its end, and
      // the caller still hears of the interrupt.
      end.interrupted_after = end.status == 0 && interrupt_signal() == SIGINT;
      restore_signals(caller);
      // SIGTERM or SIGHUP ended the job: the caller gets the signal as it
      // would have without the job (its own handler, or the default end).
      if (end.status > 128 && end.status - 128 != SIGINT) ::raise(end.status - 128);
      set_thread_count(0);
      end.error_text = streams.finish();
      if (!escaped.empty()) end.error_text += "morlavine_new: " + escaped + "\n";
    }
  }
  ::close(log);
  (void)!::fchdir(here);
  ::close(here);
  return end;
}
