// The parts of the summary that its text and its JSON form share.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "example/summary.h"
#include "example/verdict.h"

// The marks and spike counts against a fault list: one sentence per
// difference, and the counts of faulty and spiky spectra in the list.
struct Comparison {
  std::string name;
  std::int32_t nbad = 0, nspiky = 0;
  std::vector<std::string> differences;
};

// What the masks hold of the spiky spectra.
struct SpikyInMasks {
  std::size_t spiky = 0;   // spectra with a spike count above 0
  std::size_t masked = 0;  // of them, in the masks
};
SpikyInMasks spiky_in_masks(const ScreeningResult& res, const std::vector<std::int32_t>& marks,
                            std::int32_t min_spikes);

// More than a tenth of the spectra spiky: the spikes then say more about the
// counting statistics than about the detectors.
struct SpikeFlood {
  std::size_t spiky = 0, spectra = 0, marked = 0;
  double median_counts = -1.0;  // the spiky spectra's median count per channel (reference run); < 0: unknown
};
std::optional<SpikeFlood> spike_flood(const JobReading& j);
// The flood said in one sentence.
std::string spike_flood_sentence(const SpikeFlood& f);

// The verdict's spectra in the order they are shown: ascending, or, in a
// spike flood, the marked ones before the others.
std::vector<std::int32_t> verdict_order(const JobReading& j);

std::string run_of(const JobReading& j, const FoundSpike& f);

// When a file of the job was last written, in local time (ISO 8601); "" when
// it is not there.
std::string file_time(const std::filesystem::path& p);

// The JSON form, line by line, and where it goes.
std::vector<std::string> json_lines(const std::string& dir, const JobReading& j, const SummaryOptions& o,
                                    const MaskRecord* record, const Comparison* cmp);
void write_json(const std::vector<std::string>& lines, const SummaryOptions& o);
