// The reference run's set-up, its time channels and dead times, and the
// control settings that the file stages need. Arrays are indexed from 1.
#pragma once
#include <cstdint>
#include <string>

#include <vector>

#include "records/dims.h"
#include "records/table.h"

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
  std::vector<std::int32_t> spec_of_det = indexed_to<std::int32_t>(max_det);  // spectrum of each detector; 0: none
  std::vector<std::int32_t> det_of_spec = indexed_to<std::int32_t>(max_spec);  // last detector (in detector order) of each spectrum
  std::vector<std::int32_t> udet = indexed_to<std::int32_t>(max_det);  // user detector number of each detector (RAW "UDET")
  std::vector<std::int32_t> mod_crate = indexed_to<std::int32_t>(max_mod);
  std::vector<std::int32_t> mod_modn = indexed_to<std::int32_t>(max_mod);
  std::vector<std::int32_t> mod_ndet = indexed_to<std::int32_t>(max_mod);
  std::vector<std::int32_t> crat = indexed_to<std::int32_t>(max_det);  // crate of each detector (RAW "CRAT"); D4C: its detector set
  std::vector<std::int32_t> modn = indexed_to<std::int32_t>(max_det);  // module within the crate (RAW "MODN"); D4C: position in the set
  std::vector<std::int32_t> det_mod = indexed_to<std::int32_t>(max_det);  // module table index (1..nmod) of each detector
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
  std::vector<float> mod_dead_time_1 = indexed_to<float>(max_mod);
  std::vector<float> mod_dead_time_2 = indexed_to<float>(max_mod);
  float dead_time_3 = 0.0f;
  float dead_time_1 = 0.0f;
  float dead_time_2 = 0.0f;
  std::vector<float> mod_angle = indexed_to<float>(max_mod);
};
extern RunPar run_par;
void reset_run_par();
