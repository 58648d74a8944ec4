// Plain one-value-at-a-time forms of the numeric kernels, written straight
// from their rules: the fast kernels must give the same bits on any input.
#pragma once
#include <cstdint>

#include "screening/kernels.h"

namespace reference {

std::int32_t spectrum_spikes(const std::int32_t* x, const float* tcw, const SpikeSearch& p);
RatioSums spectrum_ratio_sums(const float* ref, const float* cur, const float* tcw,
                              std::int32_t ntc);
void byte_rel_expn(const std::int32_t* in, std::int32_t nin, std::int32_t first,
                   std::int32_t* out, std::int32_t nout, std::int32_t& status);
void vaxf_to_local(std::uint32_t* words, std::int32_t count);

}  // namespace reference
