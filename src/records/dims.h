// How many spectra, detectors, modules and members of a group the records
// hold. A RAW or D4C job keeps the sizes of limits.h; a reference run read
// from a NeXus file sets them to its own counts (at most what the result
// files can write), and the arrays indexed by them are sized to match.
#pragma once
#include <cstdint>

#include "records/limits.h"

struct Dims {
  std::int32_t spectra = max_spec;
  std::int32_t detectors = max_det;
  std::int32_t modules = max_mod;
  std::int32_t group_members = max_spec_per_group;
};
extern Dims dims;
// Back to the sizes of limits.h (the arrays follow at their own reset).
void reset_dims();

// Size the records for a reference run of nspec spectra and ndet detectors:
// never below the sizes of limits.h, so that a run within them is held as
// before. An array indexed by spectrum, detector, module or group member
// whose size changes is made anew, zeroed: call it before any is filled.
// nspec above max_spec_written is held as max_spec_written.
void size_records_for_run(std::int32_t nspec, std::int32_t ndet);
