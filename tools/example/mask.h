// Masks for the next reduction step, written from a finished job: the user
// detector numbers of the detectors that feed bad spectra (an XML detector
// mask), and the bad spectrum numbers (a list of ranges); and the record of
// the masks written, kept in the job's directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "example/job.h"
#include "example/result.h"

// The names --masks gives the two masks in the job's directory.
constexpr const char* default_mask_xml = "mask.xml";
constexpr const char* default_mask_spectra = "mask.msk";
// The record of the masks last written for the job, in its directory.
constexpr const char* mask_record_file = "masks_written.txt";

struct MaskOptions {
  std::string xml_file;              // "" : not written
  std::string spectra_file;          // "" : not written
  std::vector<std::int32_t> marks;   // marks that mask a spectrum; empty: every mark but 0
  std::int32_t min_spikes = 0;       // > 0: a spike count of at least this masks too
  bool xml_if_possible = false;      // a D4C job (no detector table) skips the XML mask instead of refusing it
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

// Builds the mask of the job in `dir`, writes the files the options name and
// the record of them (mask_record_file in `dir`). Throws std::runtime_error
// (naming the file and the value) when the job's files are missing, stale or
// inconsistent with each other; nothing is written then.
Mask write_masks(const std::string& dir, const ScreeningResult& res, const MaskOptions& o);

// One mask of the record.
struct RecordedMask {
  std::string kind;       // "detector mask" or "spectrum list"
  std::int32_t count = 0; // detectors or spectra it holds
  std::string file;       // as recorded: relative to the job's directory when within it
  std::string path;       // where it is from the current directory
  bool current = false;   // there, and not older than spec.bad
  std::string why;        // why it is not current
};

struct MaskRecord {
  std::vector<std::int32_t> marks;  // empty: every mark but 0
  std::int32_t min_spikes = 0;      // 0: spiky spectra masked only for a mark
  std::vector<RecordedMask> masks;
};

// The record of the masks last written for the job in `dir`; false when
// there is none (or it cannot be read).
bool read_mask_record(const std::string& dir, MaskRecord& rec);
