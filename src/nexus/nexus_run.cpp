#include "nexus/nexus_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <map>
#include <set>

#include "nexus/h5.h"
#include "text/diagnostics.h"
#include "text/text.h"
#include "threads/threads.h"

#include <zlib.h>

namespace {

// The largest table read whole (detector numbers, geometry, boundaries):
// far above any real instrument, so that a damaged shape costs no memory.
constexpr std::uint64_t max_table_values = 1u << 20;
// The largest detector and spectrum counts taken before the stages' own
// limits refuse them.
constexpr std::int64_t max_count = 1 << 20;
// The most channels events are histogrammed into (the stages take fewer).
constexpr std::int64_t max_event_channels = 65534;
// Events read at a time through the HDF5 library, and by one piece of work
// straight from the file.
constexpr std::uint64_t batch_events = 1u << 22;
constexpr std::uint64_t piece_events = 1u << 16;

// ---- the open file ---------------------------------------------------------

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

// What the counts of a file need, kept for every file opened.
struct Kept {
  FileId id;
  NexusRun run;  // without the detector tables
};

// Deflated chunks of event datasets read as stored, to be decompressed by
// all threads at once.
struct PackedChunks {
  struct One {
    const std::string* path = nullptr;  // of its dataset
    std::uint64_t first = 0;            // its first event
    std::vector<unsigned char> bytes;
    std::uint32_t mask = 0;
    unsigned char* to = nullptr;
    std::size_t size = 0;  // decompressed
    char failed = 0;
  };
  std::vector<One> chunks;
  std::size_t used = 0;  // chunks[0 .. used - 1] hold this batch's
};

struct State {
  NexusRun run;
  FileId id;
  bool have_table = false;
  bool full = false;  // run holds the detector tables too
  bool is_open = false;
  std::string path;   // of the open file
  std::map<std::string, Kept> kept;
  h5::Handle file;
  // The file open for counts read straight from it, and its size then.
  int fd = -1;
  std::uint64_t fd_size = 0;
  std::set<std::string> warned;  // files whose warnings have been given
  // Boundaries for event runs: the option's, and the reference run's.
  std::vector<float> tof_bins, reference_tcb;
  // Events of numbers no row lists, per file and event source, until every
  // source of the file has been counted once and the file's warning given.
  std::map<std::string, std::map<std::string, EventTally>> tallies;
  std::set<std::string> tally_said;
  // Per piece of the events: its counts and its buffers.
  std::vector<std::vector<std::uint32_t>> piece_counts;
  std::vector<std::vector<unsigned char>> piece_ids, piece_tofs;
  std::vector<unsigned char> batch_ids, batch_tofs;
  PackedChunks packed;
};
State& state() {
  static State s;
  return s;
}

void close_direct(State& st) {
  if (st.fd >= 0) ::close(st.fd);
  st.fd = -1;
  st.fd_size = 0;
}

// Open the file for counts read straight from it; nothing when it cannot be.
void open_direct(State& st, const std::string& path) {
  close_direct(st);
  st.fd = ::open(h5::name_to_open(path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat s;
  if (st.fd >= 0 && ::fstat(st.fd, &s) == 0 && s.st_size > 0) {
    st.fd_size = static_cast<std::uint64_t>(s.st_size);
    return;
  }
  close_direct(st);
}

// `bytes` bytes at `offset` of the directly opened file, whole; false when
// the file ends before them or the read fails.
bool pread_whole(int fd, void* to, std::size_t bytes, std::uint64_t offset) {
  char* p = static_cast<char*>(to);
  while (bytes > 0) {
    const ssize_t got = ::pread(fd, p, bytes, static_cast<off_t>(offset));
    if (got <= 0) return false;
    p += got;
    bytes -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool file_id(const std::string& path, FileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// The file the HDF5 library reads while a reader call runs, for a signal
// handler: a fixed buffer and a flag, set around every call that reaches the
// library.
char g_file_in_library[4096];
std::atomic<bool> g_in_library{false};
std::atomic<std::uint64_t> g_call{0}, g_calls{0};

struct InLibrary {
  bool outer = false;  // the outermost of nested guards
  explicit InLibrary(const std::string& path) {
    if (g_in_library.load()) return;
    outer = true;
    const std::size_t n = std::min(path.size(), sizeof g_file_in_library - 1);
    std::memcpy(g_file_in_library, path.data(), n);
    g_file_in_library[n] = '\0';
    g_in_library.store(true);
    g_call.store(++g_calls);
  }
  ~InLibrary() {
    if (!outer) return;
    g_call.store(0);
    g_in_library.store(false);
  }
  InLibrary(const InLibrary&) = delete;
  InLibrary& operator=(const InLibrary&) = delete;
};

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

enum class Quantity { time, length, angle };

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

struct Node {
  std::string path;
  h5::Handle group;
  std::vector<h5::Child> kids;
  std::vector<std::string> kid_class;  // the NX_class of each child group ("" for others)
};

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
std::vector<std::string> groups_of_class(const Node& n, const char* nx_class) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n.kids.size(); ++i)
    if (n.kid_class[i] == nx_class) names.push_back(n.kids[i].name);
  return names;
}

struct Table {
  std::string path;
  h5::Shape shape;
  std::vector<double> values;
  std::string units;  // its units attribute ("" when none)
};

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
                             Quantity q, bool converted = true) {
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

// ---- one group of spectra ------------------------------------------------------

struct GroupTables {
  std::string path;
  std::int64_t rows = 0;
  std::int64_t k = 1;                  // detectors per row
  std::vector<std::int64_t> numbers;   // rows * k detector numbers (<= 0: empty)
  bool has_numbers = false;
  std::vector<std::uint64_t> numbers_dims;  // its shape: [rows] or [rows, k]
  h5::Shape data_shape;
  std::string data_path;
  bool data_from_nxdata = false;
  std::optional<std::vector<float>> tcb;
  std::string tcb_path;
  std::string events;  // the name of its NXevent_data group; "": a histogram
};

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
  for (std::size_t i = 0; i < cells; ++i) {
    double v;
    if (nv == cells && t->shape.dims == g.numbers_dims) {
      v = t->values[i];
    } else if (nv == static_cast<std::size_t>(g.rows) && t->shape.dims.size() <= 1) {
      v = t->values[i / static_cast<std::size_t>(g.k)];
    } else if (nv == 1) {
      v = t->values[0];
    } else {
      std::string want = g.k > 1 ? "[" + std::to_string(g.rows) + ", " + std::to_string(g.k) +
                                       "] (as detector_number), "
                                 : "";
      refuse(file, t->path + " has the shape " + dims_text(t->shape.dims) + ", " + want + "[" +
                       std::to_string(g.rows) + "] (one per row) or one value expected");
    }
    out[i] = to_float(v * f);
  }
  return out;
}

// Time-of-flight boundaries of `name` in `n`, converted to microseconds.
std::vector<float> boundaries(const std::string& file, const Node& n, const std::string& name,
                              std::int64_t ntc) {
  std::optional<Table> t = numeric(file, n, name);
  const std::string path = join(n.path, name);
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
    b[i] = to_float(t->values[i] * f);
    if (!std::isfinite(b[i]))
      refuse(file, path + " boundary " + std::to_string(i + 1) + " is " +
                       real_text(t->values[i]) + ", not a finite time");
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
  h5::Handle ds = h5::open_dataset(loc, name);
  h5::Shape s;
  if (!ds.ok() || !h5::shape(ds.id, s))
    refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
  const std::size_t lo = monitor ? 1 : 2;
  if (s.dims.size() != lo && s.dims.size() != lo + 1)
    refuse(file, path + " has rank " + std::to_string(s.dims.size()) + " " +
                     dims_text(s.dims) + ", " +
                     (monitor ? "[channels] or [periods, channels]"
                              : "[rows, channels] or [periods, rows, channels]") +
                     " expected");
  if (s.type_class != H5T_INTEGER)
    refuse(file, path + " holds " + h5::type_name(s) + " values, integer counts expected");
  if (s.type_size > 8) refuse(file, path + " holds integers of " + std::to_string(8 * s.type_size) + " bits, counts of at most 64 expected");
  return s;
}

// ---- events ------------------------------------------------------------------------

// The NXevent_data group of a group (a child, or a link to one elsewhere;
// the first in name order), "" when none.
std::string event_group_name(const Node& n) {
  const std::vector<std::string> names = groups_of_class(n, "NXevent_data");
  return names.empty() ? std::string() : names[0];
}

// The pulses of an event group: event_index non-decreasing and within the
// events, read in pieces; its length (or event_time_zero's), -1 for neither.
std::int64_t check_pulses(const std::string& file, const Node& ev, std::uint64_t nevents) {
  std::int64_t pulses = -1;
  std::string pulses_from;
  if (has_child(ev, "event_time_zero", h5::ObjKind::dataset)) {
    h5::Handle ds = h5::open_dataset(ev.group.id, "event_time_zero");
    h5::Shape sh;
    const std::string path = join(ev.path, "event_time_zero");
    if (!ds.ok() || !h5::shape(ds.id, sh))
      refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
    if (sh.dims.size() != 1)
      refuse(file, path + " has the shape " + dims_text(sh.dims) + ", [pulses] expected");
    pulses = static_cast<std::int64_t>(sh.dims[0]);
    pulses_from = path;
  }
  if (!has_child(ev, "event_index", h5::ObjKind::dataset)) return pulses;
  const std::string path = join(ev.path, "event_index");
  h5::Handle ds = h5::open_dataset(ev.group.id, "event_index");
  h5::Shape sh;
  if (!ds.ok() || !h5::shape(ds.id, sh))
    refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
  if (sh.type_class != H5T_INTEGER || sh.dims.size() != 1)
    refuse(file, path + " has the shape " + dims_text(sh.dims) + " of " + h5::type_name(sh) +
                     ", integer [pulses] expected");
  const std::uint64_t n = sh.dims[0];
  if (pulses >= 0 && static_cast<std::uint64_t>(pulses) != n)
    refuse(file, path + " holds " + std::to_string(n) + " pulses, " + std::to_string(pulses) +
                     " expected (as " + pulses_from + ")");
  std::vector<std::int64_t> v;
  std::int64_t before = 0;
  for (std::uint64_t at = 0; at < n; at += v.size()) {
    v.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n - at, 1u << 20)));
    if (!h5::read_range(ds.id, at, v.size(), H5T_NATIVE_INT64, v.data()))
      refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::uint64_t pulse = at + i + 1;
      if (v[i] < before)
        refuse(file, path + " decreases at pulse " + std::to_string(pulse) + " (" +
                         std::to_string(before) + " then " + std::to_string(v[i]) +
                         "); the first event of each pulse, non-decreasing, expected");
      if (static_cast<std::uint64_t>(v[i]) > nevents)
        refuse(file, path + " holds " + std::to_string(v[i]) + " at pulse " +
                         std::to_string(pulse) + ", past the " + std::to_string(nevents) +
                         " events");
      before = v[i];
    }
  }
  return static_cast<std::int64_t>(n);
}

