// The driver: reads morlavine.dat, stores and echoes its settings, and runs
// the stages in their fixed order.
#include "driver/morlavine_new.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver/getaline.h"
#include "geometry/get_calibration_new.h"
#include "geometry/get_groups_azi.h"
#include "records/records.h"
#include "screening/check_ratio_new.h"
#include "screening/get_ratio_new.h"
#include "setup/get_tcbs_new.h"
#include "setup/get_run_par_new.h"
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

}  // namespace

void read_control(Control& c) {
  auto& in = inputfilestrings;
  OutFile& out = std_out();

  InFile ctl;
  if (!open_in(ctl, control_name))
    throw FatalError(std::string("cannot open the control file ") + control_name +
                     " in the working directory");

  if (!read_header(ctl)) throw StopProgram{};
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
  auto& run_name = c.run_name;
  auto& period = c.period;
  run_name.clear();
  period.clear();
  for (;;) {
    getaline(ctl);
    if (in.nfield == 0) break;
    if (in.nfield == 1) continue;
    run_name.push_back(fixed_text(field(1), name_len));
    std::int32_t p = 0;
    InFile src = text_source(field(2), "the period of run " + field(1) + " in morlavine.dat");
    read_free(src, {pi(p)});
    period.push_back(p);
    if (static_cast<std::int32_t>(run_name.size()) == max_runs) break;
  }
  const auto nrun = static_cast<std::int32_t>(run_name.size());
  if (nrun == 0) refuse("no run line (a run name and a period) after line 11");
  for (const std::string& r : run_name) write_free(out, {va(through_blank(r))});
}

void run_calibration(std::span<const std::string> run_name, std::int32_t run_count,
                     const std::string& calib_file) {
  announce_user_table();
  if (run_par.ndet == 0) get_run_par(run_name, run_count);
  get_calibration(run_name, calib_file);
}

void morlavine_new() {
  Control c;
  read_control(c);
  auto& run_name = c.run_name;
  const auto nrun = static_cast<std::int32_t>(run_name.size());
  OutFile& out = std_out();

  get_run_par(run_name, 1);
  get_tcbs(run_name);
  run_par.ntcb = run_par.ntcb_ref;
  run_par.ntc = run_par.ntc_ref;
  for (std::int32_t k = 1; k <= run_par.ntcb_ref && k <= max_tcb; ++k)
    run_par.tcb[k] = run_par.tcb_run[k];
  for (std::int32_t k = 1; k <= run_par.ntc_ref && k <= max_tcb; ++k)
    run_par.tcw[k] = run_par.tcw_run[k];
  run_calibration(run_name, 1, c.calib_file);
  get_groups(c.start_mode);
  write_free(out, {va("Done groups")});
  get_ratio(nrun, run_name, c.period);
  write_free(out, {va("Done get ratio")});
  for (std::int32_t j = 2; j <= nrun; ++j)
    check_ratio(run_name[static_cast<std::size_t>(j - 1)], j);
}

int run_program() {
  int status = 0;
  bool finished = false;
  std::string diagnostic;
  try {
    reset_records();
    morlavine_new();
    finished = true;
  } catch (const StopProgram&) {
    status = 0;
  } catch (const FatalError& e) {
    status = 2;
    diagnostic = e.what();
  } catch (const std::bad_alloc&) {
    status = 2;
    diagnostic = "out of memory";
  }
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
  if (status == 2) std::fprintf(stderr, "morlavine_new: %s\n", diagnostic.c_str());
  return status;
}
