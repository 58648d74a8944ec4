// Reading the result files back and summing them up.
#include "example/summary.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "example/example.h"
#include "example/mask.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

void open_result(InFile& f, const fs::path& p) {
  if (!open_in(f, p.string())) throw std::runtime_error("cannot open " + p.string());
}

// Records of two integers (spectrum, value) until the end of the file; the
// rest of each record is passed over. Spectra outside 1..limit are refused.
void read_pairs(InFile& f, std::vector<std::int32_t>& into, std::int32_t& count) {
  count = 0;
  for (;;) {
    std::int32_t s = 0, v = 0;
    const ReadStatus st = read_free(f, {pi(s), pi(v)}, true);
    if (st == ReadStatus::end) return;
    if (st == ReadStatus::error) throw std::runtime_error("unreadable record in " + f.name);
    if (s < 1 || s > 1000000)
      throw std::runtime_error("spectrum number " + std::to_string(s) + " in " + f.name);
    if (static_cast<std::size_t>(s) >= into.size()) into.resize(static_cast<std::size_t>(s) + 1, 0);
    into[static_cast<std::size_t>(s)] = v;
    ++count;
  }
}

void skip_records(InFile& f, int n) {
  std::string rec;
  for (int i = 0; i < n; ++i)
    if (!read_record(f, rec)) throw std::runtime_error(f.name + " ends within its heading");
}

std::vector<std::int32_t> read_marks(const fs::path& p, std::int32_t& count) {
  InFile f;
  open_result(f, p);
  std::vector<std::int32_t> marks(1, 0);
  read_pairs(f, marks, count);
  close_in(f);
  return marks;
}

// The result files of one screened run; a missing file leaves its vectors
// empty (the result is then not current, and says so).
RunResult read_run(const fs::path& dir, const JobRun& job) {
  RunResult run;
  run.name = job.name;
  run.stem = job.stem;
  const fs::path rat = dir / (job.stem + ".rat");
  std::error_code ec;
  if (fs::exists(rat, ec)) {
    InFile f;
    open_result(f, rat);
    skip_records(f, 4);
    run.ratio.assign(1, 0.0f);
    run.error.assign(1, 0.0f);
    for (;;) {
      std::int32_t s = 0;
      float r = 0.0f, e = 0.0f;
      const ReadStatus st = read_free(f, {pi(s), pr(r), pr(e)}, true);
      if (st == ReadStatus::end) break;
      if (st == ReadStatus::error) throw std::runtime_error("unreadable record in " + f.name);
      if (s != static_cast<std::int32_t>(run.ratio.size()))
        throw std::runtime_error("spectrum " + std::to_string(s) + " out of order in " + f.name);
      run.ratio.push_back(r);
      run.error.push_back(e);
    }
    close_in(f);
  }
  const fs::path bad = dir / (job.stem + ".bad");
  if (fs::exists(bad, ec)) run.mark = read_marks(bad, run.nmark);
  return run;
}

const char* mark_meaning(std::int32_t mark) {
  switch (mark) {
    case -1:
      return "ratio too low";
    case 1:
      return "ratio too high";
    case -2:
      return "ratio error too large";
    case 2:
      return "ratio error too small";
    default:
      return "other mark";
  }
}

std::string signed_mark(std::int32_t m) { return (m > 0 ? "+" : "") + std::to_string(m); }

std::string pad(std::string s, std::size_t n) {
  if (s.size() < n) s.resize(n, ' ');
  return s;
}

// A list of spectrum numbers on records of at most 12 numbers, each record
// starting with `lead` blanks.
void write_numbers(OutFile& out, const std::vector<std::int32_t>& list, const std::string& lead) {
  for (std::size_t i = 0; i < list.size(); i += 12) {
    std::string line = lead;
    for (std::size_t j = i; j < list.size() && j < i + 12; ++j) line += " " + std::to_string(list[j]);
    write_record(out, line);
  }
}

// The first run (by position) whose bad file marks s, or "" when none does.
std::string marked_in(const ScreeningResult& res, std::size_t s) {
  for (const RunResult& r : res.runs)
    if (s < r.mark.size() && r.mark[s] != 0) return r.stem;
  return "";
}

