// The HDF5 tree as the NeXus walk reads it: groups by class, numbers and
// texts of datasets, units, and the refusals that name the file and path.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "nexus/h5.h"
#include "nexus/reader.h"
#include "text/diagnostics.h"
#include "text/fail.h"

namespace nx {

// ---- refusals ------------------------------------------------------------------

[[noreturn]] void refuse(const std::string& file, const std::string& what) {
  // What the library could not do for want of memory is no fault of the file.
  if (h5::memory_lacking())
    throw FatalError(file + ": " + out_of_memory_text().insert(13, " in the HDF5 library"));
  throw FatalError(file + ": " + what);
}

std::string dims_text(const std::vector<std::uint64_t>& d) {
  std::string t = "[";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) t += ", ";
    t += std::to_string(d[i]);
  }
  return t + "]";
}

std::string real_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// ---- units ---------------------------------------------------------------------

std::string lower(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  return t;
}

bool one_of(const std::string& u, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (u == n) return true;
  return false;
}

// The factor that takes a value in `unit` to microseconds, metres or degrees.
std::optional<double> unit_factor(Quantity q, const std::string& unit) {
  const std::string u = lower(unit);
  switch (q) {
    case Quantity::time:
      if (one_of(u, {"microsecond", "microseconds", "us", "\xc2\xb5s", "\xce\xbcs", "usec",
                     "microsec"}))
        return 1.0;
      if (one_of(u, {"millisecond", "milliseconds", "ms", "msec"})) return 1000.0;
      if (one_of(u, {"second", "seconds", "s", "sec"})) return 1.0e6;
      if (one_of(u, {"nanosecond", "nanoseconds", "ns", "nsec"})) return 1.0e-3;
      return std::nullopt;
    case Quantity::length:
      if (one_of(u, {"m", "metre", "metres", "meter", "meters"})) return 1.0;
      if (one_of(u, {"mm", "millimetre", "millimetres", "millimeter", "millimeters"})) return 1.0e-3;
      if (one_of(u, {"cm", "centimetre", "centimetres", "centimeter", "centimeters"})) return 1.0e-2;
      return std::nullopt;
    case Quantity::angle:
      if (one_of(u, {"deg", "degree", "degrees"})) return 1.0;
      if (one_of(u, {"rad", "radian", "radians"})) return 180.0 / 3.14159265358979323846;
      return std::nullopt;
  }
  return std::nullopt;
}

const char* default_unit(Quantity q) {
  switch (q) {
    case Quantity::time: return "microseconds";
    case Quantity::length: return "metres";
    case Quantity::angle: return "degrees";
  }
  return "";
}

// ---- reading the tree ------------------------------------------------------------

std::string join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// The class of every child group of `n`, read once. A group that cannot be
// opened is refused: passed over, its spectra would be missing.
void read_classes(const std::string& file, Node& n) {
  n.kid_class.assign(n.kids.size(), std::string());
  for (std::size_t i = 0; i < n.kids.size(); ++i) {
    const h5::Child& c = n.kids[i];
    if (c.kind != h5::ObjKind::group) continue;
    h5::Handle g = h5::open_group(n.group.id, c.name);
    if (!g.ok())
      refuse(file, join(n.path, c.name) + " cannot be opened as a group (" + h5::error_detail() + ")");
    const std::optional<std::string> cls = h5::attr_text(g.id, "NX_class");
    if (cls) n.kid_class[i] = *cls;
  }
  h5::error_detail();
}


bool has_child(const Node& n, const std::string& name, h5::ObjKind kind) {
  for (const h5::Child& c : n.kids)
    if (c.name == name && c.kind == kind) return true;
  return false;
}

Node open_node(const std::string& file, hid_t loc, const std::string& parent,
               const std::string& name) {
  Node n;
  n.path = join(parent, name);
  n.group = h5::open_group(loc, name);
  if (!n.group.ok() || !h5::children(n.group.id, n.kids))
    refuse(file, n.path + " cannot be read as a group (" + h5::error_detail() + ")");
  read_classes(file, n);
  return n;
}

