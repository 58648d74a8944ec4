// The example instrument, its runs and the faults put into them.
//
// How the faults are sized. The screening of a run compares each spectrum's
// monitor-normalised ratio R with the other spectra of its group:
//  - pass 1 rejects only R below 1e-5 or above 100: a dead spectrum (R = 0)
//    gets -1 and a hot one (noise far above its counts, R > 200) gets +1;
//  - from then on the band is [mean / F, mean * F], F = 1 + limit_1 * sd / mean,
//    with mean and sd over the spectra accepted in the pass before. A single
//    moderate outlier in a group of n spectra stands at most (n - 1) / sqrt(n)
//    standard deviations from the mean, so limit_1 = 6 rejects a weak (x0.3)
//    or warm (x4) spectrum in every big bank (over 100 spectra) and never a
//    sound one (a drift of 1.5 % per run, clipped at 4 standard deviations);
//  - the ratio error depends on R alone: E = sqrt((m R + 1) / ntc) / m, m the
//    monitor's ratio. When the largest accepted error exceeds limit_2 = 2
//    times the smallest, the next pass rejects errors above 0.8 of the largest
//    (-2) and below 1.02 of the smallest (+2). In a big bank one moderate
//    outlier never spreads the errors that far; in the small bank of 12
//    spectra, where the band is wide, a noisy pair (one x5.6 to x6.0, one
//    x0.3, sized by the run's intensity) does, and the two are marked -2 and +2
//    while the sound spectra stay well inside both error limits.
// At most one moderate outlier (weak, warm, noisy pair) goes into a group per
// run, and plan_example() replays the screening on the planned ratios, with
// perturbations, before anything is written.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "example/example.h"
#include "example/rng.h"

