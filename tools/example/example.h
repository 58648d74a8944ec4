// The example instrument: a synthetic time-of-flight powder diffractometer
// ("MVDIFF"), its runs written as RAW files (or NeXus files), the files that
// screen them, and the list of faults put into the runs.
//
// Everything is deterministic for a given set of options: the same options
// give the same files, byte for byte, on every machine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// NeXus runs as histograms, or as events (every count one event).
enum class ExampleFormat { raw, nexus, events };

struct ExampleOptions {
  std::int32_t spectra = 2000;   // NSP1, the two monitors included
  std::int32_t channels = 1500;  // NTC1
  std::int32_t runs = 5;         // the reference run and the runs screened against it
  ExampleFormat format = ExampleFormat::raw;
  bool compressed = true;        // RAW: byte-relative compression of the counts; NeXus: deflate
  std::int32_t gzip = -1;        // NeXus: deflate level of the counts, 0 contiguous; -1: 4 when compressed, else 0
  std::uint64_t seed = 1;
  double scale = 1.0;            // every count's expected value times this (fewer events)
  std::string out_dir = "work/example";
  double max_gb = 4.0;           // the largest run file written, gigabytes before compression
};

// Limits of the options (the program's own limits, and what the fault plan needs).
constexpr std::int32_t example_min_spectra = 600;
constexpr std::int32_t example_max_spectra = 8500;
constexpr std::int32_t example_min_channels = 1000;
constexpr std::int32_t example_max_channels = 7499;
constexpr std::int32_t example_min_runs = 2;
constexpr std::int32_t example_max_runs = 100;

// The screening settings written into morlavine.dat.
constexpr float example_spike_threshold = 6.0f;
constexpr float example_ratio_limit_1 = 6.0f;
constexpr float example_ratio_limit_2 = 2.0f;

// One fault put into the runs. Spikes carry mark 0: they only raise the
// spectrum's spike count.
struct Fault {
  std::string kind;  // dead, weak, hot, warm, noisy, spike
  std::int32_t spectrum = 0;
  std::int32_t mark = 0;      // the mark the screening must give it
  std::int32_t run = 0;       // run index (1 = reference) where the fault starts
  std::int32_t detector = 0;  // detector index that fails (0: every detector of the spectrum)
  double factor = 1.0;        // counts multiplied by this (weak, warm, noisy)
  std::int32_t channel = 0;   // spikes: the channel
  bool dip = false;           // spikes: a drop instead of a jump
  bool persists = true;       // false: only in its own run (noisy, spikes)
  std::string detail;
};

// One detector bank; spectra first_spec .. first_spec + nspec - 1.
struct Bank {
  std::string name;
  std::int32_t crate = 0;
  std::int32_t first_spec = 0;
  std::int32_t nspec = 0;
  double tthe_lo = 0.0, tthe_hi = 0.0;  // degrees
  double len2 = 0.0;                    // metres
  bool as_ranges = false;               // written to the groups file as ranges
};

struct Detector {
  std::int32_t spec_of_det = 0;  // 0: connected to no spectrum
  std::int32_t udet = 0;
  std::int32_t crate = 0, modn = 0, mpos = 0, code = 0;
  std::int32_t bank = 0;                      // index into banks + 1; 0 for monitors and spares
  double len2 = 0.0, tthe = 0.0, delt = 0.0;  // as the run header gives them
  double cal_len2 = 0.0, cal_tthe = 0.0;      // as calibrated (and counted with)
  double efficiency = 1.0;
  double amplitude = 0.0;  // counts per channel at unit incident shape and pattern
};

struct Instrument {
  std::int32_t nsp1 = 0, ntc1 = 0;
  std::int32_t prescale = 2;
  double l1 = 10.0;
  std::vector<std::int32_t> tcb_ticks;                  // ntc1 + 1 raw boundaries
  std::vector<double> tcb_us;                           // the same in microseconds
  std::vector<Bank> banks;                              // the last one is the small bank
  std::vector<Detector> detectors;                      // detector index d is detectors[d - 1]
  std::vector<std::vector<std::int32_t>> dets_of_spec;  // [s] detector indices
};

struct RunPlan {
  std::string name;  // "MVD01001.raw" ("MVD01001.nxs" for NeXus)
  std::int32_t number = 0;
  double intensity = 1.0;  // beam intensity relative to the reference run
  std::int32_t nper = 1;
  std::int32_t period = 1;  // the period screened
};

struct Example {
  ExampleOptions options;
  Instrument inst;
  std::vector<RunPlan> runs;  // runs[0] is the reference
  std::vector<Fault> faults;  // bad spectra first, then spikes
  // Spectra that are faulty only in the set-up period of two-period runs,
  // which the screening never reads: [0] without counts, [1] with a spike.
  std::int32_t decoy_dead = 0, decoy_spike = 0;
  // Per run (index r - 1) and detector (index d - 1): the slow gain drift.
  std::vector<std::vector<double>> gain;
};

// Refuses options outside the limits; "" when they are good, else the reason.
std::string check_options(const ExampleOptions& o);
// The instrument, the runs and the fault plan for the options.
Example plan_example(const ExampleOptions& o);
// Writes every file of the example into options.out_dir; throws
// std::runtime_error when a file cannot be written.
void write_example(const Example& ex);
// Run r (1 = the reference) as it is written, counts included.
struct RawRun;
RawRun example_run(const Example& ex, std::size_t r);

// File names inside the output directory.
constexpr const char* example_data_dir = "data/";
constexpr const char* example_groups_file = "mvdiff.grp";
constexpr const char* example_calib_file = "mvdiff.cal";
constexpr const char* example_faults_file = "faults.txt";

// The marks and spike counts the faults call for: [s] for s = 1..nsp1.
struct Verdict {
  std::vector<std::int32_t> mark;
  std::vector<std::int32_t> spikes;
  std::vector<std::int32_t> run;  // run index in which the mark is set, 0 if none
};
Verdict expected_verdict(const Example& ex);

// The screening's decisions applied to ratios that are known rather than
// measured: ratio[r][s] is the monitor-normalised ratio of spectrum s in run
// r + 1 (index 0 unused), intensity[r] the monitor's own ratio, group[s] the
// group of s (0 = none). Gives the marks and the run that set each.
Verdict screen_model(const std::vector<std::vector<float>>& ratio, const std::vector<double>& intensity,
                     const std::vector<std::int32_t>& group, std::int32_t ngroup, std::int32_t ntc,
                     float limit_1, float limit_2);

// Reading the fault list back (as the tests and the summary tool do).
// Lines: kind spectrum mark run-name detail...; '#' starts a comment line.
struct ListedFault {
  std::string kind;
  std::int32_t spectrum = 0;
  std::int32_t mark = 0;
  std::string run;
};
// Throws std::runtime_error when the file cannot be read.
std::vector<ListedFault> read_fault_list(const std::string& path);
