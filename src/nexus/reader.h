// The NeXus reader's own pieces, shared by its files and by nothing else:
// the open file's state, the HDF5 tree as the walk sees it, units, and the
// refusals. The public face is nexus_run.h.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nexus/h5.h"
#include "nexus/nexus_run.h"

namespace nx {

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

// The deflated chunks that the pieces of the range last accepted by
// nexus_counts_by_pieces read: for each source and period the range
// touches, the places of its chunks first .. first + count - 1.
struct ChunkPlace {
  std::uint64_t addr = 0, size = 0;  // in the file, as stored
  std::uint32_t mask = 0;            // the filters skipped
};
struct PlacedChunks {
  std::size_t source = 0;  // in run.sources
  std::int64_t period = 0;
  std::int64_t first = 0, count = 0;
  std::size_t at = 0;  // in places
};
struct PiecePlaces {
  std::vector<PlacedChunks> spans;
  std::vector<ChunkPlace> places;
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
  // Boundaries for event runs: the option's, and the reference run's; the
  // incident flight path of the --l1 option.
  std::vector<float> tof_bins, reference_tcb;
  double l1_option = 0.0;
  bool has_l1_option = false;
  bool l1_may_lack = false;  // a file without one is read (rawdump)
  // Events of numbers no row lists, per file and event source, until every
  // source of the file has been counted once and the file's warning given.
  std::map<std::string, std::map<std::string, EventTally>> tallies;
  std::set<std::string> tally_said;
  // Per piece of the events: its counts and its buffers.
  std::vector<std::vector<std::uint32_t>> piece_counts;
  std::vector<std::vector<unsigned char>> piece_ids, piece_tofs;
  std::vector<unsigned char> batch_ids, batch_tofs;
  PackedChunks packed;
  PiecePlaces piece_places;
};
State& state();

// `bytes` bytes at `offset` of the directly opened file, whole; false when
// the file ends before them or the read fails.
bool pread_whole(int fd, void* to, std::size_t bytes, std::uint64_t offset);
// The open file through the HDF5 library (opened when first needed).
void ensure_library_open(State& st);

// The file the HDF5 library reads while a reader call runs, for a signal
// handler: set around every call that reaches the library.
struct InLibrary {
  bool outer = false;  // the outermost of nested guards
  explicit InLibrary(const std::string& path);
  ~InLibrary();
  InLibrary(const InLibrary&) = delete;
  InLibrary& operator=(const InLibrary&) = delete;
};

// Bytes per detector number and per time of an event source as read, and
// the library's memory types for them.
std::size_t id_bytes(const NexusSource& s);
std::size_t tof_bytes(const NexusSource& s);
hid_t id_mem_type(const NexusSource& s);
hid_t tof_mem_type(const NexusSource& s);
// A source whose counts are read straight from the file.
bool straight(const NexusSource& s);
// ... or whose chunks the threads read straight from it.
bool read_from_file(const NexusSource& s);

// The counts of an event source's rows, histogrammed (event_counts.cpp).
void count_event_rows(State& st, const NexusSource& src, std::int64_t row0, std::int64_t rows,
                      std::int32_t* out, std::int64_t nval);
// The event counts kept from one call to the next dropped (the reader reset).
void forget_event_counts();

// ---- refusals ----------------------------------------------------------------

[[noreturn]] void refuse(const std::string& file, const std::string& what);
std::string dims_text(const std::vector<std::uint64_t>& d);
std::string real_text(double v);

// ---- units -------------------------------------------------------------------

enum class Quantity { time, length, angle };
std::string lower(std::string_view s);
// The factor that takes a value in `unit` to microseconds, metres or degrees.
std::optional<double> unit_factor(Quantity q, const std::string& unit);
const char* default_unit(Quantity q);

// ---- the tree ----------------------------------------------------------------

std::string join(const std::string& parent, const std::string& name);

struct Node {
  std::string path;
  h5::Handle group;
  std::vector<h5::Child> kids;
  std::vector<std::string> kid_class;  // the NX_class of each child group ("" for others)
};

// The class of every child group of `n`, read once.
void read_classes(const std::string& file, Node& n);
bool has_child(const Node& n, const std::string& name, h5::ObjKind kind);
Node open_node(const std::string& file, hid_t loc, const std::string& parent,
               const std::string& name);
// Names in natural order: runs of digits compared as numbers (bank2 before
// bank10), everything else byte by byte.
bool natural_less(const std::string& a, const std::string& b);
// The child groups of `n` of class `nx_class`, in natural order.
std::vector<std::string> groups_of_class(const Node& n, const char* nx_class);

struct Table {
  std::string path;
  h5::Shape shape;
  std::vector<double> values;
  std::string units;  // its units attribute ("" when none)
};

// A numeric dataset of `n` read whole as 64-bit reals; nullopt when absent.
std::optional<Table> numeric(const std::string& file, const Node& n, const std::string& name);
// The factor of a dataset's `units` attribute for quantity q.
double units_of(const std::string& file, const Table& t, Quantity q);
// A number in unit q, stored as a scalar or a one-element array.
std::optional<double> scalar(const std::string& file, const Node& n, const std::string& name,
                             Quantity q, bool converted = true);
// A text dataset (a scalar or the first element); "" when absent.
std::string text_of(const Node& n, const std::string& name);
float to_float(double v);
std::int64_t whole64(double v);
std::int32_t whole32(double v);

}  // namespace nx
