// The driver: reads morlavine.dat, stores and echoes its settings, and runs
// the stages in their fixed order.
#include "driver/morlavine_new.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "driver/getaline.h"
#include "driver/l1_option.h"
#include "driver/tof_bins.h"
#include "geometry/get_calibration_new.h"
#include "geometry/get_groups_azi.h"
#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "records/records.h"
#include "screening/check_ratio_new.h"
#include "screening/get_ratio_new.h"
#include "setup/get_tcbs_new.h"
#include "setup/get_run_par_new.h"
#include "text/diagnostics.h"
#include "threads/threads.h"
#include "text/text.h"

namespace {

const char* const control_name = "morlavine.dat";

[[noreturn]] void refuse(const std::string& why) {
  throw FatalError(std::string(control_name) + ": " + why);
}

// Field k of the current control line.
std::string field(std::int32_t k) {
  const auto& in = inputfilestrings;
  return in.line.substr(static_cast<std::size_t>(in.field_start[k] - 1),
                        static_cast<std::size_t>(in.field_end[k] - in.field_start[k] + 1));
}

// The span from the first field's start to the last field's end.
std::string all_fields() {
  const auto& in = inputfilestrings;
  return in.line.substr(static_cast<std::size_t>(in.field_start[1] - 1),
                        static_cast<std::size_t>(in.field_end[in.nfield] - in.field_start[1] + 1));
}

// The next reader line, which must carry a field.
void reader_line(InFile& f, const char* what) {
  getaline(f);
  if (inputfilestrings.nfield == 0)
    refuse(std::string("no ") + what + " line (a line with a value before the comment marker '" +
           inputfilestrings.comment_mark.substr(
               0, static_cast<std::size_t>(inputfilestrings.comment_mark_len)) +
           "') before the end of the file");
}

// Line 1: the three quoted items. False at end of file before any header.
bool read_header(InFile& f) {
  auto& in = inputfilestrings;
  std::string line = fixed_text("", name_len);
  for (;;) {
    if (read_fmt(f, "(a)", {pa(line)}, true) != ReadStatus::ok) return false;
    if (static_cast<signed char>(line[0]) > 32) break;
  }
  in.line = line;
  in.line_len = name_len;

  // Positions (1-based) of the first six apostrophes.
  std::int32_t quote[7] = {};
  std::int32_t nquote = 0;
  for (std::int32_t i = 1; i <= name_len && nquote < 6; ++i)
    if (line[static_cast<std::size_t>(i - 1)] == '\'') quote[++nquote] = i;
  auto item = [&](std::int32_t k) {
    in.quote_open = quote[2 * k - 1];
    in.quote_close = quote[2 * k];
    return line.substr(static_cast<std::size_t>(in.quote_open),
                       static_cast<std::size_t>(in.quote_close - in.quote_open - 1));
  };
  if (nquote < 4)
    refuse("the header line holds no comment marker (it needs three items in apostrophes, "
           "found " + std::to_string(nquote) + " apostrophes): " + line.substr(0, used_len(line)));
  if (nquote >= 2) item(1);  // located and ignored
  std::string mark = item(2);
  if (mark.empty()) refuse("the comment marker on the header line is empty");
  if (mark.size() > 20)
    refuse("the comment marker '" + mark + "' is longer than 20 characters");
  std::string prefix;
  if (nquote >= 6) prefix = item(3);
  if (prefix.size() > 3)
    refuse("the fallback file-name prefix '" + prefix + "' is longer than 3 characters");

  in.comment_mark = fixed_text(mark, 20);
  in.comment_mark_len = static_cast<std::int32_t>(mark.size());
  run_par.name_prefix = fixed_text(prefix, 3);
  run_par.name_prefix_len = static_cast<std::int32_t>(prefix.size());
  in.field_sep = fixed_text(" ", 20);
  in.field_sep_len = 1;
  return true;
}

// Run-list lines that getaline passed over: blank lines and comment lines
// (nothing but blanks before the marker) are meant; a line without the
// marker is not read at all, which is rarely what its writer wanted.
bool warn_passed_run_lines(std::vector<PassedLine>& passed) {
  bool warned = false;
  const auto& in = inputfilestrings;
  const std::string mark(std::string_view(in.comment_mark).substr(
      0, static_cast<std::size_t>(in.comment_mark_len)));
  for (const PassedLine& p : passed) {
    if (p.comment_pos != 0 || used_len(p.text) == 0) continue;
    bool blank = true;
    for (char ch : p.text) blank = blank && (ch == ' ' || ch == '\t' || ch == '\r');
    if (blank) continue;
    warning(std::string(control_name) + " line " + std::to_string(p.number) +
            ": run line passed over: it has no comment marker '" + mark +
            "' after its values, so it is not read: " + std::string(trimmed(p.text)));
    warned = true;
  }
  passed.clear();
  return warned;
}

// The same run file and period on two run lines: screened twice, and its
// spikes counted twice into spike.dat.
void warn_runs_listed_twice(const std::vector<std::string>& run_name,
                            const std::vector<std::int32_t>& period,
                            const std::vector<std::int64_t>& line) {
  for (std::size_t i = 0; i < run_name.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      if (before_blank(run_name[i]) != before_blank(run_name[j]) || period[i] != period[j])
        continue;
      warning(std::string(control_name) + " lines " + std::to_string(line[j]) + " and " +
              std::to_string(line[i]) + ": run " + std::string(before_blank(run_name[i])) +
              " (period " + std::to_string(period[i]) +
              ") is listed twice: it is screened twice, and its spikes count twice");
      break;
    }
}

void warn_one_field_run_line(std::int64_t line_no, const std::string& only) {
  std::string why = only.find('\t') != std::string::npos
                        ? "a TAB does not separate fields (use blanks), so it holds one field"
                        : "it holds one field; a run line needs a run name and a period";
  warning(std::string(control_name) + " line " + std::to_string(line_no) +
          ": run line passed over: " + why + ": " + only);
}

// Run lines after the last one the list holds.
void warn_runs_beyond_limit(InFile& ctl) {
  const std::int64_t at = ctl.records;
  std::int64_t more = 0;
  std::vector<PassedLine> passed;
  for (;;) {
    getaline(ctl, &passed);
    if (inputfilestrings.nfield == 0) break;
    ++more;
  }
  if (more > 0)
    warning(std::string(control_name) + ": the run list holds at most " +
            std::to_string(max_runs) + " runs; " + std::to_string(more) +
            " run line(s) after line " + std::to_string(at) + " are passed over");
}

// The data directory is put straight in front of each run name.
void warn_data_dir_without_separator(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  warning("the data directory " + dir + " is a directory but does not end with '/': run files "
          "are looked for as " + dir + "<run name>; write " + dir + "/ in " + control_name);
}

}  // namespace

