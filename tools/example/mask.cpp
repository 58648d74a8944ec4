// Detector and spectrum masks of a finished job.
#include "example/mask.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "example/refrun.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// Writes `records` to `path`; the text component writes it through a
// temporary file beside it and renames it when complete, so that a failed
// write leaves no half-written mask, and its messages name `path`.
void write_whole(const std::string& path, const std::vector<std::string>& records) {
  // A FatalError of the text component is turned into std::runtime_error, the type the callers are
  // told to expect. close_out is inside the try because the file is only complete once it has
  // succeeded.
  OutFile f;
  try {
    open_out(f, path);
    for (const std::string& r : records) write_record(f, r);
    close_out(f);
  } catch (const FatalError& e) {
    throw std::runtime_error(std::string("cannot write the mask ") + path + ": " + e.what());
  }
}

// The spectrum list: the ranges, twenty to a line.
std::vector<std::string> spectrum_lines(const std::vector<std::int32_t>& spectra) {
  std::vector<std::string> lines;
  std::vector<std::int32_t> part;
  std::size_t items = 0;
  // An item is a single number or a whole run, and a line is ended only where a new item starts,
  // so no run is split over two lines. Forty consecutive spectra are one item; 21 separate ones
  // give a line of twenty and a line of one.
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    // This has to be the rule by which number_ranges joins numbers, or the items counted here
    // would differ from those it prints.
    const bool run_on = i > 0 && spectra[i] == spectra[i - 1] + 1;
    if (!run_on && items == 20) {
      lines.push_back(number_ranges(part, " "));
      part.clear();
      items = 0;
    }
    if (!run_on) ++items;
    part.push_back(spectra[i]);
  }
  if (!part.empty()) lines.push_back(number_ranges(part, " "));
  return lines;
}

// Where a mask file is, for the record: relative to the job's directory when
// it lies within it, so that the directory can be moved with its masks.
std::string recorded_name(const std::string& dir, const std::string& file) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  const fs::path f = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) return file;
  // For a job in /a/job, the file /a/job/mask.xml is recorded as "mask.xml". For /a/other/m.xml
  // the relative path would start with "..", so the full path is recorded.
  const fs::path rel = f.lexically_relative(d);
  if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  return f.string();
}

// read_mask_record takes this text apart again: "all" stands for an empty list, otherwise the
// marks are joined by commas without blanks.
std::string marks_text(const std::vector<std::int32_t>& marks) {
  if (marks.empty()) return "all";
  std::string out;
  for (std::int32_t m : marks) out += (out.empty() ? "" : ",") + std::to_string(m);
  return out;
}

}  // namespace

// With a blank as separator, 5 6 7 9 gives "5-7 9". A repeated number breaks a run, so 5 5 6 would
// give "5 5-6"; callers pass each number once.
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
  // Entry 0 belongs to no spectrum. Going up by number also gives the ascending order that
  // number_ranges relies on.
  for (std::size_t s = 1; s < res.mark.size(); ++s) {
    const std::int32_t m = res.mark[s];
    bool masked = m != 0 && (o.marks.empty() || std::find(o.marks.begin(), o.marks.end(), m) != o.marks.end());
    // The spike count masks independently of the mark. With marks {2} and min_spikes 5, a spectrum
    // of mark 1 is masked when it has 7 spikes and left alone when it has 4.
    if (o.min_spikes > 0 && s < res.spikes.size() && res.spikes[s] >= o.min_spikes) masked = true;
    if (masked) out.push_back(static_cast<std::int32_t>(s));
  }
  return out;
}

