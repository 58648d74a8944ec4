// The time channels of the --tof-bins option, for NeXus runs recorded as
// events.
#pragma once
#include <string_view>
#include <vector>

// The boundaries (microseconds, as 32-bit reals) of "LOW,STEP,HIGH": from
// LOW, each STEP wider than the one before (a positive STEP) or 1 + |STEP|
// times it (a negative one), the last channel ending at HIGH, shortened if
// need be. Throws FatalError saying what is wrong with the text: not three
// numbers, LOW not below HIGH, STEP 0, logarithmic channels from LOW <= 0,
// more channels than a run may have, or channels too narrow for 32-bit
// boundaries.
std::vector<float> tof_bins(std::string_view text);
