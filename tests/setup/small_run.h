// The small RAW run that the set-up and geometry tests share: 16 detectors
// feeding 14 spectra (detectors 2 and 3 share spectrum 2, detector 5 feeds
// none), two crates with three modules, and 12 time-channel boundaries.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rawwriter/raw_writer.h"
#include "records/run_par.h"
#include "text/text.h"

inline RawRun small_run() {
  RawRun r = sample_run(16, 14, 11);
  r.spec_of_det = {1, 2, 2, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  r.crat = {1, 1, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 1, 1, 2, 2};
  r.modn = {1, 2, 1, 1, 1, 1, 1, 2, 1, 1, 2, 1, 1, 1, 1, 1};
  r.mpos.assign(16, 0);
  r.udet.clear();
  r.delt.clear();
  r.len2.clear();
  r.tthe.clear();
  r.code.assign(16, 0);
  for (int d = 1; d <= 16; ++d) {
    r.udet.push_back(100 + d);
    r.delt.push_back(0.5f * static_cast<float>(d));
    r.len2.push_back(1.0f + 0.25f * static_cast<float>(d));
    r.tthe.push_back(10.0f * static_cast<float>(d));
  }
  r.rvpb[23] = 10.5f;
  // Boundaries (raw + 128) / 16 microseconds: 8, 18, ..., 108, then 208.
  r.pre1 = 2;
  r.daep[24] = 1;
  r.tcb = {0, 160, 320, 480, 640, 800, 960, 1120, 1280, 1440, 1600, 3200};
  r.nper = 1;
  return r;
}

// Point run_par at data/ and write `run` there as RUN12345.raw; returns the
// run-name array with that one run.
inline std::vector<std::string> put_run(const RawRun& run) {
  std::filesystem::create_directories("data");
  write_raw("data/RUN12345.raw", run);
  run_par.data_dir = fixed_text("data/", 256);
  run_par.data_dir_len = 5;
  run_par.inst_name = fixed_text("TESTINST", 256);
  return {fixed_text("RUN12345.raw", 256)};
}

inline const std::string& small_run_path() {
  static const std::string p = fixed_text("data/RUN12345.raw", 256);
  return p;
}
