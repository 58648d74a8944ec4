// The summary's JSON form.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "text/json.h"
#include "example/summary_parts.h"
#include "text/text.h"

#ifndef MORLAVINE_VERSION
// A build that sets no version still compiles, and the "version" field then says "unknown".
#define MORLAVINE_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
// ---- the JSON form ----------------------------------------------------------

std::string jkey(const char* k) { return json_string(k) + ": "; }

// null says that the list is not known, [] that it is known and empty.
std::string opt_ints(const std::optional<std::vector<std::int32_t>>& v) { return v ? json_ints(*v) : "null"; }

// `from` is 1 for arrays indexed by spectrum, whose element 0 is no spectrum, and 0 for the
// detector tables. An array with nothing from there on gives [].
std::string reals(const std::vector<float>& v, std::size_t from) {
  std::vector<std::string> items;
  for (std::size_t i = from; i < v.size(); ++i) items.push_back(json_number(v[i]));
  return json_list(items);
}

// null means that the job has no groups to look in, which a reader can tell from the 0 of a
// spectrum that is in no group.
std::string group_json(const JobReading& j, std::int32_t s) {
  return j.groups ? std::to_string(spectrum_group(j, s)) : std::string("null");
}

// Gives two fields without braces, to be set inside the caller's object; the caller adds the
// commas around them. Without azimuths only phi is null.
std::string angles_json(const JobReading& j, std::int32_t s) {
  float tt = 0.0f, ph = 0.0f;
  if (!spectrum_angles(j, s, tt, ph)) return jkey("two_theta") + "null, " + jkey("phi") + "null";
  return jkey("two_theta") + json_number(tt) + ", " + jkey("phi") + (j.azimuths ? json_number(ph) : "null");
}

std::string located_json(const JobReading& j, std::int32_t s) {
  if (!j.spikes.searched) return "null";
  std::vector<std::string> items;
  const auto f = j.spikes.found.find(s);
  if (f != j.spikes.found.end())
    for (const FoundSpike& k : f->second)
      items.push_back("{" + jkey("run") + json_string(run_of(j, k)) + ", " + jkey("line") + std::to_string(k.run + 1) +
                      ", " + jkey("channel") +
                      std::to_string(k.channel) + ", " + jkey("tof") + "[" + json_number(k.tof_from) + ", " +
                      json_number(k.tof_to) + "]}");
  return json_list(items);
}

}  // namespace