// The checks of the job's files all come before the first write. The record is written last, so a
// mask that fails to be written leaves the earlier record as it was.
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
    // The ratios are indexed by spectrum number with an unused entry 0, hence the size less one.
    same_count(r.stem + ".rat", static_cast<std::int32_t>(r.ratio.size()) - 1, res.nspec, "spec.bad");
    same_count(r.stem + ".bad", r.nmark, res.nspec, "spec.bad");
  }
  Mask mask;
  mask.spectra = masked_spectra(res, o);
  const bool d4c = res.control.inst == "D4C";
  if (!d4c) {
    const std::string ref = run_path(dir, res.control.data_dir, res.control.runs[0].name);
    const ReferenceRun t = read_reference_run(ref);
    // The detector table's spectrum numbers are looked up in marks that belong to spec.bad, so
    // both must count the same spectra.
    if (t.nsp1 != res.nspec)
      throw std::runtime_error("the reference run " + ref + " has " + std::to_string(t.nsp1) +
                               " spectra, spec.bad " + std::to_string(res.nspec) +
                               ": the job's files do not belong together");
    // A table by spectrum number, so that each detector needs one lookup instead of a search
    // through the mask.
    std::vector<char> masked(static_cast<std::size_t>(res.nspec) + 1, 0);
    for (std::int32_t s : mask.spectra) masked[static_cast<std::size_t>(s)] = 1;
    for (std::size_t d = 0; d < t.spectrum_of_det.size(); ++d) {
      const std::int32_t s = t.spectrum_of_det[d];
      // The range test comes first because it guards the index: a detector whose spectrum lies
      // outside 1 to nspec is passed over.
      if (s >= 1 && s <= res.nspec && masked[static_cast<std::size_t>(s)]) mask.detectors.push_back(t.udet[d]);
    }
    // The detectors were gathered in table order; number_ranges needs them ascending and each
    // once.
    std::sort(mask.detectors.begin(), mask.detectors.end());
    mask.detectors.erase(std::unique(mask.detectors.begin(), mask.detectors.end()), mask.detectors.end());
    mask.have_detectors = true;
  } else if (!o.xml_file.empty() && !o.xml_if_possible) {
    throw std::runtime_error("a D4C job has no detector table: no detector mask " + o.xml_file +
                             " can be written (--mask-spectra writes the spectrum list)");
  }
  // Nothing masked: a group without a detids element, and a spectrum list
  // without a line.
  const bool with_xml = !o.xml_file.empty() && mask.have_detectors;
  if (with_xml) {
    std::vector<std::string> xml = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<detector-masking>", "  <group>"};
    if (!mask.detectors.empty()) xml.push_back("    <detids>" + number_ranges(mask.detectors, ",") + "</detids>");
    xml.push_back("  </group>");
    xml.push_back("</detector-masking>");
    write_whole(o.xml_file, xml);
  }
  if (!o.spectra_file.empty()) write_whole(o.spectra_file, spectrum_lines(mask.spectra));
  // read_mask_record compares the first line as a whole and finds the others by their opening
  // words, leading blank included, so any change of wording has to be made in both places.
  std::vector<std::string> rec = {" masks written by morlavine_summary", " marks: " + marks_text(o.marks),
                                  " spikes: " + std::to_string(o.min_spikes)};
  if (with_xml)
    rec.push_back(" detector mask: " + std::to_string(mask.detectors.size()) + " " + recorded_name(dir, o.xml_file));
  if (!o.spectra_file.empty())
    rec.push_back(" spectrum list: " + std::to_string(mask.spectra.size()) + " " + recorded_name(dir, o.spectra_file));
  write_whole((fs::path(dir) / mask_record_file).string(), rec);
  return mask;
}

bool read_mask_record(const std::string& dir, MaskRecord& rec) {
  // Cleared first, so that a return of false leaves no values of an earlier call behind.
  rec = MaskRecord{};
  InFile f;
  if (!open_in(f, (fs::path(dir) / mask_record_file).string())) return false;
  std::string line;
  if (!read_record(f, line) || line != " masks written by morlavine_summary") {
    close_in(f);
    return false;
  }
  std::error_code ec;
  // If the time of spec.bad cannot be had, the masks are judged only by whether they are there.
  const auto bad_time = fs::last_write_time(fs::path(dir) / "spec.bad", ec);
  const bool have_bad = !ec;
  while (read_record(f, line)) {
    // Gives the rest of the line after `key`, or an empty string when the line starts otherwise. A
    // key without a value thus counts as not found, and a line that fits no key is passed over.
    auto after = [&](const std::string& key) -> std::string {
      return line.rfind(key, 0) == 0 ? line.substr(key.size()) : std::string();
    };
    if (std::string v = after(" marks: "); !v.empty()) {
      if (v == "all") continue;
      std::size_t i = 0;
      while (i < v.size()) {
        // The last number has no comma after it, so the end of the text stands in: for "1,3" the
        // parts end at 1 and 3, and i goes 0, 2, 4. A part that is not a number leaves m at 0 and
        // is skipped.
        const std::size_t comma = std::min(v.find(',', i), v.size());
        std::int32_t m = 0;
        std::from_chars(v.data() + i, v.data() + comma, m);
        if (m != 0) rec.marks.push_back(m);
        i = comma + 1;
      }
    } else if (std::string v = after(" spikes: "); !v.empty()) {
      std::from_chars(v.data(), v.data() + v.size(), rec.min_spikes);
    } else {
      for (const char* kind : {"detector mask", "spectrum list"}) {
        const std::string v = after(" " + std::string(kind) + ": ");
        // Only the first blank separates, so a file name may hold blanks itself: "12 my mask.xml"
        // is 12 and "my mask.xml".
        const std::size_t blank = v.find(' ');
        if (v.empty() || blank == std::string::npos) continue;
        RecordedMask m;
        m.kind = kind;
        std::from_chars(v.data(), v.data() + blank, m.count);
        m.file = v.substr(blank + 1);
        // A relative name is taken from the directory given now, not from where the job was when
        // the mask was written.
        const fs::path p = fs::path(m.file).is_absolute() ? fs::path(m.file) : fs::path(dir) / m.file;
        m.path = p.string();
        // A mask with the same time as spec.bad still counts as current; only an earlier one does
        // not.
        const auto t = fs::last_write_time(p, ec);
        if (ec)
          m.why = "it is not there";
        else if (have_bad && t < bad_time)
          m.why = "it is older than spec.bad: written from an earlier result";
        m.current = m.why.empty();
        rec.masks.push_back(m);
      }
    }
  }
  close_in(f);
  return true;
}
