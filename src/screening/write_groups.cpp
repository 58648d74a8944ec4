#include "screening/write_groups.h"

#include <algorithm>
#include <string>

#include "records/dims.h"
#include "records/groups.h"
#include "records/limits.h"
#include "records/run_par.h"
#include "screening/files.h"
#include "screening/kernels.h"
#include "text/text.h"

void write_groups(const std::string& run_name) {
  auto& g = groups;
  const std::int32_t nspec = std::min(run_par.nspec, dims.spectra);
  const std::int32_t ngroup = std::min(g.ngroup, max_groups);

  // The bad marks, to spec.bad and to the run's bad file.
  const std::string bad_name = fmt_to_text("(a,'.bad')", {va(run_stem(run_name))}, 256);
  {
    OutFile spec_bad;
    open_out(spec_bad, "spec.bad");
    OutFile run_bad;
    open_out(run_bad, trimmed(bad_name));
    // The same records in both, laid out once.
    const std::string marks =
        laid_out_records(&tmpl("(1x,i5,1x,i8)"), nspec, [&](std::int32_t i, Values& v) {
          v.push_back(vi(i + 1));
          v.push_back(vi(g.ibad[i + 1]));
        });
    write_lines(spec_bad, marks);
    write_lines(run_bad, marks);
    close_out(spec_bad);
    close_out(run_bad);
  }

  // The spike counts.
  {
    OutFile spike;
    open_out(spike, "spike.dat");
    write_free(spike, {va("spike.dat")});
    for (int i = 0; i < 3; ++i) write_free(spike, std::span<const Value>());
    write_lines(spike, laid_out_records(nullptr, nspec, [&](std::int32_t i, Values& v) {
                  v.push_back(vi(i + 1));
                  v.push_back(vi(g.ispike[i + 1]));
                  v.push_back(vr(0.0f));
                }));
    close_out(spike);
  }

  // The groups without their bad and spiky members.
  const std::string grp_name = fmt_to_text("(a,'.grp')", {va(run_stem(run_name))}, 256);
  std::int32_t total = 0;
  for (std::int32_t k = 1; k <= ngroup; ++k) {
    g.nspgr[k] = std::clamp(g.nspgr[k], 0, dims.group_members);
    compact_group(std::span<std::int32_t>(g.ispgr[k]), g.nspgr[k],
                  std::span<const std::int32_t>(g.ibad), std::span<const std::int32_t>(g.ispike));
    total += g.nspgr[k];
  }

  // The run's grouping file, in the layout of a groups file.
  {
    OutFile grp;
    open_out(grp, trimmed(grp_name));
    write_fmt(grp, "(1x,i5)", {vi(g.ngroup)});
    const Template& group_line = tmpl("(1x,i6,((10(1x,i5))))");
    Values v;
    for (std::int32_t k = 1; k <= ngroup; ++k) {
      v.clear();
      v.push_back(vi(-g.nspgr[k]));
      for (std::int32_t j = 1; j <= g.nspgr[k]; ++j) v.push_back(vi(g.ispgr[k][j]));
      write_fmt(grp, group_line, v);
    }
    close_out(grp);
  }

  // What the grouping file holds.
  write_fmt(std_out(), "(1x,i5,' spectra in ',i2,' groups to file ',a50)",
            {vi(total), vi(g.ngroup), va(grp_name)});
}
