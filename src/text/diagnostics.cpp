#include "text/diagnostics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "text/fail.h"

namespace {

std::vector<std::string> g_warnings;
std::vector<std::string> g_replaced;
int g_force = -1;
bool g_progress_shown = false;
std::size_t g_progress_width = 0;

bool progress_wanted() {
  if (g_force >= 0) return g_force == 1;
  static const bool tty = ::isatty(STDERR_FILENO) == 1;
  return tty;
}

}  // namespace

void warning(std::string_view text) {
  // A damaged input can hold millions of lines worth a word each: the
  // first ones are said, then that the rest are not.
  if (g_warnings.size() > max_warnings) return;
  progress_clear();
  if (g_warnings.size() == max_warnings) {
    g_warnings.emplace_back("further warnings not shown");
    std::fprintf(stderr, "morlavine_new: warning: more than %zu warnings; the rest are not "
                         "shown\n", max_warnings);
  } else {
    g_warnings.emplace_back(text);
    std::fprintf(stderr, "morlavine_new: warning: %.*s\n", static_cast<int>(text.size()),
                 text.data());
  }
  std::fflush(stderr);
}

const std::vector<std::string>& warnings_given() { return g_warnings; }

namespace {
volatile std::sig_atomic_t g_interrupt = 0;
}  // namespace

void note_interrupt(int sig) { g_interrupt = sig; }

int interrupt_signal() { return static_cast<int>(g_interrupt); }

void end_if_interrupted() {
  if (g_interrupt != 0) throw Interrupted{static_cast<int>(g_interrupt)};
}

void progress(std::string_view text) {
  end_if_interrupted();
  if (!progress_wanted()) return;
  // Keep the line within a common terminal's width so that it never wraps.
  constexpr std::size_t width = 79;
  if (text.size() > width) text = text.substr(0, width);
  std::string line = "\r";
  line += text;
  if (text.size() < g_progress_width) line.append(g_progress_width - text.size(), ' ');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  g_progress_width = text.size();
  g_progress_shown = true;
}

void progress_clear() {
  if (!g_progress_shown) return;
  std::string line = "\r";
  line.append(g_progress_width, ' ');
  line += '\r';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  g_progress_shown = false;
  g_progress_width = 0;
}

void progress_force(int mode) { g_force = mode; }

const std::vector<std::string>& files_replaced() { return g_replaced; }

void note_replaced(std::string_view name) { g_replaced.emplace_back(name); }

static void forget_phases();

void reset_diagnostics() {
  forget_phases();
  g_interrupt = 0;
  g_warnings.clear();
  g_replaced.clear();
  g_progress_shown = false;
  g_progress_width = 0;
}

std::string out_of_memory_text(std::string_view what, std::size_t bytes) {
  std::string t = "out of memory";
  if (bytes > 0) {
    t += ": ";
    t += what;
    t += " needs " + std::to_string(bytes) + " bytes";
  }
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    t += " (the address space is limited to " + std::to_string(rl.rlim_cur >> 20) +
         " MB: ulimit -v)";
  }
  return t;
}

void out_of_memory(std::string_view what, std::size_t bytes) {
  throw FatalError(out_of_memory_text(what, bytes));
}

namespace {
struct Phase {
  const char* name;
  double seconds;
};
std::vector<Phase> phases;
const char* current_phase = nullptr;
std::chrono::steady_clock::time_point phase_start;
}  // namespace

void enter_phase(const char* name) {
  const auto now = std::chrono::steady_clock::now();
  if (current_phase != nullptr) {
    const double s = std::chrono::duration<double>(now - phase_start).count();
    bool found = false;
    for (Phase& p : phases) {
      if (std::string_view(p.name) == current_phase) {
        p.seconds += s;
        found = true;
      }
    }
    if (!found) phases.push_back({current_phase, s});
  }
  current_phase = name;
  phase_start = now;
}

void report_phases() {
  enter_phase(nullptr);
  if (std::getenv("MORLAVINE_TIMES") == nullptr) return;
  double total = 0.0;
  for (const Phase& p : phases) total += p.seconds;
  for (const Phase& p : phases) std::fprintf(stderr, "morlavine_new: time: %-14s %8.4f s\n", p.name, p.seconds);
  std::fprintf(stderr, "morlavine_new: time: %-14s %8.4f s\n", "all", total);
}

static void forget_phases() {
  phases.clear();
  current_phase = nullptr;
}
