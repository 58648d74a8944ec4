// Sizes of the shared records.
#pragma once
#include <cstdint>

constexpr std::int32_t max_runs = 100;
constexpr std::int32_t max_spec = 8500;
constexpr std::int32_t max_det = 10000;
constexpr std::int32_t max_mod = 300;
constexpr std::int32_t max_tcb = 7500;
constexpr std::int32_t max_groups = 160;
constexpr std::int32_t max_spec_per_group = 2000;  // mspcgr
// A run read from a NeXus file may have more spectra than max_spec, up to
// what spec.bad can number (five columns).
constexpr std::int32_t max_spec_written = 99999;
constexpr std::int32_t max_block_words = 4500000;
constexpr std::int32_t max_own_channels = 8;  // spectra binned unlike the others (NeXus monitors)
constexpr std::int32_t max_fields = 20;
constexpr std::int32_t name_len = 256;   // names, paths and lines
constexpr std::int32_t prefix_len = 3;   // the fallback file-name prefix
constexpr std::int32_t marker_len = 20;  // the control file's comment marker and field separator