namespace {

constexpr double tof_min = 2000.0;  // microseconds
constexpr double tof_max = 18000.0;
constexpr std::int32_t small_bank_size = 12;
constexpr std::int32_t dets_per_module = 64;

std::string run_file_name(std::int32_t number, ExampleFormat format) {
  std::string digits = std::to_string(number);
  while (digits.size() < 5) digits.insert(digits.begin(), '0');
  return "MVD" + digits + (format == ExampleFormat::raw ? ".raw" : ".nxs");
}

double round4(double v) { return std::nearbyint(v * 1.0e4) / 1.0e4; }

void build_time_channels(Instrument& in) {
  const double tick = 0.03125 * in.prescale;  // microseconds per raw unit
  in.tcb_ticks.resize(static_cast<std::size_t>(in.ntc1) + 1);
  in.tcb_us.resize(in.tcb_ticks.size());
  for (std::int32_t k = 0; k <= in.ntc1; ++k) {
    const double t = tof_min * std::pow(tof_max / tof_min, static_cast<double>(k) / in.ntc1);
    auto ticks = static_cast<std::int32_t>(std::nearbyint(t / tick));
    if (k > 0 && ticks <= in.tcb_ticks[static_cast<std::size_t>(k) - 1])
      ticks = in.tcb_ticks[static_cast<std::size_t>(k) - 1] + 1;
    in.tcb_ticks[static_cast<std::size_t>(k)] = ticks;
    in.tcb_us[static_cast<std::size_t>(k)] = ticks * tick;
  }
}

void build_banks(Instrument& in) {
  const std::int32_t big = in.nsp1 - 2 - small_bank_size;
  const double share[4] = {0.22, 0.20, 0.20, 0.19};
  std::int32_t sizes[5];
  std::int32_t used = 0;
  for (int b = 0; b < 4; ++b) {
    sizes[b] = static_cast<std::int32_t>(big * share[b]);
    used += sizes[b];
  }
  sizes[4] = big - used;
  in.banks = {
      {"backscattering", 1, 0, sizes[0], 140.0, 152.0, 1.30, true},
      {"90 degrees left", 1, 0, sizes[1], 82.0, 98.0, 1.50, false},
      {"90 degrees right", 2, 0, sizes[2], 82.0, 98.0, 1.50, true},
      {"low angle", 2, 0, sizes[3], 30.0, 50.0, 2.00, false},
      {"forward", 3, 0, sizes[4], 14.0, 22.0, 2.50, true},
      {"very low angle", 3, 0, small_bank_size, 5.0, 8.0, 3.00, false},
  };
  std::int32_t next = 3;  // spectra 1 and 2 are the monitors
  for (Bank& b : in.banks) {
    b.first_spec = next;
    next += b.nspec;
  }
}

void build_detectors(Instrument& in, std::uint64_t seed, double scale) {
  Rng rng(stream_seed(seed, 1));
  in.detectors.clear();
  std::int32_t crate_modules[4] = {0, 1, 0, 0};  // crate 1 module 1 holds the monitors
  // The monitors: incident beam before the sample, transmission after it.
  Detector mon;
  mon.crate = 1;
  mon.modn = 1;
  mon.code = 1;
  mon.spec_of_det = 1;
  mon.udet = 1;
  mon.mpos = 0;
  mon.len2 = mon.cal_len2 = -1.5;
  mon.amplitude = 40000.0 * scale;
  in.detectors.push_back(mon);
  mon.spec_of_det = 2;
  mon.udet = 2;
  mon.mpos = 1;
  mon.len2 = mon.cal_len2 = 2.0;
  mon.amplitude = 6000.0 * scale;
  in.detectors.push_back(mon);

  for (std::size_t b = 0; b < in.banks.size(); ++b) {
    const Bank& bank = in.banks[b];
    std::int32_t& modules = crate_modules[bank.crate];
    std::int32_t in_module = dets_per_module;  // start a new module with each bank
    std::int32_t tube = 0;
    // The last tenth of the backscattering bank: two tubes wired to each spectrum.
    const std::int32_t shared_from = (b == 0) ? bank.nspec - bank.nspec / 10 : bank.nspec;
    for (std::int32_t j = 0; j < bank.nspec; ++j) {
      const int ntubes = j >= shared_from ? 2 : 1;
      for (int t = 0; t < ntubes; ++t) {
        if (in_module == dets_per_module) {
          ++modules;
          in_module = 0;
        }
        Detector d;
        d.spec_of_det = bank.first_spec + j;
        d.udet = static_cast<std::int32_t>(b + 1) * 10000 + (++tube);
        d.crate = bank.crate;
        d.modn = modules;
        d.mpos = in_module++;
        d.code = 3;
        d.bank = static_cast<std::int32_t>(b + 1);
        const double x = (j + 0.5) / bank.nspec;
        d.tthe = round4(bank.tthe_lo + (bank.tthe_hi - bank.tthe_lo) * x + 0.05 * t);
        d.len2 = round4(bank.len2 * (1.0 + 0.01 * std::sin(0.7 * j + t)));
        d.delt = round4(0.25 * std::sin(1.1 * tube));
        d.cal_tthe = round4(d.tthe + 0.04 * std::sin(0.37 * tube));
        d.cal_len2 = round4(d.len2 + 0.003 * std::cos(1.3 * tube));
        d.efficiency = 0.85 + 0.3 * rng.uniform();
        d.amplitude = 2400.0 * d.efficiency * scale;
        in.detectors.push_back(d);
      }
    }
  }
  // Two spare tubes, connected to no spectrum.
  std::int32_t& modules = crate_modules[3];
  ++modules;
  for (int t = 0; t < 2; ++t) {
    Detector d;
    d.udet = 99001 + t;
    d.crate = 3;
    d.modn = modules;
    d.mpos = t;
    d.len2 = d.cal_len2 = 1.0;
    in.detectors.push_back(d);
  }
  in.dets_of_spec.assign(static_cast<std::size_t>(in.nsp1) + 1, {});
  for (std::size_t i = 0; i < in.detectors.size(); ++i) {
    const std::int32_t s = in.detectors[i].spec_of_det;
    if (s > 0) in.dets_of_spec[static_cast<std::size_t>(s)].push_back(static_cast<std::int32_t>(i + 1));
  }
}

// Beam intensity of screened run r (r >= 2) relative to the reference: a
// cycle of four, a little different on every round. The second of each cycle
// carries the noisy pair, which needs an intensity of at least 1.
double run_intensity(std::int32_t r) {
  const double base[4] = {0.8, 1.25, 0.6, 1.0};
  const std::int32_t k = (r - 2) % 4, round = (r - 2) / 4;
  const double step[3] = {0.0, 0.05, -0.05};
  return base[k] * (1.0 + step[round % 3]);
}

// The spectra of a bank that are still free for a fault or a spike.
struct Picker {
  const Instrument& in;
  std::vector<bool> used;
  Rng rng;
  Picker(const Instrument& inst, std::uint64_t seed)
      : in(inst), used(static_cast<std::size_t>(inst.nsp1) + 1, false), rng(stream_seed(seed, 2)) {}

  bool shared(std::int32_t s) const { return in.dets_of_spec[static_cast<std::size_t>(s)].size() > 1; }

