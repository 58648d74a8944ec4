// The tables every layout's groups share: detector numbers, per-detector
// geometry, boundaries, and the shape of a counts dataset.
#include <cmath>

#include "nexus/walk.h"

namespace nx {

// The first counts dataset to come here fixes the walk's channel and period numbers, which are
// negative until then, together with its path for later messages; each one after it must match
// both. The shape needs at least one dimension, which count_shape makes sure of. The result tells
// whether the leading dimension is periods: a monitor of [5, 100] has 5 periods of 100 channels
// and gives true, while the same shape for detectors is 5 rows of 100 channels, one period, and
// gives false.
bool agree(Walk& w, const std::string& path, const h5::Shape& s, bool monitor) {
  const std::string& file = w.file;
  const std::int64_t c = static_cast<std::int64_t>(s.dims.back());
  const bool periods = s.dims.size() == (monitor ? 2u : 3u);
  const std::int64_t p = periods ? static_cast<std::int64_t>(s.dims[0]) : 1;
  if (w.ntc < 0) {
    w.ntc = c;
    w.ntc_from = path;
  } else if (c != w.ntc) {
    refuse(file, path + " holds " + std::to_string(c) + " channels, " + std::to_string(w.ntc) +
                     " expected (as " + w.ntc_from + ")");
  }
  if (w.nper < 0) {
    w.nper = p;
    w.nper_from = path;
  } else if (p != w.nper) {
    refuse(file, path + " holds " + std::to_string(p) + " period" + (p == 1 ? "" : "s") +
                     ", " + std::to_string(w.nper) + " expected (as " + w.nper_from + ")");
  }
  // A first dataset with a zero dimension has just been recorded as the expected shape, so the
  // comparisons above cannot catch it; these two do.
  if (c < 1) refuse(file, path + " holds no time channel");
  if (p < 1) refuse(file, path + " holds no period");
  return periods;
}

// The order of the list decides when a group holds both names: data wins over counts.
std::string counts_name(const Node& n) {
  for (const char* name : {"data", "counts"})
    if (has_child(n, name, h5::ObjKind::dataset)) return name;
  return "";
}

bool holds_own_events(const Node& n) {
  return has_child(n, "event_time_offset", h5::ObjKind::dataset);
}

// Fills the number fields of g from detector_number or, failing that, from pixel_id; with neither,
// g stays as it was. The numbers are kept flat in row order, so detector j of row i is g.numbers[i
// * k + j], and per_detector later relies on rows, k and numbers_dims as set here.
void read_numbers(const std::string& file, const Node& n, GroupTables& g) {
  std::optional<Table> numbers;
  if (has_child(n, "detector_number", h5::ObjKind::dataset)) {
    numbers = numeric(file, n, "detector_number");
    g.numbers_name = "detector_number";
  } else if (has_child(n, "pixel_id", h5::ObjKind::dataset)) {
    // Pixel ids of any rank, one detector each, in the order they are
    // stored; the geometry may take their shape.
    numbers = numeric(file, n, "pixel_id");
    g.numbers_name = "pixel_id";
    g.zero_is_detector = true;
    if (numbers->shape.type_class != H5T_INTEGER)
      refuse(file, numbers->path + " holds " + h5::type_name(numbers->shape) +
                       " values, integer detector numbers expected");
    g.rows = static_cast<std::int64_t>(numbers->values.size());
    g.k = 1;
    g.has_numbers = true;
    g.numbers_dims = numbers->shape.dims;
    // A scalar dataset has no dimensions but holds one value; writing its shape as {1} keeps the
    // product of the dimensions equal to rows.
    if (g.numbers_dims.empty()) g.numbers_dims = {1};
    for (double v : numbers->values) g.numbers.push_back(whole64(v));
    return;
  }
  if (!numbers) return;
  if (numbers->shape.type_class != H5T_INTEGER)
    refuse(file, numbers->path + " holds " + h5::type_name(numbers->shape) +
                     " values, integer detector numbers expected");
  const auto& d = numbers->shape.dims;
  if (d.size() != 1 && d.size() != 2)
    refuse(file, numbers->path + " has the shape " + dims_text(d) +
                     ", [rows] or [rows, detectors of a row] expected");
  // [1000] gives 1000 rows of one detector, [200, 5] gives 200 rows of five. Zero rows are let
  // through and make per_detector return an empty table; zero detectors to a row are refused.
  g.rows = static_cast<std::int64_t>(d[0]);
  g.k = d.size() == 2 ? static_cast<std::int64_t>(d[1]) : 1;
  if (g.k < 1) refuse(file, numbers->path + " has the shape " + dims_text(d) + ", no detector to a row");
  g.has_numbers = true;
  g.numbers_dims = d;
  for (double v : numbers->values) g.numbers.push_back(whole64(v));
}

// A per-detector table of `name`: the shape of the detector numbers, one
// value per row, or one for the whole group; `fallback` when absent.
std::vector<float> per_detector(const std::string& file, const Node& n, const GroupTables& g,
                                const std::string& name, Quantity q, bool converted,
                                float fallback) {
  const std::size_t cells = static_cast<std::size_t>(g.rows * g.k);
  std::vector<float> out(cells, fallback);
  std::optional<Table> t = numeric(file, n, name);
  if (!t) return out;
  const double f = converted ? units_of(file, *t, q) : 1.0;
  const std::size_t nv = t->values.size();
  if (cells == 0) return out;
  // One value per detector, per row, or one for all.
  const bool per_cell = nv == cells && t->shape.dims == g.numbers_dims;
  // A [200] table for numbers of [200, 5] is one value per row. A flat [1000] table is refused
  // there although its size fits, since per_cell wants the very shape of the numbers.
  const bool per_row = nv == static_cast<std::size_t>(g.rows) && t->shape.dims.size() <= 1;
  if (!per_cell && !per_row && nv != 1) {
    std::string want = g.k > 1 ? "[" + std::to_string(g.rows) + ", " + std::to_string(g.k) +
                                     "] (as detector_number), "
                               : "";
    refuse(file, t->path + " has the shape " + dims_text(t->shape.dims) + ", " + want + "[" +
                     std::to_string(g.rows) + "] (one per row) or one value expected");
  }
  const std::size_t k = static_cast<std::size_t>(g.k);
  for (std::size_t i = 0; i < cells; ++i) {
    // With k = 5, cells 0 to 4 take the value of row 0 and cell 12 that of row 12 / 5 = 2. When
    // both flags hold, k is 1 and either choice reads the same value.
    const double v = per_cell ? t->values[i] : per_row ? t->values[i / k] : t->values[0];
    out[i] = to_float(v * f);
  }
  return out;
}

// Time-of-flight boundaries of `name` in `n`, converted to microseconds.
std::vector<float> boundaries(const std::string& file, const Node& n, const std::string& name,
                              std::int64_t ntc) {
  std::optional<Table> t = numeric(file, n, name);
  const std::string path = join(n.path, name);
  // A negative ntc asks for the number of channels to be taken from the dataset itself: 101
  // boundaries give 100 channels. The dataset must exist in n, since its table is used without a
  // test.
  if (ntc < 0) {  // events: as many channels as the boundaries give
    if (t->shape.dims.size() != 1 || t->values.size() < 2)
      refuse(file, path + " has the shape " + dims_text(t->shape.dims) +
                       ", [channels + 1] boundaries expected");
    if (t->values.size() > static_cast<std::size_t>(max_event_channels) + 1)
      refuse(file, path + " holds " + std::to_string(t->values.size()) +
                       " boundaries, more than the " + std::to_string(max_event_channels + 1) +
                       " of the most channels");
    ntc = static_cast<std::int64_t>(t->values.size()) - 1;
  }
  // These two tests matter for a given ntc, that of the counts; in the events case the checks
  // above have settled both already.
  if (t->shape.dims.size() != 1)
    refuse(file, path + " has the shape " + dims_text(t->shape.dims) + ", [" +
                     std::to_string(ntc + 1) + "] expected for " + std::to_string(ntc) +
                     " channels");
  if (static_cast<std::int64_t>(t->values.size()) != ntc + 1)
    refuse(file, path + " holds " + std::to_string(t->values.size()) + " values, " +
                     std::to_string(ntc + 1) + " expected for " + std::to_string(ntc) +
                     " channels");
  const double f = units_of(file, *t, Quantity::time);
  std::vector<float> b(t->values.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Conversion and rounding to 32 bits come before the tests, so that what is checked is what is
    // kept. Times of 20000.0001 and 20000.0002 microseconds differ as doubles but round to the
    // same float, and are refused as not increasing.
    b[i] = to_float(t->values[i] * f);
    if (!std::isfinite(b[i]))
      refuse(file, path + " boundary " + std::to_string(i + 1) + " is " +
                       real_text(t->values[i]) + ", not a finite time");
    // The previous boundary has passed the finite test by now, so this comparison involves no NaN.
    if (i > 0 && !(b[i] > b[i - 1]))
      refuse(file, path + " boundaries " + std::to_string(i) + " and " + std::to_string(i + 1) +
                       " (" + real_text(b[i - 1]) + " and " + real_text(b[i]) +
                       " microseconds) do not increase");
  }
  return b;
}

// The counts dataset of a group: integer, of rank `lo` or `lo + 1`.
h5::Shape count_shape(const std::string& file, hid_t loc, const std::string& name,
                      const std::string& path, bool monitor) {
  // The dataset is opened by name relative to loc, while path serves the messages alone. The
  // handle closes it on return; only the shape outlives the call.
  h5::Handle ds = h5::open_dataset(loc, name);
  h5::Shape s;
  if (!ds.ok() || !h5::shape(ds.id, s))
    refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
  // Detectors have rank 2 or 3 and monitors 1 or 2, the larger rank adding periods in front. agree
  // tells the two apart by the same ranks, so both must change together.
  const std::size_t lo = monitor ? 1 : 2;
  if (s.dims.size() != lo && s.dims.size() != lo + 1)
    refuse(file, path + " has rank " + std::to_string(s.dims.size()) + " " +
                     dims_text(s.dims) + ", " +
                     (monitor ? "[channels] or [periods, channels]"
                              : "[rows, channels] or [periods, rows, channels]") +
                     " expected");
  // An enumeration is a class of its own to the library, so it is refused here even though it is
  // stored as integers.
  if (s.type_class != H5T_INTEGER)
    refuse(file, path + " holds " + h5::type_name(s) + " values, integer counts expected");
  if (s.type_size > 8) refuse(file, path + " holds integers of " + std::to_string(8 * s.type_size) + " bits, counts of at most 64 expected");
  return s;
}

}  // namespace nx