int compare_with(const ScreeningResult& res, const std::string& expect, OutFile& out) {
  const std::vector<ListedFault> list = read_fault_list(expect);
  std::vector<std::int32_t> want_mark(res.mark.size(), 0), want_spikes(res.mark.size(), 0);
  std::map<std::int32_t, std::string> kind;
  for (const ListedFault& f : list) {
    if (f.spectrum < 1 || static_cast<std::size_t>(f.spectrum) >= res.mark.size())
      throw std::runtime_error("spectrum " + std::to_string(f.spectrum) + " of " + expect +
                               " is not in the result");
    const auto s = static_cast<std::size_t>(f.spectrum);
    if (f.kind == "spike") {
      ++want_spikes[s];
    } else {
      want_mark[s] = f.mark;
      kind[f.spectrum] = f.kind;
    }
  }
  std::int32_t nbad = 0, nspiky = 0;
  std::vector<std::string> diff;
  for (std::size_t s = 1; s < res.mark.size(); ++s) {
    const std::int32_t spikes = s < res.spikes.size() ? res.spikes[s] : 0;
    if (want_mark[s] != 0) ++nbad;
    if (want_spikes[s] != 0) ++nspiky;
    if (res.mark[s] != want_mark[s]) {
      const auto k = kind.find(static_cast<std::int32_t>(s));
      diff.push_back("spectrum " + std::to_string(s) + ": mark " + signed_mark(res.mark[s]) + ", expected " +
                     signed_mark(want_mark[s]) + (k != kind.end() ? " (" + k->second + ")" : ""));
    }
    if (spikes != want_spikes[s])
      diff.push_back("spectrum " + std::to_string(s) + ": spike count " + std::to_string(spikes) +
                     ", expected " + std::to_string(want_spikes[s]));
  }
  const std::string name = fs::path(expect).filename().string();
  if (diff.empty()) {
    write_record(out, " Compared with " + name + ": all " + std::to_string(nbad) +
                          " faulty spectra carry their marks, all " + std::to_string(nspiky) +
                          " spiky spectra their spike counts, and nothing else is marked.");
    return 0;
  }
  write_record(out, " Compared with " + name + ": " + std::to_string(diff.size()) + " differences:");
  for (const std::string& d : diff) write_record(out, "   " + d);
  return 1;
}

}  // namespace

ScreeningResult read_result(const std::string& dir) {
  const fs::path d = dir;
  ScreeningResult res;
  res.control = read_job_control(dir);
  std::int32_t n = 0;
  res.mark = read_marks(d / "spec.bad", n);
  res.nspec = n;
  res.files.push_back("spec.bad");
  {
    InFile f;
    open_result(f, d / "spike.dat");
    skip_records(f, 4);
    res.spikes.assign(1, 0);
    read_pairs(f, res.spikes, res.nspike);
    close_in(f);
    res.files.push_back("spike.dat");
  }
  for (const JobRun& r : screened_runs(res.control)) res.runs.push_back(read_run(d, r));
  if (res.mark.size() < static_cast<std::size_t>(res.nspec) + 1)
    res.mark.resize(static_cast<std::size_t>(res.nspec) + 1, 0);
  res.spikes.resize(res.mark.size(), 0);
  std::error_code ec;
  for (const RunResult& r : res.runs) {
    for (const char* ext : {".bad", ".grp", ".rat"})
      if (fs::exists(d / (r.stem + ext), ec)) res.files.push_back(r.stem + ext);
  }
  const std::string groups = res.control.groups_file.find('*') != std::string::npos
                                 ? std::string("groups_def.dat")
                                 : res.control.groups_file;
  for (const std::string& extra :
       {std::string("morlavine.log"), std::string("varnek_run_par.dat"), std::string("deadtime.cor"),
        std::string("varnek_sam_tcb.dat"), std::string("varnek_calib.dat"), std::string("varnek_grp.dat"),
        groups + ".cal", std::string("get_ratio_new.dat")})
    if (fs::exists(d / extra, ec)) res.files.push_back(extra);
  res.stale = stale_results(dir, res.control);
  return res;
}

