// Reading the job's listing files and its groups file.
#include "example/listings.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// Takes the whole file into memory, one string for each record. A file that does not open throws
// here, which ends read_geometry but only gives listed_time_channels its 0.
std::vector<std::string> records_of(const fs::path& p) {
  InFile f;
  if (!open_in(f, p.string())) throw std::runtime_error("cannot open " + p.string());
  std::vector<std::string> out;
  std::string rec;
  while (read_record(f, rec)) out.push_back(rec);
  close_in(f);
  return out;
}

// Takes off blanks and tabs alone. The result is a view into the caller's characters, so the
// string behind it must outlive it.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A run of several blanks or tabs separates like a single one, so no token is empty. The tokens
// are views into `s` and hold only as long as its characters do.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// std::from_chars does not take a leading "+", so it is removed first. The whole token has to be
// used up: "12" and "+12" pass, while "12x", "1.5" and a number beyond 32 bits fail.
bool to_int(std::string_view t, std::int32_t& v) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() && !t.empty();
}

// Works as to_int does. An exponent has to be written with E: "1.5E+02" is read, but "1.5D+02"
// stops at the D and fails.
bool to_real(std::string_view t, float& v) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() && !t.empty();
}

// The sections of a listing: the records after each heading (matched on its
// text without the blanks around it) up to the next heading. A heading ending
// in "=" carries its value on its own record, and no record after it. In a
// listing that starts with a file name (`named`) its first record is never a
// heading.
struct Section {
  std::string heading;
  std::vector<std::string> records;
};

// The result follows the order of `headings`, not that of the file, so callers pick a section by
// its place in their own list. Records before the first heading are dropped, and a plain heading
// that occurs twice goes on filling the same section.
std::vector<Section> sections(const std::vector<std::string>& recs, const std::vector<std::string>& headings,
                              const std::string& file, bool named) {
  std::vector<Section> out;
  for (const std::string& h : headings) out.push_back(Section{h, {}});
  int cur = -1;
  std::vector<bool> seen(headings.size(), false);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::string_view text = strip(recs[i]);
    int hit = -1;
    for (std::size_t k = 0; k < headings.size() && (i > 0 || !named); ++k) {
      const std::string& h = headings[k];
      // A plain heading must equal the whole record, one ending in "=" only its start. So "No. of
      // detectors per module" is not taken for "No. of detectors =", while "No. of detectors = 12"
      // is, leaving " 12" as its value.
      if (text == h || (h.back() == '=' && text.substr(0, h.size()) == h)) {
        hit = static_cast<int>(k);
        break;
      }
    }
    if (hit >= 0) {
      cur = hit;
      seen[static_cast<std::size_t>(hit)] = true;
      if (headings[static_cast<std::size_t>(hit)].back() == '=') {
        out[static_cast<std::size_t>(hit)].records.push_back(
            std::string(text.substr(headings[static_cast<std::size_t>(hit)].size())));
        cur = -1;
      }
    } else if (cur >= 0) {
      out[static_cast<std::size_t>(cur)].records.push_back(recs[i]);
    }
  }
  // A heading that never came is an error here, so that callers can index the result without
  // asking whether a section was found.
  for (std::size_t k = 0; k < headings.size(); ++k)
    if (!seen[k]) throw std::runtime_error(file + " has no section \"" + headings[k] + "\"");
  return out;
}

// Line ends do not matter: a list wrapped over several records comes back as one vector. One
// unreadable token fails the whole section.
std::vector<std::int32_t> ints_of(const Section& s, const std::string& file) {
  std::vector<std::int32_t> out;
  for (const std::string& r : s.records)
    for (std::string_view t : tokens(r)) {
      std::int32_t v = 0;
      if (!to_int(t, v))
        throw std::runtime_error(file + ": unreadable value \"" + std::string(t) + "\" in \"" + s.heading + "\"");
      out.push_back(v);
    }
  return out;
}

std::vector<float> reals_of(const Section& s, const std::string& file) {
  std::vector<float> out;
  for (const std::string& r : s.records)
    for (std::string_view t : tokens(r)) {
      float v = 0.0f;
      if (!to_real(t, v))
        throw std::runtime_error(file + ": unreadable value \"" + std::string(t) + "\" in \"" + s.heading + "\"");
      out.push_back(v);
    }
  return out;
}

// Takes the first number, but everything else in the section must be readable too, since ints_of
// goes through all of it.
std::int32_t one_int(const Section& s, const std::string& file) {
  const std::vector<std::int32_t> v = ints_of(s, file);
  if (v.empty()) throw std::runtime_error(file + ": no value after \"" + s.heading + "\"");
  return v.front();
}

