// Masks for the next reduction step, written from a finished job: the user
// detector numbers of the detectors that feed bad spectra (an XML detector
// mask), and the bad spectrum numbers (a list of ranges).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "example/job.h"
#include "example/summary.h"

struct MaskOptions {
  std::string xml_file;              // "" : not written
  std::string spectra_file;          // "" : not written
  std::vector<std::int32_t> marks;   // marks that mask a spectrum; empty: every mark but 0
  std::int32_t min_spikes = 0;       // > 0: a spike count of at least this masks too
};

struct Mask {
  std::vector<std::int32_t> spectra;    // ascending
  std::vector<std::int32_t> detectors;  // user detector numbers, ascending, each once
  bool have_detectors = false;          // false for D4C jobs (no detector table)
};

// Ascending numbers as ranges: a run of consecutive numbers as "a-b", a single
// number alone; the items joined by `sep` ("5-9 12 40-41").
std::string number_ranges(const std::vector<std::int32_t>& ascending, const std::string& sep);

// The spectra the options mask, from the job's marks and spike counts.
std::vector<std::int32_t> masked_spectra(const ScreeningResult& res, const MaskOptions& o);

// Builds the mask of the job in `dir` and writes the files the options name.
// Throws std::runtime_error (naming the file and the value) when the job's
// files are missing, stale or inconsistent with each other; nothing is written
// then.
Mask write_masks(const std::string& dir, const ScreeningResult& res, const MaskOptions& o);
