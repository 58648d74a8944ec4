#include "screening/write_groups.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "records/groups.h"
#include "records/limits.h"
#include "records/run_par.h"
#include "screening/files.h"
#include "screening/kernels.h"
#include "text/text.h"

void write_groups(const std::string& run_name) {
  auto& g = groups;
  const std::int32_t nspec = std::min(run_par.nspec, max_spec);
  const std::int32_t ngroup = std::min(g.ngroup, max_groups);

  // The result files of the run, written one after another and closed
  // together: spec.bad and the run's bad file, spike.dat, the run's groups.
  // Should one of them fail, those written before it are put in place
  // first, as closing each when it was written would have left them.
  std::vector<OutFile*> written;
  OutFile spec_bad, run_bad, spike, grp;
  std::int32_t total = 0;
  const std::string grp_name = fmt_to_text("(a,'.grp')", {va(run_stem(run_name))}, 256);
  try {
    const std::string bad_name = fmt_to_text("(a,'.bad')", {va(run_stem(run_name))}, 256);
    open_out(spec_bad, "spec.bad");
    open_out(run_bad, trimmed(bad_name));
    {
      // The same records in both, laid out once.
      const std::string marks =
          laid_out_records(&tmpl("(1x,i5,1x,i8)"), nspec, [&](std::int32_t i, Values& v) {
            v.push_back(vi(i + 1));
            v.push_back(vi(g.ibad[i + 1]));
          });
      write_lines(spec_bad, marks);
      write_lines(run_bad, marks);
    }
    written = {&spec_bad, &run_bad};

    // The spike counts.
    open_out(spike, "spike.dat");
    write_free(spike, {va("spike.dat")});
    for (int i = 0; i < 3; ++i) write_free(spike, std::span<const Value>());
    write_lines(spike, laid_out_records(nullptr, nspec, [&](std::int32_t i, Values& v) {
                  v.push_back(vi(i + 1));
                  v.push_back(vi(g.ispike[i + 1]));
                  v.push_back(vr(0.0f));
                }));
    written.push_back(&spike);

    // The groups without their bad and spiky members.
    for (std::int32_t k = 1; k <= ngroup; ++k) {
      g.nspgr[k] = std::clamp(g.nspgr[k], 0, max_spec_per_group);
      compact_group(std::span<std::int32_t>(g.ispgr[k]), g.nspgr[k],
                    std::span<const std::int32_t>(g.ibad), std::span<const std::int32_t>(g.ispike));
      total += g.nspgr[k];
    }

    // The run's grouping file, in the layout of a groups file.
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
    written.push_back(&grp);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    close_together(written);
    std::rethrow_exception(failure);
  }
  close_together(written);

  // What the grouping file holds.
  write_fmt(std_out(), "(1x,i5,' spectra in ',i2,' groups to file ',a50)",
            {vi(total), vi(g.ngroup), va(grp_name)});
}
