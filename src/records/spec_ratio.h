// Ratios of every spectrum of every run to the reference run, and the monitor.
#pragma once
#include <cstdint>

#include "records/dims.h"
#include "records/table.h"

struct SpecRatio {
  // Indexed [run][spectrum]: ratio(s, r) is ratio[r][s].
  Table<float> ratio{max_runs + 1, max_spec + 1};
  Table<float> ratio_var{max_runs + 1, max_spec + 1};
};
extern SpecRatio spec_ratio;
void reset_spec_ratio();

struct Monitor {
  std::int32_t mon_spec = 0;  // the monitor spectrum, by which the ratios are normalised
};
extern Monitor monitor;
void reset_monitor();
