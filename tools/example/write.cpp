// Writing the example: the runs (RAW or NeXus), the groups and calibration
// files, the control file and the list of faults.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "example/example.h"
#include "example/rng.h"
#include "nexuswriter/nexus_writer.h"
#include "nexuswriter/run_size.h"
#include "rawwriter/raw_writer.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// Used in both directions: to place a reflection in time, and to turn a channel's centre back into
// a wavelength. Over 10 m, 1 Angstrom arrives after 2527.77 microseconds.
constexpr double us_per_m_per_angstrom = 252.777;  // time of flight of a 1 Angstrom neutron over 1 m
// At 6 standard deviations a peak has fallen to exp(-18), about 1.5e-8 of its height, so cutting
// it there leaves no visible step.
constexpr double peak_tails = 6.0;                 // peaks are computed out to 6 standard deviations

// Aluminium powder (fcc, a = 4.05 Angstrom): d-spacings and peak heights
// relative to the incident spectrum.
struct Reflection {
  double d, height;
};
// Each spacing is a / sqrt(h2 + k2 + l2) for a reflection that the fcc lattice allows: 4.05 /
// sqrt(3) = 2.3383 and 4.05 / 2 = 2.0250. Nothing depends on their order.
constexpr Reflection reflections[] = {
    {2.3383, 1.2}, {2.0250, 0.9}, {1.4319, 1.4}, {1.2211, 1.1}, {1.1691, 0.5}, {1.0125, 0.6}, {0.9291, 0.9},
    {0.9056, 0.8}, {0.8267, 0.7}, {0.7794, 0.6}, {0.7159, 0.4}, {0.6846, 0.6}, {0.6403, 0.5},
};

// Shape of the incident spectrum against wavelength (Angstrom).
double incident(double lambda) {
  // The constant 0.55 keeps the spectrum above zero at every wavelength. The value is 1.55 at the
  // maximum of 1.8 Angstrom and about 0.92 at 3.4.
  const double x = (lambda - 1.8) / 1.6;
  return 0.55 + std::exp(-x * x);
}

// Expected counts of detector `det` in every channel (index k = 1..ntc1) at
// unit intensity: amplitude x incident shape x powder pattern, per channel
// width, so that the count rate is smooth whatever the rounding of the ticks.
void detector_shape(const Instrument& in, const Detector& det, std::vector<double>& out) {
  const std::size_t nch = static_cast<std::size_t>(in.ntc1);
  out.assign(nch + 1, 0.0);
  // A detector that feeds no spectrum keeps an array of zeros, so that the shapes stay parallel to
  // the detector list.
  if (det.spec_of_det == 0) return;
  // The path and the angle are the calibrated ones that write_calibration_file gives out. make_run
  // stores len2 and tthe in the run instead, so peaks line up between detectors only with the
  // calibration file.
  const double flight = in.l1 + det.cal_len2;
  // The mean logarithmic width of a channel; the last boundary must lie above the first, since the
  // final scaling divides by it.
  const double log_step = std::log(in.tcb_us.back() / in.tcb_us.front()) / in.ntc1;
  // Peaks are at least five channels wide in standard deviation, so coarse channels still resolve
  // them: a log_step of 0.004 gives 0.02, while 0.001 stays at the floor of 0.012.
  const double resolution = std::max(0.012, 5.0 * log_step);
  // Detectors of code 1 get a flat pattern of 1 and no reflections; the others start from a
  // background of 0.45 to which the peaks are added.
  std::vector<double> pattern(nch + 1, det.code == 1 ? 1.0 : 0.45);
  std::vector<double> centre(nch + 1, 0.0);
  for (std::size_t k = 1; k <= nch; ++k) centre[k] = 0.5 * (in.tcb_us[k - 1] + in.tcb_us[k]);
  if (det.code != 1) {
    // Dividing by 360 rather than 180 halves the scattering angle as it is turned into radians: 90
    // degrees gives sin 45 = 0.7071.
    const double sin_theta = std::sin(det.cal_tthe * 3.14159265358979323846 / 360.0);
    for (const Reflection& ref : reflections) {
      // Bragg's law gives the wavelength 2 d sin(theta), and the flight path turns it into a time.
      // With d = 2.025, 90 degrees and 10 m, that is 2.864 Angstrom at about 7239 microseconds.
      const double t0 = us_per_m_per_angstrom * flight * 2.0 * ref.d * sin_theta;
      const double sigma = resolution * t0;
      const double lo = t0 - peak_tails * sigma, hi = t0 + peak_tails * sigma;
      if (hi < in.tcb_us.front() || lo > in.tcb_us.back()) continue;
      // The search relies on ascending centres and starts after slot 0, which holds no channel.
      // The distance from begin() is then the channel number itself.
      auto first = std::lower_bound(centre.begin() + 1, centre.end(), lo);
      for (auto it = first; it != centre.end() && *it <= hi; ++it) {
        const double z = (*it - t0) / sigma;
        pattern[static_cast<std::size_t>(it - centre.begin())] += ref.height * std::exp(-0.5 * z * z);
      }
    }
  }
  for (std::size_t k = 1; k <= nch; ++k) {
    const double width = in.tcb_us[k] - in.tcb_us[k - 1];
    const double lambda = centre[k] / (us_per_m_per_angstrom * flight);
    // For evenly logarithmic channels width / centre is close to log_step and the last factor
    // close to 1. A channel made wider by tick rounding gets more counts in proportion, which
    // keeps the rate smooth.
    out[k] = det.amplitude * incident(lambda) * pattern[k] * width / (log_step * centre[k]);
  }
}

