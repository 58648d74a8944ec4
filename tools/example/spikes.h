// Where the spikes of a job lie: the spike search run again, spectrum by
// spectrum, on the counts of every run of the job, for the spectra whose
// spike count is above 0.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "example/job.h"
#include "example/refrun.h"
#include "example/tof_counts.h"
#include "screening/kernels.h"

// The channels of the spikes in one spectrum, by the rule of the job's spike
// search: `x` points at its channel 0 and `tcw` at element 0 of the width
// table; channels p.c1 .. p.c2 - 2 take part. The number of channels it
// returns is the count the job's search gives the same spectrum.
std::vector<std::int32_t> spike_channels(const std::int32_t* x, const float* tcw, const SpikeSearch& p);

// The search settings of the control file for a run of ntc time channels:
// the first channel at least 2, a last channel of 0 or less counted back
// from the last boundary, one out of range taken as the last boundary.
SpikeSearch spike_settings(const JobControl& c, std::int32_t ntc);

struct FoundSpike {
  std::size_t run = 0;        // index into the control file's runs (0: the reference)
  std::int32_t channel = 0;   // the channel of the spike (1 .. ntc)
  float tof_from = 0.0f, tof_to = 0.0f;  // its boundaries, microseconds
};

struct SpikeLocations {
  bool searched = false;                                    // false: nothing could be searched
  std::map<std::int32_t, std::vector<FoundSpike>> found;    // by spectrum, in run order
  std::vector<std::string> notes;                           // runs that could not be searched
  // The median over the searched spectra of their mean count per channel in
  // the reference run; negative when it could not be read.
  double median_counts = -1.0;
};

// Searches the spectra of `spectra` in every run of the control file (each
// run line once, as the job reads them; a period outside the reference run's
// reads period 1) of the job in `dir`, with the reference run's time channels.
// With `tof`, the counts of its chosen spectra in the run lines they are
// shown from are kept into it from the same reading (a run line none of the
// spectra needs is not read).
SpikeLocations locate_spikes(const std::string& dir, const JobControl& c, const ReferenceRun& ref,
                             const std::vector<std::int32_t>& spectra, TofCounts* tof = nullptr);
