// What the program tells its user on standard error besides the fatal
// diagnostics: warnings about what it passed over or replaced, and a progress
// line while standard error is a terminal. Nothing here touches standard
// output.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// "morlavine_new: warning: <text>" on standard error; the job goes on. After
// max_warnings of them, one line says that the rest are not shown.
constexpr std::size_t max_warnings = 1000;
void warning(std::string_view text);
// The warnings given since the last reset (for tests and the closing line).
const std::vector<std::string>& warnings_given();

// One self-overwriting line on a terminal: the stage, the run, the block.
// Nothing at all when standard error is not a terminal.
void progress(std::string_view text);
// Clear the progress line (before other text on standard error, and at the
// end of the job).
void progress_clear();
// For tests: show the progress line whatever standard error is (1), never
// (0), or as the terminal decides (-1, the default).
void progress_force(int mode);

// The files replaced by this invocation so far, in the order they were
// completed (the stop message names them).
const std::vector<std::string>& files_replaced();
// A name already noted is not noted again.
void note_replaced(std::string_view name);
// The name of a file just put in place, from any thread, kept in static
// storage (also done by note_replaced), for the end at a fault:
// placed_list_at_fault() gives them, each ended by '\n', without taking a
// lock or touching the heap.
void note_placed_at_once(std::string_view name);
std::string_view placed_list_at_fault();

// A signal asking the job to end, noted by its handler (safe to call from
// one); 0 when none came since the last reset.
void note_interrupt(int sig);
int interrupt_signal();
// The interrupt noted forgotten (after the job has ended for it).
void forget_interrupt();
// At a safe point (every progress step calls it): throw Interrupted when a
// signal asked the job to end.
void end_if_interrupted();

// Why memory could not be had: "out of memory", then what needed it and how
// many bytes when `bytes` > 0, then the limit on the address space when one
// is set (ulimit -v).
std::string out_of_memory_text(std::string_view what = {}, std::size_t bytes = 0);
// A buffer of `bytes` for `what` that cannot be had: FatalError with that text.
[[noreturn]] void out_of_memory(std::string_view what, std::size_t bytes);

// Wall time by phase of the job, for the benchmarks: each call ends the
// phase before (its time since the previous call added to it) and begins
// `name`. With MORLAVINE_TIMES set in the environment, report_phases writes
// the seconds of each phase, in the order first begun, on standard error.
void enter_phase(const char* name);
void report_phases();

// For tests that act in the window between two steps of the job: with
// MORLAVINE_PAUSE_AT set to `step` in the environment, the job creates
// "morlavine_paused.<step>" in the working directory each time it comes to
// that step, and goes on once the file is gone (after a minute at most).
// Nothing otherwise.
void pause_at(const char* step);

// Forget the warnings and replaced files of an earlier job in this process
// (an interrupt noted stays until forget_interrupt: one that came while the
// job was being set up is the job's).
void reset_diagnostics();