// Does fault f act on detector d (index) in run r?
bool acts(const Fault& f, std::int32_t d, std::size_t r) {
  // Detector 0 in a fault stands for every detector of its spectrum. A fault from run 3 acts in
  // runs 3, 4, 5 and so on when it persists, otherwise in run 3 alone.
  if (f.detector != 0 && f.detector != d) return false;
  const auto from = static_cast<std::size_t>(f.run);
  return f.persists ? r >= from : r == from;
}

// The counts of one period of run r (1-based): (nsp1 + 1) spectra of ntc1 + 1
// words, spectrum 0 and channel 0 empty.
void period_counts(const Example& ex, std::size_t r, std::int32_t period,
                   std::vector<std::vector<std::int32_t>>& counts,
                   const std::vector<std::vector<double>>& shapes) {
  // The expected counts are built up first, with gains and faults, then the Poisson counts are
  // drawn, and spikes are put in last, as their size depends on the count drawn. The caller must
  // have sized counts for all periods.
  const Instrument& in = ex.inst;
  const RunPlan& run = ex.runs[r - 1];
  const bool screened = period == run.period;
  // The set-up count of a two-period run: a fifth of the beam, and two decoys
  // (one spectrum without counts, one with a spike) that the screening of the
  // measured period must never see.
  const double intensity = screened ? run.intensity : 0.2 * run.intensity;
  const std::size_t nch = static_cast<std::size_t>(in.ntc1);
  std::vector<double> mean(nch + 1);
  for (std::int32_t s = 1; s <= in.nsp1; ++s) {
    std::fill(mean.begin(), mean.end(), 0.0);
    bool hot = false;
    for (std::int32_t d : in.dets_of_spec[static_cast<std::size_t>(s)]) {
      // Detector numbers in dets_of_spec start at 1, as runs do, while the gain and shape tables
      // start at 0.
      double factor = intensity * ex.gain[r - 1][static_cast<std::size_t>(d) - 1];
      for (const Fault& f : ex.faults) {
        // Spikes wait until the counts are drawn. A hot fault only sets a flag, since its noise is
        // scaled to the sum over all detectors; the other factors multiply, so 0.5 and 0.8 give
        // 0.4. Unlike spikes, these faults act in the set-up period too.
        if (f.spectrum != s || f.kind == "spike" || !acts(f, d, r)) continue;
        if (f.kind == "hot")
          hot = true;
        else
          factor *= f.factor;
      }
      const std::vector<double>& shape = shapes[static_cast<std::size_t>(d) - 1];
      for (std::size_t k = 1; k <= nch; ++k) mean[k] += factor * shape[k];
    }
    if (hot) {
      // Noise at 200 times the spectrum's highest count rate, flat in time.
      double top = 0.0;
      // The rate is in counts per microsecond, so that channels of unequal width compare fairly. A
      // top rate of 0.5 adds 200 x 0.5 x 10 = 1000 expected counts to a channel 10 microseconds
      // wide.
      for (std::size_t k = 1; k <= nch; ++k) top = std::max(top, mean[k] / (in.tcb_us[k] - in.tcb_us[k - 1]));
      for (std::size_t k = 1; k <= nch; ++k) mean[k] += 200.0 * top * (in.tcb_us[k] - in.tcb_us[k - 1]);
    }
    // Periods follow one another, each with its own spectrum 0: with 100 spectra, spectrum 3 of
    // period 2 is entry 101 + 3 = 104.
    const std::size_t word = static_cast<std::size_t>((period - 1) * (in.nsp1 + 1) + s);
    std::vector<std::int32_t>& c = counts[word];
    c.assign(nch + 1, 0);
    // The generator is seeded from the run, period and spectrum, so a spectrum's counts do not
    // depend on the order of the loops or on how many numbers other spectra drew.
    Rng rng(stream_seed(ex.options.seed, 10 + r, static_cast<std::uint64_t>(period),
                        static_cast<std::uint64_t>(s)));
    for (std::size_t k = 1; k <= nch; ++k) c[k] = rng.poisson(mean[k]);
    if (screened) {
      for (const Fault& f : ex.faults) {
        // A spike lies in its own run only; whether the fault persists is not looked at here.
        if (f.kind != "spike" || f.spectrum != s || static_cast<std::size_t>(f.run) != r) continue;
        std::int32_t& x = c[static_cast<std::size_t>(f.channel)];
        // A dip takes 100 counts to 5 and never goes below 1. A spike adds 25 times the square
        // root plus 50, so 100 becomes 400 and an empty channel becomes 50.
        if (f.dip)
          x = std::max(1, x / 20);
        else
          x += static_cast<std::int32_t>(25.0 * std::sqrt(static_cast<double>(x)) + 50.0);
      }
    } else {
      if (s == ex.decoy_dead) std::fill(c.begin(), c.end(), 0);
      if (s == ex.decoy_spike) c[nch / 2] += 100000;
    }
  }
}