void read_control(Control& c) {
  auto& in = inputfilestrings;
  OutFile& out = std_out();

  InFile ctl;
  if (!open_in(ctl, control_name))
    throw FatalError(std::string("cannot open the control file ") + control_name +
                     " in the working directory");

  if (!read_header(ctl))
    refuse("the file ends before its header line (the line with the three items in "
           "apostrophes, such as 'x' '!' '../')");
  write_free(out, {va(in.field_sep.substr(0, 1)), va(";"),
                   va(std::string_view(in.comment_mark).substr(0, static_cast<std::size_t>(in.comment_mark_len))),
                   va(";"),
                   va(std::string_view(run_par.name_prefix).substr(0, static_cast<std::size_t>(run_par.name_prefix_len)))});

  reader_line(ctl, "instrument name");
  run_par.inst_name = fixed_text(field(1), name_len);
  write_free(out, {va(through_blank(run_par.inst_name))});

  reader_line(ctl, "auxiliary text");
  std::string text = all_fields();
  run_par.aux_text = fixed_text(text, name_len);
  run_par.aux_text_len = static_cast<std::int32_t>(text.size());
  write_fmt(out, "(1x,a)", {va(text)});

  reader_line(ctl, "data directory");
  text = all_fields();
  run_par.data_dir = fixed_text(text, name_len);
  run_par.data_dir_len = static_cast<std::int32_t>(text.size());
  write_fmt(out, "(1x,a)", {va(text)});
  warn_data_dir_without_separator(text);

  reader_line(ctl, "calibration file");
  c.calib_file = fixed_text(all_fields(), name_len);
  write_free(out, {va(through_blank(c.calib_file))});

  reader_line(ctl, "groups file");
  text = all_fields();
  groups.groups_file = fixed_text(text, name_len);
  groups.groups_file_len = static_cast<std::int32_t>(text.size());
  write_free(out, {va(text)});

  read_free(ctl, {pi(monitor.mon_spec)});
  write_free(out, {vi(monitor.mon_spec)});

  read_free(ctl, {pi(groups.spike_chan_first), pi(groups.spike_chan_last)});
  write_free(out, {vi(groups.spike_chan_first), vi(groups.spike_chan_last)});

  float threshold = 0.0f;
  read_free(ctl, {pr(threshold)});
  groups.spike_fix = threshold > 0.0f ? 1 : 0;
  groups.spike_limit_sq = threshold * threshold;
  write_free(out, {vr(threshold)});

  read_free(ctl, {pr(groups.ratio_limit_1), pr(groups.ratio_limit_2)});
  write_free(out, {vr(groups.ratio_limit_1), vr(groups.ratio_limit_2)});

  read_free(ctl, {pi(c.start_mode)});
  write_free(out, {vi(c.start_mode)});

  // The run list: a run name and a period on each line, at most max_runs.
  // Every line passed over that holds more than a comment is worth a word.
  auto& run_name = c.run_name;
  auto& period = c.period;
  run_name.clear();
  period.clear();
  std::vector<PassedLine> passed;
  std::vector<std::int64_t> line;
  bool passed_before_reference = false;
  for (;;) {
    getaline(ctl, &passed);
    passed_before_reference |= warn_passed_run_lines(passed) && run_name.empty();
    if (in.nfield == 0) break;
    if (in.nfield == 1) {
      warn_one_field_run_line(ctl.records, field(1));
      passed_before_reference |= run_name.empty();
      continue;
    }
    if (run_name.empty() && passed_before_reference)
      warning(std::string(control_name) + " line " + std::to_string(ctl.records) + ": run " +
              field(1) + " is the reference run, the run line before it being passed over");
    line.push_back(ctl.records);
    run_name.push_back(fixed_text(field(1), name_len));
    std::int32_t p = 0;
    InFile src = text_source(field(2), "the period of run " + field(1) + " in morlavine.dat");
    read_free(src, {pi(p)});
    period.push_back(p);
    if (static_cast<std::int32_t>(run_name.size()) == max_runs) break;
  }
  const auto nrun = static_cast<std::int32_t>(run_name.size());
  if (nrun == max_runs) warn_runs_beyond_limit(ctl);
  if (nrun == 0) refuse("no run line (a run name and a period) after line 11");
  warn_runs_listed_twice(run_name, period, line);
  for (const std::string& r : run_name) write_free(out, {va(through_blank(r))});
}

