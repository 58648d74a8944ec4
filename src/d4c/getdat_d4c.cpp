// Counts of one D4C run file into the block buffer: the monitor count and the
// 576 cell counts go to the spectra of the detector set built for the file's
// position, two words (channels 0 and 1) per spectrum.
#include "d4c/getdat_d4c.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "d4c/d4c_format.h"
#include "records/local_data.h"
#include "records/run_par.h"
#include "text/text.h"

namespace {

// What a D4C run file holds: d4c_vals(1) the monitor count, then the cells
// of banks 1..9 in file order.
struct D4cFile {
  float monitor = 0.0f;
  float angle = 0.0f;
  std::array<std::int32_t, det_per_set + 1> d4c_vals{};
};

[[noreturn]] void short_file(std::string_view path, std::string_view what) {
  throw FatalError("getdat_d4c: run file " + std::string(path) + " ends or cannot be read " +
                   std::string(what));
}

void pass_records(InFile& f, std::int32_t n, std::string_view path, std::string_view what) {
  std::string rec;
  for (std::int32_t i = 0; i < n; ++i)
    if (!read_record(f, rec)) short_file(path, what);
}

void read_d4c_file(InFile& f, std::string_view path, D4cFile& d) {
  read_sample_record(f, "getdat_d4c", path);

  pass_records(f, monitor_record - 1, path, "before its monitor record");
  if (read_free(f, {pr(d.monitor)}, true) != ReadStatus::ok)
    short_file(path, "at its monitor count");
  pass_records(f, angle_record - monitor_record - 1, path, "before its angle record");
  float first = 0.0f;
  if (read_free(f, {pr(first), pr(d.angle)}, true) != ReadStatus::ok)
    short_file(path, "at its angle record");
  pass_records(f, records_before_counts, path, "before its bank counts");

  std::vector<Place> cells;
  for (std::int32_t b = 1; b <= banks_per_set; ++b) {
    cells.clear();
    for (std::int32_t c = 0; c < cells_per_bank; ++c)
      cells.push_back(pi(d.d4c_vals[static_cast<std::size_t>(cells_per_bank * (b - 1) + 2 + c)]));
    if (read_free(f, cells, true) != ReadStatus::ok)
      short_file(path, "in the counts of bank " + std::to_string(b));
    if (b < banks_per_set)
      pass_records(f, records_between_banks, path, "after the counts of bank " + std::to_string(b));
  }
}

// The first-bank angles of the sets built so far, for messages: the module
// of the detector after each set's monitor.
std::string set_angles() {
  std::string list;
  for (std::int32_t d = 1; d < run_par.ndet; ++d)
    if (run_par.modn[d] == 1)
      list += (list.empty() ? "" : ", ") + real_text(run_par.mod_angle[run_par.det_mod[d + 1]]);
  return list.empty() ? "none" : list;
}

[[noreturn]] void no_set(std::string_view path, float angle) {
  throw FatalError("getdat_d4c: run file " + std::string(path) + " was taken at bank angle " +
                   real_text(angle) +
                   ", which is the first bank of no detector set (sets start at " +
                   set_angles() + "); its counts cannot be placed");
}

}  // namespace

void getdat_d4c(const std::string& path) {
  const std::string_view used(path.data(), used_len(path));
  InFile f;
  errno = 0;
  if (!open_in(f, used)) {
    const std::int32_t status = errno != 0 ? errno : 2;
    write_fmt(std_out(), "(/'getdat_D4C> Error code ',i3,' when opening file: ',a)",
              {vi(status), va(std::string_view(path).substr(0, 50))});
    throw FatalError("getdat_d4c: cannot open run file " + std::string(used) +
                     "; its counts would be missing from the screening");
  }
  D4cFile d;
  read_d4c_file(f, used, d);
  close_in(f);

  // The monitor count, cut toward zero; refuse one that no integer holds.
  if (!(d.monitor >= -2147483648.0f && d.monitor < 2147483648.0f))
    throw FatalError("getdat_d4c: run file " + std::string(used) + " gives the monitor count " +
                     real_text(d.monitor));
  d.d4c_vals[1] = static_cast<std::int32_t>(d.monitor);

  // The bank of the file's first angle; module 1 (a monitor) is not considered.
  std::int32_t idx = 0;
  for (std::int32_t k = 2; k <= run_par.nmod && idx == 0; ++k)
    if (std::fabs(run_par.mod_angle[k] - d.angle) < same_angle) idx = k;
  if (idx == 0) no_set(used, d.angle);

  // The span of spectra from module idx-1 to module idx+8.
  std::int32_t first = 0;
  std::int32_t last = 0;
  for (std::int32_t s = 1; s <= run_par.nspec; ++s) {
    const std::int32_t m = run_par.det_mod[run_par.det_of_spec[s]];
    if (m == idx - 1 && first == 0) first = s;
    if (m == idx + 8) last = s;
    if (m > idx + 8) break;
  }
  // The counts belong to one whole set: its monitor first, its ninth bank
  // last. A match with a later bank of a set is another position.
  if (first == 0 || last - first + 1 != det_per_set || run_par.modn[run_par.det_of_spec[first]] != 1)
    no_set(used, d.angle);

  if (local_data.blk_first < 1 || local_data.blk_last > max_spec ||
      2 * (local_data.blk_last - local_data.blk_first + 1) > max_block_words)
    throw FatalError("getdat_d4c: block of spectra " + std::to_string(local_data.blk_first) +
                     " to " + std::to_string(local_data.blk_last) + " does not fit the buffer");
  for (std::int32_t s = local_data.blk_first; s <= local_data.blk_last; ++s) {
    const std::int32_t t = s - local_data.blk_first;
    local_data.blk_counts[2 * t + 1] = 0;
    local_data.blk_counts[2 * t + 2] =
        first <= s && s <= last ? d.d4c_vals[static_cast<std::size_t>(s - first + 1)] : 0;
  }
}