// The events of group `owner` in its NXevent_data group `name`: their
// datasets checked and how they are read. The detector numbers select the
// rows through `numbers` (rows x k), or all go to row 0 when `every`.
void read_event_group(const std::string& file, const Node& owner, const std::string& name,
                      const std::vector<std::int64_t>& numbers, std::int64_t k, bool every,
                      NexusSource& src) {
  Node ev = open_node(file, owner.group.id, owner.path, name);
  src.events = true;
  src.event_group = ev.path;
  for (const char* need : {"event_id", "event_time_offset"})
    if (!has_child(ev, need, h5::ObjKind::dataset))
      refuse(file, ev.path + " holds no " + need +
                       (std::string(need) == "event_id" ? " (the detector number of each event)"
                                                        : " (the time of flight of each event)"));
  src.event_id = join(ev.path, "event_id");
  src.event_tof = join(ev.path, "event_time_offset");
  h5::Handle ids = h5::open_dataset(ev.group.id, "event_id");
  h5::Handle tofs = h5::open_dataset(ev.group.id, "event_time_offset");
  h5::Shape is, ts;
  if (!ids.ok() || !h5::shape(ids.id, is))
    refuse(file, src.event_id + " cannot be read (" + h5::error_detail() + ")");
  if (!tofs.ok() || !h5::shape(tofs.id, ts))
    refuse(file, src.event_tof + " cannot be read (" + h5::error_detail() + ")");
  if (is.type_class != H5T_INTEGER || is.dims.size() != 1 || is.type_size > 8)
    refuse(file, src.event_id + " has the shape " + dims_text(is.dims) + " of " +
                     h5::type_name(is) + ", integer detector numbers [events] expected");
  if (ts.type_class != H5T_FLOAT || ts.dims.size() != 1 ||
      (ts.type_size != 4 && ts.type_size != 8))
    refuse(file, src.event_tof + " has the shape " + dims_text(ts.dims) + " of " +
                     h5::type_name(ts) + ", 32- or 64-bit real times [events] expected");
  if (ts.dims[0] != is.dims[0])
    refuse(file, src.event_tof + " holds " + std::to_string(ts.dims[0]) + " values, " +
                     std::to_string(is.dims[0]) + " expected (one per event, as " +
                     src.event_id + ")");
  src.nevents = is.dims[0];
  src.tof_double = ts.type_size == 8;
  Table units;
  units.path = src.event_tof;
  units.units = h5::attr_text(tofs.id, "units").value_or("");
  src.tof_factor = units_of(file, units, Quantity::time);
  if (is.type_size == 8) src.id_kind = is.is_signed ? NexusSource::id_int64 : NexusSource::id_uint64;
  else if (is.type_size == 4 && !is.is_signed) src.id_kind = NexusSource::id_uint32;
  else src.id_kind = NexusSource::id_int32;  // narrower ones widened by the library
  const bool id_as_stored = is.type_size == 4 || is.type_size == 8;
  if (id_as_stored) {
    src.id_offset = h5::contiguous_le_offset(ids.id, src.nevents * is.type_size);
    if (src.id_offset < 0) src.id_chunk = h5::deflate_chunk_elements(ids.id);
  }
  src.tof_offset = h5::contiguous_le_offset(tofs.id, src.nevents * ts.type_size);
  if (src.tof_offset < 0) src.tof_chunk = h5::deflate_chunk_elements(tofs.id);
  h5::error_detail();
  src.pulses = check_pulses(file, ev, src.nevents);
  if (every) {
    src.map = EventMap();
    src.map.every = true;
    return;
  }
  std::int64_t twice = 0, a = 0, b = 0;
  if (!build_event_map(numbers, k, src.map, twice, a, b))
    refuse(file, owner.path + "/detector_number lists detector " + std::to_string(twice) +
                     " in rows " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                     ": its events would belong to two spectra");
}

// ---- the whole run -------------------------------------------------------------------

std::string digits_of_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string d;
  for (char c : base) {
    if (std::isdigit(static_cast<unsigned char>(c))) d += c;
    else if (!d.empty()) break;
  }
  return d;
}

std::string field(std::string_view s, std::size_t width) {
  return fixed_text(s.substr(0, std::min(s.size(), width)), width);
}

// "2024-03-01T10:00:00..." as "01-MAR-2024" and "10:00:00".
void date_and_time(const std::string& iso, std::string& date, std::string& time) {
  static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  date.clear();
  time.clear();
  if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-') return;
  const int month = std::atoi(iso.substr(5, 2).c_str());
  if (month < 1 || month > 12) return;
  date = iso.substr(8, 2) + "-" + months[month - 1] + "-" + iso.substr(0, 4);
  if (iso.size() >= 19 && (iso[10] == 'T' || iso[10] == ' ')) time = iso.substr(11, 8);
}

