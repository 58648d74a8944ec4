#pragma once
#include <string>

#include "screening/kernels.h"

// Count the single-channel spikes of every spectrum of the loaded block.
void find_spike(const std::string& run_name);

// The first steps of find_spike: normalise the channel range in the record
// and check the block; the settings of the search, or false when the block
// holds no spectrum.
bool spike_search_settings(SpikeSearch& p);