void run_calibration(std::span<const std::string> run_name, std::int32_t run_count,
                     const std::string& calib_file) {
  announce_user_table();
  if (run_par.ndet == 0) get_run_par(run_name, run_count);
  get_calibration(run_name, calib_file);
}

namespace {
// How far the screening got: the runs of the list, and the last run whose
// result files are complete (1: none yet).
std::int32_t g_runs_listed = 0;
std::int32_t g_last_screened = 1;
}  // namespace

void morlavine_new() {
  g_runs_listed = 0;
  g_last_screened = 1;
  enter_phase("set-up");
  set_reference_boundaries({});
  Control c;
  read_control(c);
  auto& run_name = c.run_name;
  const auto nrun = static_cast<std::int32_t>(run_name.size());
  g_runs_listed = nrun;
  OutFile& out = std_out();
  // A reference run alone has nothing to be compared with: nothing would
  // be screened and no result file written.
  if (nrun == 1)
    stop_program(std::string(control_name) + " lists only the reference run " +
                 std::string(before_blank(run_name[0])) +
                 ": there is no run to compare with it, so nothing is screened");

  const std::string ref(before_blank(run_name[0]));
  progress("set-up: run parameters of " + ref);
  get_run_par(run_name, 1);
  progress("set-up: time channels of " + ref);
  get_tcbs(run_name);
  // Later runs recorded as events without boundaries of their own take the
  // reference run's.
  set_reference_boundaries(std::vector<float>(run_par.tcb_run + 1,
                                              run_par.tcb_run + 1 + std::clamp(run_par.ntcb_ref, 0, max_tcb)));
  run_par.ntcb = run_par.ntcb_ref;
  run_par.ntc = run_par.ntc_ref;
  for (std::int32_t k = 1; k <= run_par.ntcb_ref && k <= max_tcb; ++k)
    run_par.tcb[k] = run_par.tcb_run[k];
  for (std::int32_t k = 1; k <= run_par.ntc_ref && k <= max_tcb; ++k)
    run_par.tcw[k] = run_par.tcw_run[k];
  progress("calibration");
  run_calibration(run_name, 1, c.calib_file);
  progress("groups");
  get_groups(c.start_mode);
  write_free(out, {va("Done groups")});
  get_ratio(nrun, run_name, c.period);
  write_free(out, {va("Done get ratio")});
  for (std::int32_t j = 2; j <= nrun; ++j) {
    const std::string& name = run_name[static_cast<std::size_t>(j - 1)];
    progress("screening: run " + std::to_string(j) + " of " + std::to_string(nrun) + " (" +
             std::string(before_blank(name)) + ")");
    enter_phase("screening");
    check_ratio(name, j);
    g_last_screened = j;
  }
  progress_clear();
}

