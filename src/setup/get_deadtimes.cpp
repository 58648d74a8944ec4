// The dead-time table: every module gets the default dead times, which are
// zero because nothing supplies other values; listed in deadtime.cor.
#include "setup/get_deadtimes.h"

#include <string>

#include "records/dims.h"
#include "records/run_par.h"
#include "text/text.h"

void get_deadtimes() {
  auto& rp = run_par;
  // The module table never holds more than dims.modules modules; refuse a count
  // that would run past it rather than write beyond the table.
  if (rp.nmod > dims.modules) {
    throw FatalError("get_deadtimes: module count " + std::to_string(rp.nmod) +
                     " exceeds the table of " + std::to_string(dims.modules));
  }

  rp.dead_time_1 = 0.0f;
  rp.dead_time_2 = 0.0f;
  rp.dead_time_3 = 0.0f;
  write_free(std_out(), {va("          "), va(" "), vi(0)});

  for (std::int32_t m = 1; m <= rp.nmod; ++m) {
    rp.mod_dead_time_1[m] = rp.dead_time_1;
    rp.mod_dead_time_2[m] = rp.dead_time_2;
  }

  OutFile out;
  open_out(out, "deadtime.cor");
  write_free(out, {vr(rp.dead_time_1), vr(rp.dead_time_2), vr(rp.dead_time_3)});
  for (std::int32_t m = 1; m <= rp.nmod; ++m) {
    write_free(out, {vi(m), vr(rp.mod_dead_time_1[m]), vr(rp.mod_dead_time_2[m])});
  }
  close_out(out);
}