void read_run(const std::string& file, hid_t root_file, NexusRun& run) {
  run = NexusRun();
  run.file = file;
  Node root;
  root.path = "/";
  root.group = h5::open_group(root_file, "/");
  if (!root.group.ok() || !h5::children(root.group.id, root.kids))
    refuse(file, "/ cannot be read (" + h5::error_detail() + ")");
  read_classes(file, root);

  // The entry.
  const std::vector<std::string> entries = groups_of_class(root, "NXentry");
  if (entries.empty()) refuse(file, "/ holds no group of class NXentry");
  std::vector<std::string> warn;
  if (entries.size() > 1) {
    std::string others;
    for (std::size_t i = 1; i < entries.size(); ++i) others += (i > 1 ? ", /" : "/") + entries[i];
    warn.push_back(file + ": several NXentry groups; /" + entries[0] + " is read, not " + others);
  }
  Node entry = open_node(file, root.group.id, "/", entries[0]);
  run.entry = entry.path;

  // The instrument and its detector groups.
  const std::vector<std::string> instruments = groups_of_class(entry, "NXinstrument");
  if (instruments.empty()) refuse(file, entry.path + " holds no group of class NXinstrument");
  Node inst = open_node(file, entry.group.id, entry.path, instruments[0]);
  const std::vector<std::string> detectors = groups_of_class(inst, "NXdetector");
  if (detectors.empty()) refuse(file, inst.path + " holds no group of class NXdetector");
  const std::vector<std::string> monitors = groups_of_class(entry, "NXmonitor");
  const std::vector<std::string> nxdata = groups_of_class(entry, "NXdata");

  // The entry's NXdata signal, for detector groups without data of their own.
  std::optional<Node> signal_group;
  std::string signal_name;
  if (!nxdata.empty()) {
    signal_group = open_node(file, entry.group.id, entry.path, nxdata[0]);
    const std::optional<std::string> sig = h5::attr_text(signal_group->group.id, "signal");
    if (sig && has_child(*signal_group, *sig, h5::ObjKind::dataset)) signal_name = *sig;
    else if (has_child(*signal_group, "data", h5::ObjKind::dataset)) signal_name = "data";
  }
  bool signal_taken = false;

  // Channels and periods, from the first group with counts; every other
  // group must agree.
  std::int64_t ntc = -1, nper = -1;
  std::string ntc_from, nper_from;
  auto agree = [&](const std::string& path, const h5::Shape& s, bool monitor) {
    const std::int64_t c = static_cast<std::int64_t>(s.dims.back());
    const bool periods = s.dims.size() == (monitor ? 2u : 3u);
    const std::int64_t p = periods ? static_cast<std::int64_t>(s.dims[0]) : 1;
    if (ntc < 0) {
      ntc = c;
      ntc_from = path;
    } else if (c != ntc) {
      refuse(file, path + " holds " + std::to_string(c) + " channels, " + std::to_string(ntc) +
                       " expected (as " + ntc_from + ")");
    }
    if (nper < 0) {
      nper = p;
      nper_from = path;
    } else if (p != nper) {
      refuse(file, path + " holds " + std::to_string(p) + " period" + (p == 1 ? "" : "s") +
                       ", " + std::to_string(nper) + " expected (as " + nper_from + ")");
    }
    if (c < 1) refuse(file, path + " holds no time channel");
    if (p < 1) refuse(file, path + " holds no period");
    return periods;
  };

  // Detector groups first, for the channels; the spectra put monitors first.
  std::vector<GroupTables> dets;
  std::vector<Node> det_nodes;
  for (const std::string& name : detectors) {
    Node n = open_node(file, inst.group.id, inst.path, name);
    GroupTables g;
    g.path = n.path;
    std::optional<Table> numbers;
    if (has_child(n, "detector_number", h5::ObjKind::dataset)) {
      numbers = numeric(file, n, "detector_number");
      if (numbers->shape.type_class != H5T_INTEGER)
        refuse(file, numbers->path + " holds " + h5::type_name(numbers->shape) +
                         " values, integer detector numbers expected");
      const auto& d = numbers->shape.dims;
      if (d.size() != 1 && d.size() != 2)
        refuse(file, numbers->path + " has the shape " + dims_text(d) +
                         ", [rows] or [rows, detectors of a row] expected");
      g.rows = static_cast<std::int64_t>(d[0]);
      g.k = d.size() == 2 ? static_cast<std::int64_t>(d[1]) : 1;
      if (g.k < 1) refuse(file, numbers->path + " has the shape " + dims_text(d) + ", no detector to a row");
      g.has_numbers = true;
      g.numbers_dims = d;
      for (double v : numbers->values) g.numbers.push_back(whole64(v));
    }
    const std::string events = has_child(n, "data", h5::ObjKind::dataset)
                                   ? std::string() : event_group_name(n);
    if (!events.empty()) {
      // Counts recorded as events: the rows are those of detector_number;
      // the channels are settled once every group is known.
      g.events = events;
      if (!g.has_numbers)
        refuse(file, n.path + " holds events (" + join(n.path, events) +
                         ") but no detector_number, which gives each event's row");
      if (g.rows < 1) refuse(file, join(n.path, "detector_number") + " holds no row");
      if (g.rows > max_count || g.rows * g.k > max_count)
        refuse(file, g.path + " has " + std::to_string(g.rows) + " rows of " +
                         std::to_string(g.k) + " detectors, too many for a run");
      if (has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
        g.tcb = boundaries(file, n, "time_of_flight", -1);
        g.tcb_path = join(n.path, "time_of_flight");
      }
      if (!dets.empty() && dets[0].events.empty())
        refuse(file, n.path + " holds events, " + dets[0].path +
                         " a histogram: every detector group of a run must hold its counts "
                         "in the same form");
      dets.push_back(std::move(g));
      det_nodes.push_back(std::move(n));
      continue;
    }
    if (!dets.empty() && !dets[0].events.empty())
      refuse(file, n.path + " holds a histogram, " + dets[0].path +
                       " events: every detector group of a run must hold its counts in the "
                       "same form");
    if (has_child(n, "data", h5::ObjKind::dataset)) {
      g.data_path = join(n.path, "data");
      g.data_shape = count_shape(file, n.group.id, "data", g.data_path, false);
    } else if (!signal_name.empty() && !signal_taken) {
      g.data_path = join(signal_group->path, signal_name);
      g.data_shape = count_shape(file, signal_group->group.id, signal_name, g.data_path, false);
      g.data_from_nxdata = true;
    } else {
      refuse(file, n.path + " holds no data" +
                       (signal_taken ? std::string(", and the entry's NXdata signal is taken by an earlier group")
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
    if (g.data_from_nxdata) signal_taken = true;
    if (g.rows < 1) refuse(file, g.data_path + " holds no row");
    if (g.rows > max_count || g.rows * g.k > max_count)
      refuse(file, g.path + " has " + std::to_string(g.rows) + " rows of " +
                       std::to_string(g.k) + " detectors, too many for a run");
    agree(g.data_path, g.data_shape, false);
    // Boundaries: the group's own, else the entry's NXdata.
    if (has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
      g.tcb = boundaries(file, n, "time_of_flight", ntc);
      g.tcb_path = join(n.path, "time_of_flight");
    } else if (signal_group && has_child(*signal_group, "time_of_flight", h5::ObjKind::dataset)) {
      g.tcb = boundaries(file, *signal_group, "time_of_flight", ntc);
      g.tcb_path = join(signal_group->path, "time_of_flight");
    } else {
      refuse(file, n.path + " holds no time_of_flight, and the entry's NXdata none either: " +
                       std::to_string(ntc + 1) + " boundaries expected for " +
                       std::to_string(ntc) + " channels");
    }
    if (!dets.empty() && *g.tcb != *dets[0].tcb) {
      std::size_t i = 0;
      while ((*g.tcb)[i] == (*dets[0].tcb)[i]) ++i;
      refuse(file, g.tcb_path + " differs from " + dets[0].tcb_path + " at boundary " +
                       std::to_string(i + 1) + " (" + real_text((*g.tcb)[i]) + " against " +
                       real_text((*dets[0].tcb)[i]) +
                       " microseconds); every detector group must have the same channels");
    }
    dets.push_back(std::move(g));
    det_nodes.push_back(std::move(n));
  }
  if (!dets[0].events.empty()) {
    // The events' channels: the option's, else the groups' own (all the
    // same), else the reference run's.
    const GroupTables* own = nullptr;
    for (const GroupTables& g : dets) {
      if (!g.tcb) continue;
      if (own == nullptr) {
        own = &g;
        continue;
      }
      if (*g.tcb == *own->tcb) continue;
      if (g.tcb->size() != own->tcb->size())
        refuse(file, g.tcb_path + " holds " + std::to_string(g.tcb->size()) + " boundaries, " +
                         own->tcb_path + " " + std::to_string(own->tcb->size()) +
                         "; every detector group must have the same channels");
      std::size_t i = 0;
      while ((*g.tcb)[i] == (*own->tcb)[i]) ++i;
      refuse(file, g.tcb_path + " differs from " + own->tcb_path + " at boundary " +
                       std::to_string(i + 1) + " (" + real_text((*g.tcb)[i]) + " against " +
                       real_text((*own->tcb)[i]) +
                       " microseconds); every detector group must have the same channels");
    }
    const State& st = state();
    if (!st.tof_bins.empty()) {
      run.tcb = st.tof_bins;
      run.tcb_from = "--tof-bins";
      if (own != nullptr)
        warn.push_back(file + ": --tof-bins replaces the boundaries of " + own->tcb_path +
                       " (" + std::to_string(own->tcb->size() - 1) + " channels) for its events");
    } else if (own != nullptr) {
      run.tcb = *own->tcb;
      run.tcb_from = own->tcb_path;
    } else if (!st.reference_tcb.empty()) {
      run.tcb = st.reference_tcb;
      run.tcb_from = "the reference run";
    } else {
      refuse(file, dets[0].path + " holds events but no time_of_flight, and no reference run "
                                  "gives boundaries: give the time channels with --tof-bins "
                                  "LOW,STEP,HIGH (microseconds)");
    }
    ntc = static_cast<std::int64_t>(run.tcb.size()) - 1;
    ntc_from = "the channels of the events (" + run.tcb_from + ")";
    nper = 1;
    nper_from = dets[0].path + " (events)";
  } else {
    run.tcb = *dets[0].tcb;
  }
  run.ntc = static_cast<std::int32_t>(std::min<std::int64_t>(ntc, INT32_MAX));

  // Monitors: one spectrum each, and their detectors first.
  std::int32_t spectra = 0;
  std::int32_t module = 0;
  auto add_detector = [&](std::int32_t s, std::int64_t number, std::int32_t crate,
                          std::int32_t mod, float len2, float tthe, float phi, float delt) {
    if (static_cast<std::int64_t>(run.udet.size()) >= max_count)
      refuse(file, "more than " + std::to_string(max_count) + " detectors");
    run.spec_of_det.push_back(s);
    run.udet.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(number, INT32_MIN, INT32_MAX)));
    run.crat.push_back(crate);
    run.modn.push_back(mod);
    run.len2.push_back(len2);
    run.tthe.push_back(tthe);
    run.phi.push_back(phi);
    run.delt.push_back(delt);
  };
  for (const std::string& name : monitors) {
    Node n = open_node(file, entry.group.id, entry.path, name);
    NexusSource src;
    src.group = n.path;
    src.monitor = true;
    src.first = ++spectra;
    src.rows = 1;
    const std::string events = has_child(n, "data", h5::ObjKind::dataset)
                                   ? std::string() : event_group_name(n);
    if (!events.empty()) {
      src.events = true;
      src.data = join(n.path, events);
    } else {
      if (!has_child(n, "data", h5::ObjKind::dataset))
        refuse(file, n.path + " holds no data and no NXevent_data group");
      src.data = join(n.path, "data");
      const h5::Shape s = count_shape(file, n.group.id, "data", src.data, true);
      src.has_periods = agree(src.data, s, true);
      src.is_signed = s.is_signed;
      h5::Handle ds = h5::open_dataset(n.group.id, "data");
      src.direct_offset = h5::contiguous_int32_offset(ds.id, 4 * s.elements());
      if (src.direct_offset < 0)
        src.chunk_rows = static_cast<std::int64_t>(h5::deflate_chunk_rows(ds.id, s.dims.size(), true));
    }
    if (has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
      std::vector<float> own = boundaries(file, n, "time_of_flight", ntc);
      if (own != run.tcb) {
        if (static_cast<std::int32_t>(run.own_spec.size()) == nexus_max_own_channels)
          refuse(file, n.path + "/time_of_flight: more than " +
                           std::to_string(nexus_max_own_channels) +
                           " monitors with channels of their own");
        run.own_spec.push_back(src.first);
        run.own_tcb.insert(run.own_tcb.end(), own.begin(), own.end());
      }
    }
    GroupTables g;
    g.rows = 1;
    const std::optional<double> dist = scalar(file, n, "distance", Quantity::length);
    const std::optional<Table> num = has_child(n, "detector_number", h5::ObjKind::dataset)
                                         ? numeric(file, n, "detector_number")
                                         : std::nullopt;
    const std::optional<double> crate = scalar(file, n, "crate", Quantity::length, false);
    const std::optional<double> slot = scalar(file, n, "slot", Quantity::length, false);
    if (src.events) {
      // A monitor's events are all its own, or those of its detector numbers.
      std::vector<std::int64_t> numbers;
      if (num)
        for (double v : num->values) numbers.push_back(whole64(v));
      read_event_group(file, n, events, numbers,
                       std::max<std::int64_t>(1, static_cast<std::int64_t>(numbers.size())),
                       !num, src);
      src.data = src.event_group;
    }
    run.sources.push_back(src);
    std::int32_t first_det = 0;
    if (num) {
      if (num->shape.type_class != H5T_INTEGER || num->shape.dims.size() > 1)
        refuse(file, num->path + " has the shape " + dims_text(num->shape.dims) + " of " +
                         h5::type_name(num->shape) +
                         ", integer detector numbers of one spectrum expected");
      for (double v : num->values) {
        if (v <= 0) continue;
        add_detector(src.first, whole64(v), crate ? whole32(*crate) : 1, slot ? whole32(*slot) : 0, dist ? to_float(*dist) : 0.0f,
                     0.0f, 0.0f, 0.0f);
        if (first_det == 0) first_det = static_cast<std::int32_t>(run.udet.size());
      }
    }
    run.mdet.push_back(first_det);
  }
  run.nmon = spectra;

  // Detector groups: one spectrum per row. Rows without detector numbers are
  // numbered by their place among all the detector rows.
  std::int64_t row_number = 0;
  for (std::size_t gi = 0; gi < dets.size(); ++gi) {
    GroupTables& g = dets[gi];
    const Node& n = det_nodes[gi];
    NexusSource src;
    src.group = g.path;
    src.data = g.data_path;
    src.first = spectra + 1;
    src.rows = static_cast<std::int32_t>(g.rows);
    src.has_periods = g.data_shape.dims.size() == 3;
    src.data_from_nxdata = g.data_from_nxdata;
    src.is_signed = g.data_shape.is_signed;
    if (!g.events.empty()) {
      read_event_group(file, n, g.events, g.numbers, g.k, false, src);
      src.data = src.event_group;
    } else {
      h5::Handle ds = h5::open_dataset(root_file, g.data_path);
      src.direct_offset = h5::contiguous_int32_offset(ds.id, 4 * g.data_shape.elements());
      if (src.direct_offset < 0)
        src.chunk_rows = static_cast<std::int64_t>(
            h5::deflate_chunk_rows(ds.id, g.data_shape.dims.size(), false));
    }
    if (static_cast<std::int64_t>(spectra) + g.rows > max_count)
      refuse(file, "more than " + std::to_string(max_count) + " spectra");
    spectra += src.rows;
    run.sources.push_back(src);
    ++module;
    const std::vector<float> len2 = per_detector(file, n, g, "distance", Quantity::length, true, 0.0f);
    const std::vector<float> tthe = per_detector(file, n, g, "polar_angle", Quantity::angle, true, 0.0f);
    const std::vector<float> phi = per_detector(file, n, g, "azimuthal_angle", Quantity::angle, true, 0.0f);
    const std::vector<float> delt = per_detector(file, n, g, "dead_time", Quantity::time, true, 0.0f);
    const std::vector<float> crate = per_detector(file, n, g, "crate", Quantity::length, false, 1.0f);
    const bool has_slot = has_child(n, "slot", h5::ObjKind::dataset);
    const std::vector<float> slot = per_detector(file, n, g, "slot", Quantity::length, false,
                                                 static_cast<float>(module));
    for (std::int64_t r = 0; r < g.rows; ++r) {
      for (std::int64_t c = 0; c < g.k; ++c) {
        const std::size_t i = static_cast<std::size_t>(r * g.k + c);
        const std::int64_t number = g.has_numbers ? g.numbers[i] : row_number + r + 1;
        if (number <= 0) continue;
        add_detector(src.first + static_cast<std::int32_t>(r), number,
                     whole32(crate[i]), has_slot ? whole32(slot[i]) : module, len2[i], tthe[i],
                     phi[i], delt[i]);
      }
    }
    if (!g.has_numbers) run.numbered = true;
    row_number += g.rows;
  }
  run.nspec = spectra;
  run.ndet = static_cast<std::int32_t>(run.udet.size());
  // Each event source's channels: the run's, or a monitor's own.
  for (NexusSource& src : run.sources) {
    if (!src.events) continue;
    run.events = true;
    std::vector<float> b = run.tcb;
    for (std::size_t m = 0; m < run.own_spec.size(); ++m)
      if (run.own_spec[m] == src.first)
        b.assign(run.own_tcb.begin() + static_cast<std::ptrdiff_t>(m * (run.tcb.size())),
                 run.own_tcb.begin() + static_cast<std::ptrdiff_t>((m + 1) * run.tcb.size()));
    build_channel_table(b, src.channels);
  }
  run.nper = static_cast<std::int32_t>(std::min<std::int64_t>(nper, INT32_MAX));
  if (run.numbered)
    warn.push_back(file + ": a detector group has no detector_number; its rows are numbered "
                          "by their place among all detector rows (1, 2, ...)");

  // The incident flight path.
  std::optional<double> l1 = scalar(file, entry, "pre_sample_flightpath", Quantity::length);
  if (!l1) {
    std::vector<std::string> upstream = groups_of_class(inst, "NXsource");
    if (upstream.empty()) upstream = groups_of_class(inst, "NXmoderator");
    for (const std::string& name : upstream) {
      Node s = open_node(file, inst.group.id, inst.path, name);
      const std::optional<double> d = scalar(file, s, "distance", Quantity::length);
      if (d) {
        l1 = -*d;
        break;
      }
    }
  }
  if (!l1)
    refuse(file, entry.path + " holds no pre_sample_flightpath, and " + inst.path +
                     " no NXsource or NXmoderator with a distance: the incident flight path is "
                     "needed");
  run.l1 = to_float(*l1);

  // The header.
  run.title = text_of(entry, "title");
  run.start_time = text_of(entry, "start_time");
  run.inst_name = text_of(inst, "name");
  const std::vector<std::string> users = groups_of_class(entry, "NXuser");
  if (!users.empty()) {
    Node u = open_node(file, entry.group.id, entry.path, users[0]);
    run.user = text_of(u, "name");
  }
  std::string number;
  for (const char* item : {"entry_identifier", "run_number"}) {
    if (!has_child(entry, item, h5::ObjKind::dataset)) continue;
    number = text_of(entry, item);
    if (number.empty()) {
      std::optional<Table> t = numeric(file, entry, item);
      if (t && t->values.size() == 1) number = std::to_string(whole64(t->values[0]));
    }
    if (!number.empty()) break;
  }
  if (number.empty()) number = digits_of_name(file);
  run.run_number = static_cast<std::int32_t>(std::clamp<long long>(std::strtoll(number.c_str(), nullptr, 10), 0, INT32_MAX));
  std::string date, time;
  date_and_time(run.start_time, date, time);
  run.header = field(number, 8) + field(run.user, 20) + field(run.title, 24) + field(date, 12) +
               field(time, 8) + field("", 8);

  State& st = state();
  if (st.warned.insert(file).second)
    for (const std::string& w : warn) warning(w);
}

// ---- items ---------------------------------------------------------------------------

// An item of `length` values for a room of `room`: failed when it does not fit.
NexusItem item_of(std::size_t length, std::int32_t room) {
  NexusItem it;
  it.known = true;
  it.length = static_cast<std::int64_t>(length);
  it.failed = it.length > room;
  return it;
}

template <class T>
NexusItem deliver(const std::vector<T>& v, T* out, std::int32_t room) {
  const NexusItem it = item_of(v.size(), room);
  if (it.failed) return it;
  std::copy(v.begin(), v.end(), out);
  return it;
}

bool is(std::string_view item, std::string_view code) { return trimmed(item) == code; }

}  // namespace

