// A detector calibration file rewritten for a RAW run converted to NeXus.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "nexuswriter/nexus_writer.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// The records of `f` from byte `from` up to its current position.
std::vector<std::string> records_between(const InFile& f, std::size_t from) {
  // The records are read again on a copy, so the position and record count of `f` stay where the
  // caller's own reads left them.
  InFile g = f;
  g.pos = from;
  std::vector<std::string> out;
  std::string rec;
  while (g.pos < f.pos && read_record(g, rec)) out.push_back(rec);
  return out;
}

// The program's rule: a name whose text after its first "." begins with
// CALIB or calib is a spectrum file.
bool spectrum_file(const std::string& path) {
  // Only the file name counts, so a dot in a directory name has no effect.
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  // "run.calib.dat" gives "calib" and matches; "a.b.calib" gives "b.cal" and does not, since the
  // first dot decides. Mixed case such as "Calib" does not match either.
  const std::string kind = name.substr(dot + 1, 5);
  return kind == "CALIB" || kind == "calib";
}

// Nine significant digits are enough for a float to read back as the same value.
std::string real_text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

}  // namespace

// Writes one entry for each detector in `c.order`, in that order: the text of the input entry that
// applies to it, or a record made from the RAW header. Departures that can be tolerated come back
// as warnings; input that cannot be read or has the wrong number of entries throws before `out` is
// opened.
std::vector<std::string> convert_calibration(const std::string& in, const std::string& out,
                                             const RawConversion& c) {
  std::vector<std::string> warnings;
  if (spectrum_file(in)) {
    std::error_code ec;
    fs::copy_file(in, out, fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw std::runtime_error("cannot copy the calibration file " + in + " to " + out + ": " + ec.message());
    return warnings;
  }
  InFile f;
  if (!open_in(f, in)) throw std::runtime_error("cannot open the calibration file " + in);
  // The record number is taken when the lambda is called, so the message names the record reached
  // at the failure.
  auto unreadable = [&](const std::string& what) -> std::runtime_error {
    return std::runtime_error(in + ": unreadable " + what + " (record " + std::to_string(f.records) + ")");
  };
  std::string title, heading;
  if (!read_record(f, title)) throw unreadable("title");
  std::int32_t n = 0, u = 0;
  if (read_free(f, {pi(n), pi(u)}, true) != ReadStatus::ok) throw unreadable("count of entries and columns");
  // The position is kept before the heading is read, so that its records can be copied word for
  // word afterwards.
  const std::size_t heading_at = f.pos;
  if (read_free(f, {}, true) != ReadStatus::ok) throw unreadable("heading");
  const std::vector<std::string> heading_records = records_between(f, heading_at);
  const auto ndet = static_cast<std::int32_t>(c.detectors.size());
  if (n != ndet)
    throw std::runtime_error(in + " describes " + std::to_string(n) + " detectors, the RAW run has " +
                             std::to_string(ndet) + ": its job stops there");

  // The entry that the RAW run's job applies to each detector index: entry
  // k goes to detector k when it carries k's number, else to the first
  // detector of that number; a later entry replaces an earlier one.
  std::unordered_map<std::int32_t, std::int32_t> first_index;
  // emplace leaves an existing key alone, so the lowest index wins: user numbers 5, 7, 7 map 7 to
  // detector 2.
  for (std::int32_t d = 1; d <= ndet; ++d)
    first_index.emplace(c.detectors[static_cast<std::size_t>(d) - 1].udet, d);
  std::vector<std::vector<std::string>> entry(static_cast<std::size_t>(n) + 1);
  // Indexed by detector from 1; 0 means that no entry applies.
  std::vector<std::int32_t> applied(static_cast<std::size_t>(ndet) + 1, 0);
  std::vector<std::int32_t> unknown;
  for (std::int32_t k = 1; k <= n; ++k) {
    const std::size_t at = f.pos;
    std::int32_t number = 0;
    float delt = 0.0f, len2 = 0.0f, unused = 0.0f, tthe = 0.0f;
    if (read_free(f, {pi(number), pr(delt), pr(len2), pr(unused), pr(tthe)}, true) != ReadStatus::ok)
      throw unreadable("entry " + std::to_string(k));
    // The whole text is kept, not the five values parsed, so further columns of the entry reach
    // the output unchanged.
    entry[static_cast<std::size_t>(k)] = records_between(f, at);
    std::int32_t d = 0;
    // The index is in range because n equals ndet. With user numbers 5, 7, 7, entry 3 carrying 7
    // goes to detector 3, while entry 1 carrying 7 goes to detector 2.
    if (c.detectors[static_cast<std::size_t>(k) - 1].udet == number) {
      d = k;
    } else if (const auto it = first_index.find(number); it != first_index.end()) {
      d = it->second;
    } else {
      unknown.push_back(number);
      continue;
    }
    applied[static_cast<std::size_t>(d)] = k;
  }
  close_in(f);
  if (!unknown.empty())
    warnings.push_back(
        in + ": " + std::to_string(unknown.size()) +
        " entries name no detector of the run and are left out (the RAW run's job warns of them)");

  OutFile o;
  open_out(o, out);
  write_record(o, title);
  // The count is that of the detectors written, which is below n when some detectors feed no
  // spectrum.
  write_free(o, {vi(static_cast<std::int32_t>(c.order.size())), vi(u)});
  for (const std::string& r : heading_records) write_record(o, r);
  std::int32_t from_header = 0;
  for (std::int32_t d : c.order) {
    const std::int32_t k = applied[static_cast<std::size_t>(d)];
    if (k > 0) {
      for (const std::string& r : entry[static_cast<std::size_t>(k)]) write_record(o, r);
      continue;
    }
    const RawDetector& det = c.detectors[static_cast<std::size_t>(d) - 1];
    // The fields stand in the order the entry loop reads them: number, delt, len2, an unused
    // value, tthe. Number 12, delt 4.5, len2 1, tthe 90 and u = 2 give " 12 4.5 1 0 90 0 0".
    std::string rec = " " + std::to_string(det.udet) + " " + real_text(det.delt) + " " + real_text(det.len2) +
                      " 0 " + real_text(det.tthe);
    for (std::int32_t j = 0; j < u; ++j) rec += " 0";
    write_record(o, rec);
    ++from_header;
  }
  close_out(o);
  if (from_header > 0)
    warnings.push_back(in + ": " + std::to_string(from_header) +
                       " detectors have no entry that applies to them; they get their RAW header geometry");
  return warnings;
}
