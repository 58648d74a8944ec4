#pragma once
#include <string>

// Count the single-channel spikes of every spectrum of the loaded block.
void find_spike(const std::string& run_name);