bool is_hdf5_file(const std::string& path) {
  static const char signature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  for (std::streamoff at = 0; at + 8 <= size; at = at == 0 ? 512 : at * 2) {
    char buf[8];
    in.seekg(at);
    if (!in.read(buf, 8)) return false;
    if (std::memcmp(buf, signature, 8) == 0) return true;
  }
  return false;
}

namespace {

// The first row of a source's counts (period 1) through the HDF5 library.
bool first_row(const State& st, const NexusSource& src, std::vector<std::int32_t>& row) {
  const std::int32_t ntc = st.run.ntc;
  row.assign(static_cast<std::size_t>(ntc), 0);
  std::vector<std::uint64_t> start, count;
  if (src.has_periods) {
    start.push_back(0);
    count.push_back(1);
  }
  if (!src.monitor) {
    start.push_back(0);
    count.push_back(1);
  }
  start.push_back(0);
  count.push_back(static_cast<std::uint64_t>(ntc));
  h5::Handle ds = h5::open_dataset(st.file.id, src.data);
  return ds.ok() && h5::read_block(ds.id, start, count, row.data(), 1,
                                   static_cast<std::uint64_t>(ntc), 0,
                                   src.is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32, nullptr);
}

// Counts read straight from the file only where the file holds the whole
// dataset and its first row is what the library reads there.
// Bytes per detector number and per time of an event source as read.
std::size_t id_bytes(const NexusSource& s) {
  return s.id_kind == NexusSource::id_int64 || s.id_kind == NexusSource::id_uint64 ? 8 : 4;
}
std::size_t tof_bytes(const NexusSource& s) { return s.tof_double ? 8 : 4; }
hid_t id_mem_type(const NexusSource& s) {
  switch (s.id_kind) {
    case NexusSource::id_int32: return H5T_NATIVE_INT32;
    case NexusSource::id_uint32: return H5T_NATIVE_UINT32;
    case NexusSource::id_int64: return H5T_NATIVE_INT64;
    case NexusSource::id_uint64: return H5T_NATIVE_UINT64;
  }
  return H5T_NATIVE_INT32;
}
hid_t tof_mem_type(const NexusSource& s) { return s.tof_double ? H5T_NATIVE_DOUBLE : H5T_NATIVE_FLOAT; }

// A source whose counts are read straight from the file.
bool straight(const NexusSource& s) {
  return s.events ? s.id_offset >= 0 && s.tof_offset >= 0 : s.direct_offset >= 0;
}

// The first events of an event source straight from the file against the
// library's read of them; a mismatch or a dataset beyond the file's end
// reads them through the library.
void check_direct_events(State& st, NexusSource& src) {
  const std::uint64_t n = std::min<std::uint64_t>(src.nevents, 64);
  const std::size_t ib = id_bytes(src), tb = tof_bytes(src);
  const auto inside = [&](std::int64_t at, std::size_t bytes) {
    return st.fd >= 0 && static_cast<std::uint64_t>(at) <= st.fd_size &&
           src.nevents * bytes <= st.fd_size - static_cast<std::uint64_t>(at);
  };
  bool ok = inside(src.id_offset, ib) && inside(src.tof_offset, tb);
  std::vector<unsigned char> lib_id(n * ib), lib_tof(n * tb), dir_id(n * ib), dir_tof(n * tb);
  if (ok) {
    h5::Handle ids = h5::open_dataset(st.file.id, src.event_id);
    h5::Handle tofs = h5::open_dataset(st.file.id, src.event_tof);
    ok = ids.ok() && tofs.ok() && h5::read_range(ids.id, 0, n, id_mem_type(src), lib_id.data()) &&
         h5::read_range(tofs.id, 0, n, tof_mem_type(src), lib_tof.data()) &&
         pread_whole(st.fd, dir_id.data(), dir_id.size(), static_cast<std::uint64_t>(src.id_offset)) &&
         pread_whole(st.fd, dir_tof.data(), dir_tof.size(), static_cast<std::uint64_t>(src.tof_offset)) &&
         lib_id == dir_id && lib_tof == dir_tof;
  }
  if (!ok) {
    src.id_offset = src.tof_offset = -1;
    h5::error_detail();
  }
}

void check_direct_reads(State& st) {
  NexusRun& r = st.run;
  const std::uint64_t per_row = 4 * static_cast<std::uint64_t>(r.ntc);
  std::vector<std::int32_t> row, direct(static_cast<std::size_t>(r.ntc));
  for (NexusSource& src : r.sources) {
    if (src.events) {
      if (straight(src)) check_direct_events(st, src);
      continue;
    }
    if (src.direct_offset < 0) continue;
    const std::uint64_t bytes = per_row * static_cast<std::uint64_t>(src.rows) *
                                static_cast<std::uint64_t>(src.has_periods ? r.nper : 1);
    const std::uint64_t at = static_cast<std::uint64_t>(src.direct_offset);
    const bool inside = st.fd >= 0 && at <= st.fd_size && bytes <= st.fd_size - at;
    if (!inside || !first_row(st, src, row) ||
        !pread_whole(st.fd, direct.data(), static_cast<std::size_t>(per_row), at) || row != direct) {
      src.direct_offset = -1;
      h5::error_detail();
    }
  }
  if (std::none_of(r.sources.begin(), r.sources.end(), straight)) close_direct(st);
}

}  // namespace