// The object is put together by hand, one output line per element, and nothing is written until
// write_json gets the whole list. Entries end with a comma, except the notes, which close the
// object, so a new entry belongs before them. The control file must hold at least one run line.
std::vector<std::string> json_lines(const std::string& dir, const JobReading& j, const SummaryOptions& o,
                                    const MaskRecord* record, const Comparison* cmp) {
  const ScreeningResult& res = j.res;
  const JobControl& c = res.control;
  const fs::path d = dir;
  std::vector<std::string> L;
  // The key is quoted here, but the value goes in as it is and must already be JSON: a text has to
  // pass through json_string first.
  auto field = [&](const std::string& key, const std::string& value) { L.push_back("  " + json_string(key) + ": " + value + ","); };
  std::error_code ec;
  fs::path where = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) where = dir;

  L.push_back("{");
  field("format", json_string("morlavine_summary 1"));
  field("version", json_string(MORLAVINE_VERSION));
  field("directory", json_string(where.string()));
  field("current", res.stale.empty() ? "true" : "false");
  {
    std::vector<std::string> why;
    for (const std::string& s : res.stale) why.push_back(json_string(s));
    // The field is there for a current result too, as an empty list.
    field("not_current", json_list(why));
  }
  // A negative median means that it could not be read, and it is given as null rather than as a
  // number a reader might plot.
  if (const auto flood = spike_flood(j))
    field("spike_flood", "{" + jkey("spiky") + std::to_string(flood->spiky) + ", " + jkey("spectra") +
                             std::to_string(flood->spectra) + ", " + jkey("marked") + std::to_string(flood->marked) +
                             ", " + jkey("median_counts_per_channel") +
                             (flood->median_counts >= 0.0 ? json_number(flood->median_counts) : std::string("null")) +
                             ", " + jkey("sentence") + json_string(spike_flood_sentence(*flood)) + "}");
  else
    field("spike_flood", "null");
  {
    // Both times are modification times of files in the job's directory, so writing or copying
    // such a file again moves them. A file that is missing gives null.
    const std::string started = file_time(d / "varnek_run_par.dat"), finished = file_time(d / "spec.bad");
    const bool log = fs::is_regular_file(d / "morlavine.log", ec);
    field("job", "{" + jkey("started") + (started.empty() ? "null" : json_string(started)) + ", " + jkey("finished") +
                     (finished.empty() ? "null" : json_string(finished)) + ", " + jkey("log") +
                     (log ? json_string("morlavine.log") : "null") + "}");
  }
  field("instrument", json_string(c.inst));
  field("reference_run", json_string(c.runs[0].name));
  {
    // "runs" holds the runs with results, in the order in which the ratios and errors of a marked
    // spectrum are listed below. "run_lines" holds every line of the control file, the reference
    // and repeated stems included.
    std::vector<std::string> names;
    for (const RunResult& r : res.runs) names.push_back(json_string(r.name));
    field("runs", json_list(names));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      // Its result files: those of the reference, its own, or replaced by
      // those of a later run line of the same stem.
      std::string role = "\"reference\"";
      // If the second and fourth lines share a stem, the second is "replaced" and the fourth
      // "screened", because the files now on disk are those of the fourth.
      if (i > 0) role = result_line(c, i) == i ? "\"screened\"" : "\"replaced\"";
      lines.push_back("{" + jkey("run") + json_string(c.runs[i].name) + ", " + jkey("period") +
                      std::to_string(c.runs[i].period) + ", " + jkey("stem") + json_string(c.runs[i].stem) + ", " +
                      jkey("role") + role + "}");
    }
    field("run_lines", json_list(lines));
  }
  field("spectra", std::to_string(res.nspec));
  field("time_channels", j.ntc > 0 ? std::to_string(j.ntc) : "null");
  {
    std::string spike_channels = "null";
    if (j.ntc > 0) {
      // The channels in which a spike can be reported, not those that are read. The search runs
      // from c1 + 1 to c2 - 2, needs a jump before the one that turns back, and reports the
      // channel before the turn; that leaves c1 + 1 to c2 - 3. With 1000 channels, spike_first 1
      // and spike_last 0, c1 is 2 and c2 is 1001, which gives [3, 998]. A range too short for a
      // spike gives [].
      const SpikeSearch p = spike_settings(c, j.ntc);
      spike_channels = p.c1 + 1 <= p.c2 - 3 ? "[" + std::to_string(p.c1 + 1) + ", " + std::to_string(p.c2 - 3) + "]"
                                            : std::string("[]");
    }
    L.push_back("  " + jkey("settings") + "{");
    L.push_back("    " + jkey("data_directory") + json_string(c.data_dir) + ",");
    L.push_back("    " + jkey("calibration_file") + json_string(c.calib_file) + ",");
    L.push_back("    " + jkey("groups_file") + json_string(c.groups_file) + ",");
    // The name of the file the groups came from, beside the name in the control file above; null
    // when there are no groups.
    L.push_back("    " + jkey("groups_file_read") + (j.groups ? json_string(j.groups->file) : "null") + ",");
    L.push_back("    " + jkey("monitor_spectrum") + std::to_string(c.monitor) + ",");
    L.push_back("    " + jkey("spike_first") + std::to_string(c.spike_first) + ",");
    L.push_back("    " + jkey("spike_last") + std::to_string(c.spike_last) + ",");
    L.push_back("    " + jkey("spike_threshold") + json_number(c.spike_threshold) + ",");
    L.push_back("    " + jkey("spike_channels") + spike_channels + ",");
    L.push_back("    " + jkey("ratio_limit_1") + json_number(c.ratio_limit_1) + ",");
    L.push_back("    " + jkey("ratio_limit_2") + json_number(c.ratio_limit_2) + ",");
    // The last setting, so it has no comma; one added after it needs the comma here.
    L.push_back("    " + jkey("start_mode") + std::to_string(c.start_mode));
    L.push_back("  },");
  }
  if (j.groups) {
    L.push_back("  " + jkey("groups") + "[");
    for (std::size_t g = 0; g < j.groups->groups.size(); ++g) {
      const SpectrumGroup& grp = j.groups->groups[g];
      std::string first = "null", last = "null";
      // minmax_element on an empty group would return end(), which must not be read; such a group
      // keeps null for both. The bounds do not promise that the numbers between them belong to the
      // group: members 5, 9 and 7 give first 5, last 9 and 3 spectra.
      if (!grp.members.empty()) {
        const auto [lo, hi] = std::minmax_element(grp.members.begin(), grp.members.end());
        first = std::to_string(*lo);
        last = std::to_string(*hi);
      }
      L.push_back("    {" + jkey("group") + std::to_string(grp.number) + ", " + jkey("name") +
                  (grp.name.empty() ? "null" : json_string(grp.name)) + ", " + jkey("label") +
                  json_string(group_label(grp)) + ", " + jkey("spectra") + std::to_string(grp.members.size()) + ", " +
                  jkey("first") + first + ", " + jkey("last") + last + "}" +
                  (g + 1 < j.groups->groups.size() ? "," : ""));
    }
    L.push_back("  ],");
  } else {
    field("groups", "null");
  }
  {
    // A spectrum that is marked and also has spikes is listed here and again under "spikes".
    const std::vector<std::int32_t> marked = marked_spectra(j);
    L.push_back("  " + jkey("marked") + "[");
    for (std::size_t k = 0; k < marked.size(); ++k) {
      const std::int32_t s = marked[k];
      const auto i = static_cast<std::size_t>(s);
      const std::string run = set_by_run(j, s);
      std::vector<std::string> ratios, errors;
      // A run that lacks the value puts null in its place instead of being left out, so that the
      // n-th ratio belongs to the n-th of "runs".
      for (const RunResult& r : res.runs) {
        ratios.push_back(i < r.ratio.size() ? json_number(r.ratio[i]) : "null");
        errors.push_back(i < r.error.size() ? json_number(r.error[i]) : "null");
      }
      L.push_back("    {" + jkey("spectrum") + std::to_string(s) + ", " + jkey("detectors") + opt_ints(user_detectors(j, s)) +
                  ", " + jkey("group") + group_json(j, s) + ", " + angles_json(j, s) + ", " + jkey("mark") +
                  std::to_string(res.mark[i]) + ", " + jkey("reason") + json_string(mark_reason(res.mark[i])) + ", " +
                  jkey("run") + (run.empty() ? "null" : json_string(run)) + ", " + jkey("spikes") +
                  std::to_string(res.spikes[i]) + ", " + jkey("ratios") + json_list(ratios) + ", " + jkey("errors") +
                  json_list(errors) + "}" + (k + 1 < marked.size() ? "," : ""));
    }
    L.push_back("  ],");
  }
  {
    const std::vector<std::int32_t> spiky = spiky_spectra(j);
    L.push_back("  " + jkey("spikes") + "[");
    for (std::size_t k = 0; k < spiky.size(); ++k) {
      const std::int32_t s = spiky[k];
      const auto i = static_cast<std::size_t>(s);
      // "count" is the job's own result and "located" comes from reading the runs again, so the
      // two can differ in number, for example when a run can no longer be read.
      L.push_back("    {" + jkey("spectrum") + std::to_string(s) + ", " + jkey("count") + std::to_string(res.spikes[i]) +
                  ", " + jkey("mark") + std::to_string(res.mark[i]) + ", " + jkey("detectors") +
                  opt_ints(user_detectors(j, s)) + ", " + jkey("group") + group_json(j, s) + ", " + angles_json(j, s) +
                  ", " + jkey("located") + located_json(j, s) + "}" + (k + 1 < spiky.size() ? "," : ""));
    }
    L.push_back("  ],");
  }
  {
    const bool wrote = !o.masks.xml_file.empty() || !o.masks.spectra_file.empty();
    if (record == nullptr) {
      field("masks", "null");
    } else {
      // Counted with the marks and the spike limit in the record, so the numbers describe the
      // masks that were written even when this call's options differ. "written_now" tells whether
      // this call wrote them.
      const SpikyInMasks in = spiky_in_masks(res, record->marks, record->min_spikes);
      std::vector<std::string> files;
      for (const RecordedMask& m : record->masks)
        files.push_back("{" + jkey("kind") + json_string(m.kind) + ", " + jkey("file") + json_string(m.file) + ", " +
                        jkey("count") + std::to_string(m.count) + ", " + jkey("current") + (m.current ? "true" : "false") +
                        ", " + jkey("why") + (m.why.empty() ? "null" : json_string(m.why)) + "}");
      field("masks", "{" + jkey("written_now") + (wrote ? "true" : "false") + ", " + jkey("marks") +
                         json_ints(record->marks) + ", " + jkey("min_spikes") + std::to_string(record->min_spikes) + ", " +
                         jkey("spiky") + std::to_string(in.spiky) + ", " + jkey("spiky_masked") +
                         std::to_string(in.masked) + ", " + jkey("files") + json_list(files) + "}");
    }
  }
  // This field is missing when no list was compared, unlike "masks" or "groups", which are then
  // null.
  if (cmp != nullptr) {
    std::vector<std::string> diff;
    for (const std::string& s : cmp->differences) diff.push_back(json_string(s));
    field("expected", "{" + jkey("file") + json_string(o.expect) + ", " + jkey("agrees") +
                          (cmp->differences.empty() ? "true" : "false") + ", " + jkey("differences") + json_list(diff) + "}");
  }
  if (o.every_spectrum) {
    const auto n = static_cast<std::size_t>(res.nspec);
    std::vector<std::string> group, mark, spikes, tt, ph;
    // The lists start with spectrum 1, so the value of spectrum s is at position s - 1. The marks
    // and spike counts must hold nspec + 1 elements, as they are read here without a test.
    for (std::size_t s = 1; s <= n; ++s) {
      group.push_back(group_json(j, static_cast<std::int32_t>(s)));
      mark.push_back(std::to_string(res.mark[s]));
      spikes.push_back(std::to_string(res.spikes[s]));
      float a = 0.0f, b = 0.0f;
      const bool have = spectrum_angles(j, static_cast<std::int32_t>(s), a, b);
      tt.push_back(have ? json_number(a) : "null");
      ph.push_back(have && j.azimuths ? json_number(b) : "null");
    }
    L.push_back("  " + jkey("every_spectrum") + "{");
    L.push_back("    " + jkey("group") + json_list(group) + ",");
    L.push_back("    " + jkey("mark") + json_list(mark) + ",");
    L.push_back("    " + jkey("spikes") + json_list(spikes) + ",");
    L.push_back("    " + jkey("two_theta") + json_list(tt) + ",");
    L.push_back("    " + jkey("phi") + json_list(ph) + ",");
    L.push_back("    " + jkey("runs") + "[");
    for (std::size_t r = 0; r < res.runs.size(); ++r) {
      const RunResult& run = res.runs[r];
      // A run's list is given whole or as null: one of another length would put values on the
      // wrong spectra. The errors go by the test on the ratios.
      const bool have_rat = run.ratio.size() == n + 1, have_bad = run.mark.size() == n + 1;
      std::vector<std::int32_t> marks;
      // Leaves out element 0, so these lists line up with those above.
      if (have_bad) marks.assign(run.mark.begin() + 1, run.mark.end());
      L.push_back("      {" + jkey("run") + json_string(run.name) + ",");
      L.push_back("       " + jkey("ratio") + (have_rat ? reals(run.ratio, 1) : "null") + ",");
      L.push_back("       " + jkey("error") + (have_rat ? reals(run.error, 1) : "null") + ",");
      L.push_back("       " + jkey("mark") + (have_bad ? json_ints(marks) : "null") + "}" +
                  (r + 1 < res.runs.size() ? "," : ""));
    }
    L.push_back("    ]");
    L.push_back("  },");
    if (j.geo) {
      L.push_back("  " + jkey("detectors") + "{");
      // These lists run by detector, from element 0, and belong together by position. The user
      // numbers are known only from the reference run; without it they are null, and the spectrum
      // of each detector comes from the geometry instead.
      std::vector<std::int32_t> udet;
      if (j.ref) udet = j.ref->udet;
      L.push_back("    " + jkey("number") + (j.ref ? json_ints(udet) : "null") + ",");
      L.push_back("    " + jkey("spectrum") + json_ints(j.ref ? j.ref->spectrum_of_det : j.geo->spec_of_det) + ",");
      L.push_back("    " + jkey("two_theta") + reals(j.geo->tthe, 0) + ",");
      L.push_back("    " + jkey("phi") + reals(j.geo->phi, 0) + ",");
      L.push_back("    " + jkey("flight_path") + reals(j.geo->len2, 0));
      L.push_back("  },");
    } else {
      field("detectors", "null");
    }
  }
  if (j.tof) {
    // The counts of the spectra shown against time of flight, by run line:
    // the run's boundaries as rawdump shows them, each spectrum's channels 1
    // to ntc.
    std::vector<std::int32_t> chosen;
    // These are the spectra chosen, not those with counts: locate_spikes keeps only as many as fit
    // its bound, so one listed here may occur in none of the lines.
    for (const TofSpectrum& t : j.tof->chosen) chosen.push_back(t.spectrum);
    L.push_back("  " + jkey("tof_counts") + "{");
    L.push_back("    " + jkey("spectra") + json_ints(chosen) + ",");
    L.push_back("    " + jkey("lines") + "[");
    for (std::size_t k = 0; k < j.tof->lines.size(); ++k) {
      const TofLine& ln = j.tof->lines[k];
      // Counted from 1, as "line" is for a located spike, so the two can be matched.
      L.push_back("      {" + jkey("line") + std::to_string(ln.line + 1) + ", " + jkey("run") +
                  json_string(c.runs[ln.line].name) + ", " + jkey("period") + std::to_string(ln.period) + ",");
      // The boundaries are kept as texts and go into the list as they are, without being turned
      // into numbers again.
      L.push_back("       " + jkey("boundaries") + json_list(ln.boundaries) + ",");
      L.push_back("       " + jkey("counts") + "[");
      // spectra[n] and counts[n] belong together; locate_spikes fills both in the same step,
      // ascending by spectrum.
      for (std::size_t n = 0; n < ln.spectra.size(); ++n)
        L.push_back("         {" + jkey("spectrum") + std::to_string(ln.spectra[n]) + ", " + jkey("counts") +
                    json_ints(ln.counts[n]) + "}" + (n + 1 < ln.spectra.size() ? "," : ""));
      L.push_back("       ]}" + std::string(k + 1 < j.tof->lines.size() ? "," : ""));
    }
    L.push_back("    ]");
    L.push_back("  },");
  }
  {
    std::vector<std::string> notes;
    for (const std::string& n : j.notes) notes.push_back(json_string(n));
    // The last entry, written even when there are no notes; being without a comma, it lets the
    // closing brace follow.
    L.push_back("  " + jkey("notes") + json_list(notes));
  }
  L.push_back("}");
  return L;
}

// Throws when the stream cannot be flushed, which print_summary turns into status 2. json_out
// counts only together with "-"; with a file name it is not looked at.
void write_json(const std::vector<std::string>& lines, const SummaryOptions& o) {
  if (o.json == "-") {
    if (o.json_out != nullptr) {
      for (const std::string& l : lines) {
        std::fwrite(l.data(), 1, l.size(), o.json_out);
        // Records end with CR LF here, which is white space to a JSON reader. Both calls give the
        // length, so a line is written whole whatever bytes it holds.
        std::fwrite("\r\n", 1, 2, o.json_out);
      }
      // Buffered output may fail only when it is flushed, so the result is tested here, before the
      // call reports success.
      if (std::fflush(o.json_out) != 0) throw std::runtime_error("cannot write the JSON form to standard output");
      return;
    }
    for (const std::string& l : lines) write_record(std_out(), l);
    flush_out(std_out());
    return;
  }
  OutFile f;
  open_out(f, o.json);
  for (const std::string& l : lines) write_record(f, l);
  close_out(f);
}
