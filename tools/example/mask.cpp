// Detector and spectrum masks of a finished job.
#include "example/mask.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "rawfile/rawfile.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// The RAW library holds file names in 256 characters, and its section reader
// opens at most the first 120 of them.
constexpr std::size_t max_raw_path = 120;

struct DetectorTable {
  std::int32_t nsp1 = 0;
  std::vector<std::int32_t> spectrum_of_det, udet;  // [d - 1]
};

std::int32_t int_item(const std::string& name, const std::string& path, const char* item) {
  std::int32_t v = 0, n = 0, err = raw_error::ok;
  getpari(name, item, &v, 1, n, err);
  if (err != raw_error::ok || n < 1)
    throw std::runtime_error("cannot read " + std::string(item) + " of " + path);
  return v;
}

std::vector<std::int32_t> int_table(const std::string& name, const std::string& path, const char* item,
                                    std::int32_t ndet) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(ndet));
  std::int32_t n = 0, err = raw_error::ok;
  getpari(name, item, v.data(), ndet, n, err);
  if (err != raw_error::ok || n != ndet)
    throw std::runtime_error("cannot read the " + std::string(item) + " table (" + std::to_string(ndet) +
                             " detectors) of " + path);
  return v;
}

DetectorTable read_detectors(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error("the reference run " + path + " is missing");
  if (path.size() > max_raw_path)
    throw std::runtime_error("the path of the reference run " + path + " is longer than " +
                             std::to_string(max_raw_path) + " characters");
  const std::string name = fixed_text(path, 256);
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
  open_data_file(name, ntc1, ndet, nuse, err);
  if (err != raw_error::ok)
    throw std::runtime_error("cannot open the reference run " + path + " as a RAW file");
  DetectorTable t;
  try {
    t.nsp1 = int_item(name, path, "NSP1");
    if (ndet < 1 || ndet > 10000000)
      throw std::runtime_error("the reference run " + path + " gives " + std::to_string(ndet) + " detectors");
    t.spectrum_of_det = int_table(name, path, "SPEC", ndet);
    t.udet = int_table(name, path, "UDET", ndet);
  } catch (...) {
    close_data_file();
    throw;
  }
  close_data_file();
  return t;
}

// Writes `records` to `path` through a temporary file beside it, so that a
// failed write leaves no half-written mask.
void write_whole(const std::string& path, const std::vector<std::string>& records) {
  const std::string tmp = path + ".part";
  {
    OutFile f;
    open_out(f, tmp);
    for (const std::string& r : records) write_record(f, r);
    close_out(f);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace

std::string number_ranges(const std::vector<std::int32_t>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
    if (!out.empty()) out += sep;
    out += std::to_string(v[i]);
    if (j > i) out += "-" + std::to_string(v[j]);
    i = j + 1;
  }
  return out;
}

std::vector<std::int32_t> masked_spectra(const ScreeningResult& res, const MaskOptions& o) {
  std::vector<std::int32_t> out;
  for (std::size_t s = 1; s < res.mark.size(); ++s) {
    const std::int32_t m = res.mark[s];
    bool masked = m != 0 && (o.marks.empty() || std::find(o.marks.begin(), o.marks.end(), m) != o.marks.end());
    if (o.min_spikes > 0 && s < res.spikes.size() && res.spikes[s] >= o.min_spikes) masked = true;
    if (masked) out.push_back(static_cast<std::int32_t>(s));
  }
  return out;
}

Mask write_masks(const std::string& dir, const ScreeningResult& res, const MaskOptions& o) {
  if (!res.stale.empty())
    throw std::runtime_error("no mask is written from results that are not current: " + res.stale.front());
  // Every file of the job must hold the same number of spectra.
  const std::string where = (fs::path(dir) / "").string();
  auto same_count = [&](const std::string& file, std::int32_t n, std::int32_t want, const std::string& of) {
    if (n != want)
      throw std::runtime_error(where + file + " holds " + std::to_string(n) + " spectra, " + of + " " +
                               std::to_string(want) + ": the job's files do not belong together");
  };
  same_count("spike.dat", res.nspike, res.nspec, "spec.bad");
  for (const RunResult& r : res.runs) {
    same_count(r.stem + ".rat", static_cast<std::int32_t>(r.ratio.size()) - 1, res.nspec, "spec.bad");
    same_count(r.stem + ".bad", r.nmark, res.nspec, "spec.bad");
  }
  Mask mask;
  mask.spectra = masked_spectra(res, o);
  const bool d4c = res.control.inst == "D4C";
  if (!d4c) {
    const std::string ref = (fs::path(dir) / (res.control.data_dir + res.control.runs[0].name)).string();
    const DetectorTable t = read_detectors(ref);
    if (t.nsp1 != res.nspec)
      throw std::runtime_error("the reference run " + ref + " has " + std::to_string(t.nsp1) +
                               " spectra, spec.bad " + std::to_string(res.nspec) +
                               ": the job's files do not belong together");
    std::vector<char> masked(static_cast<std::size_t>(res.nspec) + 1, 0);
    for (std::int32_t s : mask.spectra) masked[static_cast<std::size_t>(s)] = 1;
    for (std::size_t d = 0; d < t.spectrum_of_det.size(); ++d) {
      const std::int32_t s = t.spectrum_of_det[d];
      if (s >= 1 && s <= res.nspec && masked[static_cast<std::size_t>(s)]) mask.detectors.push_back(t.udet[d]);
    }
    std::sort(mask.detectors.begin(), mask.detectors.end());
    mask.detectors.erase(std::unique(mask.detectors.begin(), mask.detectors.end()), mask.detectors.end());
    mask.have_detectors = true;
  } else if (!o.xml_file.empty()) {
    throw std::runtime_error("a D4C job has no detector table: no detector mask " + o.xml_file +
                             " can be written (--mask-spectra writes the spectrum list)");
  }
  if (!o.xml_file.empty())
    write_whole(o.xml_file, {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<detector-masking>", "  <group>",
                             "    <detids>" + number_ranges(mask.detectors, ",") + "</detids>", "  </group>",
                             "</detector-masking>"});
  if (!o.spectra_file.empty()) write_whole(o.spectra_file, {number_ranges(mask.spectra, " ")});
  return mask;
}
