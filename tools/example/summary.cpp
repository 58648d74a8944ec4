// Summing up a finished job: the text on standard output, the JSON form.
#include "example/summary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "example/example.h"
#include "text/json.h"
#include "example/summary_parts.h"
#include "example/verdict.h"
#include "text/text.h"

#ifndef MORLAVINE_VERSION
#define MORLAVINE_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;

// Only the plus has to be added, since std::to_string gives a negative number its minus: 1 becomes
// "+1", -2 stays "-2" and 0 stays "0".
std::string signed_mark(std::int32_t m) { return (m > 0 ? "+" : "") + std::to_string(m); }

// Blanks go on the right, and a text of n characters or more comes back whole. A column that must
// hold its width is therefore cut first: write_verdict cuts the detectors to 16 and pads them to
// 17, which leaves at least one blank before the next column.
std::string pad(std::string s, std::size_t n) {
  if (s.size() < n) s.resize(n, ' ');
  return s;
}

// `s` cut to n characters, the cut marked by "...".
std::string cut(const std::string& s, std::size_t n) {
  // n must be at least 3, because n - 3 is unsigned. The result, dots included, is exactly n
  // characters: "12345678" cut to 6 gives "123...".
  return s.size() <= n ? s : s.substr(0, n - 3) + "...";
}

