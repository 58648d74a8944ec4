// Locating the spikes of a job's spiky spectra.
#include "example/spikes.h"

#include <algorithm>
#include <cstdint>

#include "records/limits.h"
#include "text/text.h"
#include "threads/threads.h"

SpikeSearch spike_settings(const JobControl& c, std::int32_t ntc) {
  const std::int32_t ntcb = ntc + 1;
  SpikeSearch p;
  p.c1 = std::max(c.spike_first, 2);
  p.c2 = c.spike_last;
  if (p.c2 < 1) p.c2 += ntcb;
  if (p.c2 < p.c1 || p.c2 > ntcb) p.c2 = ntcb;
  p.limit_sq = c.spike_threshold * c.spike_threshold;
  p.fix = c.spike_threshold > 0.0f ? 1 : 0;
  return p;
}

std::vector<std::int32_t> spike_channels(const std::int32_t* x, const float* tcw, const SpikeSearch& p) {
  std::vector<std::int32_t> out;
  if (p.c1 + 1 > p.c2 - 2) return out;
  // The rate and variance of the channel before, and the direction of the
  // last significant jump (0: none).
  float l = static_cast<float>(x[p.c1]) / tcw[p.c1];
  float o = l / tcw[p.c1];
  std::int32_t m = 0;
  for (std::int32_t c = p.c1 + 1; c <= p.c2 - 2; ++c) {
    const float u = static_cast<float>(x[c]) / tcw[c];
    const float v = u / tcw[c];
    const float d = u - l;
    // Twice the smaller variance; a comparison that fails takes v.
    const float s = (o <= v) ? 2.0f * o : 2.0f * v;
    std::int32_t j = 0;
    const float dd = d * d;
    const float limit = s * p.limit_sq;
    if (s > 0.0f && dd > limit) j = d >= 0.0f ? 1 : -1;
    if (m != 0 && j == -m) {
      out.push_back(c - 1);
      if (p.fix == 1) j = 0;
    }
    l = u;
    o = v;
    m = j;
  }
  return out;
}