namespace {

const char* const usage_text =
    "usage: morlavine_new [--tof-bins LOW,STEP,HIGH] | --help | --version\n"
    "\n"
    "Screens the spectra of a diffractometer's runs for bad spectra and spikes.\n"
    "Run it in a working directory that holds morlavine.dat.\n"
    "\n"
    "  --tof-bins LOW,STEP,HIGH  time channels (microseconds) for NeXus runs\n"
    "  --l1 METRES  incident flight path for NeXus runs whose files give none\n"
    "         recorded as events: from LOW, each STEP wide (STEP > 0) or 1 + |STEP|\n"
    "         times as wide as the one before (STEP < 0), the last ending at HIGH\n"
    "         (shortened if need be). An event run takes, in this order: this\n"
    "         option (which replaces the file's own boundaries, with a warning),\n"
    "         the boundaries of its detector groups (time_of_flight), the\n"
    "         reference run's; with none of them the job ends (status 2).\n"
    "         An event lies in channel j when t(j-1) <= t < t(j), its time\n"
    "         compared in its own precision with the boundaries as 32-bit reals.\n"
    "\n"
    "Reads:   morlavine.dat; the run files it names (data directory + run name;\n"
    "         RAW files, or NeXus files, which begin with the HDF5 signature);\n"
    "         the calibration and groups files it names; spec.bad and spike.dat\n"
    "         when the start mode continues an earlier job; dec.dec for D4C.\n"
    "Writes:  in the working directory: varnek_run_par.dat, deadtime.cor,\n"
    "         varnek_sam_tcb.dat, varnek_calib.dat, varnek_grp.dat, the groups\n"
    "         file's .cal, get_ratio_new.dat, spec.bad, spike.dat, and for every\n"
    "         run its .rat, .bad and .grp files. A file is replaced only when its\n"
    "         new version is complete.\n"
    "Standard output: the job's progress lines and echoes (keep it as the log).\n"
    "Standard error:  warnings (what was passed over or replaced), the reason\n"
    "         for an early end, and a progress line when it is a terminal.\n"
    "\n"
    "Environment:\n"
    "  MORLAVINE_THREADS    threads for the screening (default: the CPUs the\n"
    "                       process may use; 1: single-threaded)\n"
    "  G_MAX_BUFFER_SIZE    largest RAW file buffer, in bytes\n"
    "  G_FOPEN_BUFFER_SIZE  stream buffer of the RAW reader, in bytes\n"
    "  MORLAVINE_HDF5_LIMIT seconds one read of a NeXus run may take inside the\n"
    "                       HDF5 library before the job ends (default 60)\n"
    "  MORLAVINE_TIMES      when set: the wall time of each phase of the job on\n"
    "                       standard error at its end\n"
    "\n"
    "Exit status:\n"
    "  0  every stage ran to its end\n"
    "  1  a stage stopped the job (a limit exceeded, a required file missing,\n"
    "     a value refused); its message is on standard output, the reason on\n"
    "     standard error\n"
    "  2  an input/output error, an unusable control file or run, a bad\n"
    "     argument, or another job running in this directory\n"
    "  128 + the signal  SIGINT, SIGTERM or SIGHUP ended the job (130 for\n"
    "     SIGINT); the file being written is given up\n";

// Arguments: --help and --version answer and end; --tof-bins gives the
// event runs' channels (`tof_bins`); anything else is a usage error. None of
// them reads or writes a file. -1: run the job.
int answer_arguments(std::span<const std::string> args, std::string_view version,
                     std::string& bins) {
  bins.clear();
  if (args.empty()) return -1;
  const std::string& a = args[0];
  if (args.size() == 1 && (a == "--help" || a == "-h")) {
    std::fputs(usage_text, stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (args.size() == 1 && (a == "--version" || a == "-V")) {
    std::printf("morlavine_new %.*s\n", static_cast<int>(version.size()), version.data());
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (args.size() == 2 && a == "--tof-bins") {
    bins = args[1];
    return -1;
  }
  if (args.size() == 1 && a.starts_with("--tof-bins=")) {
    bins = a.substr(11);
    return -1;
  }
  std::string all;
  for (const std::string& s : args) all += (all.empty() ? "" : " ") + s;
  std::fprintf(stderr,
               "morlavine_new: unexpected argument(s): %s\n"
               "usage: morlavine_new [--tof-bins LOW,STEP,HIGH] | --help | --version  (run it "
               "in the directory that holds morlavine.dat)\n",
               all.c_str());
  return 2;
}

// The files this job replaced before it ended early.
std::string replaced_so_far() {
  const auto& files = files_replaced();
  if (files.empty()) return "; no file was rewritten";
  std::string list;
  for (const std::string& f : files) {
    if (!list.empty()) list += ", ";
    list += f;
  }
  return "; rewritten before the end: " + list;
}

}  // namespace

// A run file is read through a mapping of its pages: one cut short by
// another program while its block is read gives SIGBUS. End as for any run
// file that cannot be read (status 2); the result files are replaced only
// when complete, so they stay as they were.
// The end of the job after a fault that a run file caused (status 2), from a
// signal handler or the watchdog: one line, whichever thread comes first
// (the others wait for the end), saying what happened, naming `file` when
// given and the files rewritten before; the temporary file of the file
// being written removed.
[[noreturn]] static void end_at_fault(const char* what, const char* file,
                                      const char* after_file) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set())
    for (;;) ::pause();
  settle_closing_at_fault();
  auto say = [](const char* t) {
    const ssize_t ignored = ::write(STDERR_FILENO, t, std::strlen(t));
    (void)ignored;
  };
  say("morlavine_new: ");
  say(what);
  if (after_file != nullptr) {
    say(file != nullptr ? file : "a NeXus run file");
    say(after_file);
  }
  const auto& files = files_replaced();
  if (files.empty()) {
    say("; no file was rewritten\n");
  } else {
    say("; rewritten before the end: ");
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) say(", ");
      say(files[i].c_str());
    }
    say("\n");
  }
  remove_temporaries_at_fault();
  ::_exit(2);
}