// The largest float has 39 digits before the point, so 48 bytes hold it with a sign and up to six
// decimals. snprintf would shorten a longer text rather than write past the buffer.
std::string fixed(float v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

// A list of numbers on records of at most 12 numbers, each record starting
// with `lead` blanks.
void write_numbers(OutFile& out, const std::vector<std::int32_t>& list, const std::string& lead) {
  // 25 numbers give records of 12, 12 and 1; an empty list gives no record at all.
  for (std::size_t i = 0; i < list.size(); i += 12) {
    std::string line = lead;
    for (std::size_t j = i; j < list.size() && j < i + 12; ++j) line += " " + std::to_string(list[j]);
    write_record(out, line);
  }
}

// The list is first spread into two arrays indexed by spectrum, then walked beside the result.
// Each "spike" entry adds one to the expected spike count, so three of them for spectrum 7 expect
// a count of 3. An entry of another kind sets the expected mark, and a later one for the same
// spectrum replaces it.
Comparison compare_with(const ScreeningResult& res, const std::string& expect) {
  const std::vector<ListedFault> list = read_fault_list(expect);
  std::vector<std::int32_t> want_mark(res.mark.size(), 0), want_spikes(res.mark.size(), 0);
  std::map<std::int32_t, std::string> kind;
  for (const ListedFault& f : list) {
    // Tested before the number is used as an index. The test against 1 comes first because a
    // negative number cast to size_t would be huge. print_summary turns the exception into status
    // 2.
    if (f.spectrum < 1 || static_cast<std::size_t>(f.spectrum) >= res.mark.size())
      throw std::runtime_error("spectrum " + std::to_string(f.spectrum) + " of " + expect + " is not in the result");
    const auto s = static_cast<std::size_t>(f.spectrum);
    if (f.kind == "spike") {
      ++want_spikes[s];
    } else {
      want_mark[s] = f.mark;
      kind[f.spectrum] = f.kind;
    }
  }
  Comparison c;
  c.name = fs::path(expect).filename().string();
  for (std::size_t s = 1; s < res.mark.size(); ++s) {
    // A spike array shorter than the marks counts as no spikes for the spectra it lacks.
    const std::int32_t spikes = s < res.spikes.size() ? res.spikes[s] : 0;
    // Both counters follow the list, not the result. write_text quotes them only when there are no
    // differences, and then the two agree.
    if (want_mark[s] != 0) ++c.nbad;
    if (want_spikes[s] != 0) ++c.nspiky;
    if (res.mark[s] != want_mark[s]) {
      const auto k = kind.find(static_cast<std::int32_t>(s));
      c.differences.push_back("spectrum " + std::to_string(s) + ": mark " + signed_mark(res.mark[s]) + ", expected " +
                              signed_mark(want_mark[s]) + (k != kind.end() ? " (" + k->second + ")" : ""));
    }
    if (spikes != want_spikes[s])
      c.differences.push_back("spectrum " + std::to_string(s) + ": spike count " + std::to_string(spikes) +
                              ", expected " + std::to_string(want_spikes[s]));
  }
  return c;
}

// The sentence on the spiky spectra and the masks.
std::string spiky_sentence(const SpikyInMasks& in, std::int32_t min_spikes) {
  // The empty text tells write_text that there is nothing to say on spiky spectra.
  if (in.spiky == 0) return "";
  std::string s = std::to_string(in.spiky) + " spiky spectra are left out of the runs' .grp files; ";
  // With all of them masked the hint on --spikes has no use, so it is left off. With 5 spiky
  // spectra, 2 masked and min_spikes 0, the text goes on with "2 of them are in the masks (only
  // the marked ones are; ...".
  if (in.masked == in.spiky) return s + "all of them are in the masks";
  s += in.masked == 0 ? std::string("none of them is in the masks")
                      : std::to_string(in.masked) + " of them are in the masks";
  return s + (min_spikes > 0 ? " (--spikes " + std::to_string(min_spikes) + ": those with " +
                                   std::to_string(min_spikes) + " spikes or more, and those marked)"
                             : " (only the marked ones are; --spikes N masks those with N spikes or more)");
}


// "MVD01002.raw channel 1113 (t = 15234.5 us)"
std::string spike_place(const JobReading& j, const FoundSpike& f) {
  // The time shown is the middle of the channel: boundaries 100 and 104 give 102.0.
  return run_of(j, f) + " channel " + std::to_string(f.channel) + " (" + fixed(0.5f * (f.tof_from + f.tof_to), 1) +
         " us)";
}

// The verdict, one line per marked or spiky spectrum, ascending (in a spike
// flood the marked ones first).
void write_verdict(OutFile& out, const JobReading& j) {
  const std::vector<std::int32_t> shown = verdict_order(j);
  const std::size_t nmarked = marked_spectra(j).size(), nspiky = spiky_spectra(j).size();
  // A spectrum that is both marked and spiky counts in both numbers but has one line below, so the
  // lines can be fewer than the sum.
  write_record(out, " " + std::to_string(nmarked) + " spectra marked bad, " + std::to_string(nspiky) +
                        " with spikes" + (shown.empty() ? "." : ":"));
  if (shown.empty()) return;
  // The heading keeps the widths of the rows: 13 characters for the spectrum, 17 for the
  // detectors, 17 for the two angles, then 24 each for group and verdict. A width changed here has
  // to change in the row as well.
  write_record(out, "   spectrum  " + pad("detectors", 17) + " 2theta     phi  " + pad("group", 24) +
                        pad("verdict", 24) + "set by");
  for (std::int32_t s : shown) {
    const auto i = static_cast<std::size_t>(s);
    const auto dets = user_detectors(j, s);
    // "-" stands for detectors that user_detectors does not give, "none" for a list that is there
    // but comes out empty.
    std::string det = dets ? number_ranges(*dets, ",") : std::string("-");
    if (det.empty()) det = "none";
    float tt = 0.0f, ph = 0.0f;
    const bool angles = spectrum_angles(j, s, tt, ph);
    const std::int32_t g = spectrum_group(j, s);
    std::string group = "-";
    // Group numbers start at 1 and 0 means no group, so 0 must be caught before g - 1 is used as
    // an index.
    if (j.groups) group = g == 0 ? "none" : std::to_string(g) + " " + group_label(j.groups->groups[static_cast<std::size_t>(g - 1)]);
    std::string by = set_by_run(j, s);
    // No run set a mark on a spectrum that is only spiky, so the column names the run of its first
    // located spike instead. "and more" follows when there is a second spike, even one in the same
    // run.
    if (j.res.mark[i] == 0) {
      const auto f = j.spikes.found.find(s);
      by = f == j.spikes.found.end() || f->second.empty() ? std::string("-") : run_of(j, f->second.front());
      if (f != j.spikes.found.end() && f->second.size() > 1) by += " and more";
    }
    // Each of the three forms of the angles fills 17 characters, so the group column stays in
    // line: both angles, 2theta with a dash for phi when there are no azimuths (7 + 10), or two
    // dashes.
    std::string line = fmt_to_text("(2x,i9,2x)", {vi(s)}, 13) + pad(cut(det, 16), 17) +
                       (angles ? (j.azimuths ? fmt_to_text("(f7.2,1x,f7.2,2x)", {vr(tt), vr(ph)}, 17)
                                   : fmt_to_text("(f7.2)", {vr(tt)}, 7) + pad("       -", 10))
                        : pad("      -       -", 17)) +
                       pad(cut(group, 23), 24) + pad(verdict_words(j.res.mark[i], j.res.spikes[i]), 24) + by;
    write_record(out, std::string(trimmed(line)));
  }
}

// A record of the text form, for a terminal: the control bytes a name from
// a file may hold (an escape sequence, say) shown as \xNN instead of sent.
void write_shown(OutFile& out, const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast the bytes from 0x80 up, such as those of UTF-8
    // letters, would be negative and taken for control bytes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      shown += "\\x";
      // The high half of the byte comes first: 0x1b gives 1 and 11, shown as \x1b. A line feed in
      // a name becomes \x0a, so it cannot break the record in two.
      shown += hex[u >> 4];
      shown += hex[u & 15];
    } else {
      shown += c;
    }
  }
  write_record(out, shown);
}

