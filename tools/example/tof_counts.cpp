// Choosing the spectra shown against time of flight, and the run lines they
// are shown from.
#include "example/tof_counts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "example/verdict.h"
#include "rawfile/rawfile.h"
#include "text/text.h"

namespace {

// A value as the JSON form carries it: a number that is not finite is null,
// read back as NaN.
float as_read(float v) { return std::isfinite(v) ? v : std::numeric_limits<float>::quiet_NaN(); }

// The mean ratio of each group's spectra still good after a run (mark 0 in
// `after`), summed in 32-bit reals in spectrum order.
std::map<std::int32_t, float> group_means(const JobReading& j, const std::vector<float>& ratio,
                                          const std::vector<std::int32_t>& after) {
  const std::int32_t ngroup = j.groups ? static_cast<std::int32_t>(j.groups->groups.size()) : 0;
  std::map<std::int32_t, std::pair<float, std::int64_t>> sums;
  for (std::int32_t s = 1; s < static_cast<std::int32_t>(ratio.size()); ++s) {
    const std::int32_t g = spectrum_group(j, s);
    if (g < 1 || g > ngroup || after[static_cast<std::size_t>(s)] != 0) continue;
    auto& [total, n] = sums[g];
    total += as_read(ratio[static_cast<std::size_t>(s)]);
    ++n;
  }
  std::map<std::int32_t, float> out;
  for (const auto& [g, tn] : sums) out[g] = tn.first / static_cast<float>(tn.second);
  return out;
}

// How far each marked spectrum's ratio lies from its group's mean in the
// run that marked it (or the last run with ratios): |log(ratio / mean)|,
// infinite for a ratio that is not above 0 or not finite.
std::map<std::int32_t, double> extremity(const JobReading& j, const std::vector<std::int32_t>& marked) {
  const ScreeningResult& res = j.res;
  const std::size_t n = static_cast<std::size_t>(res.nspec) + 1;
  // The screened runs with ratios, in run-line order, and each one's group
  // means over the spectra good after it.
  std::vector<std::size_t> with_ratios;
  for (std::size_t r = 0; r < res.runs.size(); ++r)
    if (res.runs[r].ratio.size() == n) with_ratios.push_back(r);
  std::map<std::size_t, std::map<std::int32_t, float>> means;
  std::map<std::int32_t, double> out;
  for (std::int32_t s : marked) {
    const std::string by = set_by_run(j, s);
    std::size_t r = no_line;
    for (std::size_t w : with_ratios)
      if (!by.empty() && res.runs[w].name == by) {
        r = w;
        break;
      }
    if (r == no_line) {
      if (with_ratios.empty()) continue;
      r = with_ratios.back();
    }
    const RunResult& run = res.runs[r];
    if (means.find(r) == means.end())
      means[r] = group_means(j, run.ratio, run.mark.size() == n ? run.mark : res.mark);
    const float ratio = as_read(run.ratio[static_cast<std::size_t>(s)]);
    const auto m = means[r].find(spectrum_group(j, s));
    const float mean = m != means[r].end() && m->second > 0.0f ? m->second : 1.0f;
    out[s] = !(ratio > 0.0f) || !std::isfinite(ratio)
                 ? std::numeric_limits<double>::infinity()
                 : std::fabs(std::log(static_cast<double>(ratio) / static_cast<double>(mean)));
  }
  return out;
}

// The marks in the order -1, +1, -2, +2, then any others ascending.
std::vector<std::int32_t> mark_order(const std::vector<std::int32_t>& found) {
  std::vector<std::int32_t> out;
  for (std::int32_t m : {-1, 1, -2, 2})
    if (std::find(found.begin(), found.end(), m) != found.end()) out.push_back(m);
  std::vector<std::int32_t> others;
  for (std::int32_t m : found)
    if (m < -2 || m > 2 || m == 0) others.push_back(m);
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

}  // namespace

TofCounts tof_choice(const JobReading& j, std::int32_t most) {
  TofCounts out;
  const std::vector<std::int32_t> marked = marked_spectra(j);
  std::vector<std::int32_t> spiky_only;
  for (std::int32_t s : spiky_spectra(j))
    if (j.res.mark[static_cast<std::size_t>(s)] == 0) spiky_only.push_back(s);
  if (most <= 0 || (marked.empty() && spiky_only.empty())) return out;
  const std::map<std::int32_t, double> far = extremity(j, marked);
  auto far_of = [&](std::int32_t s) {
    const auto f = far.find(s);
    return f == far.end() ? 0.0 : f->second;
  };
  std::vector<std::int32_t> found;
  for (std::int32_t s : marked) found.push_back(j.res.mark[static_cast<std::size_t>(s)]);
  std::vector<std::vector<std::int32_t>> kinds;
  for (std::int32_t m : mark_order(found)) {
    std::vector<std::int32_t> k;
    for (std::int32_t s : marked)
      if (j.res.mark[static_cast<std::size_t>(s)] == m) k.push_back(s);
    std::stable_sort(k.begin(), k.end(), [&](std::int32_t a, std::int32_t b) { return far_of(a) > far_of(b); });
    kinds.push_back(std::move(k));
  }
  std::stable_sort(spiky_only.begin(), spiky_only.end(), [&](std::int32_t a, std::int32_t b) {
    return j.res.spikes[static_cast<std::size_t>(a)] > j.res.spikes[static_cast<std::size_t>(b)];
  });
  kinds.push_back(spiky_only);
  std::vector<std::int32_t> chosen;
  for (std::size_t depth = 0; static_cast<std::int32_t>(chosen.size()) < most; ++depth) {
    bool any = false;
    for (const auto& k : kinds)
      if (depth < k.size()) {
        any = true;
        if (static_cast<std::int32_t>(chosen.size()) < most) chosen.push_back(k[depth]);
      }
    if (!any) break;
  }
  // The run line that marked each: the first screened run line of the run
  // that set the mark.
  const JobControl& c = j.res.control;
  for (std::int32_t s : chosen) {
    TofSpectrum t;
    t.spectrum = s;
    t.spiky = j.res.spikes[static_cast<std::size_t>(s)] > 0;
    const std::string by = set_by_run(j, s);
    for (std::size_t i = 1; !by.empty() && i < c.runs.size(); ++i)
      if (c.runs[i].name == by && result_line(c, i) == i) {
        t.mark_line = i;
        break;
      }
    out.chosen.push_back(t);
  }
  return out;
}

bool tof_needs_line(const TofSpectrum& t, std::size_t line, std::size_t nlines) {
  return line == 0 || line == t.mark_line || (t.mark_line == no_line && line + 1 == nlines && nlines > 1);
}

bool tof_keeps_line(TofSpectrum& t, std::size_t line, std::size_t nlines, bool spikes_here) {
  if (line == 0 || line == t.mark_line) return true;
  const std::size_t taken = (t.mark_line != no_line ? 1 : 0) + t.spike_lines;
  if (spikes_here) {
    if (taken >= 4) return false;
    ++t.spike_lines;
    return true;
  }
  return taken == 0 && line + 1 == nlines && nlines > 1;
}

std::vector<std::string> tof_boundaries(const std::vector<float>& tcb) {
  std::vector<std::string> out;
  out.reserve(tcb.size());
  for (float v : tcb) {
    std::string t(trimmed(fmt_to_text("(f13.4)", {vr(v)}, 13)));
    t.erase(0, t.find_first_not_of(' '));
    if (t.empty() || t.find('*') != std::string::npos) {
      out.push_back("null");
      continue;
    }
    // A JSON number has a digit before its point.
    if (t[0] == '.') t.insert(0, "0");
    if (t.size() > 1 && t[0] == '-' && t[1] == '.') t.insert(1, "0");
    out.push_back(t);
  }
  return out;
}

bool tof_run_table(const std::string& name, std::int32_t ntc, TofRunTable& out) {
  std::int32_t got = 0, err = raw_error::ok;
  getpari(name, "NSP1", &out.nsp1, 1, got, err);
  if (err != raw_error::ok || got != 1) return false;
  getpari(name, "NPER", &out.nper, 1, got, err);
  if (err != raw_error::ok || got != 1) return false;
  out.tcb.assign(static_cast<std::size_t>(ntc) + 1, 0.0f);
  getparr(name, "TCB1", out.tcb.data(), ntc + 1, got, err);
  if (err != raw_error::ok || got != ntc + 1) return false;
  out.own_spec.clear();
  if (open_file_is_nexus()) {
    std::vector<std::int32_t> own(64, 0);
    getpari(name, "TCBS", own.data(), static_cast<std::int32_t>(own.size()), got, err);
    if (err != raw_error::ok) return false;
    own.resize(static_cast<std::size_t>(std::clamp<std::int32_t>(got, 0, 64)));
    out.own_spec = own;
  }
  return true;
}