const char* nexus_file_in_library() {
  return g_in_library.load() ? g_file_in_library : nullptr;
}

std::uint64_t nexus_library_call() { return g_call.load(); }

namespace {

// The open file through the HDF5 library (opened when first needed).
void ensure_library_open(State& st) {
  if (st.file.ok()) return;
  st.file = h5::open_file(st.path);
  if (!st.file.ok()) {
    st.have_table = false;
    st.is_open = false;
    const std::string detail = h5::error_detail();
    refuse(st.path, "begins as an HDF5 file, but the HDF5 library cannot open it" +
                        (detail.empty() ? std::string() : " (" + detail + ")"));
  }
}

}  // namespace

void nexus_open(const std::string& path) {
  State& st = state();
  const InLibrary guard(path);
  h5::quiet();
  FileId id;
  const bool known = file_id(path, id);
  st.file = h5::Handle();
  close_direct(st);
  st.path = path;
  st.is_open = false;
  auto direct = [](const NexusRun& r) {
    return std::any_of(r.sources.begin(), r.sources.end(), straight);
  };
  auto all_direct = [](const NexusRun& r) {
    return std::all_of(r.sources.begin(), r.sources.end(), straight);
  };
  // A file opened before and unchanged: counts stored plainly are read
  // straight from it, and the library opens it only for the others.
  const auto k = st.kept.find(path);
  const bool same = st.have_table && known && id == st.id && st.run.file == path;
  if (same || (known && k != st.kept.end() && k->second.id == id)) {
    if (!same) {
      st.run = k->second.run;
      st.id = id;
      st.have_table = true;
      st.full = false;
    }
    if (direct(st.run)) open_direct(st, path);
    if (!all_direct(st.run) || (direct(st.run) && st.fd < 0)) ensure_library_open(st);
    st.is_open = true;
    return;
  }
  ensure_library_open(st);
  st.have_table = false;
  st.full = false;
  try {
    read_run(path, st.file.id, st.run);
  } catch (...) {
    st.file = h5::Handle();
    throw;
  }
  open_direct(st, path);
  check_direct_reads(st);
  st.id = id;
  st.have_table = known;
  st.full = true;
  st.is_open = true;
  if (known) {
    Kept& keep = st.kept[path];
    keep.id = id;
    keep.run = st.run;
    for (auto* v : {&keep.run.spec_of_det, &keep.run.udet, &keep.run.crat, &keep.run.modn,
                    &keep.run.mdet})
      std::vector<std::int32_t>().swap(*v);
    for (auto* v : {&keep.run.len2, &keep.run.tthe, &keep.run.phi, &keep.run.delt})
      std::vector<float>().swap(*v);
  }
}

namespace {

// The open run's detector tables, read again when only what its counts
// need was kept.
NexusRun& full_run() {
  State& st = state();
  if (!st.full && st.is_open) {
    const InLibrary guard(st.run.file);
    ensure_library_open(st);
    const std::string path = st.run.file;  // read_run starts the table afresh
    read_run(path, st.file.id, st.run);
    check_direct_reads(st);
    st.full = true;
  }
  return st.run;
}

}  // namespace

void nexus_close() {
  State& st = state();
  const InLibrary guard(st.run.file);
  st.file = h5::Handle();
  close_direct(st);
  st.is_open = false;
}

bool nexus_is_open() { return state().is_open; }

const NexusRun& nexus_run() { return full_run(); }

const NexusRun& nexus_summary() { return state().run; }

namespace {

// Files with events are walked again: their channels may change.
void forget_event_files(State& st) {
  std::erase_if(st.kept, [](const auto& k) { return k.second.run.events; });
  if (st.run.events) {
    st.have_table = false;
    st.id = FileId();
  }
}

}  // namespace

void nexus_set_tof_bins(const std::vector<float>& boundaries) {
  State& st = state();
  if (st.tof_bins == boundaries) return;
  st.tof_bins = boundaries;
  forget_event_files(st);
}

void nexus_set_reference_boundaries(const std::vector<float>& boundaries) {
  State& st = state();
  if (st.reference_tcb == boundaries) return;
  st.reference_tcb = boundaries;
  forget_event_files(st);
}

void reset_nexus() {
  State& st = state();
  st.tof_bins.clear();
  st.reference_tcb.clear();
  st.tallies.clear();
  st.tally_said.clear();
  st.piece_counts.clear();
  st.piece_ids.clear();
  st.piece_tofs.clear();
  st.batch_ids.clear();
  st.batch_tofs.clear();
  st.packed = PackedChunks();
  st.file = h5::Handle();
  close_direct(st);
  st.is_open = false;
  st.run = NexusRun();
  st.have_table = false;
  st.full = false;
  st.id = FileId();
  st.kept.clear();
  st.warned.clear();
}

