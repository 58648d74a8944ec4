// Detector geometry: a base layer from the RAW header (or the D4C rule),
// overridden entry by entry by a calibration file when one is named; listed
// in varnek_calib.dat.
#include "geometry/get_calibration_new.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "d4c/instrument.h"
#include "geometry/convertfilename.h"
#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "records/dims.h"
#include "records/calibration.h"
#include "records/run_par.h"
#include "text/diagnostics.h"
#include "text/text.h"

namespace {

// The geometry arrays hold dims.detectors detectors.
void check_detector_count() {
  if (run_par.ndet > dims.detectors)
    stop_greater_than_dimension("detectors", run_par.ndet, dims.detectors, "the reference run has");
}

// D4C: scattering angles from the module angles and the offsets of
// "dec.dec"; no flight paths.
void d4c_base_layer() {
  auto& cal = calibration;
  const auto& rp = run_par;

  float offset[10] = {};
  InFile dec;
  open_in_required(dec, "dec.dec");
  offset[0] = 0.0f;
  for (int line = 1; line <= 9; ++line) {
    std::int32_t k = 0;
    float value = 0.0f;
    read_free(dec, {pi(k), pr(value)});
    if (k < 0 || k > 9) {
      close_in(dec);
      stop_with_message("get_calibration> Offset index " + std::to_string(k) +
             " in file dec.dec is outside 0 to 9");
    }
    offset[k] = value;
  }
  close_in(dec);

  write_fmt(std_out(),
            "(/'get_calibration> Cannot have incident flight path = 0',"
            "' for reactor instrument')",
            {});
  cal.l1 = 10.0f;

  check_detector_count();
  for (std::int32_t d = 1; d <= rp.ndet; ++d) {
    cal.delt[d] = 0.0f;
    cal.len2[d] = 0.0f;
    cal.phi[d] = 0.0f;
  }

  if (rp.nmod > dims.modules) {
    stop_with_message("get_calibration> Number of modules " + std::to_string(rp.nmod) +
           " greater than dimension " + std::to_string(dims.modules));
  }
  std::int32_t p = 0;
  std::int32_t k = 0;
  for (std::int32_t m = 1; m <= rp.nmod; ++m) {
    ++p;
    if (p > 10) p = 1;
    const float off = offset[p - 1];
    write_free(std_out(), {vi(m), vi(p), vi(rp.mod_ndet[m]), vr(rp.mod_angle[m]), vr(off)});
    for (std::int32_t j = 0; j < rp.mod_ndet[m]; ++j) {
      if (k == dims.detectors) {
        stop_with_message("get_calibration> Detectors of module " + std::to_string(m) +
               " carry the detector index past " + std::to_string(dims.detectors));
      }
      ++k;
      cal.tthe[k] = (off + rp.mod_angle[m]) + 0.125f * static_cast<float>(j);
    }
  }
}

// Every other instrument: the geometry tables of the run's RAW header.
void raw_base_layer(const std::string& run_name) {
  auto& cal = calibration;
  auto& rp = run_par;
  const std::string name = run_file_name(run_name);

  std::int32_t nuse_scratch = 0;
  std::int32_t err = raw_error::ok;
  open_data_file(name, rp.ntc, rp.ndet, nuse_scratch, err);
  if (err != raw_error::ok) {
    // The library has reported; without the header there is no geometry.
    throw FatalError("get_calibration: cannot open the reference run's RAW file " +
                     std::string(trimmed(name)) + " (error code " + std::to_string(err) + ")" +
                     run_file_reason(name) + "; no result file has been written");
  }
  check_run_file_unchanged(name);
  if (rp.ndet > dims.detectors) close_data_file();
  check_detector_count();

  // The codes of these reads are not looked at: a table that cannot be read
  // has been reported by the library and keeps its zeros, which the
  // calibration file may then replace. ("DELT" is refused for instrument
  // sections of version 1 by design; the geometry feeds the group geometry,
  // not the marks.)
  std::int32_t got = 0;
  float rvpb[64 + 1] = {};
  getparr(name, "RVPB", &rvpb[1], 64, got, err);
  getpari(name, "UDET", &rp.udet[1], dims.detectors, got, err);
  cal.l1 = rvpb[23];
  getparr(name, "DELT", &cal.delt[1], dims.detectors, got, err);
  getparr(name, "LEN2", &cal.len2[1], dims.detectors, got, err);
  getparr(name, "TTHE", &cal.tthe[1], dims.detectors, got, err);
  std::int32_t nuse = 0;
  getpari(name, "NUSE", &nuse, 1, got, err);
  write_free(std_out(), {vi(nuse), vi(0)});
  for (std::int32_t d = 1; d <= rp.ndet; ++d) cal.phi[d] = 0.0f;
  // A NeXus run gives the azimuthal angles too.
  if (open_file_is_nexus()) getparr(name, "PHI", &cal.phi[1], dims.detectors, got, err);
  close_data_file();
}

struct Entry {
  std::int32_t number = 0;
  float delt = 0.0f, len2 = 0.0f, tthe = 0.0f;
};

Entry read_entry(InFile& f) {
  Entry e;
  float unused = 0.0f;
  read_free(f, {pi(e.number), pr(e.delt), pr(e.len2), pr(unused), pr(e.tthe)});
  return e;
}

void store(std::int32_t d, const Entry& e) {
  calibration.delt[d] = e.delt;
  calibration.len2[d] = e.len2;
  calibration.tthe[d] = e.tthe;
  calibration.phi[d] = 0.0f;
}

// Spectrum file: entry k describes spectrum k, for all its detectors.
void read_spectrum_entries(InFile& f, std::int32_t n) {
  const auto& rp = run_par;
  if (n != rp.nspec) {
    const std::string file = f.name;
    close_in(f);
    write_free(std_out(), {va("ERROR: No. of spectra in calibration file is not"),
                           va(" equal to number in data file"), vi(n), vi(rp.nspec)});
    stop_program("calibration file " + file + " describes " +
                 std::to_string(n) + " spectra, the reference run has " +
                 std::to_string(rp.nspec));
  }
  std::vector<Entry> entry(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
  for (std::int32_t k = 1; k <= n; ++k) entry[static_cast<std::size_t>(k)] = read_entry(f);
  for (std::int32_t i = 1; i <= rp.ndet; ++i) {
    const std::int32_t s = rp.spec_of_det[i];
    if (s >= 1 && s <= n) store(i, entry[static_cast<std::size_t>(s)]);
  }
}

// Detector file: entry k goes to the detector index whose user detector
// number it carries, position k first.
void read_detector_entries(InFile& f, std::int32_t n) {
  const auto& rp = run_par;
  if (n != rp.ndet) {
    const std::string file = f.name;
    close_in(f);
    write_free(std_out(), {va("ERROR! No. of detectors in calibration file"),
                           va(" is not equal to number in data file"), vi(n), vi(rp.ndet)});
    stop_program("calibration file " + file + " describes " +
                 std::to_string(n) + " detectors, the reference run has " +
                 std::to_string(rp.ndet));
  }
  std::unordered_map<std::int32_t, std::int32_t> first_index;
  for (std::int32_t i = 1; i <= rp.ndet; ++i) first_index.emplace(rp.udet[i], i);
  for (std::int32_t k = 1; k <= n; ++k) {
    const Entry e = read_entry(f);
    if (rp.udet[k] == e.number) {
      store(k, e);
      continue;
    }
    const auto it = first_index.find(e.number);
    if (it == first_index.end()) {
      write_free(std_out(), {va("WARNING! Detector "), vi(e.number),
                             va(" not found in the header block")});
      continue;
    }
    store(it->second, e);
  }
}

void read_calibration_file(const std::string& calib_file, std::size_t dot) {
  InFile f;
  if (!open_in(f, trimmed(calib_file))) {
    const std::string fallback = convertfilename(calib_file);
    if (!open_in(f, trimmed(fallback))) {
      warning("calibration file " + std::string(trimmed(calib_file)) + " not found (also tried " +
              std::string(trimmed(fallback)) + "); the reference run's own geometry is used");
      return;
    }
  }
  std::int32_t n = 0;
  std::int32_t u = 0;
  read_free(f, {});
  read_free(f, {pi(n), pi(u)});
  read_free(f, {});
  const std::string kind = calib_file.substr(dot + 1, 5);
  if (kind == "CALIB" || kind == "calib") {
    read_spectrum_entries(f, n);
  } else {
    read_detector_entries(f, n);
  }
  close_in(f);
}

void write_listing() {
  const auto& cal = calibration;
  const std::int32_t ndet = run_par.ndet;
  OutFile out;
  open_out(out, "varnek_calib.dat");
  write_free(out, {va(" No. of detectors = "), vi(ndet)});
  write_free(out, {va(" Incident flight path = "), vr(cal.l1)});
  write_free(out, {va(" Detector flight paths:- ")});
  write_fmt(out, "(5(1x,e13.6))", real_values(cal.len2.data(), ndet));
  write_free(out, {va(" Detector scattering angles:- ")});
  write_fmt(out, "(5(1x,e13.6))", real_values(cal.tthe.data(), ndet));
  write_free(out, {va(" Detector azimuthal scattering angles")});
  write_fmt(out, "(5(1x,e13.6))", real_values(cal.phi.data(), ndet));
  close_out(out);
}

}  // namespace

void announce_user_table() {
  write_free(std_out(), {vi(0), va(fmt_to_text("('UT',i1,' ')", {vi(0)}, 4))});
}

void get_calibration(std::span<const std::string> run_name, const std::string& calib_file_in) {
  const std::string calib_file = fixed_text(calib_file_in, 256);
  const std::size_t dot = calib_file.find('.');
  if (is_d4c()) {
    d4c_base_layer();
  } else {
    raw_base_layer(run_name[0]);
  }

  if (dot != std::string::npos) read_calibration_file(calib_file, dot);

  write_listing();
}
