#include "screening/check_ratio_new.h"

#include <cmath>
#include <string>
#include <vector>

#include "records/dims.h"
#include "records/groups.h"
#include "records/limits.h"
#include "records/run_par.h"
#include "records/spec_ratio.h"
#include "screening/kernels.h"
#include "screening/write_groups.h"
#include "text/diagnostics.h"
#include "text/text.h"

namespace {

// The screening of a run ends after this many passes at the latest; in the
// last one no ratio band moves (update_band), so it could not ask for more.
constexpr std::int32_t max_passes = 10;
// The ratio and error of this one spectrum head every pass's printout: a
// fixed trace that lets the log of one job be compared with another's pass
// by pass. A run with fewer spectra shows 0 and 0.
constexpr std::int32_t traced_spectrum = 13;

constexpr std::string_view pass_template =
    "(1x,'Pass ',i2,'; ',i5,' good spectra. ',/(1x,'Grp: ',i3,1x,i4,' Dets, mean ratio: ',"
    "e12.5,', and mean dev.: ',e12.5,/,' Next RMS test values: ',e12.5,1x,e12.5))";

}  // namespace

void check_ratio(const std::string& run_name, std::int32_t r) {
  const std::int32_t nspec = run_par.nspec;
  const std::int32_t ngroup = groups.ngroup;
  if (r < 1 || r > max_runs || nspec < 0 || nspec > dims.spectra || ngroup < 0 ||
      ngroup > max_groups) {
    throw FatalError("check_ratio: run " + std::to_string(r) + " with " +
                     std::to_string(nspec) + " spectra in " + std::to_string(ngroup) +
                     " groups is beyond the tables");
  }

  // Ratio and ratio error of every spectrum; spectra beyond nspec hold 0.
  std::vector<float> ratio(static_cast<std::size_t>(dims.spectra) + 1, 0.0f);
  std::vector<float> err(static_cast<std::size_t>(dims.spectra) + 1, 0.0f);
  for (std::int32_t s = 1; s <= nspec; ++s) {
    ratio[s] = spec_ratio.ratio[r][s];
    const float v = spec_ratio.ratio_var[r][s];
    err[s] = v > 0.0f ? std::sqrt(v) : 0.0f;
  }

  // Every spectrum counts as good at the start.
  write_fmt(std_out(), "(1x,i4,' good spectra at start')", {vi(nspec)});

  // Limits of every group, kept from pass to pass.
  std::vector<GroupBand> band(static_cast<std::size_t>(ngroup) + 1);
  std::vector<GroupSums> sums(static_cast<std::size_t>(ngroup) + 1);
  std::vector<float> mean(static_cast<std::size_t>(ngroup) + 1);
  std::vector<float> sd(static_cast<std::size_t>(ngroup) + 1);
  Values printout;

  // Passes, until no group's band moves.
  for (std::int32_t npass = 1;; ++npass) {
    for (auto& a : sums) a = GroupSums{};
    write_free(std_out(), {vr(ratio[traced_spectrum]), vr(err[traced_spectrum])});
    const std::int32_t ngood =
        screen_pass(ratio, err, std::span<const std::int32_t>(groups.igrp),
                    std::span<std::int32_t>(groups.ibad), nspec, npass, band, sums);

    bool changed = false;
    for (std::int32_t g = 1; g <= ngroup; ++g) {
      if (update_band(sums[g], npass, groups.ratio_limit_1, groups.ratio_limit_2, band[g],
                      mean[g], sd[g])) {
        changed = true;
      }
    }

    printout.clear();
    printout.push_back(vi(npass));
    printout.push_back(vi(ngood));
    for (std::int32_t g = 1; g <= ngroup; ++g) {
      printout.push_back(vi(g));
      printout.push_back(vi(sums[g].n));
      printout.push_back(vr(mean[g]));
      printout.push_back(vr(sd[g]));
      printout.push_back(vr(band[g].err_lo));
      printout.push_back(vr(band[g].err_hi));
    }
    write_fmt(std_out(), tmpl(pass_template), printout);

    if (!changed || npass >= max_passes) break;
  }

  // The result files of the run.
  enter_phase("result files");
  write_groups(run_name);
}