int print_summary(const std::string& dir, const std::string& expect, const MaskOptions& masks) {
  OutFile& out = std_out();
  ScreeningResult res;
  Mask mask;
  const bool want_masks = !masks.xml_file.empty() || !masks.spectra_file.empty();
  try {
    res = read_result(dir);
    if (want_masks && !res.stale.empty()) {
      for (const std::string& why : res.stale) std::fprintf(stderr, "morlavine_summary: %s\n", why.c_str());
      std::fprintf(stderr, "morlavine_summary: no mask is written: the results in %s are not current\n",
                   dir.c_str());
      return 2;
    }
    if (want_masks) mask = write_masks(dir, res, masks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morlavine_summary: %s\n", e.what());
    return 2;
  }
  if (!res.stale.empty()) {
    write_record(out, " NOT CURRENT: these files are not the result of the runs that morlavine.dat lists:");
    for (const std::string& why : res.stale) write_record(out, "   " + why);
    write_record(out, " Run morlavine_new again (and look at its standard error) before using them.");
  }
  std::string runs;
  for (const RunResult& r : res.runs) runs += " " + r.stem;
  write_record(out, " Screening result: " + std::to_string(res.nspec) + " spectra, " +
                        std::to_string(res.runs.size()) + " runs screened against the reference " +
                        res.control.runs[0].name + ":" + runs);

  std::map<std::int32_t, std::vector<std::int32_t>> by_mark;
  std::vector<std::int32_t> marked, spiky;
  for (std::size_t s = 1; s < res.mark.size(); ++s) {
    if (res.mark[s] != 0) {
      by_mark[res.mark[s]].push_back(static_cast<std::int32_t>(s));
      marked.push_back(static_cast<std::int32_t>(s));
    }
    if (res.spikes[s] != 0) spiky.push_back(static_cast<std::int32_t>(s));
  }
  write_record(out, " " + std::to_string(marked.size()) + " spectra marked bad:");
  // The ratio marks first, then the error marks, then anything else.
  std::vector<std::int32_t> order = {-1, 1, -2, 2};
  for (const auto& entry : by_mark)
    if (std::find(order.begin(), order.end(), entry.first) == order.end()) order.push_back(entry.first);
  for (std::int32_t mark : order) {
    const auto it = by_mark.find(mark);
    if (it == by_mark.end()) continue;
    const std::vector<std::int32_t>& list = it->second;
    write_record(out, "   mark " + pad(signed_mark(mark), 3) +
                          pad(std::string("(") + mark_meaning(mark) + "):", 25) +
                          std::to_string(list.size()));
    write_numbers(out, list, "     ");
  }
  if (!marked.empty()) {
    // One row per marked spectrum: its mark, the run that set it and its
    // ratio in every run.
    std::string head = "   spectrum  mark   " + pad("marked in", 12);
    for (const RunResult& r : res.runs)
      head += std::string(r.stem.size() < 11 ? 11 - r.stem.size() : 1, ' ') + r.stem;
    write_record(out, head);
    for (std::int32_t s : marked) {
      const auto i = static_cast<std::size_t>(s);
      const std::string run = pad(marked_in(res, i), 12);
      std::string row = fmt_to_text("(2x,i9,1x,i5,3x,a)", {vi(s), vi(res.mark[i]), va(run)}, 32);
      for (const RunResult& r : res.runs)
        row += i < r.ratio.size() ? fmt_to_text("(1x,f10.3)", {vr(r.ratio[i])}, 11) : std::string("    missing");
      write_record(out, row);
    }
  }
  write_record(out, " " + std::to_string(spiky.size()) + " spectra with spikes (spectrum: spike count):");
  for (std::size_t i = 0; i < spiky.size(); i += 8) {
    std::string line = "    ";
    for (std::size_t j = i; j < spiky.size() && j < i + 8; ++j) {
      const std::int32_t s = spiky[j];
      line += " " + std::to_string(s) + ": " + std::to_string(res.spikes[static_cast<std::size_t>(s)]);
    }
    write_record(out, line);
  }
  std::error_code ec;
  fs::path where = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) where = dir;
  write_record(out, " Result files in " + where.string() + ":");
  std::string line = "   ";
  for (const std::string& f : res.files) {
    if (line.size() + f.size() > 76) {
      write_record(out, line);
      line = "   ";
    }
    line += " " + f;
  }
  if (line.size() > 3) write_record(out, line);
  if (want_masks) {
    std::string what = std::to_string(mask.spectra.size()) + " spectra";
    if (mask.have_detectors) what += ", " + std::to_string(mask.detectors.size()) + " detectors";
    write_record(out, " Masked: " + what + (mask.spectra.empty() ? "" : " (" + number_ranges(mask.spectra, " ") + ")"));
    if (!masks.xml_file.empty()) write_record(out, "   detector mask (user detector numbers): " + masks.xml_file);
    if (!masks.spectra_file.empty()) write_record(out, "   spectrum list: " + masks.spectra_file);
  }
  int status = res.stale.empty() ? 0 : 1;
  if (!expect.empty()) {
    try {
      status = std::max(status, compare_with(res, expect, out));
    } catch (const std::exception& e) {
      flush_out(out);
      std::fprintf(stderr, "morlavine_summary: %s\n", e.what());
      return 2;
    }
  }
  flush_out(out);
  if (!res.stale.empty())
    std::fprintf(stderr, "morlavine_summary: the results in %s are not current (%zu problem%s, listed in the summary)\n",
                 dir.c_str(), res.stale.size(), res.stale.size() == 1 ? "" : "s");
  return status;
}
