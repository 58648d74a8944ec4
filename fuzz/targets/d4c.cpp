// D4C run files through the set-up (get_run_par with its D4C branch, which
// also reads and rewrites spec.bad) and through the counts (getdat_d4c).
//
// Input: parts separated by lines "%%":
//   1  the first run file (the reference run)
//   2  a second run file (absent when empty)
//   3  spec.bad left by an earlier pass (absent when empty)
// The set-up is given both runs, so that two detector positions give two
// sets; the counts of each run are then loaded over all spectra.
#include <string>
#include <vector>

#include "common.h"
#include "d4c/getdat_d4c.h"
#include "d4c/instrument.h"
#include "records/groups.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "setup/get_run_par_new.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  const std::vector<std::string> part = fuzz::split_parts(fuzz::as_text(data, size), 3);
  fuzz::put_file("a.dat", part[0]);
  fuzz::put_file("b.dat", part[1], true);
  fuzz::put_file("spec.bad", part[2], true);

  reset_run_par();
  reset_groups();
  run_par.inst_name = fixed_text("D4C", 256);
  std::vector<std::string> names{fixed_text("a.dat", 256)};
  if (!part[1].empty()) names.push_back(fixed_text("b.dat", 256));

  fuzz::run_stage([&] {
    get_run_par(names, static_cast<std::int32_t>(names.size()));
    local_data.blk_first = 1;
    local_data.blk_last = run_par.nspec;
    for (const std::string& n : names) getdat_d4c(run_file_name(n));
  });
  return 0;
}
