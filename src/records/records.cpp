#include <cstring>

#include "records/calibration.h"
#include "records/groups.h"
#include "records/inputfilestrings.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "records/spec_ratio.h"
#include "text/text.h"

InputFileStrings inputfilestrings;
RunPar run_par;
Calibration calibration;
Groups groups;
LocalData local_data;
SpecRatio spec_ratio;
Monitor monitor;

namespace {
// Zero a record of numbers in place (the records are too large for a
// temporary on the stack).
template <class T>
void zero(T& rec) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
}
}  // namespace

void reset_inputfilestrings() {
  auto& r = inputfilestrings;
  r.line = fixed_text("", 256);
  r.field_sep = fixed_text("", 20);
  r.comment_mark = fixed_text("", 20);
  r.line_len = r.quote_open = r.quote_close = 0;
  r.field_sep_len = r.comment_mark_len = r.nfield = r.comment_pos = 0;
  std::memset(r.field_start, 0, sizeof r.field_start);
  std::memset(r.field_end, 0, sizeof r.field_end);
}

void reset_run_par() {
  auto& r = run_par;
  // Zero the numbers in place and blank the texts.
  r.nspec = r.nspec_period = r.ntc = r.ntc_ref = r.ntcb = r.ntcb_ref = 0;
  r.nper = r.ndet = r.nmod = 0;
  std::memset(r.spec_of_det, 0, sizeof r.spec_of_det);
  std::memset(r.det_of_spec, 0, sizeof r.det_of_spec);
  std::memset(r.udet, 0, sizeof r.udet);
  std::memset(r.mod_crate, 0, sizeof r.mod_crate);
  std::memset(r.mod_modn, 0, sizeof r.mod_modn);
  std::memset(r.mod_ndet, 0, sizeof r.mod_ndet);
  std::memset(r.crat, 0, sizeof r.crat);
  std::memset(r.modn, 0, sizeof r.modn);
  std::memset(r.det_mod, 0, sizeof r.det_mod);
  r.name_prefix_len = r.data_dir_len = r.aux_text_len = 0;
  std::memset(r.tcb, 0, sizeof r.tcb);
  std::memset(r.tcb_run, 0, sizeof r.tcb_run);
  std::memset(r.tcw, 0, sizeof r.tcw);
  std::memset(r.tcw_run, 0, sizeof r.tcw_run);
  std::memset(r.mod_dead_time_1, 0, sizeof r.mod_dead_time_1);
  std::memset(r.mod_dead_time_2, 0, sizeof r.mod_dead_time_2);
  r.dead_time_1 = r.dead_time_2 = r.dead_time_3 = 0.0f;
  std::memset(r.mod_angle, 0, sizeof r.mod_angle);
  r.run_header = fixed_text("", 256);
  r.inst_name = fixed_text("", 256);
  r.name_prefix = fixed_text("", 3);
  r.aux_text = fixed_text("", 256);
  r.data_dir = fixed_text("", 256);
}

void reset_calibration() { zero(calibration); }

void reset_groups() {
  auto& g = groups;
  g.ngroup = 0;
  std::memset(g.nspgr, 0, sizeof g.nspgr);
  std::memset(g.ispgr, 0, sizeof g.ispgr);
  std::memset(g.igrp, 0, sizeof g.igrp);
  std::memset(g.ibad, 0, sizeof g.ibad);
  std::memset(g.ispike, 0, sizeof g.ispike);
  g.spike_chan_first = g.spike_chan_last = g.spike_fix = 0;
  g.spike_limit_sq = 0.0f;
  g.groups_file_len = 0;
  g.ratio_limit_1 = g.ratio_limit_2 = 0.0f;
  std::memset(g.grp_len2, 0, sizeof g.grp_len2);
  std::memset(g.grp_tthe, 0, sizeof g.grp_tthe);
  std::memset(g.grp_phi, 0, sizeof g.grp_phi);
  std::memset(g.grp_qmax, 0, sizeof g.grp_qmax);
  std::memset(g.grp_qmin, 0, sizeof g.grp_qmin);
  std::memset(g.grp_qaux, 0, sizeof g.grp_qaux);
  g.groups_file = fixed_text("", 256);
}

void reset_local_data() { zero(local_data); }
void reset_spec_ratio() { zero(spec_ratio); }
void reset_monitor() { zero(monitor); }

bool is_d4c() {
  const std::string& n = run_par.inst_name;
  std::size_t b = n.find(' ');
  return b != std::string::npos && n.compare(0, b, "D4C") == 0;
}

std::string run_file_name(const std::string& run_name) {
  std::string path(run_par.data_dir, 0,
                   static_cast<std::size_t>(run_par.data_dir_len));
  path += before_blank(run_name);
  // A path cut to the name's length could name another file: refuse it.
  if (path.size() > static_cast<std::size_t>(name_len)) {
    throw FatalError("the path of run " + std::string(before_blank(run_name)) + ", " + path +
                     ", is " + std::to_string(path.size()) +
                     " characters long; a run path may have at most " + std::to_string(name_len) +
                     " (data directory and run name together)");
  }
  return fixed_text(path, static_cast<std::size_t>(name_len));
}

void reset_records() {
  reset_inputfilestrings();
  reset_run_par();
  reset_calibration();
  reset_groups();
  reset_local_data();
  reset_spec_ratio();
  reset_monitor();
}