// `mask` is read only when the options name a mask file. Otherwise `record` tells of masks written
// earlier, and it may be nullptr, as may `cmp` when no list was compared. The control file must
// hold at least one run line, as its first names the reference.
void write_text(OutFile& out, const std::string& dir, const JobReading& j, const SummaryOptions& o, const Mask& mask,
                const MaskRecord* record, const Comparison* cmp) {
  const ScreeningResult& res = j.res;
  if (!res.stale.empty()) {
    write_shown(out, " NOT CURRENT: these files are not the result of the runs that morlavine.dat lists:");
    for (const std::string& why : res.stale) write_shown(out, "   " + why);
    write_shown(out, " Run morlavine_new again (and look at its standard error) before using them.");
  }
  if (const auto flood = spike_flood(j)) write_record(out, " " + spike_flood_sentence(*flood));
  std::string runs;
  for (const RunResult& r : res.runs) runs += " " + r.stem;
  write_shown(out, " Screening result: " + std::to_string(res.nspec) + " spectra, " + std::to_string(res.runs.size()) +
                        " runs screened against the reference " + res.control.runs[0].name + ":" + runs);
  write_verdict(out, j);

  // By mark: the ratio marks first, then the error marks, then anything else.
  std::map<std::int32_t, std::vector<std::int32_t>> by_mark;
  for (std::int32_t s : marked_spectra(j)) by_mark[res.mark[static_cast<std::size_t>(s)]].push_back(s);
  std::vector<std::int32_t> order = {-1, 1, -2, 2};
  // Marks other than the four above follow in ascending order, as the map gives them: with marks
  // -3, 1 and 2 present the order is 1, 2, -3. The loop below passes over those of the four that
  // do not occur.
  for (const auto& entry : by_mark)
    if (std::find(order.begin(), order.end(), entry.first) == order.end()) order.push_back(entry.first);
  for (std::int32_t m : order) {
    const auto it = by_mark.find(m);
    if (it == by_mark.end()) continue;
    write_shown(out, "   " + pad(mark_reason(m) + " (mark " + signed_mark(m) + "):", 28) +
                          std::to_string(it->second.size()));
    write_numbers(out, it->second, "     ");
  }
  const std::vector<std::int32_t> marked = marked_spectra(j);
  if (!marked.empty()) {
    // Each marked spectrum's ratio in every run.
    std::string head = "   spectrum  mark   " + pad("set by", 12);
    // Each stem is set to the right in 11 characters, the width of a ratio below: a stem of 8 gets
    // 3 blanks. A stem of 11 or more still gets one blank, which keeps it apart from its neighbour
    // but shifts the columns after it.
    for (const RunResult& r : res.runs) head += std::string(r.stem.size() < 11 ? 11 - r.stem.size() : 1, ' ') + r.stem;
    write_shown(out, " Ratio of the marked spectra in each screened run:");
    write_shown(out, head);
    for (std::int32_t s : marked) {
      const auto i = static_cast<std::size_t>(s);
      // An index into res.runs; a negative one means that no run is known to have set the mark.
      const std::int32_t r = j.set_by[i];
      const std::string run = pad(r < 0 ? std::string("-") : res.runs[static_cast<std::size_t>(r)].stem, 12);
      std::string row = fmt_to_text("(2x,i9,1x,i5,3x,a)", {vi(s), vi(res.mark[i]), va(run)}, 32);
      // The filler is 11 characters long like a ratio, so the later runs stay under their
      // headings.
      for (const RunResult& rr : res.runs)
        row += i < rr.ratio.size() ? fmt_to_text("(1x,f10.3)", {vr(rr.ratio[i])}, 11) : std::string("    missing");
      write_shown(out, row);
    }
  }
  const std::vector<std::int32_t> spiky = spiky_spectra(j);
  if (!spiky.empty()) {
    write_shown(out, " " + std::to_string(spiky.size()) + " spectra with spikes (spectrum: spike count" +
                          (j.spikes.searched ? ", where they are):" : "):"));
    for (std::int32_t s : spiky) {
      std::string line = "     " + std::to_string(s) + ": " + std::to_string(res.spikes[static_cast<std::size_t>(s)]);
      // locate_spikes makes an entry only for a spectrum in which it found a spike. The count
      // comes from the result while the places come from reading the runs again, so a count above
      // 0 can stand beside no place.
      const auto f = j.spikes.found.find(s);
      if (f != j.spikes.found.end()) {
        std::string where;
        for (const FoundSpike& k : f->second) where += (where.empty() ? "" : ", ") + spike_place(j, k);
        line += "  " + where;
      } else if (j.spikes.searched) {
        line += "  (none found in the runs now)";
      }
      write_shown(out, line);
    }
  }
  for (const std::string& n : j.notes) write_shown(out, " Note: " + n + ".");

  // These forms report a failure through ec instead of throwing; the directory is then shown as it
  // was given.
  std::error_code ec;
  fs::path where = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) where = dir;
  write_shown(out, " Result files in " + where.string() + ":");
  std::string line = "   ";
  for (const std::string& f : res.files) {
    // The blank before the name is not in the sum, so a record can reach 77 characters.
    if (line.size() + f.size() > 76) {
      write_shown(out, line);
      line = "   ";
    }
    line += " " + f;
  }
  // 3 is the length of the bare lead: without a name after it there is nothing left to write.
  if (line.size() > 3) write_shown(out, line);

  // print_summary has written the masks by now, or has returned, so asking for a mask file means
  // here that it was written.
  const bool wrote = !o.masks.xml_file.empty() || !o.masks.spectra_file.empty();
  if (wrote) {
    if (mask.spectra.empty()) {
      write_shown(out, " Masked: nothing: no spectrum has a mark" +
                            std::string(o.masks.min_spikes > 0 ? " or spike count" : "") +
                            " that masks it; the masks are written empty");
    } else {
      std::string what = std::to_string(mask.spectra.size()) + " spectra";
      if (mask.have_detectors) what += ", " + std::to_string(mask.detectors.size()) + " detectors";
      write_shown(out, " Masked: " + what + " (" + number_ranges(mask.spectra, " ") + ")");
    }
    if (!o.masks.xml_file.empty()) write_shown(out, "   detector mask (user detector numbers): " + o.masks.xml_file);
    if (!o.masks.spectra_file.empty()) write_shown(out, "   spectrum list: " + o.masks.spectra_file);
  } else if (record != nullptr) {
    for (const RecordedMask& m : record->masks)
      write_shown(out, " Mask written before: " + m.kind + " " + m.file + " (" + std::to_string(m.count) + ")" +
                            (m.current ? "" : ": " + m.why));
  }
  // The sentence must count by the choice that made the masks: this call's options if it wrote
  // them, else those of the record. With neither, only the marks of the options count, and no
  // spike count masks a spectrum.
  const std::int32_t min_spikes = wrote ? o.masks.min_spikes : (record ? record->min_spikes : 0);
  const std::vector<std::int32_t>& marks = wrote ? o.masks.marks : (record ? record->marks : o.masks.marks);
  const std::string spiky_words = spiky_sentence(spiky_in_masks(res, marks, min_spikes), min_spikes);
  if (!spiky_words.empty()) {
    // Without any mask the sentence itself would mislead, so its text serves only as the sign that
    // there are spiky spectra, and the reader is told how to get masks.
    if (wrote || record != nullptr)
      write_shown(out, " " + spiky_words + ".");
    else
      write_shown(out, " " + std::to_string(spiky.size()) + " spiky spectra are left out of the runs' .grp files; "
                                                              "--masks writes the masks (--spikes N adds those with N spikes or more).");
  }
  if (cmp != nullptr) {
    if (cmp->differences.empty()) {
      write_shown(out, " Compared with " + cmp->name + ": all " + std::to_string(cmp->nbad) +
                            " faulty spectra carry their marks, all " + std::to_string(cmp->nspiky) +
                            " spiky spectra their spike counts, and nothing else is marked.");
    } else {
      write_shown(out, " Compared with " + cmp->name + ": " + std::to_string(cmp->differences.size()) + " differences:");
      for (const std::string& d : cmp->differences) write_shown(out, "   " + d);
    }
  }
}

}  // namespace

