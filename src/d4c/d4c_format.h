// The D4C run file, as both D4C stages read it: the detector's layout, the
// record marked "SAMPLE" that every position in the file counts from, and
// the marks of an earlier pass that the set-up writes back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "text/text.h"

// One detector set: a beam monitor and nine banks of 64 cells.
constexpr std::int32_t cells_per_bank = 64;
constexpr std::int32_t banks_per_set = 9;
constexpr std::int32_t det_per_set = 1 + banks_per_set * cells_per_bank;  // 577
// Two bank angles closer than this (degrees) are the same detector position.
constexpr float same_angle = 1.0e-4f;

// Records counted from the "SAMPLE" record (record 0): the monitor count is
// the first value of record 16, the angle of bank 1 the second value of
// record 18; 33 records lie between the angle record and the counts of
// bank 1, and 4 between the counts of one bank and the next.
constexpr std::int32_t monitor_record = 16;
constexpr std::int32_t angle_record = 18;
constexpr std::int32_t records_before_counts = 33;
constexpr std::int32_t records_between_banks = 4;

// Read records up to and including the first that contains "SAMPLE" and
// return it as a 256-character text. A file without one is fatal, named in
// the message of `stage` with `path`.
std::string read_sample_record(InFile& f, std::string_view stage, std::string_view path);

// Marks of an earlier pass from "spec.bad" (when it exists) into ibad, for
// spectra 1..8500, until the end of the file or the first record that cannot
// be read. Lines for other spectra are passed over; a value left empty on a
// line keeps the previous line's value.
void read_d4c_spec_bad();

// A real in the shortest form that reads back as the same value (messages).
std::string real_text(float v);