extern "C" void run_file_cut_while_read(int) {
  end_at_fault("a run file was cut short by another program while it was being read (bus error)",
               nullptr, nullptr);
}

// The HDF5 library can fail inside itself on a damaged NeXus file. End as for
// any run file that cannot be used (status 2), naming the file; a fault
// anywhere else takes its default course.
extern "C" void hdf5_library_failed(int sig) {
  const char* file = run_file_in_hdf5_library();
  if (file == nullptr) {
    ::signal(sig, SIG_DFL);
    return;  // the fault comes again, with its default action
  }
  end_at_fault("", file, ": the HDF5 library failed inside itself reading this damaged file");
}

// The HDF5 library can also loop inside itself on a damaged file. A watchdog
// ends the job (status 2, naming the file) when one call into it lasts longer
// than MORLAVINE_HDF5_LIMIT seconds (default 60: a sound file's longest call,
// one block of compressed counts, takes well under a second).
// Under a limit on the address space (ulimit -v) the threads share one
// malloc arena: each further arena reserves 64 MB of address space when it
// can, so that a larger limit would leave the job less room than a smaller
// one that refuses the arena. The sizes at which malloc maps a block of its
// own and gives memory back are fixed, instead of moving with the order in
// which the threads free their blocks.
static void one_arena_under_a_limit() {
  if (address_space_limited()) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  }
}

static double hdf5_call_limit = 60.0;

