// Writer of D4C run files (text), for tests, fixtures and example data.
//
// Layout, counting records from the record that holds "SAMPLE" (record S):
//   lead_records records before S (none of them holds "SAMPLE");
//   S       the sample record;
//   S+16    the monitor count (a real) and two further values;
//   S+18    first_value, the angle of bank 1 (degrees) and one further value;
//   S+52 on bank 1: 64 counts, counts_per_record to a record; then 4 records;
//           banks 2 to 9 the same way; nothing follows bank 9.
// Every other record is filler holding numbers (-7 -7 -7), so that a reader
// that takes the wrong record reads wrong values rather than failing quietly.
// This library stands alone: it uses nothing of the program's libraries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct D4cRun {
  std::int32_t lead_records = 3;
  std::string sample_record = "SAMPLE: test sample";
  float monitor = 1000.0f;
  float first_value = 0.0f;
  float angle = 10.0f;
  // 576 cell counts in file order: bank 1 cells 1..64, bank 2 cells 1..64, ...
  std::vector<std::int32_t> counts = std::vector<std::int32_t>(576, 0);
  std::int32_t counts_per_record = 10;
  std::string line_end = "\n";
};

// The file's bytes. Throws std::invalid_argument unless counts holds 576
// values and counts_per_record is at least 1.
std::string d4c_run_text(const D4cRun& run);
// Create or replace `path` with d4c_run_text(run); throws std::runtime_error
// when the file cannot be written.
void write_d4c_run(const std::string& path, const D4cRun& run);
