/*
 * Holds one NeXus run at a time in a shared state and answers requests for its items under RAW
 * names. nexus_open has read_run walk the file, tests which counts can be read straight from it
 * instead of through the HDF5 library, and keeps a trimmed copy by path, so that an unchanged file
 * is not walked again. The item functions look in the IXvms items first; full_run repeats the walk
 * when a detector table is wanted that the trimmed copy lacks. Setters that alter what a walk
 * finds must discard the runs kept so far, or old answers would come back.
 */
#include "nexus/nexus_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "nexus/walk.h"
#include "text/text.h"

namespace nx {

// Built at the first call and shared from then on, so open file, options and kept runs outlive the
// single calls.
State& state() {
  static State s;
  return s;
}

// pread may deliver less than asked, so the rest is asked for again until all bytes are there. An
// error or the end of the file gives false, with the buffer perhaps partly filled. The
// descriptor's own position is neither used nor moved.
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

namespace {

// A fixed buffer, so nexus_file_in_library can hand out a pointer without allocating. Longer paths
// are cut to 4095 characters and the closing null.
char g_file_in_library[4096];
std::atomic<bool> g_in_library{false};
std::atomic<std::uint64_t> g_call{0}, g_calls{0};

}  // namespace

InLibrary::InLibrary(const std::string& path) {
  // When guards nest, the outermost one alone sets and clears the marks; an inner guard leaves
  // `outer` unset, and its end changes nothing.
  if (g_in_library.load()) return;
  outer = true;
  const std::size_t n = std::min(path.size(), sizeof g_file_in_library - 1);
  std::memcpy(g_file_in_library, path.data(), n);
  g_file_in_library[n] = '\0';
  // Raised after the path is complete, so that whoever sees the flag finds the whole name.
  g_in_library.store(true);
  // Numbers start at 1, which leaves 0 to mean that no call is under way.
  g_call.store(++g_calls);
}

InLibrary::~InLibrary() {
  if (!outer) return;
  g_call.store(0);
  g_in_library.store(false);
}

// Counts read straight from the file only where the file holds the whole
// dataset and its first row is what the library reads there.
// Bytes per detector number and per time of an event source as read.
std::size_t id_bytes(const NexusSource& s) {
  // Must match the width of id_mem_type: buffers are sized by this and filled by the library with
  // that type.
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
  // An event source needs both its ids and its times at known offsets, or the times alone when it
  // has no ids.
  return s.events ? (s.no_ids || s.id_offset >= 0) && s.tof_offset >= 0 : s.direct_offset >= 0;
}

// Wider than straight: deflated chunks read from the file also count. nexus_open uses this to
// decide on the descriptor, and straight to decide whether the library can stay closed.
bool read_from_file(const NexusSource& s) { return straight(s) || s.chunks_straight; }

// The open file through the HDF5 library (opened when first needed).
void ensure_library_open(State& st) {
  if (st.file.ok()) return;
  st.file = h5::open_file(st.path);
  if (!st.file.ok()) {
    // The table is disowned before refusing, so that no later call takes this file as open or its
    // run as reusable.
    st.have_table = false;
    st.is_open = false;
    const std::string detail = h5::error_detail();
    refuse(st.path, "begins as an HDF5 file, but the HDF5 library cannot open it" +
                        (detail.empty() ? std::string() : " (" + detail + ")"));
  }
}

namespace {

// May be called repeatedly: -1 marks a closed descriptor and is not closed again.
void close_direct(State& st) {
  if (st.fd >= 0) ::close(st.fd);
  st.fd = -1;
  st.fd_size = 0;
}

// Open the file for counts read straight from it; nothing when it cannot be.
void open_direct(State& st, const std::string& path) {
  close_direct(st);
  // Close-on-exec keeps the descriptor from programs started later. A failure is no error here: fd
  // stays -1, and the reads go through the library.
  st.fd = ::open(h5::name_to_open(path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat s;
  if (st.fd >= 0 && ::fstat(st.fd, &s) == 0 && s.st_size > 0) {
    st.fd_size = static_cast<std::uint64_t>(s.st_size);
    return;
  }
  close_direct(st);
}

// Tells whether a file is still the one walked before: a replacement normally has another inode,
// and a rewrite in place another time or size. A time of 5 s and 7 ns becomes 5000000007.
bool file_id(const std::string& path, FileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// ---- items ---------------------------------------------------------------------------

// An item of `length` values for a room of `room`: failed when it does not fit.
NexusItem item_of(std::size_t length, std::int32_t room) {
  NexusItem it;
  it.known = true;
  it.length = static_cast<std::int64_t>(length);
  // The full length is reported even on failure, so the caller learns the room needed: 64 values
  // for a room of 32 give length 64 and failed.
  it.failed = it.length > room;
  return it;
}

template <class T>
NexusItem deliver(const std::vector<T>& v, T* out, std::int32_t room) {
  const NexusItem it = item_of(v.size(), room);
  // Nothing is written when the room is too small, not even the values that would fit.
  if (it.failed) return it;
  std::copy(v.begin(), v.end(), out);
  return it;
}

bool is(std::string_view item, std::string_view code) { return trimmed(item) == code; }

// The first row of a source's counts (period 1) through the HDF5 library.
bool first_row(const State& st, const NexusSource& src, std::vector<std::int32_t>& row) {
  // The block gets one entry per dimension the dataset has, in the order periods, rows, channels:
  // for [2, 100, 500] it starts at 0, 0, 0 and counts 1, 1, 500.
  const std::int32_t ntc = st.run.ntc;
  row.assign(static_cast<std::size_t>(ntc), 0);
  std::vector<std::uint64_t> start, count;
  if (src.has_periods) {
    start.push_back(0);
    count.push_back(1);
  }
  if (src.row_dim) {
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

// The first events of an event source straight from the file against the
// library's read of them; a mismatch or a dataset beyond the file's end
// reads them through the library.
void check_direct_events(State& st, NexusSource& src) {
  // At most 64 events are compared; the rest rely on the size test in `inside`.
  const std::uint64_t n = std::min<std::uint64_t>(src.nevents, 64);
  const std::size_t ib = id_bytes(src), tb = tof_bytes(src);
  // The offset is tested first, so the subtraction cannot wrap around. With a file of 1000 bytes
  // and an offset of 900, 30 events of 4 bytes need 120 and only 100 remain: not inside.
  const auto inside = [&](std::int64_t at, std::size_t bytes) {
    return st.fd >= 0 && static_cast<std::uint64_t>(at) <= st.fd_size &&
           src.nevents * bytes <= st.fd_size - static_cast<std::uint64_t>(at);
  };
  if (src.no_ids) {  // the times alone
    std::vector<unsigned char> lib(n * tb), dir(n * tb);
    h5::Handle tofs = h5::open_dataset(st.file.id, src.event_tof);
    const bool same = inside(src.tof_offset, tb) && tofs.ok() &&
                      h5::read_range(tofs.id, 0, n, tof_mem_type(src), lib.data()) &&
                      pread_whole(st.fd, dir.data(), dir.size(), static_cast<std::uint64_t>(src.tof_offset)) &&
                      lib == dir;
    if (!same) {
      // Clearing the time offset is enough, as straight asks for nothing else where there are no
      // ids.
      src.tof_offset = -1;
      h5::error_detail();
    }
    return;
  }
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
    // Both offsets go even if only one failed, so that ids and times are read by the same route.
    src.id_offset = src.tof_offset = -1;
    h5::error_detail();
  }
}

// The first chunk of a source stored in deflated chunks, straight from the
// file where the library places it, against the library's read of it as
// stored.
bool first_chunk_straight(const State& st, const NexusSource& src) {
  // The bytes are compared as stored, still compressed, and the filter masks must agree too. A
  // mismatch gives false, and the chunks are then left to the library.
  if (st.fd < 0) return false;
  h5::Handle ds = h5::open_dataset(st.file.id, src.data);
  // Counts the channels and whichever of periods and rows the dataset has; the position is the
  // first chunk, 0 in every dimension.
  const std::size_t rank = (src.has_periods ? 1 : 0) + (src.row_dim ? 1 : 0) + 1;
  const std::vector<std::uint64_t> at(rank, 0);
  std::vector<unsigned char> lib;
  std::uint32_t lib_mask = 0, mask = 0;
  std::uint64_t addr = 0, size = 0;
  if (!ds.ok() || !h5::read_chunk(ds.id, at, lib, lib_mask) ||
      !h5::chunk_place(ds.id, at, addr, size, mask) || mask != lib_mask || size != lib.size() ||
      addr > st.fd_size || size > st.fd_size - addr)
    return false;
  std::vector<unsigned char> direct(static_cast<std::size_t>(size));
  return pread_whole(st.fd, direct.data(), direct.size(), addr) && direct == lib;
}

// Has to run after open_direct: with no descriptor, each source falls back to the library. The
// verdicts are stored in the sources, where straight and read_from_file find them.
void check_direct_reads(State& st) {
  NexusRun& r = st.run;
  const std::uint64_t per_row = 4 * static_cast<std::uint64_t>(r.ntc);
  std::vector<std::int32_t> row, direct(static_cast<std::size_t>(r.ntc));
  for (NexusSource& src : r.sources) {
    if (src.events) {
      if (straight(src)) check_direct_events(st, src);
      continue;
    }
    if (src.chunk_rows > 0) {
      src.chunks_straight = first_chunk_straight(st, src);
      h5::error_detail();
    }
    if (src.direct_offset < 0) continue;
    // The extent at 4 bytes a count: 500 channels, 100 rows and 2 periods make 2000 * 100 * 2 =
    // 400000 bytes, which must lie within the file from the offset on.
    const std::uint64_t bytes = per_row * static_cast<std::uint64_t>(src.rows) *
                                static_cast<std::uint64_t>(src.has_periods ? r.nper : 1);
    const std::uint64_t at = static_cast<std::uint64_t>(src.direct_offset);
    const bool inside = st.fd >= 0 && at <= st.fd_size && bytes <= st.fd_size - at;
    if (!inside || !first_row(st, src, row) ||
        !pread_whole(st.fd, direct.data(), static_cast<std::size_t>(per_row), at) || row != direct) {
      // From here on the source counts as one for the library; a failed comparison is not an error
      // of the run.
      src.direct_offset = -1;
      h5::error_detail();
    }
  }
  // The descriptor is kept open only while some source makes use of it.
  if (std::none_of(r.sources.begin(), r.sources.end(), read_from_file)) close_direct(st);
}

}  // namespace

}  // namespace nx

using namespace nx;

// HDF5 allows a block of other data before its signature, which then stands at 512 or a doubling
// of it. Steps through 0, 512, 1024, 2048 and so on while 8 bytes still fit; an empty file gives
// false.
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

// The pointer is to the shared buffer, which the next outermost guard overwrites; null means that
// no library call is under way.
const char* nexus_file_in_library() {
  return g_in_library.load() ? g_file_in_library : nullptr;
}

// Tells two calls on the same file apart, which the name alone cannot; 0 outside any call.
std::uint64_t nexus_library_call() { return g_call.load(); }

void nexus_open(const std::string& path) {
  State& st = state();
  const InLibrary guard(path);
  h5::quiet();
  FileId id;
  // Taken before the walk: if the file changes while it is read, the stored identity is the older
  // one, and the next open walks it again. A file that cannot be identified is not kept.
  const bool known = file_id(path, id);
  st.file = h5::Handle();
  close_direct(st);
  st.path = path;
  // Stays false until the end, so a failed open leaves no run marked as open, not even the
  // previous one.
  st.is_open = false;
  auto direct = [](const NexusRun& r) {
    return std::any_of(r.sources.begin(), r.sources.end(), read_from_file);
  };
  auto all_direct = [](const NexusRun& r) {
    return std::all_of(r.sources.begin(), r.sources.end(), straight);
  };
  // A file opened before and unchanged: counts stored plainly are read
  // straight from it, and the library opens it only for the others.
  const auto k = st.kept.find(path);
  // The run still in the state can be used as it is, with any detector tables it has; otherwise a
  // kept copy with the same identity takes its place.
  const bool same = st.have_table && known && id == st.id && st.run.file == path;
  if (same || (known && k != st.kept.end() && k->second.id == id)) {
    if (!same) {
      st.run = k->second.run;
      st.id = id;
      st.have_table = true;
      // The kept copy lacks the detector tables, so full_run has to fetch them if they are asked
      // for.
      st.full = false;
    }
    if (direct(st.run)) open_direct(st, path);
    // The library is also opened when the descriptor could not be, since counts meant to come
    // straight from the file then need another way.
    if (!all_direct(st.run) || (direct(st.run) && st.fd < 0)) ensure_library_open(st);
    st.is_open = true;
    return;
  }
  ensure_library_open(st);
  // read_run writes into st.run itself, so the old table is disowned first: a walk that throws
  // leaves a partial run nobody may reuse.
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
    // Copied after the checks, so the offsets that passed them are kept and need no second test at
    // the next open.
    Kept& keep = st.kept[path];
    keep.id = id;
    keep.run = st.run;
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
    // Many runs can then be kept without their detector tables.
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
  // A closed run is not walked again: the caller gets what the state still holds.
  if (!st.full && st.is_open) {
    const InLibrary guard(st.run.file);
    // The library may still be closed when the counts come straight from the file.
    ensure_library_open(st);
    const std::string path = st.run.file;  // read_run starts the table afresh
    read_run(path, st.file.id, st.run);
    // The walk has set the offsets afresh, so they must be tested again before use.
    check_direct_reads(st);
    st.full = true;
  }
  return st.run;
}

}  // namespace

// The run's table stays, so opening the same unchanged file again needs no walk.
void nexus_close() {
  State& st = state();
  const InLibrary guard(st.run.file);
  st.file = h5::Handle();
  close_direct(st);
  st.is_open = false;
}

bool nexus_is_open() { return state().is_open; }

const NexusRun& nexus_run() { return full_run(); }

// Never starts a walk, so after a reopen from a kept copy the detector tables can be empty;
// callers who need them take nexus_run.
const NexusRun& nexus_summary() { return state().run; }

namespace {

// Files with events are walked again: their channels may change.
void forget_event_files(State& st) {
  std::erase_if(st.kept, [](const auto& k) { return k.second.run.events; });
  if (st.run.events) {
    st.have_table = false;
    // An empty identity besides the cleared flag keeps the current run from being taken as
    // unchanged.
    st.id = FileId();
  }
}

}  // namespace

void nexus_set_tof_bins(const std::vector<float>& boundaries) {
  State& st = state();
  // Equal boundaries change nothing, and the kept event files survive.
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

void nexus_set_l1(std::optional<double> metres) {
  State& st = state();
  // Unchanged means both without a value, or both with the same one; the values are compared only
  // when both exist.
  if (st.has_l1_option == metres.has_value() && (!metres || st.l1_option == *metres)) return;
  st.has_l1_option = metres.has_value();
  st.l1_option = metres.value_or(0.0);
  // The flight path goes into the run of any file, with events or not, so every kept run is
  // dropped.
  st.kept.clear();
  st.have_table = false;
  st.id = FileId();
}

void nexus_allow_missing_l1(bool allow) { state().l1_may_lack = allow; }

void reset_nexus() {
  State& st = state();
  st.has_l1_option = false;
  st.l1_option = 0.0;
  st.l1_may_lack = false;
  st.tof_bins.clear();
  st.reference_tcb.clear();
  st.tallies.clear();
  st.tally_said.clear();
  forget_event_counts();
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
  // Kept runs were walked under the options cleared above and have to go with them.
  st.kept.clear();
  st.warned.clear();
}

namespace {

// The IXvms group's item of `code` in `kind`, or null.
const NexusRun::VmsItem* vms_item(const NexusRun& r, std::string_view code,
                                  NexusRun::VmsItem::Kind kind) {
  // An item held in another kind gives null, as an absent one does. The pointer is into the run's
  // map, so it must not be held across a new walk.
  const auto it = r.vms.find(std::string(trimmed(code)));
  return it != r.vms.end() && it->second.kind == kind ? &it->second : nullptr;
}

// A detector table the IXvms group lacks beside those it gives: the NeXus
// groups' when they have as many detectors, else `fallback` for each.
template <class T>
std::vector<T> beside_vms(const NexusRun& r, const std::vector<T>& own, T fallback) {
  // Keeps the tables equally long: if the IXvms group gives 4 detectors and the NeXus groups 3,
  // CRAT with fallback 1 is answered as 1, 1, 1, 1 rather than three values that fit no numbering.
  const NexusRun::VmsItem* n = vms_item(r, "NDET", NexusRun::VmsItem::ints);
  if (!r.vms_detectors || n == nullptr || n->i[0] == r.ndet) return own;
  return std::vector<T>(static_cast<std::size_t>(n->i[0]), fallback);
}

}  // namespace

NexusItem nexus_ints(std::string_view item, std::int32_t* values, std::int32_t room) {
  // Answers in order of cost: the IXvms items, then the counts a trimmed run still holds, and last
  // what needs full_run. A caller asking for sizes alone thus causes no second walk.
  const NexusRun& s = state().run;
  if (const NexusRun::VmsItem* v = vms_item(s, item, NexusRun::VmsItem::ints))
    return deliver(v->i, values, room);
  // What every open keeps.
  if (is(item, "NSP1")) return deliver(std::vector<std::int32_t>{s.nspec}, values, room);
  if (is(item, "NTC1")) return deliver(std::vector<std::int32_t>{s.ntc}, values, room);
  if (is(item, "NPER")) return deliver(std::vector<std::int32_t>{s.nper}, values, room);
  if (is(item, "RPB") || is(item, "IRPB")) return deliver(std::vector<std::int32_t>(32, 0), values, room);
  // Refills the same object that `s` refers to, if the detector tables were dropped.
  const NexusRun& r = full_run();
  const std::int32_t ndet = r.ndet;
  if (is(item, "NSP1")) return deliver(std::vector<std::int32_t>{r.nspec}, values, room);
  if (is(item, "NTC1")) return deliver(std::vector<std::int32_t>{r.ntc}, values, room);
  if (is(item, "NPER")) return deliver(std::vector<std::int32_t>{r.nper}, values, room);
  if (is(item, "NDET")) return deliver(std::vector<std::int32_t>{ndet}, values, room);
  if (is(item, "NMON")) return deliver(std::vector<std::int32_t>{r.nmon}, values, room);
  // Fixed answers, the same for any run, not read from the file.
  if (is(item, "NUSE") || is(item, "NEFF")) return deliver(std::vector<std::int32_t>{0}, values, room);
  if (is(item, "NTRG")) return deliver(std::vector<std::int32_t>{1}, values, room);
  if (is(item, "RUN")) return deliver(std::vector<std::int32_t>{r.run_number}, values, room);
  if (is(item, "SPEC")) return deliver(r.spec_of_det, values, room);
  if (is(item, "UDET")) return deliver(r.udet, values, room);
  if (is(item, "CRAT")) return deliver(beside_vms(r, r.crat, 1), values, room);
  if (is(item, "MODN")) return deliver(beside_vms(r, r.modn, 0), values, room);
  if (is(item, "MDET")) return deliver(r.mdet, values, room);
  if (is(item, "RPB") || is(item, "IRPB")) return deliver(std::vector<std::int32_t>(32, 0), values, room);
  // The name is shared with nexus_reals: asked for integers it gives the spectra with boundaries
  // of their own, asked for reals those boundaries.
  if (is(item, "TCBS")) return deliver(r.own_spec, values, room);
  if (is(item, "NTCS")) return deliver(r.own_ntc, values, room);
  return NexusItem();
}

NexusItem nexus_reals(std::string_view item, float* values, std::int32_t room) {
  if (const NexusRun::VmsItem* v = vms_item(state().run, item, NexusRun::VmsItem::reals)) {
    // The flight path sits at index 22, so a block needs 23 values to hold it; a shorter one is
    // handed over as it stands.
    if (!is(item, "RVPB") || v->r.size() < 23) return deliver(v->r, values, room);
    // The incident flight path as the walk settled it (the option's, say).
    const NexusRun& r = state().run;
    // A missing flight path is refused when it is asked for, not at the open, so a run without one
    // can still serve its other items.
    if (!r.l1_missing.empty()) refuse(r.file, r.l1_missing);
    // Changed in a copy, so the item in the run stays as the file gave it.
    std::vector<float> rvpb = v->r;
    rvpb[22] = r.l1;
    return deliver(rvpb, values, room);
  }
  const NexusRun& r = full_run();
  if (is(item, "LEN2")) return deliver(beside_vms(r, r.len2, 0.0f), values, room);
  if (is(item, "TTHE")) return deliver(beside_vms(r, r.tthe, 0.0f), values, room);
  if (is(item, "PHI")) return deliver(beside_vms(r, r.phi, 0.0f), values, room);
  if (is(item, "DELT")) return deliver(beside_vms(r, r.delt, 0.0f), values, room);
  if (is(item, "TCB1")) return deliver(r.tcb, values, room);
  if (is(item, "TCBS")) return deliver(r.own_tcb, values, room);
  if (is(item, "RVPB")) {
    if (!r.l1_missing.empty()) refuse(r.file, r.l1_missing);
    // Without an IXvms block one is made up: 64 zeros with the flight path at index 22.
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
  if (const NexusRun::VmsItem* t = vms_item(r, item, NexusRun::VmsItem::text)) v = t->t;
  else if (is(item, "HDR")) v = {r.header};
  else if (is(item, "TITL")) v = {fixed_text(r.title, 80)};
  else if (is(item, "NAME")) v = {fixed_text(r.inst_name, 8)};
  else if (is(item, "USER")) {
    // Eight fields of 20 characters, of which the user's name fills the first and the others stay
    // blank.
    v.assign(8, std::string(20, ' '));
    v[0] = fixed_text(r.user, 20);
  } else {
    return NexusItem();
  }
  const NexusItem it = item_of(v.size(), room);
  if (it.failed) return it;
  // The strings come in with the lengths the caller wants, and each text is fitted to the length
  // it finds there.
  for (std::size_t i = 0; i < v.size(); ++i) values[i] = fixed_text(v[i], values[i].size());
  return it;
}