// f.run counts the run lines of the control file from 0, the reference included, so it must not be
// used as an index into res.runs.
std::string run_of(const JobReading& j, const FoundSpike& f) { return j.res.control.runs[f.run].name; }

// The time of last modification in local time, such as 2001-02-03T04:05:06+01:00. Every failure
// gives the empty text, which json_lines writes as null.
std::string file_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  std::tm tm{};
  const std::time_t t = st.st_mtime;
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[40];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) return "";
  std::string s = buf;
  // +0200 -> +02:00
  if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) s.insert(s.size() - 2, ":");
  return s;
}

// The choice is left to masked_spectra, so that no second rule for what is masked has to be kept
// in step here. Spectra count from 1; element 0 of the spike counts is passed over.
SpikyInMasks spiky_in_masks(const ScreeningResult& res, const std::vector<std::int32_t>& marks,
                            std::int32_t min_spikes) {
  MaskOptions o;
  o.marks = marks;
  o.min_spikes = min_spikes;
  const std::vector<std::int32_t> masked = masked_spectra(res, o);
  SpikyInMasks out;
  for (std::size_t s = 1; s < res.spikes.size(); ++s) {
    if (res.spikes[s] <= 0) continue;
    ++out.spiky;
    // The binary search needs the masked spectra in ascending order.
    if (std::binary_search(masked.begin(), masked.end(), static_cast<std::int32_t>(s))) ++out.masked;
  }
  return out;
}