SpikeLocations locate_spikes(const std::string& dir, const JobControl& c, const ReferenceRun& ref,
                             const std::vector<std::int32_t>& spectra, TofCounts* tof) {
  SpikeLocations out;
  const bool counts_asked = tof != nullptr && !tof->chosen.empty();
  if (spectra.empty() && !counts_asked) return out;
  if (ref.tcw.empty()) {
    if (!spectra.empty()) out.notes.push_back("the spikes are not located: " + ref.channels_why);
    return out;
  }
  const SpikeSearch p = spike_settings(c, ref.ntc);
  out.searched = !spectra.empty();
  std::vector<std::int32_t> spiky;
  for (std::int32_t s : spectra)
    if (s >= 1 && s <= ref.nsp1) spiky.push_back(s);
  // Ascending, so that each run is read in blocks of consecutive spectra,
  // as many as the job's block holds, each read once.
  std::sort(spiky.begin(), spiky.end());
  const auto words = static_cast<std::int64_t>(ref.ntc) + 1;
  const auto per_block = static_cast<std::int32_t>(std::max<std::int64_t>(1, max_block_words / words));
  // The spectra shown against time of flight whose counts are kept: the
  // first of them that fit the bound, none with channels of its own.
  std::vector<TofSpectrum*> shown;
  if (counts_asked) {
    const auto fit = static_cast<std::size_t>(std::max<std::int64_t>(1, tof_max_words / (5 * words)));
    for (std::size_t k = 0; k < tof->chosen.size() && k < fit; ++k) {
      TofSpectrum& t = tof->chosen[k];
      if (t.spectrum >= 1 && t.spectrum <= ref.nsp1 &&
          std::find(ref.own_spec.begin(), ref.own_spec.end(), t.spectrum) == ref.own_spec.end())
        shown.push_back(&t);
    }
  }
  // The width and boundary tables of a spectrum: the reference run's, or a
  // monitor's own.
  auto own_of = [&](std::int32_t s) {
    return static_cast<std::size_t>(std::find(ref.own_spec.begin(), ref.own_spec.end(), s) - ref.own_spec.begin());
  };
  auto tcw_of = [&](std::int32_t s) {
    const std::size_t k = own_of(s);
    return k < ref.own_spec.size() ? ref.own_tcw[k].data() : ref.tcw.data();
  };
  auto tcb_of = [&](std::int32_t s) {
    const std::size_t k = own_of(s);
    return k < ref.own_spec.size() ? ref.own_tcb[k].data() : ref.tcb.data();
  };
  // A spectrum read from a run: searched for spikes, kept to be shown, or both.
  struct Wanted {
    std::int32_t s = 0;
    bool search = false;
    TofSpectrum* show = nullptr;
  };
  std::vector<std::int32_t> counts;
  for (std::size_t r = 0; r < c.runs.size(); ++r) {
    const JobRun& run = c.runs[r];
    const std::int32_t period = run.period >= 1 && run.period <= ref.nper ? run.period : 1;
    const std::int64_t shift = static_cast<std::int64_t>(period - 1) * (static_cast<std::int64_t>(ref.nsp1) + 1);
    std::vector<TofSpectrum*> show_here;
    for (TofSpectrum* t : shown)
      if (t->spiky || tof_needs_line(*t, r, c.runs.size())) show_here.push_back(t);
    if (spectra.empty() && show_here.empty()) continue;
    if (shift + ref.nsp1 > INT32_MAX) {
      if (!spectra.empty())
        out.notes.push_back("the spikes of run " + run.name + " are not located: period " + std::to_string(period) +
                            " lies beyond the spectrum numbers of a run file");
      continue;
    }
    const std::string path = run_path(dir, c.data_dir, run.name);
    std::string why;
    // This run's spikes and mean counts, kept once every block is read.
    std::map<std::int32_t, std::vector<FoundSpike>> found;
    std::vector<double> mean;
    const bool opened = open_run_counts(path, ref.ntc, why);
    // The counts are shown as rawdump reads them: period 1 where the run
    // has not the period asked, the run's own boundaries.
    TofRunTable table;
    if (opened && !show_here.empty()) {
      const std::int32_t nper = tof_run_table(fixed_text(path, 256), ref.ntc, table) ? table.nper : 0;
      const std::int32_t shown_period = run.period > 1 && run.period <= nper ? run.period : 1;
      if (nper < 1 || table.nsp1 != ref.nsp1 || shown_period != period) show_here.clear();
      std::erase_if(show_here, [&](const TofSpectrum* t) {
        return std::find(table.own_spec.begin(), table.own_spec.end(), t->spectrum) != table.own_spec.end();
      });
    }
    std::vector<Wanted> wanted;
    for (std::int32_t s : spiky) wanted.push_back(Wanted{s, true, nullptr});
    for (TofSpectrum* t : show_here) {
      const auto at = std::lower_bound(wanted.begin(), wanted.end(), t->spectrum,
                                       [](const Wanted& w, std::int32_t s) { return w.s < s; });
      if (at != wanted.end() && at->s == t->spectrum)
        at->show = t;
      else
        wanted.insert(at, Wanted{t->spectrum, false, t});
    }
    // The counts of the spectra shown from this run, kept until it is read whole.
    std::map<std::int32_t, std::vector<std::int32_t>> kept;
    bool ok = opened;
    if (ok && wanted.empty()) {
      close_run_counts();
      continue;
    }
    for (std::size_t i = 0; ok && i < wanted.size();) {
      const std::int32_t first = wanted[i].s;
      std::size_t end = i;
      while (end < wanted.size() && wanted[end].s - first < per_block) ++end;
      ok = read_run_counts(path, ref.ntc, static_cast<std::int32_t>(shift + first), wanted[end - 1].s - first + 1,
                           counts, why);
      if (!ok) break;
      // The spectra of the block searched by all threads, each on its own;
      // their spikes kept in order.
      std::vector<std::vector<std::int32_t>> at(end - i);
      std::vector<double> means(end - i);
      for_pieces(static_cast<std::int32_t>(end - i), 16, [&](std::int32_t b0, std::int32_t b1) {
        for (std::int32_t n = b0; n < b1; ++n) {
          const Wanted& w = wanted[i + static_cast<std::size_t>(n)];
          if (!w.search) continue;
          const std::int32_t* x =
              counts.data() + static_cast<std::size_t>(w.s - first) * static_cast<std::size_t>(words);
          if (r == 0 && ref.ntc > 0) {
            double sum = 0.0;
            for (std::int32_t k = 1; k <= ref.ntc; ++k) sum += x[k];
            means[static_cast<std::size_t>(n)] = sum / ref.ntc;
          }
          at[static_cast<std::size_t>(n)] = spike_channels(x, tcw_of(w.s), p);
        }
      });
      for (std::size_t n = 0; i < end; ++i, ++n) {
        const Wanted& w = wanted[i];
        if (w.show != nullptr) {
          const auto* x = counts.data() + static_cast<std::size_t>(w.s - first) * static_cast<std::size_t>(words);
          kept[w.s].assign(x + 1, x + words);
        }
        if (!w.search) continue;
        if (r == 0 && ref.ntc > 0) mean.push_back(means[n]);
        const float* tcb = tcb_of(w.s);
        for (std::int32_t ch : at[n]) found[w.s].push_back(FoundSpike{r, ch, tcb[ch], tcb[ch + 1]});
      }
    }
    if (opened) close_run_counts();
    if (!ok) {
      if (!spectra.empty()) out.notes.push_back("the spikes of run " + run.name + " are not located: " + why);
      continue;
    }
    if (!mean.empty()) {
      std::sort(mean.begin(), mean.end());
      const std::size_t n = mean.size();
      out.median_counts = n % 2 == 1 ? mean[n / 2] : 0.5 * (mean[n / 2 - 1] + mean[n / 2]);
    }
    for (auto& [s, f] : found) out.found[s].insert(out.found[s].end(), f.begin(), f.end());
    // The run lines each shown spectrum is shown from, decided in run-line
    // order from where its spikes lie.
    if (counts_asked) {
      // Ascending by spectrum, as the JSON gives them.
      std::map<std::int32_t, std::vector<std::int32_t>> shown_here;
      for (TofSpectrum* t : shown) {
        const auto f = found.find(t->spectrum);
        const bool spikes_here = t->spiky && f != found.end() && !f->second.empty();
        const bool keep = tof_keeps_line(*t, r, c.runs.size(), spikes_here);
        const auto k = kept.find(t->spectrum);
        if (keep && k != kept.end()) shown_here[t->spectrum] = std::move(k->second);
      }
      if (!shown_here.empty()) {
        TofLine line;
        line.line = r;
        line.period = period;
        line.boundaries = tof_boundaries(table.tcb);
        for (auto& [s, x] : shown_here) {
          line.spectra.push_back(s);
          line.counts.push_back(std::move(x));
        }
        tof->lines.push_back(std::move(line));
      }
    }
  }
  return out;
}
