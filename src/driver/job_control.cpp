// The job's control beside its stages (job_control.h). Everything the end
// at a fault says and every temporary name it removes is kept ready in
// static storage as the job goes: its handler only writes, unlinks and
// ends the process.
#include "driver/job_control.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "rawfile/rawfile.h"
#include "rawfile/run_files.h"
#include "text/diagnostics.h"
#include "text/text.h"
#include "threads/threads.h"

namespace {

std::int32_t g_runs_listed = 0;
std::int32_t g_last_screened = 1;

void say(const char* t) {
  const ssize_t ignored = ::write(STDERR_FILENO, t, std::strlen(t));
  (void)ignored;
}

// The end of the job after a fault that a run file caused (status 2), from a
// signal handler or the watchdog: one line, whichever thread comes first
// (the others wait for the end), saying what happened, naming `file` when
// given and the files rewritten before; the temporary files removed. Only
// static storage is read: a fault may come from a heap the HDF5 library
// has written over.
[[noreturn]] void end_at_fault(const char* what, const char* file, const char* after_file) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set())
    for (;;) ::pause();
  settle_closing_at_fault();
  say("morlavine_new: ");
  say(what);
  if (after_file != nullptr) {
    say(file != nullptr ? file : "a NeXus run file");
    say(after_file);
  }
  const std::string_view list = placed_list_at_fault();
  if (list.empty()) {
    say("; no file was rewritten\n");
  } else {
    say("; rewritten before the end: ");
    bool first = true;
    for (std::size_t at = 0; at < list.size();) {
      const void* nl = std::memchr(list.data() + at, '\n', list.size() - at);
      const std::size_t end = nl == nullptr ? list.size()
                                            : static_cast<std::size_t>(static_cast<const char*>(nl) - list.data());
      if (!first) say(", ");
      first = false;
      const ssize_t ignored = ::write(STDERR_FILENO, list.data() + at, end - at);
      (void)ignored;
      at = end + 1;
    }
    say("\n");
  }
  remove_temporaries_at_fault();
  ::_exit(2);
}

// A run file is read through a mapping of its pages: one cut short by
// another program while its block is read gives SIGBUS. End as for any run
// file that cannot be read (status 2); the result files are replaced only
// when complete, so they stay as they were.
extern "C" void run_file_cut_while_read(int) {
  const char* file = run_file_being_read();
  if (file != nullptr)
    end_at_fault("run file ", file,
                 " was cut short by another program while it was being read (bus error)");
  end_at_fault("a run file was cut short by another program while it was being read (bus error)",
               nullptr, nullptr);
}

// The HDF5 library can fail inside itself on a damaged NeXus file. End as for
// any run file that cannot be used (status 2), naming the file; a fault
// anywhere else takes its default course.
// Under a limit on the address space the library's fault is, on a sound
// file, memory it could not have: said as "out of memory" with the limit,
// the text made when the job begins.
char g_library_fault[256] = ": the HDF5 library failed inside itself reading this damaged file";

extern "C" void hdf5_library_failed(int sig) {
  const char* file = run_file_in_hdf5_library();
  if (file == nullptr) {
    ::signal(sig, SIG_DFL);
    return;  // the fault comes again, with its default action
  }
  end_at_fault("", file, g_library_fault);
}

