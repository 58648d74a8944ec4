// Locating the spikes of a job's spiky spectra.
#include "example/spikes.h"

#include <algorithm>
#include <cstdint>

#include "records/limits.h"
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
                             const std::vector<std::int32_t>& spectra) {
  SpikeLocations out;
  if (spectra.empty()) return out;
  if (ref.tcw.empty()) {
    out.notes.push_back("the spikes are not located: " + ref.channels_why);
    return out;
  }
  const SpikeSearch p = spike_settings(c, ref.ntc);
  out.searched = true;
  std::vector<std::int32_t> wanted;
  for (std::int32_t s : spectra)
    if (s >= 1 && s <= ref.nsp1) wanted.push_back(s);
  // Ascending, so that each run is read in blocks of consecutive spectra,
  // as many as the job's block holds, each read once.
  std::sort(wanted.begin(), wanted.end());
  const auto words = static_cast<std::int64_t>(ref.ntc) + 1;
  const auto per_block = static_cast<std::int32_t>(std::max<std::int64_t>(1, max_block_words / words));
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
  std::vector<std::int32_t> counts;
  for (std::size_t r = 0; r < c.runs.size(); ++r) {
    const JobRun& run = c.runs[r];
    const std::int32_t period = run.period >= 1 && run.period <= ref.nper ? run.period : 1;
    const std::int64_t shift = static_cast<std::int64_t>(period - 1) * (static_cast<std::int64_t>(ref.nsp1) + 1);
    if (shift + ref.nsp1 > INT32_MAX) {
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
    bool ok = opened;
    for (std::size_t i = 0; ok && i < wanted.size();) {
      const std::int32_t first = wanted[i];
      std::size_t end = i;
      while (end < wanted.size() && wanted[end] - first < per_block) ++end;
      ok = read_run_counts(path, ref.ntc, static_cast<std::int32_t>(shift + first), wanted[end - 1] - first + 1, counts,
                           why);
      if (!ok) break;
      // The spectra of the block searched by all threads, each on its own;
      // their spikes kept in order.
      std::vector<std::vector<std::int32_t>> at(end - i);
      std::vector<double> means(end - i);
      for_pieces(static_cast<std::int32_t>(end - i), 16, [&](std::int32_t b0, std::int32_t b1) {
        for (std::int32_t n = b0; n < b1; ++n) {
          const std::int32_t s = wanted[i + static_cast<std::size_t>(n)];
          const std::int32_t* x =
              counts.data() + static_cast<std::size_t>(s - first) * static_cast<std::size_t>(words);
          if (r == 0 && ref.ntc > 0) {
            double sum = 0.0;
            for (std::int32_t k = 1; k <= ref.ntc; ++k) sum += x[k];
            means[static_cast<std::size_t>(n)] = sum / ref.ntc;
          }
          at[static_cast<std::size_t>(n)] = spike_channels(x, tcw_of(s), p);
        }
      });
      for (std::size_t n = 0; i < end; ++i, ++n) {
        const std::int32_t s = wanted[i];
        if (r == 0 && ref.ntc > 0) mean.push_back(means[n]);
        const float* tcb = tcb_of(s);
        for (std::int32_t ch : at[n]) found[s].push_back(FoundSpike{r, ch, tcb[ch], tcb[ch + 1]});
      }
    }
    if (opened) close_run_counts();
    if (!ok) {
      out.notes.push_back("the spikes of run " + run.name + " are not located: " + why);
      continue;
    }
    if (!mean.empty()) {
      std::sort(mean.begin(), mean.end());
      const std::size_t n = mean.size();
      out.median_counts = n % 2 == 1 ? mean[n / 2] : 0.5 * (mean[n / 2 - 1] + mean[n / 2]);
    }
    for (auto& [s, f] : found) out.found[s].insert(out.found[s].end(), f.begin(), f.end());
  }
  return out;
}