std::optional<SpikeFlood> spike_flood(const JobReading& j) {
  SpikeFlood f;
  f.spectra = static_cast<std::size_t>(std::max(j.res.nspec, 0));
  f.spiky = spiky_spectra(j).size();
  f.marked = marked_spectra(j).size();
  f.median_counts = j.spikes.median_counts;
  // Whole numbers keep the limit exact: of 1000 spectra, 100 spiky ones are no flood and 101 are.
  // The test for 0 spectra also keeps the division in spike_flood_sentence from dividing by zero.
  if (f.spectra == 0 || f.spiky * 10 <= f.spectra) return std::nullopt;
  return f;
}

std::string spike_flood_sentence(const SpikeFlood& f) {
  char share[16];
  // The share is rounded to a whole number, so 101 of 1000 reads as 10 %.
  std::snprintf(share, sizeof share, "%.0f", 100.0 * static_cast<double>(f.spiky) / static_cast<double>(f.spectra));
  std::string s = "Spike flood: " + std::to_string(f.spiky) + " of the " + std::to_string(f.spectra) +
                  " spectra (" + share + " %) are spiky, more than a tenth";
  // A negative median means that the reference run gave none, and the clause is left out.
  if (f.median_counts >= 0.0) {
    char m[32];
    std::snprintf(m, sizeof m, "%.1f", f.median_counts);
    s += "; their median count per channel in the reference run is " + std::string(m);
  }
  return s + ": at such counts the spike search finds noise, and the spikes say little about the detectors. The " +
         std::to_string(f.marked) + " marked spectra come first in the verdict.";
}

