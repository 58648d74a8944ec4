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

#include "driver/arguments.h"
#include "driver/getaline.h"
#include "driver/job_control.h"
#include "driver/job_record.h"
#include "driver/l1_option.h"
#include "driver/tof_bins.h"
#include "geometry/get_calibration_new.h"
#include "geometry/get_groups_azi.h"
#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "rawfile/run_files.h"
#include "records/records.h"
#include "screening/check_ratio_new.h"
#include "screening/files.h"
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

// Two run lines whose result files would have one name: the later run's
// .rat, .bad and .grp replace the earlier's. A run listed twice with its
// period has its own warning.
void warn_runs_sharing_a_stem(const std::vector<std::string>& run_name,
                              const std::vector<std::int32_t>& period,
                              const std::vector<std::int64_t>& line) {
  for (std::size_t i = 1; i < run_name.size(); ++i)
    for (std::size_t j = 1; j < i; ++j) {
      const std::string_view stem = run_stem(run_name[i]);
      if (stem != run_stem(run_name[j])) continue;
      if (before_blank(run_name[i]) == before_blank(run_name[j]) && period[i] == period[j]) break;
      const std::string s(stem);
      warning(std::string(control_name) + " lines " + std::to_string(line[j]) + " and " +
              std::to_string(line[i]) + ": runs " + std::string(before_blank(run_name[j])) +
              " and " + std::string(before_blank(run_name[i])) + " share the result-file stem " +
              s + ": the later run's " + s + ".rat, " + s + ".bad and " + s +
              ".grp replace the earlier's");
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
  warn_runs_sharing_a_stem(run_name, period, line);
  for (const std::string& r : run_name) write_free(out, {va(through_blank(r))});
}

void run_calibration(std::span<const std::string> run_name, std::int32_t run_count,
                     const std::string& calib_file) {
  announce_user_table();
  if (run_par.ndet == 0) get_run_par(run_name, run_count);
  get_calibration(run_name, calib_file);
}


void morlavine_new() {
  enter_phase("set-up");
  set_reference_boundaries({});
  Control c;
  read_control(c);
  note_job_control(c);
  auto& run_name = c.run_name;
  const auto nrun = static_cast<std::int32_t>(run_name.size());
  note_screening(nrun, 1);
  OutFile& out = std_out();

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
  // The runs are read no more: their hashes for the job record go on
  // beside the screening and the result files.
  begin_run_hashes();
  write_free(out, {va("Done get ratio")});
  for (std::int32_t j = 2; j <= nrun; ++j) {
    const std::string& name = run_name[static_cast<std::size_t>(j - 1)];
    progress("screening: run " + std::to_string(j) + " of " + std::to_string(nrun) + " (" +
             std::string(before_blank(name)) + ")");
    enter_phase("screening");
    check_ratio(name, j);
    note_screening(nrun, j);
  }
  progress_clear();
  // A reference run alone gives its listings and no verdict: the result
  // files of an earlier job stay as they were.
  if (nrun == 1)
    warning(std::string(control_name) + " lists only the reference run " +
            std::string(before_blank(run_name[0])) +
            ": nothing was screened; spec.bad and spike.dat were not written");
}

namespace {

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

// A refusal that says no file was rewritten, said of a job that had
// rewritten some (the listings before a run file proved unusable): the
// claim gives way to the list of the files rewritten.
std::string with_files_rewritten(const std::string& diagnostic) {
  if (files_replaced().empty()) return diagnostic;
  for (const char* claim : {"; no result file was rewritten", "; no result file has been written",
                            "; no listing or result file has been written",
                            ", and no result file is written", "; no result file is written"}) {
    const std::string_view c(claim);
    if (diagnostic.size() >= c.size() && diagnostic.ends_with(c))
      return diagnostic.substr(0, diagnostic.size() - c.size()) + replaced_so_far();
  }
  return diagnostic;
}

}  // namespace

int run_program(std::span<const std::string> all_args, std::string_view version) {
  // --l1 METRES is taken out first; the rest are the job's other arguments.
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
  // Signals first (main takes them at its start already); a job run in a
  // caller's process gives them back at its end.
  const bool took_signals = take_job_signals();
  const int lock = lock_working_directory();
  if (lock == -1) {
    if (took_signals) give_back_job_signals();
    return 2;
  }
  note_job_start(all_args, version, bins_text, bins, l1);
  one_arena_under_a_limit();
  prepare_fault_texts();
  start_worker_threads();
  watch_hdf5_library();

  int status = 0;
  bool finished = false;
  std::string diagnostic;
  try {
    // A signal noted from the start of main on is the job's: the reset
    // keeps it (the end of an earlier job in this process forgot its own).
    pause_at("start");
    reset_records();
    reset_diagnostics();
    note_screening(0, 1);
    hold_run_files(true);
    set_event_tof_bins(bins);
    set_nexus_l1(l1);
    // The result files are made durable and put in place beside the job
    // where there are threads to spare.
    close_files_beside(thread_count() > 1 && !address_space_limited());
    morlavine_new();
    enter_phase("last files");
    pause_at("last-files");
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
  hold_run_files(false);
  // A signal that came while the last files were put in place ends the job
  // as any other (its files are all in place, and named); one that broke
  // off a read is the signal's, not an error's.
  const int sig = hold_late_signals();
  if (sig != 0 && (status == 0 || !finished)) status = 128 + sig;
  // The job record, last: a job that ran to its end fails without it; any
  // other writes it after saying why it ended.
  const bool ran_to_end = status == 0;
  if (ran_to_end) status = record_the_job(0, "", diagnostic);
  progress_clear();
  report_phases();
  if (status > 128)
    std::fprintf(stderr, "morlavine_new: %s%s\n", interrupted_text(status - 128).c_str(),
                 replaced_so_far().c_str());
  if (status == 1)
    std::fprintf(stderr, "morlavine_new: stopped: %s%s\n", diagnostic.c_str(),
                 replaced_so_far().c_str());
  if (status == 2)
    std::fprintf(stderr, "morlavine_new: %s\n", with_files_rewritten(diagnostic).c_str());
  if (!ran_to_end)
    record_the_job(status, status > 128 ? interrupted_text(status - 128) : diagnostic, diagnostic);
  std::fflush(stderr);
  if (lock >= 0) ::close(lock);
  forget_interrupt();
  // A caller's process gets its signals back; the program's own keeps them
  // blocked to its exit (end_for_late_signal).
  if (took_signals) {
    release_late_signals();
    give_back_job_signals();
  }
  return status;
}

int end_for_late_signal(int status) {
  const int sig = hold_late_signals();
  forget_interrupt();
  if (sig == 0 || status != 0) return status;
  std::fprintf(stderr, "morlavine_new: %s%s\n", interrupted_text(sig).c_str(),
               replaced_so_far().c_str());
  std::fflush(stderr);
  return 128 + sig;
}
