#include <memory>

#include "records/calibration.h"
#include "records/groups.h"
#include "records/inputfilestrings.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "records/spec_ratio.h"

InputFileStrings inputfilestrings;
RunPar run_par;
Calibration calibration;
Groups groups;
LocalData local_data;
SpecRatio spec_ratio;
Monitor monitor;

namespace {
// Give a record its initial value in place: the large records do not fit a
// temporary on the stack. A record's texts that cannot be allocated end the
// program here (noexcept) rather than leave a destroyed record behind.
template <class T>
void renew(T& rec) noexcept {
  std::destroy_at(&rec);
  std::construct_at(&rec);
}
}  // namespace

void reset_inputfilestrings() { inputfilestrings = InputFileStrings{}; }
void reset_run_par() { renew(run_par); }
void reset_calibration() { renew(calibration); }
void reset_groups() { renew(groups); }
void reset_local_data() { renew(local_data); }
void reset_spec_ratio() { renew(spec_ratio); }
void reset_monitor() { monitor = Monitor{}; }

void reset_records() {
  reset_inputfilestrings();
  reset_run_par();
  reset_calibration();
  reset_groups();
  reset_local_data();
  reset_spec_ratio();
  reset_monitor();
}
