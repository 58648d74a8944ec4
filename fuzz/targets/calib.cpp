// The calibration file and "dec.dec" through the calibration stage, on the
// set-up of a RAW reference run or of a D4C run.
//
// Input: one byte of settings, then parts separated by lines "%%":
//   1  the calibration file
//   2  dec.dec (absent when empty)
// Settings: bit 0 the D4C instrument instead of a RAW one; bits 1-2 the
//   calibration file name: "det.cal" (a detector file), "run.calib" and
//   "sp.CALIBRATED" (spectrum files), "none" (no "." : no file read);
//   bit 3 the file found only under its fallback name "../" + name;
//   bit 4 the calibration stage gathers the run parameters itself.
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "driver/morlavine_new.h"
#include "rawfile/rawfile.h"
#include "records/calibration.h"
#include "records/run_par.h"
#include "rawwriter/d4c_writer.h"
#include "rawwriter/raw_writer.h"
#include "setup/get_run_par_new.h"
#include "text/text.h"

namespace {

const char* const calib_names[] = {"det.cal", "run.calib", "sp.CALIBRATED", "none"};

// The reference runs, written once: 24 detectors on 12 spectra (two each),
// user detector numbers with a repeat, and a D4C run at 10 degrees.
void write_runs() {
  RawRun r = sample_run(24, 12, 5);
  for (std::int32_t d = 0; d < 24; ++d) {
    r.spec_of_det[static_cast<std::size_t>(d)] = d / 2 + 1;
    r.udet[static_cast<std::size_t>(d)] = d == 5 ? 3 : 100 + d;
    r.crat[static_cast<std::size_t>(d)] = 1 + d / 8;
    r.modn[static_cast<std::size_t>(d)] = 1 + d % 3;
  }
  r.rvpb[23] = 15.0f;
  write_raw("ref.raw", r);
  write_d4c_run("d4c.dat", D4cRun{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  static const bool written = (write_runs(), true);
  (void)written;
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::vector<std::string> part = fuzz::split_parts(fuzz::as_text(data + 1, size - 1), 2);

  const std::string calib = calib_names[(flags >> 1) & 3];
  for (const char* n : calib_names) {
    std::remove(n);
    std::remove(("../" + std::string(n)).c_str());
  }
  fuzz::put_file((flags & 8) ? "../" + calib : calib, part[0]);
  fuzz::put_file("dec.dec", part[1], true);
  std::remove("spec.bad");

  reset_run_par();
  reset_calibration();
  reset_rawfile();
  const bool d4c = (flags & 1) != 0;
  run_par.inst_name = fixed_text(d4c ? "D4C" : "TESTINST", 256);
  run_par.name_prefix = fixed_text("../", 3);
  run_par.name_prefix_len = 3;
  const std::vector<std::string> names{fixed_text(d4c ? "d4c.dat" : "ref.raw", 256)};

  fuzz::run_stage([&] {
    if (!(flags & 16)) get_run_par(names, 1);
    run_calibration(names, 1, fixed_text(calib, 256));
  });
  return 0;
}
