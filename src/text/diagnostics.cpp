/*
 * Keeps what a run has to tell its user in file-scope state: warnings, names of files replaced, a
 * one-line progress display on stderr, a pending interrupt and the time spent in phases. A signal
 * number is only stored when it arrives; progress() later turns it into an exception at an
 * ordinary point of the work. Warnings erase the progress line before they print, and replaced
 * names go both to a vector and to a fixed buffer that can be read during a fault.
 * reset_diagnostics() empties the lists, the display state and the phase times, but leaves the
 * pending interrupt and the forced progress mode.
 */
#include "text/diagnostics.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "text/fail.h"

namespace {

std::vector<std::string> g_warnings;
std::vector<std::string> g_replaced;
// Negative leaves the choice to the terminal test; 1 forces progress on, and other non-negative
// values force it off.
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
  // The progress line has no newline, so the warning would otherwise be printed on its end.
  progress_clear();
  // The closing notice is stored too, which takes the size past the maximum: with a maximum of 3,
  // the fourth call adds the notice and the fifth returns at once.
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

void forget_interrupt() { g_interrupt = 0; }

int interrupt_signal() { return static_cast<int>(g_interrupt); }

// The flag stays set after the throw, so later calls throw again until forget_interrupt().
void end_if_interrupted() {
  if (g_interrupt != 0) throw Interrupted{static_cast<int>(g_interrupt)};
}

void progress(std::string_view text) {
  // Checked before the display test, so that a run without a terminal can be interrupted here too.
  end_if_interrupted();
  if (!progress_wanted()) return;
  // Keep the line within a common terminal's width so that it never wraps.
  constexpr std::size_t width = 79;
  if (text.size() > width) text = text.substr(0, width);
  std::string line = "\r";
  line += text;
  // Blanks cover the tail of a longer predecessor: 12 characters after 30 get 18 spaces.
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

namespace {
// The files replaced, also in static storage for the fault handler: names
// one after another, each ended by a '\n', published by their length.
constexpr std::size_t kListBytes = 128 * 1024;
char g_list[kListBytes];
// Bytes below this length are complete names. Writers take turns through g_list_busy; the reader
// takes no lock.
std::atomic<std::size_t> g_list_len{0};
std::atomic_flag g_list_busy = ATOMIC_FLAG_INIT;

bool listed(std::string_view name, std::size_t len) {
  std::size_t at = 0;
  while (at < len) {
    const char* end = static_cast<const char*>(std::memchr(g_list + at, '\n', len - at));
    const std::size_t n = end == nullptr ? len - at : static_cast<std::size_t>(end - (g_list + at));
    if (std::string_view(g_list + at, n) == name) return true;
    at += n + 1;
  }
  return false;
}
}  // namespace

void note_placed_at_once(std::string_view name) {
  while (g_list_busy.test_and_set(std::memory_order_acquire)) {
  }
  const std::size_t len = g_list_len.load(std::memory_order_relaxed);
  // A name holding '\n' would read back as two, so it is left out, as is one that no longer fits.
  if (!listed(name, len) && len + name.size() + 1 <= kListBytes &&
      name.find('\n') == std::string_view::npos) {
    std::memcpy(g_list + len, name.data(), name.size());
    g_list[len + name.size()] = '\n';
    // Stored after the bytes, with release order, so that a reader who loads this length also sees
    // the names it covers.
    g_list_len.store(len + name.size() + 1, std::memory_order_release);
  }
  g_list_busy.clear(std::memory_order_release);
}

std::string_view placed_list_at_fault() {
  return std::string_view(g_list, g_list_len.load(std::memory_order_acquire));
}

void note_replaced(std::string_view name) {
  // A file written twice in one job is named once.
  for (const std::string& n : g_replaced)
    if (n == name) return;
  g_replaced.emplace_back(name);
  note_placed_at_once(name);
}

static void forget_phases();

void reset_diagnostics() {
  forget_phases();
  g_warnings.clear();
  g_replaced.clear();
  g_list_len.store(0);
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
    // The shift turns bytes into MB: 2147483648 becomes 2048.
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
  // The pointer is kept, not the text, so the name must outlive the phase records; string literals
  // do.
  const char* name;
  double seconds;
};
std::vector<Phase> phases;
const char* current_phase = nullptr;
std::chrono::steady_clock::time_point phase_start;
}  // namespace

// Closes the running phase and opens the next at the same instant. A phase entered again adds to
// its entry: 1.0 s and later 0.5 s give 1.5 s. Null closes without opening another.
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
  // Ends the running phase, so that its time is in the report.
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

void pause_at(const char* step) {
  const char* want = std::getenv("MORLAVINE_PAUSE_AT");
  if (want == nullptr || std::strcmp(want, step) != 0) return;
  const std::string marker = std::string("morlavine_paused.") + step;
  std::FILE* f = std::fopen(marker.c_str(), "w");
  if (f == nullptr) return;
  std::fclose(f);
  // Waits until the marker file is removed, or for 12000 sleeps of 5 ms, about 60 seconds.
  for (int i = 0; i < 12000 && ::access(marker.c_str(), F_OK) == 0; ++i) {
    const timespec ms5{0, 5000000};
    ::nanosleep(&ms5, nullptr);
  }
}
