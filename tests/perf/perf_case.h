// A fixed screening job for the output-identity test: RAW runs with a
// reproducible pattern of counts and faults, a groups file and a control
// file, written into the current directory.
//
// The counts are made with integer and correctly rounded arithmetic only
// (+, -, *, /, sqrt), so the files are the same, byte for byte, on every
// machine and with every library.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PerfCase {
  std::string name;
  std::int32_t nspec = 600;  // spectra (NSP1); spectrum 1 is the monitor
  std::int32_t ntc = 300;    // time channels (NTC1)
  // One entry per run (the first is the reference): true when its counts
  // are byte-relative compressed.
  std::vector<bool> compressed;
};

// Run r (from 1) of the job as the writer takes it.
struct RawRun;
RawRun perf_run(const PerfCase& c, std::int32_t r);

// The files the job reads: data/run<r>.raw, groups.dat and morlavine.dat.
// Returns their names (relative to the current directory).
std::vector<std::string> write_perf_case(const PerfCase& c);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);