// SIGINT, SIGTERM and SIGHUP ask the job to end: noted, and acted on at the
// next safe point (a step of the progress line), where the job ends as after
// an error, its open files given up. Blocking calls are not restarted, so a
// job waiting on a pipe ends too. A second signal ends the job at once, as
// without the handler.
extern "C" void interrupt_job(int sig) {
  if (interrupt_signal() != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  note_interrupt(sig);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaults[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL};
struct Taken {
  bool taken = false;
  struct sigaction interrupts[3];
  struct sigaction faults[4];
  sigset_t mask_before;
  bool holding = false;
};
Taken g_taken;

// The process holding an flock on the file of `ino` on device `dev`, from
// the kernel's table of locks; 0 when it cannot be told.
long lock_holder(dev_t dev, ino_t ino) {
  std::FILE* f = std::fopen("/proc/locks", "r");
  if (f == nullptr) return 0;
  char line[512];
  long pid = 0;
  while (pid == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    char kind[32] = "", mode[32] = "", access[32] = "";
    long holder = 0;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF" (a "->" marks a waiter)
    const char* p = std::strchr(line, ':');
    if (p == nullptr || std::strstr(line, "->") != nullptr) continue;
    if (std::sscanf(p + 1, "%31s %31s %31s %ld %x:%x:%llu", kind, mode, access, &holder, &maj,
                    &min, &inode) == 7 &&
        std::strcmp(kind, "FLOCK") == 0 && inode == static_cast<unsigned long long>(ino) &&
        maj == major(dev) && min == minor(dev))
      pid = holder;
  }
  std::fclose(f);
  return pid;
}

}  // namespace

void prepare_fault_texts() {
  const std::string limited = out_of_memory_text();
  const std::string text =
      limited.size() > 13
          ? ": out of memory in the HDF5 library" + limited.substr(13) + ", or the file is damaged"
          : ": the HDF5 library failed inside itself reading this damaged file";
  const std::size_t n = std::min(text.size(), sizeof g_library_fault - 1);
  std::memcpy(g_library_fault, text.data(), n);
  g_library_fault[n] = '\0';
}

bool take_job_signals() {
  Taken& t = g_taken;
  if (t.taken) return false;
  t.taken = true;
  struct sigaction sa {};
  sa.sa_handler = interrupt_job;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int i = 0; i < 3; ++i) {
    ::sigaction(kInterrupts[i], nullptr, &t.interrupts[i]);
    // "nohup" and background jobs leave the job a signal to ignore.
    if (t.interrupts[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kInterrupts[i], &sa, nullptr);
  }
  for (int i = 0; i < 4; ++i) ::sigaction(kFaults[i], nullptr, &t.faults[i]);
  struct sigaction bus {};
  bus.sa_handler = run_file_cut_while_read;
  sigemptyset(&bus.sa_mask);
  ::sigaction(SIGBUS, &bus, nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The library's failures, on a stack of their own (one may be a stack
  // overflow). A sanitizer build keeps the sanitizer's own reports.
  static char alt_stack[64 * 1024];
  stack_t ss {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction lib {};
  lib.sa_handler = hdf5_library_failed;
  lib.sa_flags = SA_ONSTACK;
  sigemptyset(&lib.sa_mask);
  for (int sig : {SIGSEGV, SIGFPE, SIGILL}) ::sigaction(sig, &lib, nullptr);
#endif
  return true;
}

void give_back_job_signals() {
  Taken& t = g_taken;
  if (!t.taken) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kInterrupts[i], &t.interrupts[i], nullptr);
  for (int i = 0; i < 4; ++i) ::sigaction(kFaults[i], &t.faults[i], nullptr);
  t.taken = false;
}

int hold_late_signals() {
  Taken& t = g_taken;
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kInterrupts) sigaddset(&block, sig);
  if (!t.holding) {
    pthread_sigmask(SIG_BLOCK, &block, &t.mask_before);
    t.holding = true;
  }
  // A signal sent by now waits, blocked: taken here as the handler would.
  const timespec now{0, 0};
  for (;;) {
    const int sig = ::sigtimedwait(&block, nullptr, &now);
    if (sig <= 0) break;
    if (interrupt_signal() == 0) note_interrupt(sig);
  }
  return interrupt_signal();
}

void release_late_signals() {
  Taken& t = g_taken;
  if (!t.holding) return;
  pthread_sigmask(SIG_SETMASK, &t.mask_before, nullptr);
  t.holding = false;
}

int lock_working_directory() {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int e = errno;
  if (e != EWOULDBLOCK) {
    ::close(fd);
    return -2;
  }
  struct stat st {};
  const long pid = ::fstat(fd, &st) == 0 ? lock_holder(st.st_dev, st.st_ino) : 0;
  ::close(fd);
  progress_clear();
  if (pid > 0)
    std::fprintf(stderr, "morlavine_new: another job (process %ld) is running in this directory\n",
                 pid);
  else
    std::fprintf(stderr, "morlavine_new: another job is running in this directory\n");
  return -1;
}


// Under a limit on the address space (ulimit -v) the threads share one
// malloc arena: each further arena reserves 64 MB of address space when it
// can, so that a larger limit would leave the job less room than a smaller
// one that refuses the arena. The sizes at which malloc maps a block of its
// own and gives memory back are fixed, instead of moving with the order in
// which the threads free their blocks.
void one_arena_under_a_limit() {
  if (address_space_limited()) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  }
}

namespace {
double hdf5_call_limit = 60.0;

void* watchdog(void*) {
  std::uint64_t seen = 0;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t call = hdf5_library_call();
    const auto now = std::chrono::steady_clock::now();
    if (call == 0 || call != seen) {
      seen = call;
      since = now;
      continue;
    }
    if (std::chrono::duration<double>(now - since).count() < hdf5_call_limit) continue;
    end_at_fault("", run_file_in_hdf5_library(),
                 ": the HDF5 library has not come back from reading this file (a damaged "
                 "file?)");
  }
  return nullptr;
}

}  // namespace

void watch_hdf5_library() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (const char* e = std::getenv("MORLAVINE_HDF5_LIMIT")) {
      char* end = nullptr;
      const double v = std::strtod(e, &end);
      if (end != e && *end == '\0' && v > 0.0 && v < 1.0e6) hdf5_call_limit = v;
    }
    // A thread the system refuses (too little memory for its stack) leaves
    // the job without the watchdog, as it was before there was one.
    pthread_t t;
    start_helper_thread(t, watchdog, nullptr, true);
  });
}

void note_screening(std::int32_t runs_listed, std::int32_t last_screened) {
  g_runs_listed = runs_listed;
  g_last_screened = last_screened;
}

// What an interrupted job leaves: which runs were screened, whose results
// the result files hold.
std::string interrupted_text(int sig) {
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
  std::string t = std::string("interrupted (") + name + "): ";
  const std::int32_t k = g_last_screened;
  if (k < 2) {
    t += "no run was screened";
  } else {
    t += (k == 2 ? std::string("run 2") : "runs 2 to " + std::to_string(k)) + " of " +
         std::to_string(g_runs_listed) + " screened; spec.bad and spike.dat hold the results "
         "up to run " + std::to_string(k);
  }
  return t;
}