// The record of `f` that its last read ended in.
std::string last_record(const InFile& f) {
  // Steps back over the line end at f.pos, then looks for the one before it. With the data "2\n5 !
  // A\n" and pos 8, end becomes 7, the search finds the line end at 1, and the record is "5 ! A".
  std::size_t end = std::min(f.pos, f.data.size());
  if (end > 0 && f.data[end - 1] == '\n') --end;
  std::size_t start = end == 0 ? 0 : f.data.rfind('\n', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  // With end at 0 the line above has still moved start to 1; this brings it back, so that the
  // record is empty.
  if (start > end) start = end;
  std::string rec = f.data.substr(start, end - start);
  if (!rec.empty() && rec.back() == '\r') rec.pop_back();
  return rec;
}

// Makes one read of up to a line's values into v[from] onwards, which must already exist. A
// non-null `count` is read in front of them, as on a group's first line; null means a continuation
// line.
void read_values(InFile& f, std::vector<std::int32_t>& v, std::size_t from, std::size_t n, const std::string& file,
                 std::int32_t g, std::int32_t* count) {
  std::vector<Place> places;
  if (count != nullptr) places.push_back(pi(*count));
  for (std::size_t i = from; i < from + n; ++i) places.push_back(pi(v[i]));
  if (read_free(f, places, true) != ReadStatus::ok)
    throw std::runtime_error(file + ": the values of group " + std::to_string(g) + " cannot be read");
}

}  // namespace

JobGeometry read_geometry(const std::string& dir) {
  JobGeometry geo;
  const std::string rp = (fs::path(dir) / "varnek_run_par.dat").string();
  {
    // Headings whose values are not used are listed as well, because each one ends the section
    // before it. Without "Spectrum detector numbers:-" its numbers would run into the detector
    // spectrum numbers in sec[3].
    const auto sec = sections(records_of(rp),
                              {"No. of spectra =", "No. of detectors =", "No. of detectors per module",
                               "Detector spectrum numbers:-", "Spectrum detector numbers:-",
                               "Module number of each detector"},
                              rp, true);
    geo.nspec = one_int(sec[0], rp);
    geo.ndet = one_int(sec[1], rp);
    geo.spec_of_det = ints_of(sec[3], rp);
    // A negative ndet has to be refused here, as it is turned into an unsigned size further down.
    if (geo.nspec < 1 || geo.ndet < 0 || static_cast<std::int64_t>(geo.spec_of_det.size()) != geo.ndet)
      throw std::runtime_error(rp + " lists " + std::to_string(geo.spec_of_det.size()) +
                               " detector spectrum numbers for " + std::to_string(geo.ndet) + " detectors");
  }
  const std::string cal = (fs::path(dir) / "varnek_calib.dat").string();
  // This listing is read with `named` false, so even its first record may be a heading.
  const auto sec = sections(records_of(cal),
                            {"No. of detectors =", "Detector flight paths:-", "Detector scattering angles:-",
                             "Detector azimuthal scattering angles"},
                            cal, false);
  if (one_int(sec[0], cal) != geo.ndet)
    throw std::runtime_error(cal + " holds " + std::to_string(one_int(sec[0], cal)) + " detectors, " + rp + " " +
                             std::to_string(geo.ndet) + ": they are not of the same job");
  geo.len2 = reals_of(sec[1], cal);
  geo.tthe = reals_of(sec[2], cal);
  geo.phi = reals_of(sec[3], cal);
  const auto n = static_cast<std::size_t>(geo.ndet);
  if (geo.len2.size() != n || geo.tthe.size() != n || geo.phi.size() != n)
    throw std::runtime_error(cal + " does not list the geometry of all its " + std::to_string(n) + " detectors");
  return geo;
}

