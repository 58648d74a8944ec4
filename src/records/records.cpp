#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  t.resize(nrows, n + 1);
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

void zero_bytes(void* p, std::size_t bytes) {
  // Below this, clearing the bytes costs less than asking the system.
  constexpr std::size_t by_hand = 256u << 10;
  auto* b = static_cast<unsigned char*>(p);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (bytes < by_hand || page_size <= 0) {
    std::memset(b, 0, bytes);
    return;
  }
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto at = reinterpret_cast<std::uintptr_t>(b);
  const std::uintptr_t first = (at + page - 1) / page * page;
  const std::uintptr_t last = (at + bytes) / page * page;
  std::memset(b, 0, first - at);
  std::memset(b + (last - at), 0, at + bytes - last);
  // Private memory of the process's own: its pages read as zeros after
  // this. Where the system refuses, the bytes are cleared by hand.
  void* inside = reinterpret_cast<void*>(first);
  if (::madvise(inside, last - first, MADV_DONTNEED) != 0) std::memset(inside, 0, last - first);
}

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
// Every field to its first value, the block's words without writing them
// (the block buffer is large and, in many jobs, little of it is used).
void reset_local_data() {
  auto& ld = local_data;
  ld.blk_first = 0;
  ld.blk_last = 0;
  ld.blk_nspec = 0;
  ld.blk_nwords = 0;
  ld.blk_ifsn = 0;
  ld.blk_words = nullptr;
  zero_bytes(ld.blk_counts, sizeof ld.blk_counts);
}
// The tables zeroed where they are when of their size (taking no memory
// for the cells not yet written), made anew otherwise.
void reset_spec_ratio() {
  spec_ratio.ratio.resize(max_runs + 1, dims.spectra + 1);
  spec_ratio.ratio_var.resize(max_runs + 1, dims.spectra + 1);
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