// Cuts or fills to exactly n characters, which the header and user fields need because they are
// told apart by position alone.
std::string pad(const std::string& s, std::size_t n) {
  std::string t = s.substr(0, std::min(s.size(), n));
  t.resize(n, ' ');
  return t;
}

std::string run_title(const Example& ex, std::size_t r) {
  if (r == 1) return "Al powder, reference run";
  return "Al powder, run " + std::to_string(r) + " of " + std::to_string(ex.runs.size());
}

// The same plan and seed give the same run whichever form is written, since nexus_conversion
// starts from this one as well. The shapes must be those of all detectors, in detector order.
RawRun make_run(const Example& ex, std::size_t r, const std::vector<std::vector<double>>& shapes) {
  const Instrument& in = ex.inst;
  const RunPlan& plan = ex.runs[r - 1];
  RawRun run;
  const std::string title = run_title(ex, r);
  // Length, charge and frames all scale with the intensity, as the counts do: at 0.5 a run has
  // 1800 s, 90 micro-amp hours and 90000 frames.
  const std::int32_t seconds = static_cast<std::int32_t>(std::lround(3600.0 * plan.intensity));
  const float charge = static_cast<float>(180.0 * plan.intensity);  // micro-amp hours
  // The day runs from 1 to 9 and then starts again, so the single leading zero is right for any
  // number of runs and the text keeps its 20 characters.
  const std::string date =
      "0" + std::to_string(1 + (r - 1) % 9) + "-MAR-2024 " + (r % 2 ? "10:00:00" : "14:30:00");
  // The charge is rounded to whole tenths and the point put before the last digit: 180 becomes
  // 1800 and then "180.0".
  std::string uah = std::to_string(std::lround(charge * 10.0));
  uah.insert(uah.end() - 1, '.');
  // The fields add up to 80 characters, with the charge set to the right in the last 8. Taking the
  // minimum keeps the number of blanks from wrapping round if the charge were longer than that.
  run.header = pad("MVDIFF", 8) + pad("A. Example", 20) + pad(title, 24) + pad(date, 20) +
               std::string(8 - std::min<std::size_t>(8, uah.size()), ' ') + uah;
  run.ver1 = 2;
  run.ver2 = 1;
  run.run_number = plan.number;
  run.title = title;
  run.user = pad("A. Example", 20) + pad("Morlavine Lab", 20) + pad("example", 20) + pad("MVDIFF", 20) +
             pad("seed " + std::to_string(ex.options.seed), 20);
  run.rpb[1] = seconds;
  run.rpb[10] = 50 * seconds;  // good frames
  run.rpb[11] = 50 * seconds;  // raw frames
  run.rrpb[8] = charge;

  run.ver3 = 2;
  run.inst_name = "MVDIFF";
  run.rvpb[23] = static_cast<float>(in.l1);
  const std::size_t ndet = in.detectors.size();
  run.ndet = static_cast<std::int32_t>(ndet);
  run.nmon = 2;
  run.mdet = {1, 2};
  run.monp = {1, 1};
  // The detector arrays are parallel, so each must be sized to ndet before the loop writes by
  // index.
  run.spec_of_det.resize(ndet);
  run.delt.resize(ndet);
  run.len2.resize(ndet);
  run.code.resize(ndet);
  run.tthe.resize(ndet);
  run.crat.resize(ndet);
  run.modn.resize(ndet);
  run.mpos.resize(ndet);
  run.udet.resize(ndet);
  run.timr.assign(ndet, 1);
  for (std::size_t d = 0; d < ndet; ++d) {
    const Detector& det = in.detectors[d];
    run.spec_of_det[d] = det.spec_of_det;
    run.delt[d] = static_cast<float>(det.delt);
    run.len2[d] = static_cast<float>(det.len2);
    run.code[d] = det.code;
    run.tthe[d] = static_cast<float>(det.tthe);
    run.crat[d] = det.crate;
    run.modn[d] = det.modn;
    run.mpos[d] = det.mpos;
    run.udet[d] = det.udet;
  }
  run.nuse = 0;

  run.ver4 = 2;
  run.ver5 = 2;
  run.daep[24] = 0;  // no delay: boundaries start at the first tick
  run.ver6 = 1;
  run.ntrg = 1;
  run.nfpp = 1;
  run.nper = plan.nper;
  // Periods map to themselves, and slot 0 is left alone since they count from 1.
  for (std::int32_t p = 1; p <= plan.nper; ++p) run.pmap[static_cast<std::size_t>(p)] = p;
  run.nsp1 = in.nsp1;
  run.ntc1 = in.ntc1;
  run.pre1 = in.prescale;
  // The run stores its boundaries in clock ticks; the shapes were computed from the same
  // boundaries in microseconds.
  run.tcb = in.tcb_ticks;

  run.ver7 = 1;
  run.ver8 = 2;
  run.compression = ex.options.compressed ? 1 : 0;
  run.counts.assign(static_cast<std::size_t>(plan.nper) * (static_cast<std::size_t>(in.nsp1) + 1), {});
  for (std::int32_t p = 1; p <= plan.nper; ++p) period_counts(ex, r, p, run.counts, shapes);
  // period_counts fills spectra 1 to nsp1 only. Spectrum 0 of each period is still empty here and
  // gets zeros, so that all entries have ntc1 + 1 words.
  for (auto& c : run.counts)
    if (c.empty()) c.assign(static_cast<std::size_t>(in.ntc1) + 1, 0);

  run.has_notes = true;
  run.ver9 = 2;
  run.notes = {
      "MVDIFF example run " + std::to_string(plan.number) + ": " + title,
      "Synthetic data written by morlavine_example (seed " + std::to_string(ex.options.seed) + ")",
      "Beam intensity " + std::to_string(std::lround(plan.intensity * 100.0)) + "% of the reference run",
  };
  if (plan.nper > 1)
    run.notes.push_back(plan.period == 1 ? "Period 1 is the measurement; period 2 is a short set-up count"
                                         : "Period 1 is a short set-up count; period 2 is the measurement");
  return run;
}