// The child groups of `n` of class `nx_class`, in name order.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t i1 = i, j1 = j;
      while (i1 < a.size() && digit(a[i1])) ++i1;
      while (j1 < b.size() && digit(b[j1])) ++j1;
      // The numbers compared without their leading zeros: by length, then digit by digit.
      std::size_t i0 = i, j0 = j;
      while (i0 + 1 < i1 && a[i0] == '0') ++i0;
      while (j0 + 1 < j1 && b[j0] == '0') ++j0;
      if (i1 - i0 != j1 - j0) return i1 - i0 < j1 - j0;
      const int c = a.compare(i0, i1 - i0, b, j0, j1 - j0);
      if (c != 0) return c < 0;
      i = i1;
      j = j1;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;  // "bank01" and "bank1": byte order decides
}

std::vector<std::string> groups_of_class(const Node& n, const char* nx_class) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n.kids.size(); ++i)
    if (n.kid_class[i] == nx_class) names.push_back(n.kids[i].name);
  std::stable_sort(names.begin(), names.end(), natural_less);
  return names;
}

// A numeric dataset of `n` read whole as 64-bit reals; nullopt when absent.
std::optional<Table> numeric(const std::string& file, const Node& n, const std::string& name) {
  if (!has_child(n, name, h5::ObjKind::dataset)) return std::nullopt;
  Table t;
  t.path = join(n.path, name);
  h5::Handle ds = h5::open_dataset(n.group.id, name);
  if (!ds.ok() || !h5::shape(ds.id, t.shape))
    refuse(file, t.path + " cannot be read (" + h5::error_detail() + ")");
  if (t.shape.type_class != H5T_INTEGER && t.shape.type_class != H5T_FLOAT)
    refuse(file, t.path + " holds " + h5::type_name(t.shape) + " values, numbers expected");
  if (t.shape.elements() > max_table_values)
    refuse(file, t.path + " holds " + std::to_string(t.shape.elements()) +
                     " values, more than the " + std::to_string(max_table_values) +
                     " a table may hold");
  if (!h5::read_reals(ds.id, t.values))
    refuse(file, t.path + " cannot be read (" + h5::error_detail() + ")");
  t.units = h5::attr_text(ds.id, "units").value_or("");
  return t;
}

// The factor of a dataset's `units` attribute for quantity q.
double units_of(const std::string& file, const Table& t, Quantity q) {
  const std::string& u = t.units;
  if (lower(u).empty()) return 1.0;
  const std::optional<double> f = unit_factor(q, u);
  if (!f)
    refuse(file, t.path + " has the unit \"" + u + "\", which is not a unit of " +
                     (q == Quantity::time ? "time" : q == Quantity::length ? "length" : "angle") +
                     " known here (" + default_unit(q) + " when absent)");
  return *f;
}

// A number in unit q, stored as a scalar or a one-element array.
std::optional<double> scalar(const std::string& file, const Node& n, const std::string& name,
                             Quantity q, bool converted) {
  std::optional<Table> t = numeric(file, n, name);
  if (!t) return std::nullopt;
  if (t->values.size() != 1)
    refuse(file, t->path + " holds " + std::to_string(t->values.size()) +
                     " values, one expected");
  return t->values[0] * (converted ? units_of(file, *t, q) : 1.0);
}

// A text dataset (a scalar or the first element); "" when absent.
std::string text_of(const Node& n, const std::string& name) {
  if (!has_child(n, name, h5::ObjKind::dataset)) return "";
  h5::Handle ds = h5::open_dataset(n.group.id, name);
  std::string s;
  if (!ds.ok() || !h5::read_text(ds.id, s)) {
    h5::error_detail();
    return "";
  }
  return s;
}

// A 32-bit real, infinite beyond the range of one.
float to_float(double v) {
  if (v > 3.4028234663852886e38) return HUGE_VALF;
  if (v < -3.4028234663852886e38) return -HUGE_VALF;
  return static_cast<float>(v);
}

// A whole number from a value read as a real: cut to the range of the
// integer (NaN as 0), never beyond it.
std::int64_t whole64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}
std::int32_t whole32(double v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(whole64(v), INT32_MIN, INT32_MAX));
}

}  // namespace nx
