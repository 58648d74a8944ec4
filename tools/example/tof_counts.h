// The counts against time of flight of the few marked or spiky spectra that
// morlavine_report shows, handed over in the summary's JSON form: the
// spectra chosen as the report chooses them, and their counts kept from the
// reading that locates the spikes, so that each run is read once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct JobReading;

constexpr std::size_t no_line = static_cast<std::size_t>(-1);

// A spectrum to show, and what decides the run lines it is shown from: the
// reference, the run line that marked it, the run lines where its spikes
// lie (at most four run lines beside the reference in all), or the last run
// line when none of these.
struct TofSpectrum {
  std::int32_t spectrum = 0;
  bool spiky = false;              // searched for spikes in every run line
  std::size_t mark_line = no_line; // index into the control file's runs
  std::size_t spike_lines = 0;     // run lines kept so far for its spikes
};

// One run line's counts of the spectra shown from it.
struct TofLine {
  std::size_t line = 0;    // index into the control file's runs
  std::int32_t period = 1; // the period read
  // The run's channel boundaries (ntc + 1) as rawdump shows them (f13.4), in
  // JSON; "null" where that form overflows.
  std::vector<std::string> boundaries;
  std::vector<std::int32_t> spectra;             // ascending
  std::vector<std::vector<std::int32_t>> counts; // [k]: channels 1 .. ntc of spectra[k]
};

struct TofCounts {
  std::vector<TofSpectrum> chosen;  // in the order shown
  std::vector<TofLine> lines;       // ascending by run line
};

// Kept counts are bounded: the spectra handed over are the first of the
// chosen that fit in this many words, with five run lines each.
constexpr std::int64_t tof_max_words = 16 * 1024 * 1024;

// The spectra the report shows against time of flight, at most `most`: each
// mark (-1, +1, -2, +2, then any other) and the spiky spectra of mark 0 in
// turn, each by its most extreme member first (the ratio furthest from its
// group's mean, |log(ratio / mean)|, in the run that marked it; the most
// spikes), then the next of each. With their marking run lines.
TofCounts tof_choice(const JobReading& j, std::int32_t most);

// Whether a run line is to be read for `t` whatever its spikes: the
// reference, the run line that marked it, or for an unmarked spectrum
// without spikes the last run line.
bool tof_needs_line(const TofSpectrum& t, std::size_t line, std::size_t nlines);
// Whether the counts of `t` in `line` (read, `spikes_here` when spikes lie
// there) are shown; run lines are taken in ascending order, each once.
bool tof_keeps_line(TofSpectrum& t, std::size_t line, std::size_t nlines, bool spikes_here);

// The channel boundaries in the form the JSON gives them.
std::vector<std::string> tof_boundaries(const std::vector<float>& tcb);

// The run's table of the spectra it has the counts of (NSP1, NPER, TCB1, the
// monitors with channels of their own), read from the open run file `name`;
// false when it cannot be read.
struct TofRunTable {
  std::int32_t nsp1 = 0, nper = 0;
  std::vector<float> tcb;              // ntc + 1 boundaries
  std::vector<std::int32_t> own_spec;  // spectra with channels of their own
};
bool tof_run_table(const std::string& name, std::int32_t ntc, TofRunTable& out);