NexusItem nexus_ints(std::string_view item, std::int32_t* values, std::int32_t room) {
  const NexusRun& s = state().run;
  // What every open keeps.
  if (is(item, "NSP1")) return deliver(std::vector<std::int32_t>{s.nspec}, values, room);
  if (is(item, "NTC1")) return deliver(std::vector<std::int32_t>{s.ntc}, values, room);
  if (is(item, "NPER")) return deliver(std::vector<std::int32_t>{s.nper}, values, room);
  if (is(item, "RPB") || is(item, "IRPB")) return deliver(std::vector<std::int32_t>(32, 0), values, room);
  const NexusRun& r = full_run();
  const std::int32_t ndet = r.ndet;
  if (is(item, "NSP1")) return deliver(std::vector<std::int32_t>{r.nspec}, values, room);
  if (is(item, "NTC1")) return deliver(std::vector<std::int32_t>{r.ntc}, values, room);
  if (is(item, "NPER")) return deliver(std::vector<std::int32_t>{r.nper}, values, room);
  if (is(item, "NDET")) return deliver(std::vector<std::int32_t>{ndet}, values, room);
  if (is(item, "NMON")) return deliver(std::vector<std::int32_t>{r.nmon}, values, room);
  if (is(item, "NUSE") || is(item, "NEFF")) return deliver(std::vector<std::int32_t>{0}, values, room);
  if (is(item, "NTRG")) return deliver(std::vector<std::int32_t>{1}, values, room);
  if (is(item, "RUN")) return deliver(std::vector<std::int32_t>{r.run_number}, values, room);
  if (is(item, "SPEC")) return deliver(r.spec_of_det, values, room);
  if (is(item, "UDET")) return deliver(r.udet, values, room);
  if (is(item, "CRAT")) return deliver(r.crat, values, room);
  if (is(item, "MODN")) return deliver(r.modn, values, room);
  if (is(item, "MDET")) return deliver(r.mdet, values, room);
  if (is(item, "RPB") || is(item, "IRPB")) return deliver(std::vector<std::int32_t>(32, 0), values, room);
  if (is(item, "TCBS")) return deliver(r.own_spec, values, room);
  return NexusItem();
}

NexusItem nexus_reals(std::string_view item, float* values, std::int32_t room) {
  const NexusRun& r = full_run();
  if (is(item, "LEN2")) return deliver(r.len2, values, room);
  if (is(item, "TTHE")) return deliver(r.tthe, values, room);
  if (is(item, "PHI")) return deliver(r.phi, values, room);
  if (is(item, "DELT")) return deliver(r.delt, values, room);
  if (is(item, "TCB1")) return deliver(r.tcb, values, room);
  if (is(item, "TCBS")) return deliver(r.own_tcb, values, room);
  if (is(item, "RVPB")) {
    std::vector<float> v(64, 0.0f);
    v[22] = r.l1;
    return deliver(v, values, room);
  }
  if (is(item, "RRPB")) return deliver(std::vector<float>(32, 0.0f), values, room);
  return NexusItem();
}

NexusItem nexus_texts(std::string_view item, std::string* values, std::int32_t room) {
  const NexusRun& r = full_run();
  std::vector<std::string> v;
  if (is(item, "HDR")) v = {r.header};
  else if (is(item, "TITL")) v = {fixed_text(r.title, 80)};
  else if (is(item, "NAME")) v = {fixed_text(r.inst_name, 8)};
  else if (is(item, "USER")) {
    v.assign(8, std::string(20, ' '));
    v[0] = fixed_text(r.user, 20);
  } else {
    return NexusItem();
  }
  const NexusItem it = item_of(v.size(), room);
  if (it.failed) return it;
  for (std::size_t i = 0; i < v.size(); ++i) values[i] = fixed_text(v[i], values[i].size());
  return it;
}

namespace {

// Rows of counts per piece of the work spread over the threads.
constexpr std::int32_t piece_rows = 256;
constexpr std::int32_t check_rows = 16;  // rows read and checked at a time within a piece

// Channel 0 of each of `rows` spectra of `nval` words at `out` set to 0, and
// the first word (row * nval + channel) that is not a count 0 .. 2^31 - 1
// read as a signed 32-bit word, or -1; spread over the threads. With `fd`
// the rows are first read from the file there, from byte `offset` on (ntc
// words a row, one after the other), each piece of rows in one read; a read
// that fails gives -2.
std::int64_t lay_out_rows(std::int32_t* out, int fd, std::uint64_t offset, std::int64_t rows,
                          std::int64_t nval, const std::int32_t* from = nullptr) {
  const std::int64_t ntc = nval - 1;
  const std::size_t row_bytes = static_cast<std::size_t>(ntc) * sizeof(std::int32_t);
  const std::int32_t n = static_cast<std::int32_t>(rows);
  std::vector<std::int64_t> bad(static_cast<std::size_t>((n + piece_rows - 1) / piece_rows), -1);
  for_pieces(n, piece_rows, [&](std::int32_t begin, std::int32_t end) {
    std::int64_t& piece_bad = bad[static_cast<std::size_t>(begin / piece_rows)];
    // A few rows at a time, each checked while it is still in the caches.
    for (std::int32_t sub = begin; sub < end; sub += check_rows) {
      const std::int32_t sub_end = std::min(end, sub + check_rows);
      if (fd >= 0) {
        iovec iov[check_rows];
        for (std::int32_t t = sub; t < sub_end; ++t)
          iov[t - sub] = {out + t * nval + 1, row_bytes};
        std::uint64_t at = offset + static_cast<std::uint64_t>(sub) * row_bytes;
        std::size_t left = row_bytes * static_cast<std::size_t>(sub_end - sub);
        int first = 0;
        while (left > 0) {
          const ssize_t got = ::preadv(fd, iov + first, sub_end - sub - first, static_cast<off_t>(at));
          if (got <= 0) {
            piece_bad = -2;
            return;
          }
          at += static_cast<std::uint64_t>(got);
          left -= static_cast<std::size_t>(got);
          // Past the rows read whole, into the rest of a row read in part.
          std::size_t g = static_cast<std::size_t>(got);
          while (g > 0 && g >= iov[first].iov_len) g -= iov[first++].iov_len;
          if (g > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + g;
            iov[first].iov_len -= g;
          }
        }
      }
      for (std::int32_t t = sub; t < sub_end; ++t) {
        std::int32_t* x = out + t * nval;
        if (from != nullptr) std::memcpy(x + 1, from + t * ntc, row_bytes);
        x[0] = 0;
        std::int32_t any = 0;
        for (std::int64_t c = 1; c < nval; ++c) any |= x[c];
        if (any >= 0) continue;
        std::int64_t c = 1;
        while (x[c] >= 0) ++c;
        piece_bad = t * nval + c;
        return;
      }
    }
  });
  for (std::int64_t b : bad)
    if (b != -1) return b;
  return -1;
}

// Rows row0 .. row0 + rows - 1 of period p of a source stored in deflated
// chunks of whole rows, into place at `out` and checked (`bad` as
// lay_out_rows gives it): the chunks read as stored on this thread, then
// decompressed and laid out by all. False, with nothing done, when a chunk
// is not stored (the library's hyperslab read then gives its fill value).
bool inflate_rows(State& st, const NexusSource& src, std::int64_t p, std::int64_t row0,
                  std::int64_t rows, std::int32_t* out, std::int64_t& bad) {
  const NexusRun& r = st.run;
  const std::int64_t ntc = r.ntc, cr = src.chunk_rows;
  const std::int64_t c0 = row0 / cr, c1 = (row0 + rows - 1) / cr, n = c1 - c0 + 1;
  ensure_library_open(st);
  h5::Handle ds = h5::open_dataset(st.file.id, src.data);
  if (!ds.ok()) refuse(r.file, src.data + " cannot be read (" + h5::error_detail() + ")");
  std::vector<std::vector<unsigned char>> packed(static_cast<std::size_t>(n));
  std::vector<std::uint32_t> mask(static_cast<std::size_t>(n), 0);
  for (std::int64_t c = 0; c < n; ++c) {
    std::vector<std::uint64_t> at;
    if (src.has_periods) at.push_back(static_cast<std::uint64_t>(p));
    if (!src.monitor) at.push_back(static_cast<std::uint64_t>((c0 + c) * cr));
    at.push_back(0);
    if (!h5::read_chunk(ds.id, at, packed[static_cast<std::size_t>(c)],
                        mask[static_cast<std::size_t>(c)])) {
      h5::error_detail();
      return false;
    }
  }
  const std::size_t chunk_bytes = static_cast<std::size_t>(cr * ntc) * sizeof(std::int32_t);
  std::vector<std::int32_t> plain(static_cast<std::size_t>(n * cr * ntc));
  std::vector<char> failed(static_cast<std::size_t>(n), 0);
  for_pieces(static_cast<std::int32_t>(n), 1, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t c = begin; c < end; ++c) {
      const std::vector<unsigned char>& in = packed[static_cast<std::size_t>(c)];
      unsigned char* to = reinterpret_cast<unsigned char*>(plain.data()) + c * chunk_bytes;
      if (mask[static_cast<std::size_t>(c)] & 1u) {  // stored without the filter
        if (in.size() != chunk_bytes) failed[static_cast<std::size_t>(c)] = 1;
        else std::memcpy(to, in.data(), chunk_bytes);
        continue;
      }
      uLongf len = static_cast<uLongf>(chunk_bytes);
      const int z = ::uncompress(to, &len, in.data(), static_cast<uLong>(in.size()));
      if (z != Z_OK || len != chunk_bytes) failed[static_cast<std::size_t>(c)] = 1;
    }
  });
  for (std::int64_t c = 0; c < n; ++c)
    if (failed[static_cast<std::size_t>(c)])
      refuse(r.file, src.data + ": the chunk of rows " + std::to_string((c0 + c) * cr + 1) +
                         " to " + std::to_string((c0 + c + 1) * cr) +
                         " cannot be decompressed (damaged, or not " +
                         std::to_string(chunk_bytes) + " bytes when decompressed)");
  bad = lay_out_rows(out, -1, 0, rows, ntc + 1, plain.data() + (row0 - c0 * cr) * ntc);
  return true;
}