// Both lists are joined, and sorting before std::unique removes the second entry of a spectrum
// that is marked and spiky, since unique drops only neighbours.
std::vector<std::int32_t> verdict_order(const JobReading& j) {
  std::vector<std::int32_t> marked = marked_spectra(j), shown = marked;
  for (std::int32_t s : spiky_spectra(j)) shown.push_back(s);
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  // The partition must be the stable one to keep each part ascending. With 3 and 9 marked and 5
  // and 9 spiky, the order is 3, 5, 9 as a rule and 3, 9, 5 in a flood.
  if (spike_flood(j))
    std::stable_partition(shown.begin(), shown.end(), [&](std::int32_t s) {
      return std::binary_search(marked.begin(), marked.end(), s);
    });
  return shown;
}



int print_summary(const std::string& dir, const SummaryOptions& o) {
  OutFile& out = std_out();
  JobReading j;
  Mask mask;
  const bool want_masks = !o.masks.xml_file.empty() || !o.masks.spectra_file.empty();
  try {
    // Only the JSON form shows counts against time of flight, so without it -1 asks for none.
    j = read_job(dir, o.json.empty() ? -1 : o.tof_counts);
    // Tested before write_masks, so that no mask is made from results that are not current.
    // Without a mask asked for, such results are still summed up and give status 1.
    if (want_masks && !j.res.stale.empty()) {
      for (const std::string& why : j.res.stale) std::fprintf(stderr, "morlavine_summary: %s\n", why.c_str());
      std::fprintf(stderr, "morlavine_summary: no mask is written: the results in %s are not current\n", dir.c_str());
      return 2;
    }
    if (want_masks) mask = write_masks(dir, j.res, o.masks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morlavine_summary: %s\n", e.what());
    return 2;
  }
  MaskRecord record;
  // Read after write_masks, so that the record tells of the masks as they stand after this call.
  const bool have_record = read_mask_record(dir, record);
  Comparison cmp;
  bool compared = false;
  // A list that cannot be read or does not fit the result ends the call before any summary is
  // written, though the masks asked for are on disk by then.
  if (!o.expect.empty()) {
    try {
      cmp = compare_with(j.res, o.expect);
      compared = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "morlavine_summary: %s\n", e.what());
      return 2;
    }
  }
  // With "-" the JSON form has standard output to itself; text in between would make it unreadable
  // as JSON.
  if (o.json != "-") {
    write_text(out, dir, j, o, mask, have_record ? &record : nullptr, compared ? &cmp : nullptr);
    flush_out(out);
  }
  if (!o.json.empty()) {
    try {
      write_json(json_lines(dir, j, o, have_record ? &record : nullptr, compared ? &cmp : nullptr), o);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "morlavine_summary: %s\n", e.what());
      return 2;
    }
  }
  // Failures have returned 2 above, so what is left is 0, or 1 for a result that is not current or
  // differs from the list.
  int status = j.res.stale.empty() ? 0 : 1;
  if (compared && !cmp.differences.empty()) status = 1;
  if (!j.res.stale.empty())
    std::fprintf(stderr, "morlavine_summary: the results in %s are not current (%zu problem%s, listed in the summary)\n",
                 dir.c_str(), j.res.stale.size(), j.res.stale.size() == 1 ? "" : "s");
  return status;
}
