#include <algorithm>
#include <memory>

#include "records/dims.h"

#include "records/calibration.h"
#include "records/groups.h"
#include "records/inputfilestrings.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "records/spec_ratio.h"

InputFileStrings inputfilestrings;
RunPar run_par;
Calibration calibration;
Groups groups;
LocalData local_data;
SpecRatio spec_ratio;
Monitor monitor;
Dims dims;

namespace {
// Give a record its initial value in place: the large records do not fit a
// temporary on the stack. A record's texts that cannot be allocated end the
// program here (noexcept) rather than leave a destroyed record behind.
template <class T>
void renew(T& rec) noexcept {
  std::destroy_at(&rec);
  std::construct_at(&rec);
}

// A record's arrays at the sizes of dims: one of another size is made anew,
// zeroed; one already of its size is left as it is.
template <class T>
void fit(std::vector<T>& a, std::int32_t n) {
  if (a.size() == static_cast<std::size_t>(n) + 1) return;
  std::vector<T>(static_cast<std::size_t>(n) + 1, T{}).swap(a);
}
template <class T>
void fit(Table<T>& t, std::int32_t nrows, std::int32_t n) {
  if (t.rows() == static_cast<std::size_t>(nrows) && t.cols == static_cast<std::size_t>(n) + 1)
    return;
  Table<T>(nrows, n + 1).cells.swap(t.cells);
  t.cols = static_cast<std::size_t>(n) + 1;
}
void fit_run_par() {
  auto& rp = run_par;
  for (auto* a : {&rp.spec_of_det, &rp.udet, &rp.crat, &rp.modn, &rp.det_mod}) fit(*a, dims.detectors);
  fit(rp.det_of_spec, dims.spectra);
  for (auto* a : {&rp.mod_crate, &rp.mod_modn, &rp.mod_ndet}) fit(*a, dims.modules);
  for (auto* a : {&rp.mod_dead_time_1, &rp.mod_dead_time_2, &rp.mod_angle}) fit(*a, dims.modules);
}
void fit_calibration() {
  auto& c = calibration;
  for (auto* a : {&c.delt, &c.len2, &c.tthe, &c.phi}) fit(*a, dims.detectors);
}
void fit_groups() {
  auto& g = groups;
  fit(g.ispgr, max_groups + 1, dims.group_members);
  for (auto* a : {&g.igrp, &g.ibad, &g.ispike}) fit(*a, dims.spectra);
}
void fit_spec_ratio() {
  fit(spec_ratio.ratio, max_runs + 1, dims.spectra);
  fit(spec_ratio.ratio_var, max_runs + 1, dims.spectra);
}
}  // namespace

void reset_inputfilestrings() { inputfilestrings = InputFileStrings{}; }
void reset_run_par() {
  renew(run_par);
  fit_run_par();
}
void reset_calibration() {
  renew(calibration);
  fit_calibration();
}
void reset_groups() {
  renew(groups);
  fit_groups();
}
void reset_local_data() { renew(local_data); }
void reset_spec_ratio() {
  renew(spec_ratio);
  fit_spec_ratio();
}
void reset_monitor() { monitor = Monitor{}; }
void reset_dims() { dims = Dims{}; }

void size_records_for_run(std::int32_t nspec, std::int32_t ndet) {
  dims.spectra = std::clamp(nspec, max_spec, max_spec_written);
  dims.detectors = std::max(ndet, max_det);
  // Each detector is in one module and each spectrum in one group at most.
  dims.modules = std::max(ndet, max_mod);
  dims.group_members = std::max(dims.spectra, max_spec_per_group);
  fit_run_par();
  fit_calibration();
  fit_groups();
  fit_spec_ratio();
}

void reset_records() {
  reset_dims();
  reset_inputfilestrings();
  reset_run_par();
  reset_calibration();
  reset_groups();
  reset_local_data();
  reset_spec_ratio();
  reset_monitor();
}
