// The summary of a finished job on standard output, its JSON form, and the
// masks written from it.
#pragma once
#include <cstdio>
#include <string>

#include "example/mask.h"
#include "example/result.h"

struct SummaryOptions {
  std::string expect;          // a fault list written by morlavine_example; "" : none
  MaskOptions masks;           // the masks to write
  std::string json;            // where the JSON form goes: a file, "-" for json_out; "" : none
  std::FILE* json_out = nullptr;  // for "-": where to write (nullptr: the text component's standard output)
  bool every_spectrum = false; // the JSON form holds every spectrum's values and the detector table
  // The JSON form holds the counts against time of flight of at most this
  // many marked or spiky spectra, those the report shows; < 0: none.
  std::int32_t tof_counts = -1;
};

// Sums up the job in `dir`: on standard output (unless the JSON form goes
// there), and in the JSON form the options ask for; writes the masks first.
// With `expect` it also compares the marks and spike counts with the list.
// Returns 0 when all is well, 1 when the result is not current or differs
// from the list, 2 when the result cannot be read or a mask or the JSON form
// cannot be written from it.
int print_summary(const std::string& dir, const SummaryOptions& o);
