// Everything the summary tool knows of a finished job, read once: the result
// files, the geometry and groups the job used, the reference run's detector
// table, and where the spikes lie; and the words for the verdict.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "example/listings.h"
#include "example/refrun.h"
#include "example/spikes.h"
#include "example/tof_counts.h"
#include "example/result.h"

struct JobReading {
  ScreeningResult res;
  std::optional<JobGeometry> geo;    // varnek_run_par.dat and varnek_calib.dat
  std::optional<JobGroups> groups;   // the groups file
  std::optional<ReferenceRun> ref;   // the reference run (not for D4C)
  SpikeLocations spikes;
  std::vector<std::int32_t> set_by;  // [s]: index into res.runs of the run that set the mark; -1: none
  std::vector<std::vector<std::int32_t>> dets;  // [s]: the detector indices (0-based) feeding s
  std::int32_t ntc = 0;              // time channels (0: not known)
  bool azimuths = false;             // some detector has an azimuthal angle other than 0
  std::vector<std::string> notes;    // what could not be read, and what that leaves out
  std::optional<TofCounts> tof;      // the counts of the spectra shown against time of flight, when asked
};

// Reads the job in `dir`. Throws std::runtime_error as read_result does when
// the result files cannot be read; whatever else is missing or unreadable is
// left out and said in `notes`. With `tof_most` of 0 or more, also the
// counts of the (at most tof_most) spectra shown against time of flight, from
// the same reading of the runs as the spikes.
JobReading read_job(const std::string& dir, std::int32_t tof_most = -1);

// The words for a mark: "ratio too low" (-1), "ratio too high" (+1), "error
// too large" (-2), "error too small" (+2), "mark N" for any other.
std::string mark_reason(std::int32_t mark);

// The verdict on a spectrum in words: the reason for its mark, and "spiky"
// when it has spikes ("good" when neither).
std::string verdict_words(std::int32_t mark, std::int32_t spikes);

// The user detector numbers of the detectors feeding spectrum s, ascending;
// nullopt when the reference run's detector table is not known.
std::optional<std::vector<std::int32_t>> user_detectors(const JobReading& j, std::int32_t s);

// The mean scattering and azimuthal angle (degrees) of the detectors feeding
// spectrum s; false when no detector feeds it or the geometry is not known.
bool spectrum_angles(const JobReading& j, std::int32_t s, float& two_theta, float& phi);

// The group of spectrum s (0: none, or the groups are not known).
std::int32_t spectrum_group(const JobReading& j, std::int32_t s);

// The spectra whose final mark is not 0, and those with a spike count above
// 0, ascending.
std::vector<std::int32_t> marked_spectra(const JobReading& j);
std::vector<std::int32_t> spiky_spectra(const JobReading& j);

// The screened run (name) that set the mark of s; "" when none did.
std::string set_by_run(const JobReading& j, std::int32_t s);