void write_groups_file(const Example& ex, const std::string& path) {
  OutFile f;
  open_out(f, path);
  const Instrument& in = ex.inst;
  write_fmt(f, "(1x,i5)", {vi(static_cast<std::int32_t>(in.banks.size()))});
  for (std::size_t b = 0; b < in.banks.size(); ++b) {
    const Bank& bank = in.banks[b];
    const std::int32_t first = bank.first_spec, last = bank.first_spec + bank.nspec - 1;
    Values v;
    // A positive leading number counts the range ends that follow, a negative one the spectra
    // listed singly. For 50 spectra from 101 the forms are 2, 101, 150; split in two, 4, 101, 125,
    // 126, 150; and as a list, -50 followed by 101 to 150.
    if (bank.as_ranges) {
      // The middle bank is written as two ranges, the others as one.
      if (b == 2) {
        const std::int32_t mid = first + bank.nspec / 2;
        v = {vi(4), vi(first), vi(mid - 1), vi(mid), vi(last)};
      } else {
        v = {vi(2), vi(first), vi(last)};
      }
    } else {
      v.push_back(vi(-bank.nspec));
      for (std::int32_t s = first; s <= last; ++s) v.push_back(vi(s));
    }
    // The bank's name after a '!' on the group's first line, where the
    // program passes over the rest of the line.
    std::string records = format_records(tmpl("(1x,i6,((10(1x,i5))))"), v);
    // A long list runs over several lines, so the name goes in before the first line break and not
    // at the end, where it would follow the last numbers.
    const std::size_t first_end = records.find('\n');
    records.insert(first_end == std::string::npos ? records.size() : first_end, "   ! " + bank.name);
    write_lines(f, records);
  }
  close_out(f);
}

