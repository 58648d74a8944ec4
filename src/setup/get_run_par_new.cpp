// Run parameters of the reference run: spectra, detectors, periods and
// modules, from the RAW header or the D4C run files; listed in
// varnek_run_par.dat.
#include "setup/get_run_par_new.h"

#include <string>
#include <vector>

#include "d4c/get_run_par_d4c.h"
#include "d4c/instrument.h"
#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "records/dims.h"
#include "records/run_par.h"
#include "setup/get_deadtimes.h"
#include "text/text.h"

namespace {

// Stop when the run has more spectra or detectors than the record holds.
void check_dimensions(std::string_view path) {
  const auto& rp = run_par;
  const std::string why = "the reference run " + std::string(path) + " has";
  if (rp.nspec > dims.spectra) stop_greater_than_dimension("spectra", rp.nspec, dims.spectra, why);
  if (rp.ndet > dims.detectors) stop_greater_than_dimension("detectors", rp.ndet, dims.detectors, why);
}

// A run read from a NeXus file is held whole, as far as the result files
// can number it: spec.bad writes each spectrum number, and the listing each
// spectrum's detector index, in five columns.
bool fits_result_files() {
  return run_par.nspec <= max_spec_written && run_par.ndet <= max_spec_written;
}

void check_result_files(std::string_view path) {
  const auto& rp = run_par;
  const std::string why = "the reference run " + std::string(path) + " has";
  const char* const columns = " the result files can number (five columns)";
  struct Count {
    const char* what;
    const char* where;
    std::int32_t n;
  };
  const Count counts[] = {{"spectra", "spectrum numbers in spec.bad", rp.nspec},
                          {"detectors", "detector indices in varnek_run_par.dat", rp.ndet}};
  for (const Count& c : counts) {
    if (c.n <= max_spec_written) continue;
    write_free(std_out(), {va(" No. of "), va(c.what), va(", "), vi(c.n),
                           va(" greater than dimension "), vi(max_spec_written)});
    stop_program(why + " " + std::to_string(c.n) + " " + c.what + ", more than the " +
                 std::to_string(max_spec_written) + " " + c.where + columns);
  }
}

// Refuse header counts that no run can have (a negative count, no spectrum,
// period or time channel), before any listing is written with them.
void check_counts(const std::string& name) {
  const auto& rp = run_par;
  struct Count {
    const char* item;
    const char* what;
    std::int32_t value;
    std::int32_t least;
  };
  const Count counts[] = {{"NSP1", "spectra", rp.nspec, 1},
                          {"NDET", "detectors", rp.ndet, 0},
                          {"NPER", "periods", rp.nper, 1},
                          {"NTC1", "time channels", rp.ntc, 1}};
  for (const Count& c : counts) {
    if (c.value >= c.least) continue;
    throw FatalError("get_run_par: the reference run's RAW file " + std::string(name, 0, used_len(name)) +
                     " gives " + c.item + " = " + std::to_string(c.value) + " " + c.what +
                     "; at least " + std::to_string(c.least) +
                     " are needed; no listing or result file has been written");
  }
}

// Read the header items of a RAW run into run_par. The detector tables are
// read only when the counts fit the record, so that an oversized header
// never carries a table past its end; the dimension checks follow. A NeXus
// run sizes the records to its own counts first.
void read_raw_header(const std::string& name, std::size_t name_used) {
  auto& rp = run_par;
  std::int32_t scratch = 0;
  std::int32_t err = raw_error::ok;
  open_data_file(name, rp.ntc, rp.ndet, scratch, err);
  if (err != raw_error::ok) {
    write_free(std_out(), {va("Error code"), vi(err), va(" when opening file"),
                           va(std::string_view(name).substr(0, name_used))});
    // Going on would leave an empty set-up behind and let the later stages
    // overwrite the result files of an earlier pass with nothing.
    throw FatalError("get_run_par: cannot open the reference run's RAW file " +
                     std::string(name, 0, used_len(name)) + " (error code " +
                     std::to_string(err) + ")" + run_file_reason(name) +
                     "; no result file has been written");
  }

  check_run_file_unchanged(name);
  std::int32_t got = 0;
  // The run header only labels the listing: a failed read (already reported
  // by the library) leaves it blank, and the set-up goes on.
  rp.run_header = fixed_text(rp.run_header, 256);
  getparc(name, "HDR ", &rp.run_header, 1, got, err);
  // The counts and the detector tables are what every later stage computes
  // from: one that cannot be read would leave them as they were (zeros), and
  // the screening would judge spectra without their detectors. Such a run is
  // unusable.
  const char* const stage = "get_run_par";
  const char* const unchanged = "no listing or result file has been written";
  getpari_or_refuse(stage, "the number of periods", name, "NPER", &rp.nper, 1, unchanged);
  getpari_or_refuse(stage, "the number of spectra", name, "NSP1", &rp.nspec, 1, unchanged);
  getpari_or_refuse(stage, "the number of detectors", name, "NDET", &rp.ndet, 1, unchanged);
  const bool nexus = open_file_is_nexus();
  if (nexus && fits_result_files()) size_records_for_run(rp.nspec, rp.ndet);
  if (rp.nspec <= dims.spectra && rp.ndet <= dims.detectors && rp.ndet > 0) {
    getpari_or_refuse(stage, "the spectrum number of each detector", name, "SPEC",
                      &rp.spec_of_det[1], dims.detectors, unchanged);
    getpari_or_refuse(stage, "the crate number of each detector", name, "CRAT", &rp.crat[1],
                      dims.detectors, unchanged);
    getpari_or_refuse(stage, "the module number of each detector", name, "MODN", &rp.modn[1],
                      dims.detectors, unchanged);
  }
  close_data_file();
  if (nexus) check_result_files(trimmed(name));
  check_dimensions(trimmed(name));
  check_counts(name);
  rp.nspec_period = rp.nspec + 1;
}

// For every spectrum, the last detector (in detector order) that feeds it.
void map_spectra_to_detectors() {
  auto& rp = run_par;
  for (std::int32_t d = 1; d <= rp.ndet; ++d) {
    const std::int32_t s = rp.spec_of_det[d];
    if (s >= 1 && s <= dims.spectra) rp.det_of_spec[s] = d;
  }
}

// Modules numbered in the order in which their (crate, module) pairs first
// appear among the detectors.
void build_module_table() {
  auto& rp = run_par;
  rp.nmod = 1;
  rp.mod_crate[1] = rp.crat[1];
  rp.mod_modn[1] = rp.modn[1];
  rp.mod_ndet[1] = 0;
  for (std::int32_t d = 1; d <= rp.ndet; ++d) {
    std::int32_t found = 0;
    for (std::int32_t m = 1; m <= rp.nmod; ++m) {
      if (rp.mod_crate[m] == rp.crat[d] && rp.mod_modn[m] == rp.modn[d]) {
        found = m;
        break;
      }
    }
    if (found != 0) {
      rp.det_mod[d] = found;
      ++rp.mod_ndet[found];
      continue;
    }
    if (rp.nmod == dims.modules) {
      write_free(std_out(), {va("Too many modules ("), vi(rp.nmod),
                             va(") for array size "), vi(dims.modules)});
      stop_program("the detectors of the reference run belong to more than " +
                   std::to_string(dims.modules) + " modules (crate and module pairs)");
    }
    ++rp.nmod;
    rp.mod_crate[rp.nmod] = rp.crat[d];
    rp.mod_modn[rp.nmod] = rp.modn[d];
    rp.mod_ndet[rp.nmod] = 1;
    rp.det_mod[d] = rp.nmod;
  }
}

void write_listing(const std::string& name) {
  const auto& rp = run_par;
  OutFile out;
  open_out(out, "varnek_run_par.dat");
  write_fmt(out, "(A)", {va(name)});
  write_free(out, {va(" No. of periods = "), vi(rp.nper)});
  write_free(out, {va(" No. of spectra = "), vi(rp.nspec)});
  write_free(out, {va(" No. of detectors = "), vi(rp.ndet)});
  write_free(out, {va(" No. of modules = "), vi(rp.nmod)});
  write_free(out, {va(" No. of detectors per module")});
  write_fmt(out, "(10(1x,i5))", int_values(rp.mod_ndet.data(), rp.nmod));
  write_free(out, {va(" Detector spectrum numbers:- ")});
  write_fmt(out, "(10(1x,i5))", int_values(rp.spec_of_det.data(), rp.ndet));
  write_free(out, {va(" Spectrum detector numbers:- ")});
  write_fmt(out, "(10(1x,i5))", int_values(rp.det_of_spec.data(), rp.nspec));
  write_free(out, {va(" Module number of each detector")});
  write_fmt(out, "(10(1x,i5))", int_values(rp.det_mod.data(), rp.ndet));
  close_out(out);
}

}  // namespace

void get_run_par(std::span<const std::string> run_name, std::int32_t run_count) {
  const std::string& first = run_name[0];
  const std::string name = run_file_name(first);
  write_free(std_out(), {va(name)});

  if (is_d4c()) {
    get_run_par_d4c(run_name, run_count);
    // Several detector positions can give more spectra than the spectrum
    // tables hold.
    check_dimensions(trimmed(name));
  } else {
    const std::size_t used =
        static_cast<std::size_t>(run_par.data_dir_len) + before_blank(first).size();
    read_raw_header(name, used);
  }

  map_spectra_to_detectors();
  build_module_table();
  get_deadtimes();
  write_listing(name);
}