  // A free spectrum of bank b (0-based), shared ones only if asked; 0 if none.
  std::int32_t pick(std::size_t b, bool want_shared = false) {
    const Bank& bank = in.banks[b];
    std::vector<std::int32_t> free;
    for (std::int32_t s = bank.first_spec; s < bank.first_spec + bank.nspec; ++s)
      if (!used[static_cast<std::size_t>(s)] && shared(s) == want_shared) free.push_back(s);
    if (free.empty()) return 0;
    const std::int32_t s = free[static_cast<std::size_t>(rng.below(free.size()))];
    used[static_cast<std::size_t>(s)] = true;
    return s;
  }
  std::int32_t channel() {
    const std::int32_t lo = in.ntc1 / 5, hi = 4 * in.ntc1 / 5;
    return lo + static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(hi - lo + 1)));
  }
  std::int32_t free_in(std::size_t b) const {
    const Bank& bank = in.banks[b];
    std::int32_t n = 0;
    for (std::int32_t s = bank.first_spec; s < bank.first_spec + bank.nspec; ++s)
      if (!used[static_cast<std::size_t>(s)]) ++n;
    return n;
  }
};

Fault make_fault(const std::string& kind, std::int32_t s, std::int32_t mark, std::int32_t run, double factor,
                 const std::string& detail) {
  Fault f;
  f.kind = kind;
  f.spectrum = s;
  f.mark = mark;
  f.run = run;
  f.factor = factor;
  f.detail = detail;
  return f;
}

std::string fixed2(double v) {
  const long hundredths = std::lround(v * 100.0);
  std::string s = std::to_string(hundredths / 100) + ".";
  const long frac = hundredths % 100;
  if (frac < 10) s += "0";
  return s + std::to_string(frac);
}

void plan_faults(Example& ex) {
  const Instrument& in = ex.inst;
  const std::int32_t nrun = ex.options.runs;
  // Banks 0 .. small - 1 are the big ones; the last is the small bank.
  const std::size_t small = in.banks.size() - 1, nbig = small;
  Picker pick(in, ex.options.seed);
  ex.decoy_dead = in.banks[0].first_spec + 1;
  ex.decoy_spike = in.banks[1].first_spec + 1;
  pick.used[static_cast<std::size_t>(ex.decoy_dead)] = true;
  pick.used[static_cast<std::size_t>(ex.decoy_spike)] = true;
  std::vector<Fault> bad, spikes;
  auto add = [&](std::size_t bank, const std::string& kind, std::int32_t mark, std::int32_t run,
                 double factor, const std::string& detail) {
    const std::int32_t s = pick.pick(bank);
    if (s > 0) bad.push_back(make_fault(kind, s, mark, run, factor, detail));
  };
  auto add_spike = [&](std::int32_t s, std::int32_t run, bool dip) {
    Fault f = make_fault("spike", s, 0, run, 1.0, "");
    f.channel = pick.channel();
    f.dip = dip;
    f.persists = false;
    f.detail = "channel " + std::to_string(f.channel) + (dip ? " drop" : " jump");
    spikes.push_back(f);
  };
  auto spike_somewhere = [&](std::int32_t run, bool dip) {
    const std::size_t b = static_cast<std::size_t>(pick.rng.below(nbig));
    const std::int32_t s = pick.pick(b);
    if (s > 0) add_spike(s, run, dip);
  };

  spike_somewhere(1, false);
  std::int32_t twice = 0;  // a spectrum with spikes in two runs
  for (std::int32_t r = 2; r <= nrun; ++r) {
    const std::int32_t k = (r - 2) % 4, round = (r - 2) / 4;
    auto bank = [&](std::int32_t i) { return static_cast<std::size_t>((i + round) % 5); };
    const double m = run_intensity(r);
    switch (k) {
      case 0:
        if (r == 2)
          add(bank(0), "dead", -1, 1, 0.0, "no counts in any run");
        else
          add(bank(0), "dead", -1, r, 0.0, "no counts from this run on");
        add(bank(1), "hot", 1, r, 1.0, "electronic noise far above its counts from this run on");
        add(bank(2), "weak", -1, r, 0.3, "counts x0.3 from this run on");
        break;
      case 1: {
        if (pick.free_in(small) >= 10) {
          // Sized so that the errors of the pair spread by sqrt(6) (limit 2).
          const double low = 0.3, high = (6.0 * (low * m + 1.0) - 1.0) / m;
          const std::int32_t x = pick.pick(small), y = pick.pick(small);
          Fault fx = make_fault("noisy", x, -2, r, high, "counts x" + fixed2(high) + " in this run only");
          Fault fy = make_fault("noisy", y, 2, r, low, "counts x" + fixed2(low) + " in this run only");
          fx.persists = fy.persists = false;
          bad.push_back(fx);
          bad.push_back(fy);
        }
        add(bank(3), "warm", 1, r, 4.0, "counts x4 from this run on");
        add(bank(4), "dead", -1, r, 0.0, "no counts from this run on");
        break;
      }
      case 2: {
        // One of the two tubes of a shared spectrum dies: half the counts.
        const std::int32_t s = pick.pick(0, true);
        if (s > 0) {
          Fault f = make_fault("weak", s, -1, r, 0.0, "one of its two tubes dead from this run on");
          f.detector = in.dets_of_spec[static_cast<std::size_t>(s)].back();
          bad.push_back(f);
        } else {
          add(bank(0), "weak", -1, r, 0.3, "counts x0.3 from this run on");
        }
        add(bank(2), "hot", 1, r, 1.0, "electronic noise far above its counts from this run on");
        add(bank(3), "dead", -1, r, 0.0, "no counts from this run on");
        break;
      }
      default:
        add(bank(0), "warm", 1, r, 4.0, "counts x4 from this run on");
        add(bank(1), "dead", -1, r, 0.0, "no counts from this run on");
        add(bank(4), "hot", 1, r, 1.0, "electronic noise far above its counts from this run on");
        break;
    }
    spike_somewhere(r, k == 2);
    if (r == 2) {
      const std::size_t b = static_cast<std::size_t>(pick.rng.below(nbig));
      twice = pick.pick(b);
      if (twice > 0) add_spike(twice, r, false);
    } else if (r == 4 && twice > 0) {
      add_spike(twice, r, false);
    } else {
      spike_somewhere(r, false);
    }
  }
  ex.faults = bad;
  ex.faults.insert(ex.faults.end(), spikes.begin(), spikes.end());
}