// Count the events of `n` numbers at `ids` and times at `tofs` (as the
// source reads them) into `to`.
void count_as_read(const NexusSource& src, const EventTarget& to, const void* ids,
                   const void* tofs, std::size_t n, EventTally& tally) {
  auto with = [&](const auto* t) {
    switch (src.id_kind) {
      case NexusSource::id_int32: count_events(to, static_cast<const std::int32_t*>(ids), t, n, tally); break;
      case NexusSource::id_uint32: count_events(to, static_cast<const std::uint32_t*>(ids), t, n, tally); break;
      case NexusSource::id_int64: count_events(to, static_cast<const std::int64_t*>(ids), t, n, tally); break;
      case NexusSource::id_uint64: count_events(to, static_cast<const std::uint64_t*>(ids), t, n, tally); break;
    }
  };
  if (src.tof_double) with(static_cast<const double*>(tofs));
  else with(static_cast<const float*>(tofs));
}

// Every chunk of `packed` decompressed into place, by all threads; a chunk
// that does not decompress to its size is refused.
void inflate_chunks(const std::string& file, PackedChunks& packed) {
  for_pieces(static_cast<std::int32_t>(packed.used), 1, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t i = begin; i < end; ++i) {
      PackedChunks::One& c = packed.chunks[static_cast<std::size_t>(i)];
      if (c.mask & 1u) {  // stored without the filter
        if (c.bytes.size() != c.size) c.failed = 1;
        else std::memcpy(c.to, c.bytes.data(), c.size);
        continue;
      }
      uLongf len = static_cast<uLongf>(c.size);
      const int z = ::uncompress(c.to, &len, c.bytes.data(), static_cast<uLong>(c.bytes.size()));
      if (z != Z_OK || len != c.size) c.failed = 1;
    }
  });
  for (std::size_t i = 0; i < packed.used; ++i) {
    const PackedChunks::One& c = packed.chunks[i];
    if (c.failed)
      refuse(file, *c.path + ": the chunk of events from " + std::to_string(c.first + 1) +
                       " cannot be decompressed (damaged, or not " + std::to_string(c.size) +
                       " bytes when decompressed)");
  }
  packed.used = 0;
}

// Elements b0 .. b1 - 1 of the rank-1 dataset `path` (`elem` bytes each, read
// as `mem_type`) into `buf`; the pointer to element b0. Deflated chunks are
// read as stored on this thread and added to `packed` (whose decompression
// fills `buf`); contiguous ones read straight from the file; others through
// the library.
const unsigned char* fetch_events(State& st, const std::string& path, std::int64_t offset,
                                  std::uint64_t chunk, std::size_t elem, hid_t mem_type,
                                  std::uint64_t b0, std::uint64_t b1,
                                  std::vector<unsigned char>& buf, PackedChunks& packed) {
  const std::string& file = st.run.file;
  const std::uint64_t n = b1 - b0;
  if (offset >= 0 && st.fd >= 0) {
    buf.resize(static_cast<std::size_t>(n) * elem);
    if (!pread_whole(st.fd, buf.data(), buf.size(), static_cast<std::uint64_t>(offset) + b0 * elem))
      refuse(file, path + ": events " + std::to_string(b0 + 1) + " to " + std::to_string(b1) +
                       " cannot be read: the file ends before them (cut short while the job ran?)");
    return buf.data();
  }
  ensure_library_open(st);
  h5::Handle ds = h5::open_dataset(st.file.id, path);
  if (!ds.ok()) refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
  if (chunk > 0 && chunk <= batch_events) {
    const std::uint64_t c0 = b0 / chunk, c1 = (b1 - 1) / chunk, nc = c1 - c0 + 1;
    const std::size_t chunk_bytes = static_cast<std::size_t>(chunk) * elem;
    buf.resize(static_cast<std::size_t>(nc) * chunk_bytes);
    const std::size_t from = packed.used;
    if (packed.chunks.size() < from + nc) packed.chunks.resize(from + nc);
    bool stored = true;
    for (std::uint64_t c = 0; c < nc && stored; ++c) {
      PackedChunks::One& one = packed.chunks[from + c];
      one.path = &path;
      one.first = (c0 + c) * chunk;
      one.to = buf.data() + static_cast<std::size_t>(c) * chunk_bytes;
      one.size = chunk_bytes;
      one.failed = 0;
      stored = h5::read_chunk(ds.id, {one.first}, one.bytes, one.mask);
    }
    if (stored) {
      packed.used = from + nc;
      return buf.data() + static_cast<std::size_t>(b0 - c0 * chunk) * elem;
    }
    h5::error_detail();  // a chunk never written: the library gives its fill value
  }
  buf.resize(static_cast<std::size_t>(n) * elem);
  if (!h5::read_range(ds.id, b0, n, mem_type, buf.data()))
    refuse(file, path + ": events " + std::to_string(b0 + 1) + " to " + std::to_string(b1) +
                     " cannot be read (" + h5::error_detail() + ")");
  return buf.data();
}

// The numbers no row of any event source lists, said once per file when
// every event source of it has been counted once.
void note_tally(State& st, const NexusSource& src, const EventTally& tally) {
  const NexusRun& r = st.run;
  auto& of_file = st.tallies[r.file];
  of_file.emplace(src.event_group, tally);
  for (const NexusSource& s : r.sources)
    if (s.events && of_file.find(s.event_group) == of_file.end()) return;
  if (!st.tally_said.insert(r.file).second) return;
  EventTally all;
  std::string groups;
  for (const NexusSource& s : r.sources) {
    if (!s.events) continue;
    const EventTally& t = of_file[s.event_group];
    if (t.unlisted > 0) groups += (groups.empty() ? "" : ", ") + s.event_group;
    add_tally(all, t);
  }
  if (all.unlisted == 0) return;
  std::string numbers;
  for (std::int64_t id : all.first) numbers += (numbers.empty() ? "" : ", ") + std::to_string(id);
  warning(r.file + ": " + std::to_string(all.unlisted) + " event" +
          (all.unlisted == 1 ? "" : "s") + " of detector numbers that no row lists (" + groups +
          ") are not counted; the first numbers: " + numbers +
          (all.first.size() == unlisted_shown ? ", ..." : ""));
}

