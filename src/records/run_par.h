// The reference run's set-up, its time channels and dead times, and the
// control settings that the file stages need. Arrays are indexed from 1.
#pragma once
#include <cstdint>
#include <string>

#include "records/limits.h"

struct RunPar {
  // texts, blank-padded
  std::string run_header = std::string(name_len, ' ');
  std::string inst_name = std::string(name_len, ' ');
  std::string name_prefix = std::string(prefix_len, ' ');  // the fallback file-name prefix
  std::string aux_text = std::string(name_len, ' ');
  std::string data_dir = std::string(name_len, ' ');
  // integers
  std::int32_t nspec = 0;
  std::int32_t nspec_period = 0;  // spectra per period in the file, spectrum 0 included
  std::int32_t ntc = 0;       // time channels of the file being read
  std::int32_t ntc_ref = 0;   // time channels of the reference run
  std::int32_t ntcb = 0;      // time-channel boundaries of the file being read: ntc + 1
  std::int32_t ntcb_ref = 0;  // time-channel boundaries of the reference run
  std::int32_t nper = 0;
  std::int32_t ndet = 0;
  std::int32_t nmod = 0;
  std::int32_t spec_of_det[max_det + 1] = {};  // spectrum of each detector; 0: none
  std::int32_t det_of_spec[max_spec + 1] = {};  // last detector (in detector order) of each spectrum
  std::int32_t udet[max_det + 1] = {};  // user detector number of each detector (RAW "UDET")
  std::int32_t mod_crate[max_mod + 1] = {};
  std::int32_t mod_modn[max_mod + 1] = {};
  std::int32_t mod_ndet[max_mod + 1] = {};
  std::int32_t crat[max_det + 1] = {};  // crate of each detector (RAW "CRAT"); D4C: its detector set
  std::int32_t modn[max_det + 1] = {};  // module within the crate (RAW "MODN"); D4C: position in the set
  std::int32_t det_mod[max_det + 1] = {};  // module table index (1..nmod) of each detector
  std::int32_t name_prefix_len = 0;
  std::int32_t data_dir_len = 0;
  std::int32_t aux_text_len = 0;
  // reals
  float tcb[max_tcb + 1] = {};      // time-channel boundaries in use (microseconds)
  float tcb_run[max_tcb + 1] = {};  // time-channel boundaries of the reference run
  float tcw[max_tcb + 1] = {};      // time-channel widths in use
  float tcw_run[max_tcb + 1] = {};  // time-channel widths of the reference run
  // Spectra of the reference run binned unlike the others (NeXus monitors
  // with channels of their own): how many, which, their channel counts
  // (ntc, or another when the file bins them so), and their widths, used
  // for them in place of tcw.
  std::int32_t n_own = 0;
  std::int32_t own_spec[max_own_channels + 1] = {};
  std::int32_t own_ntc[max_own_channels + 1] = {};
  float own_tcw[max_own_channels + 1][max_tcb + 1] = {};
  float mod_dead_time_1[max_mod + 1] = {};
  float mod_dead_time_2[max_mod + 1] = {};
  float dead_time_3 = 0.0f;
  float dead_time_1 = 0.0f;
  float dead_time_2 = 0.0f;
  float mod_angle[max_mod + 1] = {};
};
extern RunPar run_par;
void reset_run_par();
