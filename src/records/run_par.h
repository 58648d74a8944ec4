// The reference run's set-up, its time channels and dead times, and the
// control settings that the file stages need. Arrays are indexed from 1.
#pragma once
#include <cstdint>
#include <string>

#include "records/limits.h"

struct RunPar {
  // texts, blank-padded
  std::string run_header;   // 256
  std::string inst_name;    // 256
  std::string name_prefix;  // 3
  std::string aux_text;     // 256
  std::string data_dir;     // 256
  // integers
  std::int32_t nspec = 0;
  std::int32_t nspec_period = 0;
  std::int32_t ntc = 0;
  std::int32_t ntc_ref = 0;
  std::int32_t ntcb = 0;
  std::int32_t ntcb_ref = 0;
  std::int32_t nper = 0;
  std::int32_t ndet = 0;
  std::int32_t nmod = 0;
  std::int32_t spec_of_det[max_det + 1] = {};
  std::int32_t det_of_spec[max_spec + 1] = {};
  std::int32_t udet[max_det + 1] = {};
  std::int32_t mod_crate[max_mod + 1] = {};
  std::int32_t mod_modn[max_mod + 1] = {};
  std::int32_t mod_ndet[max_mod + 1] = {};
  std::int32_t crat[max_det + 1] = {};
  std::int32_t modn[max_det + 1] = {};
  std::int32_t det_mod[max_det + 1] = {};
  std::int32_t name_prefix_len = 0;
  std::int32_t data_dir_len = 0;
  std::int32_t aux_text_len = 0;
  // reals
  float tcb[max_tcb + 1] = {};
  float tcb_run[max_tcb + 1] = {};
  float tcw[max_tcb + 1] = {};
  float tcw_run[max_tcb + 1] = {};
  float mod_dead_time_1[max_mod + 1] = {};
  float mod_dead_time_2[max_mod + 1] = {};
  float dead_time_3 = 0.0f;
  float dead_time_1 = 0.0f;
  float dead_time_2 = 0.0f;
  float mod_angle[max_mod + 1] = {};
};
extern RunPar run_par;
void reset_run_par();

// True when the instrument name up to its first blank is exactly "D4C".
bool is_d4c();
// data_dir (its used length) followed by the run name up to its first blank,
// as a 256-character text: the path of a run file. A path longer than 256
// characters is fatal.
std::string run_file_name(const std::string& run_name);