void plan_runs(Example& ex) {
  ex.runs.clear();
  for (std::int32_t r = 1; r <= ex.options.runs; ++r) {
    RunPlan p;
    p.number = 1000 + r;
    p.name = run_file_name(p.number, ex.options.format);
    p.intensity = r == 1 ? 1.0 : run_intensity(r);
    // The reference run holds a short set-up count in period 2 after its
    // measurement in period 1; every fourth screened run holds one in period 1
    // before its measurement in period 2. (The screening takes a run's period
    // only when the reference run has that many periods.)
    if (r == 1) {
      p.nper = 2;
      p.period = 1;
    } else if ((r - 1) % 4 == 0) {
      p.nper = 2;
      p.period = 2;
    }
    ex.runs.push_back(p);
  }
}

void plan_gains(Example& ex) {
  const std::size_t ndet = ex.inst.detectors.size();
  ex.gain.assign(ex.runs.size(), std::vector<double>(ndet, 1.0));
  for (std::size_t r = 1; r < ex.runs.size(); ++r) {
    Rng rng(stream_seed(ex.options.seed, 3, r));
    for (std::size_t d = 0; d < ndet; ++d) {
      if (ex.inst.detectors[d].code == 1) continue;  // the monitors do not drift
      const double z = std::clamp(rng.normal(), -4.0, 4.0);
      ex.gain[r][d] = 1.0 + 0.015 * z;
    }
  }
}

// The ratio each spectrum should show: its counts relative to the reference
// run, per unit of beam intensity.
std::vector<std::vector<float>> planned_ratios(const Example& ex) {
  const Instrument& in = ex.inst;
  const std::size_t nrun = ex.runs.size();
  std::vector<std::vector<float>> ratio(nrun + 1,
                                        std::vector<float>(static_cast<std::size_t>(in.nsp1) + 1, 1.0f));
  for (std::size_t r = 2; r <= nrun; ++r) {
    for (std::int32_t s = 1; s <= in.nsp1; ++s) {
      double num = 0.0, den = 0.0;
      bool hot = false;
      for (std::int32_t d : in.dets_of_spec[static_cast<std::size_t>(s)]) {
        double f_ref = 1.0, f_run = 1.0;
        for (const Fault& f : ex.faults) {
          if (f.kind == "spike" || f.spectrum != s) continue;
          if (f.detector != 0 && f.detector != d) continue;
          const auto from = static_cast<std::size_t>(f.run);
          const bool in_run = f.persists ? r >= from : r == from;
          if (f.kind == "hot") {
            hot = hot || in_run;
            continue;
          }
          if (in_run) f_run *= f.factor;
          if (from == 1) f_ref *= f.factor;
        }
        const double a = in.detectors[static_cast<std::size_t>(d) - 1].amplitude;
        num += a * f_run * ex.gain[r - 1][static_cast<std::size_t>(d) - 1];
        den += a * f_ref;
      }
      ratio[r][static_cast<std::size_t>(s)] = hot ? 250.0f : den > 0.0 ? static_cast<float>(num / den) : 0.0f;
    }
  }
  return ratio;
}

