// Detector groups holding their counts as a histogram: `data` [rows,
// channels] or [periods, rows, channels] in the group, or the entry's
// NXdata signal; boundaries from the group's time_of_flight, else the
// NXdata's.
#include <algorithm>
#include <cmath>

#include "nexus/walk.h"

namespace nx {

// Turns ntc starts into ntc + 1 boundaries in microseconds: the end of the last channel is
// appended, then the list is scaled, rounded to float and checked. The caller must have found the
// dataset already, as the result of numeric is used without a test for absence.
std::vector<float> channel_starts(Walk& w, const Node& n, const std::string& name,
                                  std::int64_t ntc) {
  const std::string& file = w.file;
  std::optional<Table> t = numeric(file, n, name);
  const std::string path = join(n.path, name);
  if (t->shape.dims.size() != 1 || static_cast<std::int64_t>(t->values.size()) != ntc)
    refuse(file, path + " has the shape " + dims_text(t->shape.dims) + ", [" +
                     std::to_string(ntc) + "] expected: the starts of the " +
                     std::to_string(ntc) + " channels");
  if (ntc < 2)
    refuse(file, path + " holds the start of one channel: its end cannot be known; "
                        "time_of_flight with 2 boundaries expected");
  // The last channel ends one width (its start less the one before) after
  // its start.
  std::vector<double> v = t->values;
  // Starts 10, 20 and 40 with ntc 3 have a last width of 20, so 60 is appended and the boundaries
  // become 10, 20, 40 and 60.
  v.push_back(v[v.size() - 1] + (v[v.size() - 1] - v[v.size() - 2]));
  // units_of gets a copy in which values and shape both count the appended end, so that the two
  // agree.
  Table ends = *t;
  ends.values = v;
  ends.shape.dims = {v.size()};
  const double f = units_of(file, ends, Quantity::time);
  std::vector<float> b(v.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    b[i] = to_float(v[i] * f);
    // The appended end is no value of the dataset, so a failure there names the last start
    // instead: with ntc 3, i = 3 reports value 3, which is v[2].
    if (!std::isfinite(b[i]))
      refuse(file, path + " value " + std::to_string(std::min(i + 1, v.size() - 1)) + " is " +
                       real_text(v[std::min(i, v.size() - 2)]) + ", not a finite time");
    // Compared after rounding, so two starts that differ in the dataset but are equal as float are
    // refused too.
    if (i > 0 && !(b[i] > b[i - 1]))
      refuse(file, path + " starts " + std::to_string(i) + " and " + std::to_string(i + 1) +
                       " (" + real_text(b[i - 1]) + " and " + real_text(b[i]) +
                       " microseconds) do not increase");
  }
  w.warn.push_back(file + ": " + path + " holds the starts of the channels; the last channel "
                   "is taken to end one width after its start, at " + real_text(b.back()) +
                   " microseconds");
  return b;
}

// Settles where the group's counts lie, then its rows, then its boundaries. The order matters: the
// shape goes through agree before w.ntc is used as the number of channels the boundaries must fit.
void histogram_group(Walk& w, const Node& n, GroupTables& g) {
  const std::string& file = w.file;
  const std::string counts = counts_name(n);
  if (!counts.empty()) {
    g.data_path = join(n.path, counts);
    g.data_shape = count_shape(file, n.group.id, counts, g.data_path, false);
    // The entry's NXdata may show these very counts (a link): then no other
    // group may take them as its own.
    if (!w.signal_name.empty() &&
        h5::same_object(n.group.id, counts, w.signal_group->group.id, w.signal_name))
      w.signal_taken = true;
  } else if (!w.signal_name.empty() && !w.signal_taken) {
    // The signal serves one group at most: signal_taken is set below once this group has it, and a
    // later group without counts of its own is then refused.
    g.data_path = join(w.signal_group->path, w.signal_name);
    g.data_shape = count_shape(file, w.signal_group->group.id, w.signal_name, g.data_path, false);
    g.data_from_nxdata = true;
  } else {
    refuse(file, n.path + " holds no data" +
                     (w.signal_taken ? std::string(", and the entry's NXdata signal is taken by an earlier group")
                                     : std::string(", and the entry has no NXdata signal to take")));
  }
  // The rows stand next to last with or without periods: [100, 500] and [2, 100, 500] both give
  // 100.
  const std::int64_t data_rows =
      static_cast<std::int64_t>(g.data_shape.dims[g.data_shape.dims.size() - 2]);
  // Without detector numbers the counts alone decide the number of rows; with them the two must
  // match, or counts would go to the wrong detectors.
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
  // The rows are tested alone first, so the product is formed only from a row count within
  // max_count.
  if (g.rows > max_count || g.rows * g.k > max_count)
    refuse(file, g.path + " has " + std::to_string(g.rows) + " rows of " +
                     std::to_string(g.k) + " detectors, too many for a run");
  agree(w, g.data_path, g.data_shape, false);
  // Boundaries: the group's own, else the entry's NXdata; or the channels'
  // starts (time_binning, a continuous source's chopper files).
  if (has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
    g.tcb = boundaries(file, n, "time_of_flight", w.ntc);
    g.tcb_path = join(n.path, "time_of_flight");
  } else if (has_child(n, "time_binning", h5::ObjKind::dataset)) {
    // Tried before the NXdata's time_of_flight: the group's own starts win over boundaries from
    // elsewhere, although the last end is then an assumed one.
    g.tcb = channel_starts(w, n, "time_binning", w.ntc);
    g.tcb_path = join(n.path, "time_binning");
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