// Rows row0 .. row0 + rows - 1 of an event source histogrammed into `out`
// (nval words a row, channel 0 zero): its events cut into consecutive
// pieces, at most one per thread, each counted into counts of its own
// (channel by channel), which are then added into place.
void count_event_rows(State& st, const NexusSource& src, std::int64_t row0, std::int64_t rows,
                      std::int32_t* out, std::int64_t nval) {
  const NexusRun& r = st.run;
  const std::int64_t ntc = nval - 1;
  const std::size_t words = static_cast<std::size_t>(rows * ntc);
  const std::uint64_t n = src.nevents;
  // A piece costs its counts cleared and added in: pieces only as many as
  // there are about two events a count for (and enough events each).
  const std::uint64_t most = std::min<std::uint64_t>(n / piece_events, 2 * n / std::max<std::size_t>(words, 1));
  const std::int32_t pieces = static_cast<std::int32_t>(
      std::clamp<std::uint64_t>(most, 1, static_cast<std::uint64_t>(thread_count())));
  st.piece_counts.resize(static_cast<std::size_t>(pieces));
  st.piece_ids.resize(static_cast<std::size_t>(pieces));
  st.piece_tofs.resize(static_cast<std::size_t>(pieces));
  for (auto& c : st.piece_counts) c.resize(words);
  EventTally tally;
  EventTarget to;
  to.map = &src.map;
  to.channels = &src.channels;
  to.row0 = row0;
  to.rows = rows;
  to.factor = src.tof_factor;
  const std::size_t ib = id_bytes(src), tb = tof_bytes(src);
  const bool direct = straight(src) && st.fd >= 0;
  for (std::int64_t t = 0; t < rows; ++t) out[t * nval] = 0;
  std::int64_t bad = -1;  // the first word beyond 2^31 - 1 counts
  // At most 2^31 events are counted before the pieces' counts are added
  // in, so that none of them overflows.
  const std::uint64_t round = std::uint64_t{1} << 31;
  for (std::uint64_t r0 = 0; r0 == 0 || r0 < n; r0 += round) {
    const std::uint64_t r1 = std::min(n, r0 + round);
    // The events in ranges of piece_events, which the pieces take in turn
    // as they come (a piece held up takes fewer); each range keeps its own
    // tally, added up in the order of the events.
    std::vector<EventTally> tallies;
    std::vector<char> cut(static_cast<std::size_t>(pieces), 0);
    auto count_ranges = [&](std::uint64_t e0, std::uint64_t e1, const unsigned char* ids,
                            const unsigned char* tofs) {
      const std::uint64_t nranges = (e1 - e0 + piece_events - 1) / piece_events;
      tallies.assign(static_cast<std::size_t>(nranges), EventTally());
      std::atomic<std::uint64_t> next{0};
      for_pieces(pieces, 1, [&](std::int32_t begin, std::int32_t end) {
        for (std::int32_t p = begin; p < end; ++p) {
          const std::size_t pi = static_cast<std::size_t>(p);
          EventTarget mine = to;
          mine.counts = st.piece_counts[pi].data();
          if (ids == nullptr) {
            st.piece_ids[pi].resize(piece_events * ib);
            st.piece_tofs[pi].resize(piece_events * tb);
          }
          for (std::uint64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < nranges;) {
            const std::uint64_t a = e0 + k * piece_events;
            const std::uint64_t m = std::min<std::uint64_t>(piece_events, e1 - a);
            const unsigned char* id_at = ids != nullptr ? ids + (a - e0) * ib : nullptr;
            const unsigned char* tof_at = tofs != nullptr ? tofs + (a - e0) * tb : nullptr;
            if (ids == nullptr) {  // straight from the file
              if (!pread_whole(st.fd, st.piece_ids[pi].data(), static_cast<std::size_t>(m) * ib,
                               static_cast<std::uint64_t>(src.id_offset) + a * ib) ||
                  !pread_whole(st.fd, st.piece_tofs[pi].data(), static_cast<std::size_t>(m) * tb,
                               static_cast<std::uint64_t>(src.tof_offset) + a * tb)) {
                cut[pi] = 1;
                return;
              }
              id_at = st.piece_ids[pi].data();
              tof_at = st.piece_tofs[pi].data();
            }
            count_as_read(src, mine, id_at, tof_at, static_cast<std::size_t>(m),
                          tallies[static_cast<std::size_t>(k)]);
          }
        }
      });
      for (const EventTally& t : tallies) add_tally(tally, t);
    };
    // Each piece clears its own counts.
    for_pieces(pieces, 1, [&](std::int32_t begin, std::int32_t end) {
      for (std::int32_t p = begin; p < end; ++p)
        std::fill(st.piece_counts[static_cast<std::size_t>(p)].begin(),
                  st.piece_counts[static_cast<std::size_t>(p)].end(), 0u);
    });
    if (direct) {
      count_ranges(r0, r1, nullptr, nullptr);
      if (std::find(cut.begin(), cut.end(), 1) != cut.end())
        refuse(r.file, src.event_group + ": its events cannot be read: the file ends before "
                                         "them (cut short while the job ran?)");
    }
    // Otherwise through batches read on this thread (chunks decompressed by
    // all).
    for (std::uint64_t b0 = r0; !direct && b0 < r1; b0 += batch_events) {
      const std::uint64_t b1 = std::min(r1, b0 + batch_events);
      const unsigned char* ids = fetch_events(st, src.event_id, src.id_offset, src.id_chunk, ib,
                                              id_mem_type(src), b0, b1, st.batch_ids, st.packed);
      const unsigned char* tofs = fetch_events(st, src.event_tof, src.tof_offset, src.tof_chunk,
                                               tb, tof_mem_type(src), b0, b1, st.batch_tofs, st.packed);
      inflate_chunks(r.file, st.packed);
      count_ranges(b0, b1, ids, tofs);
    }
    // The pieces' counts added into place (rows of nval words), checked,
    // 64 rows at a time.
    const std::int32_t nrows = static_cast<std::int32_t>(rows);
    constexpr std::int32_t strip = 64;
    std::vector<std::int64_t> over(static_cast<std::size_t>((nrows + strip - 1) / strip), -1);
    const bool first_round = r0 == 0;
    for_pieces(nrows, strip, [&](std::int32_t begin, std::int32_t end) {
      std::int64_t& first_over = over[static_cast<std::size_t>(begin / strip)];
      std::uint64_t sum[strip];
      for (std::int64_t c = 0; c < ntc; ++c) {
        const std::size_t at = static_cast<std::size_t>(c * rows + begin);
        const std::int32_t len = end - begin;
        for (std::int32_t i = 0; i < len; ++i)
          sum[i] = first_round ? 0u : static_cast<std::uint32_t>(out[(begin + i) * nval + c + 1]);
        for (const auto& pc : st.piece_counts)
          for (std::int32_t i = 0; i < len; ++i) sum[i] += pc[at + static_cast<std::size_t>(i)];
        for (std::int32_t i = 0; i < len; ++i) {
          const std::int64_t w = (begin + i) * nval + c + 1;
          if (sum[i] > 2147483647u) {
            if (first_over < 0 || w < first_over) first_over = w;
            sum[i] = 2147483647u;
          }
          out[w] = static_cast<std::int32_t>(sum[i]);
        }
      }
    });
    for (std::int64_t o : over)
      if (o >= 0 && bad < 0) bad = o;
    if (n == 0) break;
  }
  if (bad >= 0)
    refuse(r.file, src.event_group + ": spectrum " + std::to_string(src.first + row0 + bad / nval) +
                       ", channel " + std::to_string(bad % nval) +
                       " has more than 2147483647 events, the most a count may be");
  note_tally(st, src, tally);
}

}  // namespace

bool nexus_counts(std::int64_t first, std::int64_t n, std::int32_t* counts, std::int64_t room) {
  State& st = state();
  const NexusRun& r = st.run;
  const std::int64_t per_period = static_cast<std::int64_t>(r.nspec) + 1;
  const std::int64_t nval = static_cast<std::int64_t>(r.ntc) + 1;
  if (!st.is_open || first < 0 || n < 0 || first + n > per_period * r.nper) return false;
  if (n * nval > room) return false;
  const InLibrary guard(r.file);
  std::int64_t i = 0;
  while (i < n) {
    const std::int64_t f = first + i;
    const std::int64_t p = f / per_period;
    const std::int64_t s = f % per_period;
    std::int32_t* out = counts + i * nval;
    if (s == 0) {
      std::fill(out, out + nval, 0);
      ++i;
      continue;
    }
    const NexusSource* src = nullptr;
    for (const NexusSource& c : r.sources)
      if (s >= c.first && s < c.first + c.rows) src = &c;
    const std::int64_t rows = std::min<std::int64_t>(src->first + src->rows - s, n - i);
    const std::int64_t row0 = s - src->first;
    if (src->events) {
      count_event_rows(st, *src, row0, rows, out, nval);
      i += rows;
      continue;
    }
    std::int64_t bad = -1;
    bool as_signed = src->is_signed;
    if (src->direct_offset >= 0 && st.fd >= 0) {
      // Stored plainly: read from the file straight into place.
      const std::int64_t row_in_file = (src->has_periods ? p * src->rows : 0) + row0;
      const std::uint64_t at = static_cast<std::uint64_t>(src->direct_offset) +
                               static_cast<std::uint64_t>(row_in_file * (nval - 1) * 4);
      bad = lay_out_rows(out, st.fd, at, rows, nval);
      if (bad == -2)
        refuse(r.file, src->data + ": the counts of spectra " + std::to_string(s) + " to " +
                           std::to_string(s + rows - 1) +
                           " cannot be read: the file ends before them (cut short while the "
                           "job ran?)");
    } else if (src->chunk_rows > 0 && inflate_rows(st, *src, p, row0, rows, out, bad)) {
      // Deflated chunks of whole rows: decompressed by all threads.
    } else {
      std::vector<std::uint64_t> start, count;
      if (src->has_periods) {
        start.push_back(static_cast<std::uint64_t>(p));
        count.push_back(1);
      }
      if (!src->monitor) {
        start.push_back(static_cast<std::uint64_t>(row0));
        count.push_back(static_cast<std::uint64_t>(rows));
      }
      start.push_back(0);
      count.push_back(static_cast<std::uint64_t>(r.ntc));
      ensure_library_open(st);
      h5::Handle ds = h5::open_dataset(st.file.id, src->data);
      h5::Shape shape;
      if (!ds.ok() || !h5::shape(ds.id, shape))
        refuse(r.file, src->data + " cannot be read (" + h5::error_detail() + ")");
      // 32-bit counts are read as they are stored and checked below; others
      // are converted, and one beyond 32 bits fails the read.
      const bool as_stored = shape.type_size == 4;
      as_signed = shape.is_signed || !as_stored;
      const hid_t mem_type = !as_stored ? H5T_NATIVE_INT32
                             : shape.is_signed ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32;
      bool range_error = false;
      if (!h5::read_block(ds.id, start, count, out, static_cast<std::uint64_t>(rows),
                          static_cast<std::uint64_t>(nval), 1, mem_type,
                          as_stored ? nullptr : &range_error)) {
        if (range_error)
          refuse(r.file, src->data + " holds a count beyond the 32-bit counts 0 to 2147483647 "
                                     "among spectra " + std::to_string(s) + " to " +
                                     std::to_string(s + rows - 1));
        refuse(r.file, src->data + ": the counts of spectra " + std::to_string(s) + " to " +
                           std::to_string(s + rows - 1) + " cannot be read (" +
                           h5::error_detail() + ")");
      }
      bad = lay_out_rows(out, -1, 0, rows, nval);
    }
    if (bad >= 0) {
      const std::int64_t t = bad / nval, c = bad % nval;
      const std::int32_t v = out[bad];
      const std::string value = as_signed ? std::to_string(v)
                                          : std::to_string(static_cast<std::uint32_t>(v));
      refuse(r.file, src->data + " holds the count " + value + " (spectrum " +
                         std::to_string(s + t) + ", channel " + std::to_string(c) +
                         (r.nper > 1 ? ", period " + std::to_string(p + 1) : std::string()) +
                         "); counts 0 to 2147483647 expected");
    }
    i += rows;
  }
  return true;
}
