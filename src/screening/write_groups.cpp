#include "screening/write_groups.h"

#include <algorithm>
#include <string>
#include <vector>

#include "records/dims.h"
#include "records/groups.h"
#include "records/limits.h"
#include "records/run_par.h"
#include "screening/files.h"
#include "screening/kernels.h"
#include "text/text.h"
#include "threads/threads.h"

namespace {

// Records laid out in this many at a time on a thread.
constexpr std::int32_t piece = 512;

// The records of a run's result files, laid out together on the threads:
// the bad marks (one text for spec.bad and the run's bad file), the spike
// counts and each group's line of the grouping file, '\n' after each
// record, for write_lines.
struct ResultTexts {
  std::vector<std::string> marks, spikes, group_lines;
};

std::string joined(const std::vector<std::string>& parts) {
  std::size_t size = 0;
  for (const std::string& p : parts) size += p.size();
  std::string all;
  all.reserve(size);
  for (const std::string& p : parts) all += p;
  return all;
}

ResultTexts laid_out_results(std::int32_t nspec, std::int32_t ngroup) {
  const auto& g = groups;
  const Template& mark_line = tmpl("(1x,i5,1x,i8)");
  const Template& group_line = tmpl("(1x,i6,((10(1x,i5))))");
  const std::int32_t spec_pieces = (nspec + piece - 1) / piece;
  ResultTexts r;
  r.marks.resize(static_cast<std::size_t>(spec_pieces));
  r.spikes.resize(static_cast<std::size_t>(spec_pieces));
  r.group_lines.resize(static_cast<std::size_t>(ngroup));
  // Task t: piece t of the marks, then piece t of the spike counts, then
  // group t + 1 (the groups are few; each is one record of many values).
  const std::int32_t tasks = 2 * spec_pieces + ngroup;
  // Under a limit on the address space in this thread alone, in order, so
  // that the memory taken is taken in the same order every time.
  const std::int32_t per_call = address_space_limited() ? std::max(tasks, 1) : 1;
  for_pieces(tasks, per_call, [&](std::int32_t begin, std::int32_t end) {
    Values v;
    for (std::int32_t t = begin; t < end; ++t) {
      if (t < 2 * spec_pieces) {
        const bool spike = t >= spec_pieces;
        const std::int32_t p = spike ? t - spec_pieces : t;
        std::string& out = spike ? r.spikes[static_cast<std::size_t>(p)]
                                 : r.marks[static_cast<std::size_t>(p)];
        const std::int32_t last = std::min(nspec, (p + 1) * piece);
        for (std::int32_t i = p * piece; i < last; ++i) {
          v.clear();
          v.push_back(vi(i + 1));
          if (spike) {
            v.push_back(vi(g.ispike[i + 1]));
            v.push_back(vr(0.0f));
            out += free_record(v);
          } else {
            v.push_back(vi(g.ibad[i + 1]));
            append_records(mark_line, v, out);
          }
          out += '\n';
        }
        continue;
      }
      const std::int32_t k = t - 2 * spec_pieces + 1;
      std::string& out = r.group_lines[static_cast<std::size_t>(k - 1)];
      v.clear();
      v.push_back(vi(-g.nspgr[k]));
      for (std::int32_t j = 1; j <= g.nspgr[k]; ++j) v.push_back(vi(g.ispgr[k][j]));
      append_records(group_line, v, out);
      out += '\n';
    }
  });
  return r;
}

}  // namespace

void write_groups(const std::string& run_name) {
  auto& g = groups;
  const std::int32_t nspec = std::min(run_par.nspec, dims.spectra);
  const std::int32_t ngroup = std::min(g.ngroup, max_groups);

  const std::string bad_name = fmt_to_text("(a,'.bad')", {va(run_stem(run_name))}, 256);
  OutFile spec_bad;
  open_out(spec_bad, "spec.bad");
  OutFile run_bad;
  open_out(run_bad, trimmed(bad_name));

  // The groups without their bad and spiky members.
  const std::string grp_name = fmt_to_text("(a,'.grp')", {va(run_stem(run_name))}, 256);
  std::int32_t total = 0;
  for (std::int32_t k = 1; k <= ngroup; ++k) {
    g.nspgr[k] = std::clamp(g.nspgr[k], 0, dims.group_members);
    compact_group(std::span<std::int32_t>(g.ispgr[k]), g.nspgr[k],
                  std::span<const std::int32_t>(g.ibad), std::span<const std::int32_t>(g.ispike));
    total += g.nspgr[k];
  }

  // Every record of the four files, laid out at once.
  const ResultTexts texts = laid_out_results(nspec, ngroup);

  // The bad marks, to spec.bad and to the run's bad file.
  {
    const std::string marks = joined(texts.marks);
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
    write_lines(spike, joined(texts.spikes));
    close_out(spike);
  }

  // The run's grouping file, in the layout of a groups file.
  {
    OutFile grp;
    open_out(grp, trimmed(grp_name));
    write_fmt(grp, "(1x,i5)", {vi(g.ngroup)});
    write_lines(grp, joined(texts.group_lines));
    close_out(grp);
  }

  // What the grouping file holds.
  write_fmt(std_out(), "(1x,i5,' spectra in ',i2,' groups to file ',a50)",
            {vi(total), vi(g.ngroup), va(grp_name)});
}
