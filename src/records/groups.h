// Spectrum groups, bad marks, spike counts and the screening settings.
#pragma once
#include <cstdint>
#include <string>

#include <vector>

#include "records/dims.h"
#include "records/table.h"

struct Groups {
  std::int32_t ngroup = 0;
  // number of spectra in group g; element 0: entries read from spec.bad
  std::int32_t nspgr[max_groups + 1] = {};
  // member j of group g, [g][j]: a spectrum number, in the groups file's order
  Table<std::int32_t> ispgr{max_groups + 1, max_spec_per_group + 1};
  std::vector<std::int32_t> igrp = indexed_to<std::int32_t>(max_spec);    // group of each spectrum; 0: in no group
  std::vector<std::int32_t> ibad = indexed_to<std::int32_t>(max_spec);    // bad mark of each spectrum; 0: good
  std::vector<std::int32_t> ispike = indexed_to<std::int32_t>(max_spec);  // spike count of each spectrum
  std::int32_t spike_chan_first = 0;
  std::int32_t spike_chan_last = 0;
  std::int32_t spike_fix = 0;
  float spike_limit_sq = 0.0f;
  std::string groups_file = std::string(name_len, ' ');
  std::int32_t groups_file_len = 0;
  float ratio_limit_1 = 0.0f;
  float ratio_limit_2 = 0.0f;
  float grp_len2[max_groups + 1] = {};
  float grp_tthe[max_groups + 1] = {};
  float grp_phi[max_groups + 1] = {};
  float grp_qmax[max_groups + 1] = {};
  float grp_qmin[max_groups + 1] = {};
  float grp_qaux[max_groups + 1] = {};
};
extern Groups groups;
void reset_groups();
