// The groups file, spec.bad and spike.dat through the grouping stage, then
// the screening of one run and the result files (check_ratio, which ends in
// write_groups) over the groups read.
//
// Input: one byte of settings, then parts separated by lines "%%":
//   1  the groups file
//   2  spec.bad of an earlier pass (absent when empty)
//   3  spike.dat of an earlier pass (absent when empty)
//   4  the ratio of every spectrum, free format (missing values are 1.0)
// Settings: bit 0 start mode 2 (read spec.bad and spike.dat) instead of 1;
//   bit 1 the groups file named "*" (read as groups_def.dat); bit 2 the
//   groups file found only under its fallback name; bits 3-5 the number of
//   spectra (1, 7, 13, 100, 577, 2000, 8499, 8500).
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "geometry/get_groups_azi.h"
#include "records/calibration.h"
#include "records/groups.h"
#include "records/run_par.h"
#include "records/spec_ratio.h"
#include "screening/check_ratio_new.h"
#include "text/text.h"

namespace {

constexpr std::int32_t spectra_choice[] = {1, 7, 13, 100, 577, 2000, 8499, 8500};

void set_up(std::uint8_t flags) {
  reset_run_par();
  reset_groups();
  auto& rp = run_par;
  rp.nspec = spectra_choice[(flags >> 3) & 7];
  rp.ndet = rp.nspec;
  rp.name_prefix = fixed_text("../", 3);
  rp.name_prefix_len = 3;
  for (std::int32_t s = 1; s <= rp.nspec; ++s) {
    rp.det_of_spec[s] = s % 17 == 0 ? 0 : s;  // some spectra without a detector
    calibration.len2[s] = 1.0f + 0.001f * static_cast<float>(s);
    calibration.tthe[s] = 0.01f * static_cast<float>(s);
  }
  groups.ratio_limit_1 = 3.0f;
  groups.ratio_limit_2 = 2.0f;
}

// Ratios of run 2 from part 4, 1.0 where it gives none.
void set_ratios(const std::string& text) {
  const std::int32_t nspec = run_par.nspec;
  InFile f = text_source("", "ratios");
  f.data = text;
  for (std::int32_t s = 1; s <= nspec; ++s) {
    spec_ratio.ratio[2][s] = 1.0f;
    spec_ratio.ratio_var[2][s] = 0.01f;
  }
  for (std::int32_t s = 1; s <= nspec; ++s) {
    float r = 1.0f;
    float v = 0.01f;
    if (read_free(f, {pr(r), pr(v)}, true) != ReadStatus::ok) break;
    spec_ratio.ratio[2][s] = r;
    spec_ratio.ratio_var[2][s] = v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::vector<std::string> part = fuzz::split_parts(fuzz::as_text(data + 1, size - 1), 4);

  set_up(flags);
  std::string groups_name = "groups.grp";
  if (flags & 2) groups_name = "*";
  const std::string file_name = (flags & 2) ? "groups_def.dat" : groups_name;
  std::remove("groups.grp");
  std::remove("groups_def.dat");
  std::remove("../groups.grp");
  std::remove("../groups_def.dat");
  // The fallback prefix is "../": the file is found there when it is not
  // in the working directory (a directory of the target's own).
  fuzz::put_file((flags & 4) ? "../" + file_name : file_name, part[0]);
  fuzz::put_file("spec.bad", part[1], true);
  fuzz::put_file("spike.dat", part[2], true);
  groups.groups_file = fixed_text(groups_name, 256);
  groups.groups_file_len = static_cast<std::int32_t>(groups_name.size());
  set_ratios(part[3]);

  fuzz::run_stage([&] {
    get_groups((flags & 1) ? 2 : 1);
    check_ratio(fixed_text("run2.raw", 256), 2);
  });
  return 0;
}