// A failed read is caught and gives 0 as well, so a caller cannot tell it from a listing without
// the number.
std::int32_t listed_time_channels(const std::string& dir) {
  const fs::path p = fs::path(dir) / "varnek_sam_tcb.dat";
  std::error_code ec;
  if (!fs::exists(p, ec)) return 0;
  try {
    for (const std::string& r : records_of(p)) {
      const std::string_view t = strip(r);
      const std::string_view h = "No. of time channels =";
      std::int32_t v = 0;
      // The rest of the record must be one whole number; if it is not, the search goes on with the
      // later records.
      if (t.substr(0, h.size()) == h && to_int(strip(t.substr(h.size())), v)) return v;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

JobGroups read_groups(const std::string& dir, const JobControl& c, std::int32_t nspec) {
  const std::string name = c.groups_file.find('*') != std::string::npos ? "groups_def.dat" : c.groups_file;
  JobGroups out;
  InFile f;
  std::string path = (fs::path(dir) / name).string();
  if (!open_in(f, path)) {
    // The prefix goes directly in front of the file name, not of the directory. Without a prefix
    // there is no second try, and the error names the first path in either case.
    const std::string other = (fs::path(dir) / (c.prefix + name)).string();
    if (c.prefix.empty() || !open_in(f, other)) throw std::runtime_error("cannot open the groups file " + path);
    path = other;
  }
  out.file = path;
  std::int32_t ngroup = 0;
  if (read_free(f, {pi(ngroup)}, true) != ReadStatus::ok)
    throw std::runtime_error(path + ": the number of groups cannot be read");
  if (ngroup < 0 || ngroup > 160)
    throw std::runtime_error(path + ": " + std::to_string(ngroup) + " groups, not 0 to 160");
  // Spectra count from 1, so the vector has one entry more than nspec and entry 0 stays 0.
  out.igrp.assign(static_cast<std::size_t>(std::max(nspec, 0)) + 1, 0);
  for (std::int32_t g = 1; g <= ngroup; ++g) {
    // The count is read twice: first alone, to learn how many values to make room for, then again
    // together with the first values. The position and the record counter are kept so that both
    // can be put back.
    const std::size_t line_start = f.pos;
    const std::int64_t records = f.records;
    std::int32_t count = 0;
    if (read_free(f, {pi(count)}, true) != ReadStatus::ok)
      throw std::runtime_error(path + ": the count of group " + std::to_string(g) + " cannot be read");
    SpectrumGroup grp;
    grp.number = g;
    // This must come before the position is put back, because last_record finds the line from
    // f.pos.
    const std::string first_line = last_record(f);
    const std::size_t bang = first_line.find('!');
    if (bang != std::string::npos) grp.name = std::string(strip(first_line.substr(bang + 1)));
    // Widened before the sign is changed, since the lowest 32-bit number has no positive
    // counterpart in 32 bits.
    const std::int64_t n64 = count < 0 ? -static_cast<std::int64_t>(count) : count;
    if (n64 > 2000)
      throw std::runtime_error(path + ": group " + std::to_string(g) + " has more than 2000 values");
    const auto n = static_cast<std::size_t>(n64);
    f.pos = line_start;
    f.records = records;
    std::vector<std::int32_t> v(n, 0);
    read_values(f, v, 0, std::min<std::size_t>(n, 10), path, g, &count);
    // With 25 values the read above takes the first ten, and this loop takes ten more and then the
    // last five. With none, the read above takes just the count and the loop does not run.
    for (std::size_t done = std::min<std::size_t>(n, 10); done < n; done += 10)
      read_values(f, v, done, std::min<std::size_t>(n - done, 10), path, g, nullptr);
    if (count < 0) {
      grp.members = v;
    } else {
      // The count is that of the values, not of the pairs: a count of 4 with 1 4 10 10 gives the
      // spectra 1, 2, 3, 4 and 10. A last value without a partner is left out, and a pair whose
      // end lies below its start adds nothing.
      for (std::size_t k = 0; k + 1 < n; k += 2)
        for (std::int64_t s = v[k]; s <= v[k + 1]; ++s) {
          // Tested before each spectrum is added, so that a pair spanning a huge range stops at
          // the limit instead of filling memory.
          if (grp.members.size() >= 2000)
            throw std::runtime_error(path + ": group " + std::to_string(g) + " has more than 2000 spectra");
          grp.members.push_back(static_cast<std::int32_t>(s));
        }
    }
    // A later group overwrites an earlier one for a spectrum they share. Numbers outside 1 to
    // nspec remain in the group's members but get no entry in igrp.
    for (std::int32_t s : grp.members)
      if (s >= 1 && s <= nspec) out.igrp[static_cast<std::size_t>(s)] = g;
    out.groups.push_back(std::move(grp));
  }
  close_in(f);
  return out;
}

std::string group_label(const SpectrumGroup& g) {
  if (!g.name.empty()) return g.name;
  if (g.members.empty()) return "group " + std::to_string(g.number) + ", empty";
  // The range shows only the extremes and says nothing of gaps: members 3, 9 and 5 give "spectra
  // 3-9". When they are all the same number, that number stands alone.
  const auto [lo, hi] = std::minmax_element(g.members.begin(), g.members.end());
  return "group " + std::to_string(g.number) + ", spectra " + std::to_string(*lo) +
         (*hi > *lo ? "-" + std::to_string(*hi) : std::string());
}