void write_calibration_file(const Example& ex, const std::string& path) {
  OutFile f;
  open_out(f, path);
  const std::vector<Detector>& dets = ex.inst.detectors;
  write_record(f, " MVDIFF detector calibration, refined from the example's reference run");
  write_free(f, {vi(static_cast<std::int32_t>(dets.size())), vi(2)});
  write_record(f, "    det    delta_t       L2 code   2theta      phi   effic");
  // Detector order, except that every 97th pair is swapped so that the
  // program has to look such entries up by their detector number.
  std::vector<std::size_t> order(dets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Counted from 0, entries 96 and 97 change places, then 193 and 194. The bound keeps i + 1
  // inside the list, so fewer than 98 detectors stay in order.
  for (std::size_t i = 96; i + 1 < order.size(); i += 97) std::swap(order[i], order[i + 1]);
  for (std::size_t i : order) {
    const Detector& d = dets[i];
    write_fmt(f, "(1x,i6,1x,f10.4,1x,f8.4,1x,i4,1x,f8.4,1x,f8.4,1x,f7.4)",
              {vi(d.udet), vr(static_cast<float>(d.delt)), vr(static_cast<float>(d.cal_len2)), vi(d.code),
               vr(static_cast<float>(d.cal_tthe)), vr(0.0f), vr(static_cast<float>(d.efficiency))});
  }
  close_out(f);
}

void write_control_file(const Example& ex, const std::string& path) {
  OutFile f;
  open_out(f, path);
  auto line = [&](const std::string& s) { write_record(f, s); };
  line("'x' '!' '../'");
  line("MVDIFF       ! instrument");
  line("Example screening of the MVDIFF synthetic diffractometer !");
  line(std::string(example_data_dir) + "        ! data directory");
  line(std::string(example_calib_file) + "   ! detector calibration file");
  line(std::string(example_groups_file) + "   ! groups file, one group per bank");
  line("1            ! monitor spectrum");
  line("2  -1        ! spike search from channel 2 to the last but one");
  const Values threshold = {vr(example_spike_threshold)};
  const Values limits = {vr(example_ratio_limit_1), vr(example_ratio_limit_2)};
  // substr(1) drops the first character of the free-form record, so that the value starts the line
  // as on the other lines.
  line(free_record(threshold).substr(1) + "           ! spike threshold (positive: spikes fixed)");
  line(free_record(limits).substr(1) + "      ! ratio band (standard deviations), error spread limit");
  line("1            ! start mode: 1 fresh, 2 continue from spec.bad and spike.dat");
  // An event run holds the period screened as its only one.
  const bool events = ex.options.format == ExampleFormat::events;
  // The runs go last and in plan order, with the reference first: read_job takes the first run
  // listed as the reference.
  for (const RunPlan& r : ex.runs)
    line(r.name + " " + std::to_string(events ? 1 : r.period) + "   !" +
         (r.number == ex.runs.front().number ? " reference run" : ""));
  close_out(f);
}

void write_fault_list(const Example& ex, const std::string& path) {
  OutFile f;
  open_out(f, path);
  const ExampleOptions& o = ex.options;
  write_record(f, "# Faults put into the MVDIFF example runs (seed " + std::to_string(o.seed) + ", " +
                      std::to_string(o.spectra) + " spectra, " + std::to_string(o.channels) + " channels, " +
                      std::to_string(o.runs) + " runs).");
  write_record(
      f, "# kind, spectrum, the mark the screening must give it, the run where the fault starts, detail.");
  write_record(f,
               "# Spectra not listed must come out good (mark 0) without spikes; a spectrum's spike count");
  write_record(
      f, "# is its number of spike lines. The set-up period of a two-period run holds two decoys (spectra " +
             std::to_string(ex.decoy_dead) + " and " + std::to_string(ex.decoy_spike) +
             ") that must not be read.");
  // The first four fields are in the order in which read_fault_list takes them back, and a run's
  // name must hold no blank to stay one field. The detail comes last because it may hold blanks.
  for (const Fault& fault : ex.faults) {
    const std::string run = ex.runs[static_cast<std::size_t>(fault.run) - 1].name;
    write_fmt(f, "(a6,1x,i5,1x,i3,2x,a,2x,a)",
              {va(fault.kind), vi(fault.spectrum), vi(fault.mark), va(run), va(fault.detail)});
  }
  close_out(f);
}

// The shapes hold for unit intensity and do not depend on the run, so one set serves all runs;
// gains, faults and beam intensity are applied in period_counts.
std::vector<std::vector<double>> all_shapes(const Example& ex) {
  std::vector<std::vector<double>> shapes(ex.inst.detectors.size());
  for (std::size_t d = 0; d < shapes.size(); ++d) detector_shape(ex.inst, ex.inst.detectors[d], shapes[d]);
  return shapes;
}

// A file in the system's temporary directory, removed when the holder goes
// away (the RAW library opens run paths of at most 256 characters, which the
// output directory may exceed).
struct TempFile {
  fs::path path;
  // Only the name is made here; the file appears when someone writes to it. The process number
  // keeps programs running side by side from sharing a file.
  explicit TempFile(const std::string& name)
      : path(fs::temp_directory_path() / ("morlavine_example-" + std::to_string(getpid()) + "-" + name)) {}
  // A copy would remove the file while the other holder still needs it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The error is dropped because a destructor must not throw, and because the file may never have
  // been written.
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// One NXdetector group per bank, named so that they sort in bank order.
std::vector<BankRange> nexus_banks(const Instrument& in) {
  std::vector<BankRange> banks;
  for (std::size_t b = 0; b < in.banks.size(); ++b) {
    const Bank& bank = in.banks[b];
    std::string name = "bank" + std::to_string(b + 1) + "_" + bank.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    // Both ends of the range belong to the bank: 50 spectra from 101 give 101 to 150.
    banks.push_back(BankRange{bank.first_spec, bank.first_spec + bank.nspec - 1, name});
  }
  return banks;
}

// The run written as RAW to a temporary file and converted from it, so that
// the NeXus form carries exactly what the RAW form does.
RawConversion nexus_conversion(const Example& ex, std::size_t r,
                               const std::vector<std::vector<double>>& shapes) {
  const std::string& name = ex.runs[r - 1].name;
  // The temporary file lasts until this function returns, so the conversion has to take all it
  // needs from it before then.
  TempFile raw(name.substr(0, name.find('.')) + ".raw");
  write_raw(raw.path.string(), make_run(ex, r, shapes));
  RawConversion c = convert_raw(raw.path.string(), nexus_banks(ex.inst));
  // Detectors without a spectrum are expected in the example, so that warning is passed over. Any
  // other would mean that the NeXus run differs from the RAW one, and stops the writing.
  for (const std::string& w : c.warnings)
    if (w.find("feed no spectrum") == std::string::npos)
      throw std::runtime_error("run " + name + " does not convert to NeXus as it is: " + w);
  const ExampleOptions& o = ex.options;
  // A gzip level given as 0 or more wins over the compressed option, so 0 switches compression off
  // even when that is set; without one, compressed means level 4.
  c.run.gzip = o.gzip >= 0 ? o.gzip : o.compressed ? 4 : 0;
  if (o.format == ExampleFormat::events) {
    // The period the job screens; an event run has one.
    c.run.events = true;
    c.run.events_period = std::min(ex.runs[r - 1].period, c.run.nper);
  }
  return c;
}

}  // namespace

// Runs count from 1. The shapes are computed anew at each call, whereas write_example computes
// them once for all its runs.
RawRun example_run(const Example& ex, std::size_t r) {
  if (r < 1 || r > ex.runs.size())
    throw std::runtime_error("no run " + std::to_string(r) + " in the example");
  return make_run(ex, r, all_shapes(ex));
}

// The runs are written first, because the calibration file of the NeXus forms needs the detectors
// found when run 1 was converted. An exception part way leaves the files already written in place.
void write_example(const Example& ex) {
  const fs::path out = ex.options.out_dir;
  std::error_code ec;
  // Creating the data directory creates the output directory above it as well; one that exists
  // already is no error.
  fs::create_directories(out / example_data_dir, ec);
  if (ec)
    throw std::runtime_error("cannot create " + (out / example_data_dir).string() + ": " + ec.message());

  const std::vector<std::vector<double>> shapes = all_shapes(ex);
  OutFile& o = std_out();
  const bool nexus = ex.options.format != ExampleFormat::raw;
  RawConversion reference;  // NeXus: the reference run's detectors, for the calibration file
  // A gigabyte is 1e9 bytes here. The limit holds for each run by itself, not for their sum, and
  // is tested before that run's file is opened.
  const double max_bytes = ex.options.max_gb * 1e9;
  for (std::size_t r = 1; r <= ex.runs.size(); ++r) {
    const std::string name = (out / example_data_dir / ex.runs[r - 1].name).string();
    if (nexus) {
      RawConversion c = nexus_conversion(ex, r, shapes);
      const NxRunSize size = nexus_run_size(c.run);
      if (static_cast<double>(size.bytes) > max_bytes)
        throw std::runtime_error(too_big(name, size, ex.options.max_gb) + " (--scale lowers the counts)");
      write_nexus_run(name, c.run);
      if (r == 1) {
        // The counts are no longer needed once the run is written, so they are released and only
        // the rest of the conversion is kept for the calibration file.
        c.run = NxRun{};
        reference = std::move(c);
      }
    } else {
      const RawRun run = make_run(ex, r, shapes);
      NxRunSize size;
      // This is the size before compression, at 4 bytes a word with spectrum 0 and channel 0
      // included: 2 periods of 100 spectra and 1000 channels give 2 x 101 x 1001 x 4 = 808808
      // bytes.
      for (const auto& c : run.counts) size.bytes += c.size() * 4;
      if (static_cast<double>(size.bytes) > max_bytes) throw std::runtime_error(too_big(name, size, ex.options.max_gb));
      write_raw(name, run);
    }
    write_free(o, {va("Wrote "), va(name)});
  }
  write_groups_file(ex, (out / example_groups_file).string());
  if (nexus) {
    // The detector file for the detectors the NeXus runs carry (the spares
    // are left out), in their detector order.
    TempFile cal(example_calib_file);
    // The full file is written to the temporary place first and then converted. It is removed at
    // the end of this block, after convert_calibration has read it.
    write_calibration_file(ex, cal.path.string());
    convert_calibration(cal.path.string(), (out / example_calib_file).string(), reference);
  } else {
    write_calibration_file(ex, (out / example_calib_file).string());
  }
  write_control_file(ex, (out / "morlavine.dat").string());
  write_fault_list(ex, (out / example_faults_file).string());
  write_free(o, {va("Wrote "), va((out / "morlavine.dat").string()), va(", "), va(example_groups_file),
                 va(", "), va(example_calib_file), va(" and "), va(example_faults_file)});
  flush_out(o);
}

// Reads back what write_fault_list wrote, keeping the kind, spectrum, mark and run. The detail is
// not kept, and a line without one is accepted.
std::vector<ListedFault> read_fault_list(const std::string& path) {
  InFile f;
  if (!open_in(f, path)) throw std::runtime_error("cannot open the fault list " + path);
  std::vector<ListedFault> list;
  std::string rec;
  while (read_record(f, rec)) {
    if (rec.empty() || rec[0] == '#') continue;
    std::vector<std::string> tok;
    std::size_t i = 0;
    // Splits at runs of blanks and tabs, so the column widths do not matter and blanks before the
    // kind are skipped. Trailing blanks leave i equal to j and add no empty field.
    while (i < rec.size()) {
      while (i < rec.size() && (rec[i] == ' ' || rec[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < rec.size() && rec[j] != ' ' && rec[j] != '\t') ++j;
      if (j > i) tok.push_back(rec.substr(i, j - i));
      i = j;
    }
    // A line of blanks alone is passed over, while one with 1 to 3 fields is an error.
    if (tok.empty()) continue;
    if (tok.size() < 4) throw std::runtime_error("unreadable line in " + path + ": " + rec);
    ListedFault lf;
    lf.kind = tok[0];
    // stoi throws on text that is no number and on one out of range; both are turned into a
    // message that names the file and the line.
    try {
      lf.spectrum = std::stoi(tok[1]);
      lf.mark = std::stoi(tok[2]);
    } catch (const std::exception&) {
      throw std::runtime_error("unreadable line in " + path + ": " + rec);
    }
    lf.run = tok[3];
    list.push_back(lf);
  }
  close_in(f);
  return list;
}