std::vector<std::int32_t> group_of_spectra(const Instrument& in) {
  std::vector<std::int32_t> g(static_cast<std::size_t>(in.nsp1) + 1, 0);
  for (std::size_t b = 0; b < in.banks.size(); ++b)
    for (std::int32_t s = 0; s < in.banks[b].nspec; ++s)
      g[static_cast<std::size_t>(in.banks[b].first_spec + s)] = static_cast<std::int32_t>(b + 1);
  return g;
}

// Replays the screening on the planned ratios, once as planned and again with
// the ratios and the monitor shaken by more than the counting noise will; the
// verdict must be the planned one every time.
void check_plan(const Example& ex) {
  const std::vector<std::vector<float>> ratio = planned_ratios(ex);
  const std::vector<std::int32_t> group = group_of_spectra(ex.inst);
  const Verdict want = expected_verdict(ex);
  std::vector<double> m(ex.runs.size() + 1, 1.0);
  for (std::size_t r = 1; r <= ex.runs.size(); ++r) m[r] = ex.runs[r - 1].intensity;
  const double shake[3][2] = {{0.0, 1.0}, {0.005, 1.03}, {0.005, 0.97}};
  for (int v = 0; v < 3; ++v) {
    Rng rng(stream_seed(ex.options.seed, 4, static_cast<std::uint64_t>(v)));
    std::vector<std::vector<float>> shaken = ratio;
    std::vector<double> mv = m;
    for (std::size_t r = 2; r < shaken.size(); ++r) {
      mv[r] *= shake[v][1];
      for (float& x : shaken[r]) x = static_cast<float>(x * (1.0 + shake[v][0] * rng.normal()));
    }
    const Verdict got = screen_model(shaken, mv, group, static_cast<std::int32_t>(ex.inst.banks.size()),
                                     ex.inst.ntc1, example_ratio_limit_1, example_ratio_limit_2);
    for (std::int32_t s = 1; s <= ex.inst.nsp1; ++s) {
      const auto i = static_cast<std::size_t>(s);
      if (got.mark[i] != want.mark[i] || got.run[i] != want.run[i])
        throw std::runtime_error("the planned faults do not give the planned verdict for spectrum " +
                                 std::to_string(s) + " (mark " + std::to_string(got.mark[i]) + " in run " +
                                 std::to_string(got.run[i]) + ", planned " + std::to_string(want.mark[i]) +
                                 " in run " + std::to_string(want.run[i]) +
                                 "); try other sizes or another seed");
    }
  }
}

}  // namespace

std::string check_options(const ExampleOptions& o) {
  auto range = [](const char* what, std::int64_t v, std::int64_t lo, std::int64_t hi) -> std::string {
    if (v >= lo && v <= hi) return "";
    return std::string(what) + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi) +
           " (got " + std::to_string(v) + ")";
  };
  std::string why = range("spectra", o.spectra, example_min_spectra, example_max_spectra);
  if (why.empty()) why = range("channels", o.channels, example_min_channels, example_max_channels);
  if (why.empty()) why = range("runs", o.runs, example_min_runs, example_max_runs);
  if (why.empty() && o.out_dir.empty()) why = "the output directory must be named";
  if (why.empty() && (o.gzip < -1 || o.gzip > 9))
    why = "gzip must lie between 0 and 9 (got " + std::to_string(o.gzip) + ")";
  if (why.empty() && !(o.scale > 0.0 && o.scale <= 1.0))
    why = "scale must lie above 0 and at most 1 (got " + std::to_string(o.scale) + ")";
  if (why.empty() && o.gzip >= 0 && o.format == ExampleFormat::raw) why = "gzip applies to the NeXus formats only";
  return why;
}

