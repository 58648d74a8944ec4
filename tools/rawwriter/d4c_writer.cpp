/*
 * Builds the whole text of a D4C run file in memory, then writes it to disk in one go.
 * d4c_run_text checks the counts and emits the records strictly in order, because a reader finds
 * values by their distance from the sample record. write_d4c_run calls it before opening the file,
 * so a rejected run leaves an existing file untouched.
 */
#include "rawwriter/d4c_writer.h"

#include <charconv>
#include <fstream>
#include <stdexcept>

namespace {

constexpr std::int32_t cells_per_bank = 64;
constexpr std::int32_t banks = 9;

// Shortest text that reads back as the same float.
std::string real_text(float v) {
  char buf[32];
  // No precision is given, which selects the shortest exact form: 1000.0f becomes "1000".
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string d4c_run_text(const D4cRun& run) {
  if (run.counts.size() != static_cast<std::size_t>(cells_per_bank * banks))
    throw std::invalid_argument("d4c_run_text: counts must hold 576 values");
  if (run.counts_per_record < 1)
    throw std::invalid_argument("d4c_run_text: counts_per_record must be at least 1");

  std::string out;
  auto record = [&](const std::string& text) { out += text + run.line_end; };
  const std::string filler = " -7 -7 -7";

  for (std::int32_t i = 1; i <= run.lead_records; ++i)
    record("D4C run file, leading record " + std::to_string(i));
  record(run.sample_record);                                    // S
  for (std::int32_t i = 1; i <= 15; ++i) record(filler);         // S+1 .. S+15
  record(" " + real_text(run.monitor) + " 3 4");                 // S+16
  record(filler);                                                // S+17
  record(" " + real_text(run.first_value) + " " + real_text(run.angle) + " 5");  // S+18
  // These 33 records make the first counts land on S+52.
  for (std::int32_t i = 19; i <= 51; ++i) record(filler);        // S+19 .. S+51

  for (std::int32_t b = 0; b < banks; ++b) {
    std::string line;
    for (std::int32_t c = 0; c < cells_per_bank; ++c) {
      line += " " + std::to_string(run.counts[static_cast<std::size_t>(b * cells_per_bank + c)]);
      // A record also ends with its bank: at 10 counts each, 64 cells make six full records and
      // one of 4.
      if ((c + 1) % run.counts_per_record == 0 || c + 1 == cells_per_bank) {
        record(line);
        line.clear();
      }
    }
    if (b + 1 < banks)
      for (std::int32_t i = 0; i < 4; ++i) record(filler);
  }
  return out;
}

void write_d4c_run(const std::string& path, const D4cRun& run) {
  const std::string text = d4c_run_text(run);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so the test below also catches errors that appear only then.
  f.close();
  if (!f) throw std::runtime_error("write_d4c_run: cannot write " + path);
}
