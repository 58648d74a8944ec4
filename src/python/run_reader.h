// One run file read whole for the Python module: its counts, time-channel
// boundaries, spectra, detector table, monitors and header, through the RAW
// library's operations (which read NeXus runs too).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct RunTables {
  std::string kind;  // "raw", "nexus" or "events"
  std::int32_t number = 0, periods = 0, nspec = 0, ntc = 0;
  std::string title, instrument;
  // nspec rows of ntc + 1 counts (channel 0 first), spectrum 1 first; held
  // so that the array handed to Python can own it without a copy. Not
  // cleared before the read, which fills every word (a fresh buffer of
  // zeros would be written twice).
  std::unique_ptr<std::int32_t[]> counts;
  std::vector<float> tof;  // ntc + 1 boundaries, microseconds
  // One value per detector.
  std::vector<std::int32_t> det_number, det_spectrum;
  std::vector<float> two_theta, l2, phi, delay;
  std::vector<std::int32_t> monitors;  // spectra
};

// Reads `path`, period `period` (1 to its number of periods). `bins`: the
// boundaries of a run recorded as events (empty: the file's own). Throws
// FatalError naming the file and the value; the file is closed either way.
RunTables read_run_tables(const std::string& path, std::int32_t period, const std::vector<float>& bins);
