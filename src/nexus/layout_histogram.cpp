// Detector groups holding their counts as a histogram: `data` [rows,
// channels] or [periods, rows, channels] in the group, or the entry's
// NXdata signal; boundaries from the group's time_of_flight, else the
// NXdata's.
#include "nexus/walk.h"

namespace nx {

void histogram_group(Walk& w, const Node& n, GroupTables& g) {
  const std::string& file = w.file;
  if (has_child(n, "data", h5::ObjKind::dataset)) {
    g.data_path = join(n.path, "data");
    g.data_shape = count_shape(file, n.group.id, "data", g.data_path, false);
  } else if (!w.signal_name.empty() && !w.signal_taken) {
    g.data_path = join(w.signal_group->path, w.signal_name);
    g.data_shape = count_shape(file, w.signal_group->group.id, w.signal_name, g.data_path, false);
    g.data_from_nxdata = true;
  } else {
    refuse(file, n.path + " holds no data" +
                     (w.signal_taken ? std::string(", and the entry's NXdata signal is taken by an earlier group")
                                     : std::string(", and the entry has no NXdata signal to take")));
  }
  const std::int64_t data_rows =
      static_cast<std::int64_t>(g.data_shape.dims[g.data_shape.dims.size() - 2]);
  if (!g.has_numbers) {
    g.rows = data_rows;
    g.numbers_dims = {static_cast<std::uint64_t>(data_rows)};
  } else if (data_rows != g.rows) {
    if (g.data_from_nxdata)
      refuse(file, n.path + " holds no data, and the entry's NXdata signal " + g.data_path +
                       " has " + std::to_string(data_rows) + " rows, " +
                       std::to_string(g.rows) + " expected (as detector_number)");
    refuse(file, g.data_path + " has " + std::to_string(data_rows) + " rows, " +
                     std::to_string(g.rows) + " expected (as detector_number)");
  }
  if (g.data_from_nxdata) w.signal_taken = true;
  if (g.rows < 1) refuse(file, g.data_path + " holds no row");
  if (g.rows > max_count || g.rows * g.k > max_count)
    refuse(file, g.path + " has " + std::to_string(g.rows) + " rows of " +
                     std::to_string(g.k) + " detectors, too many for a run");
  agree(w, g.data_path, g.data_shape, false);
  // Boundaries: the group's own, else the entry's NXdata.
  if (has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
    g.tcb = boundaries(file, n, "time_of_flight", w.ntc);
    g.tcb_path = join(n.path, "time_of_flight");
  } else if (w.signal_group && has_child(*w.signal_group, "time_of_flight", h5::ObjKind::dataset)) {
    g.tcb = boundaries(file, *w.signal_group, "time_of_flight", w.ntc);
    g.tcb_path = join(w.signal_group->path, "time_of_flight");
  } else {
    refuse(file, n.path + " holds no time_of_flight, and the entry's NXdata none either: " +
                     std::to_string(w.ntc + 1) + " boundaries expected for " +
                     std::to_string(w.ntc) + " channels");
  }
}

}  // namespace nx