static void* watchdog(void*) {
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

static void watch_hdf5_library() {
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

static void end_cleanly_on_bus_error() {
  struct sigaction sa {};
  sa.sa_handler = run_file_cut_while_read;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, nullptr);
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
}

namespace {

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

// One job per working directory: an exclusive lock on the directory itself,
// held for the whole job and released by the kernel when the process ends,
// however it ends. -1 when another job holds it (said on standard error),
// else the descriptor to close at the end (or -2 when the directory cannot
// be locked at all, which does not stop the job).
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

}  // namespace

// SIGINT, SIGTERM and SIGHUP ask the job to end: noted, and acted on at the
// next safe point (a step of the progress line), where the job ends as after
// an error, its open files given up. Blocking calls are not restarted, so a
// job waiting on a pipe ends too.
// A second signal ends the job at once, as without the handler.
extern "C" void interrupt_job(int sig) {
  if (interrupt_signal() != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  note_interrupt(sig);
}

static void end_on_interrupt() {
  struct sigaction sa {};
  sa.sa_handler = interrupt_job;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// What an interrupted job leaves: which runs were screened, whose results
// the result files hold.
static std::string interrupted_text(int sig) {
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

int run_program(std::span<const std::string> all_args, std::string_view version) {
  double l1 = -1;
  std::vector<std::string> kept_args;
  try {
    kept_args = take_l1_option(all_args, l1);
  } catch (const FatalError& e) {
    std::fprintf(stderr, "morlavine_new: %s\n", e.what());
    return 2;
  }
  const std::span<const std::string> args(kept_args);
  std::string bins_text;
  const int answered = answer_arguments(args, version, bins_text);
  if (answered >= 0) return answered;
  std::vector<float> bins;
  if (!bins_text.empty() || (!args.empty() && args[0].starts_with("--tof-bins"))) {
    try {
      bins = tof_bins(bins_text);
    } catch (const FatalError& e) {
      std::fprintf(stderr, "morlavine_new: %s\n", e.what());
      return 2;
    }
  }
  const int lock = lock_working_directory();
  if (lock == -1) return 2;
  one_arena_under_a_limit();
  start_worker_threads();
  end_cleanly_on_bus_error();
  watch_hdf5_library();

  int status = 0;
  bool finished = false;
  std::string diagnostic;
  try {
    reset_records();
    reset_diagnostics();
    forget_run_files();
    set_event_tof_bins(bins);
    set_nexus_l1(l1);
    end_on_interrupt();
    // The result files are made durable and put in place beside the job
    // where there are threads to spare.
    close_files_beside(thread_count() > 1 && !address_space_limited());
    morlavine_new();
    enter_phase("last files");
    finish_closing();
    finished = true;
  } catch (const Interrupted& i) {
    status = 128 + i.signal;
  } catch (const StopProgram& s) {
    status = 1;
    diagnostic = s.what.empty() ? std::string("a stage stopped the job") : s.what;
  } catch (const FatalError& e) {
    status = 2;
    diagnostic = e.what();
  } catch (const std::bad_alloc&) {
    status = 2;
    diagnostic = out_of_memory_text();
  }
  // The files handed over to be closed beside the job are in place before
  // the end; one that could not be put in place failed before whatever
  // ended the job later.
  try {
    finish_closing();
  } catch (const FatalError& e) {
    finished = false;
    status = 2;
    diagnostic = e.what();
  }
  close_files_beside(false);
  // A file still open when the job ended early is given up, so the file it
  // would replace stays as it was.
  try {
    if (finished)
      close_all_out();
    else
      abandon_all_out();
  } catch (const FatalError& e) {
    if (status == 0) {
      status = 2;
      diagnostic = e.what();
    }
  }
  // An error that the signal caused (a read it broke off) is the signal's.
  if (!finished && interrupt_signal() != 0) status = 128 + interrupt_signal();
  progress_clear();
  report_phases();
  if (status > 128)
    std::fprintf(stderr, "morlavine_new: %s%s\n", interrupted_text(status - 128).c_str(),
                 replaced_so_far().c_str());
  if (status == 1)
    std::fprintf(stderr, "morlavine_new: stopped: %s%s\n", diagnostic.c_str(),
                 replaced_so_far().c_str());
  if (status == 2) std::fprintf(stderr, "morlavine_new: %s\n", diagnostic.c_str());
  if (lock >= 0) ::close(lock);
  return status;
}
