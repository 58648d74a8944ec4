// Numeric kernels of the RAW library: VAX number conversion and the
// byte-relative expansion, pure functions over arrays.
#pragma once
#include <cstdint>

std::int32_t vax_to_local_int(const std::int32_t& word);
void vax_to_local_ints(std::int32_t* words, std::int32_t count);
// In place, VAX F-floating words to IEEE single; status is always 0.
void vaxf_to_local(void* words, std::int32_t count, std::int32_t& status);
std::int16_t vax_to_local_short(const std::int16_t& v);
void vax_to_local_shorts(std::int16_t* v, std::int32_t count);
std::int32_t local_to_vax_int(const std::int32_t& v);
void local_to_vax_ints(std::int32_t* v, std::int32_t count);
std::int16_t local_to_vax_short(const std::int16_t& v);
void local_to_vax_shorts(std::int16_t* v, std::int32_t count);
void local_to_vaxf(void* words, std::int32_t count, std::int32_t& status);

// Expand values first..first+nout-1 (from 1) of one compressed block of `nin`
// words into out[0..nout-1]; status odd on success, even on failure.
void byte_rel_expn(const std::int32_t* in, std::int32_t nin, std::int32_t first,
                   std::int32_t* out, std::int32_t nout, std::int32_t& status);