Example plan_example(const ExampleOptions& o) {
  const std::string why = check_options(o);
  if (!why.empty()) throw std::runtime_error(why);
  Example ex;
  ex.options = o;
  ex.inst.nsp1 = o.spectra;
  ex.inst.ntc1 = o.channels;
  build_time_channels(ex.inst);
  build_banks(ex.inst);
  build_detectors(ex.inst, o.seed, o.scale);
  plan_runs(ex);
  plan_gains(ex);
  plan_faults(ex);
  check_plan(ex);
  return ex;
}

Verdict expected_verdict(const Example& ex) {
  const auto n = static_cast<std::size_t>(ex.inst.nsp1) + 1;
  Verdict v{std::vector<std::int32_t>(n, 0), std::vector<std::int32_t>(n, 0),
            std::vector<std::int32_t>(n, 0)};
  for (const Fault& f : ex.faults) {
    const auto s = static_cast<std::size_t>(f.spectrum);
    if (f.kind == "spike") {
      ++v.spikes[s];
    } else {
      v.mark[s] = f.mark;
      v.run[s] = std::max(f.run, 2);
    }
  }
  return v;
}

Verdict screen_model(const std::vector<std::vector<float>>& ratio, const std::vector<double>& intensity,
                     const std::vector<std::int32_t>& group, std::int32_t ngroup, std::int32_t ntc,
                     float limit_1, float limit_2) {
  const std::size_t nspec = group.size();
  Verdict v{std::vector<std::int32_t>(nspec, 0), std::vector<std::int32_t>(nspec, 0),
            std::vector<std::int32_t>(nspec, 0)};
  const auto ng = static_cast<std::size_t>(ngroup) + 1;
  for (std::size_t r = 2; r < ratio.size(); ++r) {
    const float m = static_cast<float>(intensity[r]);
    std::vector<float> E(nspec, 0.0f);
    for (std::size_t s = 1; s < nspec; ++s) {
      const float var = (m * ratio[r][s] + 1.0f) / static_cast<float>(ntc) / m / m;
      E[s] = var > 0.0f ? std::sqrt(var) : 0.0f;
    }
    std::vector<float> lo(ng, 1.0e-5f), hi(ng, 100.0f), prev(ng, 0.0f), elo(ng, 0.0f), ehi(ng, 0.0f);
    for (std::int32_t pass = 1;; ++pass) {
      std::vector<std::int32_t> n(ng, 0);
      std::vector<float> sum(ng, 0.0f), sumsq(ng, 0.0f), emin(ng, 0.0f), emax(ng, 0.0f);
      for (std::size_t s = 1; s < nspec; ++s) {
        const std::int32_t g = group[s];
        if (v.mark[s] != 0 || g < 1 || g > ngroup) continue;
        const auto gi = static_cast<std::size_t>(g);
        const float R = ratio[r][s];
        std::int32_t mark = 0;
        if (R < lo[gi])
          mark = -1;
        else if (R > hi[gi])
          mark = 1;
        else if (pass >= 2 && E[s] > ehi[gi])
          mark = -2;
        else if (pass >= 2 && E[s] < elo[gi])
          mark = 2;
        if (mark != 0) {
          v.mark[s] = mark;
          v.run[s] = static_cast<std::int32_t>(r);
          continue;
        }
        if (E[s] > emax[gi]) emax[gi] = E[s];
        if (emin[gi] == 0.0f || emin[gi] > E[s]) emin[gi] = E[s];
        sum[gi] += R;
        sumsq[gi] += R * R;
        ++n[gi];
      }
      bool changed = false;
      for (std::size_t g = 1; g < ng; ++g) {
        if (n[g] == 0) continue;
        const float mean = sum[g] / static_cast<float>(n[g]);
        const float var = sumsq[g] / static_cast<float>(n[g]) - mean * mean;
        const float sd = var > 0.0f ? std::sqrt(var) : 0.0f;
        const float spread = emin[g] > 0.0f ? emax[g] / emin[g] : 0.0f;
        if (spread > limit_2) {
          ehi[g] = 0.8f * emax[g];
          elo[g] = 1.02f * emin[g];
        } else {
          ehi[g] = emax[g];
          elo[g] = emin[g];
        }
        if (std::fabs(mean - prev[g]) > 0.01f * prev[g] && pass <= 9 && mean >= 0.2f) {
          const float F = 1.0f + limit_1 * sd / mean;
          lo[g] = mean / F;
          hi[g] = mean * F;
          if (mean * F > 100.0f) hi[g] = 100.0f;
          if (mean / F < 1.0e-5f) lo[g] = 1.0e-5f;
          prev[g] = mean;
          changed = true;
        }
      }
      if (!changed || pass > 9) break;
    }
  }
  return v;
}
