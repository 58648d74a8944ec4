// The control file morlavine.dat through the driver's reading: header line,
// reader lines, free-format lines and the run list.
//
// Input: the whole control file.
#include "common.h"
#include "driver/morlavine_new.h"
#include "records/groups.h"
#include "records/inputfilestrings.h"
#include "records/run_par.h"
#include "records/spec_ratio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  fuzz::put_file("morlavine.dat", fuzz::as_text(data, size));
  reset_inputfilestrings();
  reset_run_par();
  reset_groups();
  reset_monitor();
  fuzz::run_stage([] {
    Control c;
    read_control(c);
  });
  return 0;
}
