// The counts of an event run's spectra. A source's events are read once
// for as many of its rows as the counts kept between calls hold (the rows
// asked for and those after them): in slabs, each cut into units that the
// threads take in turn. A unit's events are read (straight from the file,
// or from a batch the HDF5 library read and the threads decompressed),
// each given the word of its row and channel, and the words sorted into
// buckets by where they lie in the counts; then each bucket, its counts
// small enough to stay in a core's cache, is counted by one thread, while
// the threads sort the next slab. No count is shared between threads and
// no order of the events matters.
#include <algorithm>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "nexus/reader.h"
#include "text/diagnostics.h"
#include "threads/threads.h"

namespace nx {

namespace {

// Events of a unit (one thread's work at a time), of a slab (the units
// sorted before their buckets are counted: each slab sweeps through all
// the counts once, so the more events a slab, the less of the counts' way
// to and from memory an event costs), and of a batch read through the HDF5
// library at a time.
constexpr std::uint64_t unit_events = std::uint64_t{1} << 14;
constexpr std::uint64_t slab_units = 512;  // 8 Mi events, 16 MiB of places
constexpr std::uint64_t library_batch = std::uint64_t{1} << 21;
// The most words of counts kept between calls: about three times the block
// buffer, which holds a run of 8 500 spectra of 2 000 channels whole. No
// pass counts more words than these.
constexpr std::uint64_t kept_words_most = std::uint64_t{24} << 20;
// Words of a bucket (256 KiB of counts, in a core's own cache): an event's
// place in its bucket takes 16 bits.
constexpr int bucket_shift = 16;
static_assert(bucket_shift <= 16);
// At most 2^31 events are counted before the counts are checked, so that
// none of them wraps around.
constexpr std::uint64_t round_events = std::uint64_t{1} << 31;

// The words of the events of `n` numbers at `ids` and times at `tofs` (as
// the source reads them) that `to` counts, into `codes`; how many.
std::size_t code_as_read(const NexusSource& src, const EventCoder& to, const void* ids,
                         const void* tofs, std::size_t n, std::uint32_t* codes,
                         EventTally& tally) {
  // A monitor's events without detector numbers: every one its own (the
  // numbers are not looked at, row 0 takes them all).
  static const std::int32_t no_numbers[unit_events] = {};
  if (src.no_ids) {
    if (src.tof_double)
      return code_events(to, no_numbers, static_cast<const double*>(tofs), n, codes, tally);
    return code_events(to, no_numbers, static_cast<const float*>(tofs), n, codes, tally);
  }
  auto with = [&](const auto* t) -> std::size_t {
    switch (src.id_kind) {
      case NexusSource::id_int32: return code_events(to, static_cast<const std::int32_t*>(ids), t, n, codes, tally);
      case NexusSource::id_uint32: return code_events(to, static_cast<const std::uint32_t*>(ids), t, n, codes, tally);
      case NexusSource::id_int64: return code_events(to, static_cast<const std::int64_t*>(ids), t, n, codes, tally);
      case NexusSource::id_uint64: return code_events(to, static_cast<const std::uint64_t*>(ids), t, n, codes, tally);
    }
    return 0;
  };
  if (src.tof_double) return with(static_cast<const double*>(tofs));
  return with(static_cast<const float*>(tofs));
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

// The first count of a row beyond 2^31 - 1: the round of 2^31 events in
// which it went beyond (-1 for none) and its channel.
struct Over {
  std::int64_t round = -1;
  std::int64_t channel = 0;
};

// Counts of rows of a source kept from one call to the next (the block plan
// asks for a source's rows in several blocks): rows x nval words, channel
// 0 zero, as the block lays them out.
struct KeptCounts {
  std::string file, group;
  FileId id;  // of the file when they were counted
  std::int64_t first = 0;  // the source's first spectrum
  std::int64_t row0 = 0, rows = 0, nval = 0;
  std::vector<float> bounds;
  double factor = 1.0;
  std::vector<std::uint32_t> counts;
  std::vector<Over> over;
  EventTally tally;
};
std::vector<KeptCounts> kept_counts;

// What a slab holds between its two halves: its units' places, bucket by
// bucket (an event's word less its bucket's first), and where each bucket
// begins in each unit.
struct Slab {
  std::vector<std::uint16_t> places;  // unit u's at u x unit_events
  std::vector<std::uint32_t> ends;    // unit u's at u x (buckets + 1)
  std::vector<EventTally> tallies;
  std::vector<char> cut;
  std::uint64_t units = 0;  // units sorted
};

// One thread's buffers for a unit.
struct UnitBuffers {
  std::vector<unsigned char> ids, tofs;
  std::vector<std::uint32_t> codes, at;
};
UnitBuffers& unit_buffers() {
  thread_local UnitBuffers b;
  return b;
}

// The events of one unit, `m` of them at `ids` and `tofs`, coded and sorted
// into its buckets (`ends`: where each begins among `places`, and the end).
// Coded words i, i + 4, i + 8, ... are counted (as they are coded) and
// placed apart, each lane of four into a part of the bucket of its own, so
// that events of one bucket one after another do not wait on each other's
// count.
void sort_unit(const NexusSource& src, const EventCoder& coder, const void* ids, const void* tofs,
               std::size_t m, std::uint64_t buckets, std::uint16_t* places, std::uint32_t* ends,
               EventTally& tally) {
  UnitBuffers& b = unit_buffers();
  if (b.codes.size() < unit_events + 8) b.codes.resize(unit_events + 8);
  const std::size_t nb = static_cast<std::size_t>(buckets);
  b.at.assign(4 * nb, 0u);
  EventCoder with_lanes = coder;
  with_lanes.lanes = b.at.data();
  with_lanes.buckets = nb;
  with_lanes.bucket_shift = bucket_shift;
  const std::size_t k = code_as_read(src, with_lanes, ids, tofs, m, b.codes.data(), tally);
  const std::uint32_t* codes = b.codes.data();
  std::uint32_t* at0 = b.at.data();
  std::uint32_t* at1 = at0 + nb;
  std::uint32_t* at2 = at1 + nb;
  std::uint32_t* at3 = at2 + nb;
  constexpr int sh = bucket_shift;
  const std::size_t k4 = k / 4 * 4;
  // Counts become places: bucket by bucket, lane by lane.
  std::uint32_t place = 0;
  for (std::size_t j = 0; j < nb; ++j) {
    ends[j] = place;
    for (std::uint32_t* lane : {at0, at1, at2, at3}) {
      const std::uint32_t c = lane[j];
      lane[j] = place;
      place += c;
    }
  }
  ends[nb] = place;
  auto low = [](std::uint32_t c) {
    return static_cast<std::uint16_t>(c & ((std::uint32_t{1} << sh) - 1));
  };
  for (std::size_t i = 0; i < k4; i += 4) {
    const std::uint32_t c0 = codes[i], c1 = codes[i + 1], c2 = codes[i + 2], c3 = codes[i + 3];
    places[at0[c0 >> sh]++] = low(c0);
    places[at1[c1 >> sh]++] = low(c1);
    places[at2[c2 >> sh]++] = low(c2);
    places[at3[c3 >> sh]++] = low(c3);
  }
  std::uint32_t* const lanes[4] = {at0, at1, at2, at3};
  for (std::size_t i = k4; i < k; ++i) places[lanes[i & 3][codes[i] >> sh]++] = low(codes[i]);
}

// Bucket `bk` of the slab counted into `to`, unit after unit.
void count_bucket(const Slab& sl, std::uint64_t buckets, std::uint64_t bk, std::uint32_t* to) {
  std::uint32_t* const base = to + (bk << bucket_shift);
  for (std::uint64_t u = 0; u < sl.units; ++u) {
    const std::uint32_t* e = sl.ends.data() + u * (buckets + 1) + bk;
    const std::uint16_t* w = sl.places.data() + u * unit_events;
    for (std::uint32_t j = e[0]; j < e[1]; ++j) ++base[w[j]];
  }
}

// The slab's buckets counted into `to`, each by one thread.
void count_slab(Slab& sl, std::uint64_t buckets, std::uint32_t* to) {
  for_pieces(static_cast<std::int32_t>(buckets), 1, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t bk = begin; bk < end; ++bk)
      count_bucket(sl, buckets, static_cast<std::uint64_t>(bk), to);
  });
  sl.units = 0;
}

// Every count of `rows` rows at `to` beyond 2^31 - 1 set to 2^31 - 1, the
// first of each row noted in `over` unless one was.
void check_round(std::uint32_t* to, std::int64_t rows, std::int64_t nval, std::int64_t round,
                 std::vector<Over>& over) {
  for_pieces(static_cast<std::int32_t>(rows), 64, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t t = begin; t < end; ++t) {
      std::uint32_t* row = to + static_cast<std::int64_t>(t) * nval;
      for (std::int64_t c = 1; c < nval; ++c) {
        if (row[c] <= 2147483647u) continue;
        row[c] = 2147483647u;
        Over& o = over[static_cast<std::size_t>(t)];
        if (o.round < 0) o = Over{round, c};
      }
    }
  });
}

// Rows row0 .. row0 + rows - 1 of `src` counted from all its events into
// `to` (rows x nval words, cleared here), the rows' first counts beyond
// 2^31 - 1 into `over` and the events of unlisted numbers into `tally`.
void count_pass(State& st, const NexusSource& src, std::int64_t row0, std::int64_t rows,
                std::int64_t nval, std::uint32_t* to, std::vector<Over>& over,
                EventTally& tally) {
  const NexusRun& r = st.run;
  const std::uint64_t words = static_cast<std::uint64_t>(rows * nval);
  const std::uint64_t buckets = ((words - 1) >> bucket_shift) + 1;
  over.assign(static_cast<std::size_t>(rows), Over());
  for_pieces(static_cast<std::int32_t>(rows), 64, [&](std::int32_t begin, std::int32_t end) {
    std::fill(to + begin * nval, to + end * nval, 0u);
  });
  EventCoder coder;
  coder.map = &src.map;
  coder.channels = &src.channels;
  coder.row0 = row0;
  coder.rows = rows;
  coder.nval = nval;
  coder.factor = src.tof_factor;
  std::vector<std::int32_t> first_words;
  if (build_event_words(coder, first_words)) coder.words = first_words.data();
  const std::size_t ib = id_bytes(src), tb = tof_bytes(src);
  const bool direct = straight(src) && st.fd >= 0;
  const std::uint64_t n = src.nevents;
  // Events read straight from the file a slab at a time; through the
  // library a batch at a time, of whole chunks where they can be.
  std::uint64_t batch = slab_units * unit_events;
  if (!direct) {
    batch = library_batch;
    const std::uint64_t chunk = std::max(src.tof_chunk, src.no_ids ? 0 : src.id_chunk);
    if (chunk > 0 && chunk <= batch_events) batch = (batch + chunk - 1) / chunk * chunk;
    batch = std::min(batch, slab_units / 4 * unit_events);
  }
  // Through the library, a quarter of the slab (one batch): room for the
  // batch read as stored and decompressed. Each batch is sorted into a slab
  // of its own while the threads count the slab before it: two slabs, one
  // being sorted, one being counted, in one loop over the threads.
  const std::uint64_t cap = direct ? slab_units : slab_units / 4;
  static Slab slabs[2];
  for (Slab& sl : slabs) {
    sl.units = 0;
    sl.places.resize(static_cast<std::size_t>(cap * unit_events));
    sl.ends.resize(static_cast<std::size_t>(cap * (buckets + 1)));
    sl.tallies.resize(static_cast<std::size_t>(cap));
    sl.cut.resize(static_cast<std::size_t>(cap));
  }
  int now = 0;
  for (std::uint64_t r0 = 0; r0 < n; r0 += round_events) {
    const std::uint64_t r1 = std::min(n, r0 + round_events);
    for (std::uint64_t s0 = r0; s0 < r1; s0 += batch) {
      const std::uint64_t s1 = std::min(r1, s0 + batch);
      const unsigned char* ids = nullptr;
      const unsigned char* tofs = nullptr;
      if (!direct) {
        // Read on this thread as stored, decompressed by all.
        tofs = fetch_events(st, src.event_tof, src.tof_offset, src.tof_chunk, tb,
                            tof_mem_type(src), s0, s1, st.batch_tofs, st.packed);
        ids = src.no_ids ? tofs  // not looked at
                         : fetch_events(st, src.event_id, src.id_offset, src.id_chunk, ib,
                                        id_mem_type(src), s0, s1, st.batch_ids, st.packed);
        inflate_chunks(r.file, st.packed);
      }
      Slab& sl = slabs[now];
      Slab& before = slabs[1 - now];
      const std::uint64_t units = (s1 - s0 + unit_events - 1) / unit_events;
      for (std::uint64_t u = 0; u < units; ++u) {
        sl.tallies[u] = EventTally();
        sl.cut[u] = 0;
      }
      // Pieces: the earlier slab's buckets first (the larger), then the units.
      const std::uint64_t counting = before.units > 0 ? buckets : 0;
      for_pieces(static_cast<std::int32_t>(counting + units), 1, [&](std::int32_t begin, std::int32_t end) {
        for (std::int32_t p = begin; p < end; ++p) {
          if (static_cast<std::uint64_t>(p) < counting) {
            count_bucket(before, buckets, static_cast<std::uint64_t>(p), to);
            continue;
          }
          const std::size_t ui = static_cast<std::size_t>(static_cast<std::uint64_t>(p) - counting);
          const std::uint64_t a = s0 + static_cast<std::uint64_t>(ui) * unit_events;
          const std::size_t m = static_cast<std::size_t>(std::min(unit_events, s1 - a));
          const void* id_at = ids != nullptr ? ids + (a - s0) * ib : nullptr;
          const void* tof_at = tofs != nullptr ? tofs + (a - s0) * tb : nullptr;
          if (direct) {  // straight from the file
            UnitBuffers& b = unit_buffers();
            b.ids.resize(unit_events * 8);
            b.tofs.resize(unit_events * 8);
            if ((!src.no_ids &&
                 !pread_whole(st.fd, b.ids.data(), m * ib,
                              static_cast<std::uint64_t>(src.id_offset) + a * ib)) ||
                !pread_whole(st.fd, b.tofs.data(), m * tb,
                             static_cast<std::uint64_t>(src.tof_offset) + a * tb)) {
              sl.cut[ui] = 1;
              continue;
            }
            id_at = b.ids.data();
            tof_at = b.tofs.data();
          }
          sort_unit(src, coder, id_at, tof_at, m, buckets, sl.places.data() + ui * unit_events,
                    sl.ends.data() + ui * (buckets + 1), sl.tallies[ui]);
        }
      });
      before.units = 0;
      sl.units = units;
      now = 1 - now;
      if (std::find(sl.cut.begin(), sl.cut.begin() + static_cast<std::ptrdiff_t>(units), 1) !=
          sl.cut.begin() + static_cast<std::ptrdiff_t>(units))
        refuse(r.file, src.event_group + ": its events cannot be read: the file ends before "
                                         "them (cut short while the job ran?)");
      for (std::uint64_t u = 0; u < units; ++u) add_tally(tally, sl.tallies[u]);
    }
    count_slab(slabs[1 - now], buckets, to);
    check_round(to, rows, nval, static_cast<std::int64_t>(r0 / round_events), over);
  }
}

// The kept counts of `src` that hold row `row` (as counted now), or null.
KeptCounts* kept_for(const State& st, const NexusSource& src, std::int64_t row,
                     std::int64_t nval) {
  for (KeptCounts& k : kept_counts)
    if (k.file == st.run.file && k.id == st.id && k.group == src.event_group && k.first == src.first &&
        k.nval == nval && row >= k.row0 && row < k.row0 + k.rows && k.factor == src.tof_factor &&
        k.bounds == src.channels.b)
      return &k;
  return nullptr;
}

// The words of the kept counts.
std::uint64_t kept_words() {
  std::uint64_t w = 0;
  for (const KeptCounts& k : kept_counts) w += k.counts.size();
  return w;
}

// New kept counts for `rows` rows of `src` from `row0`, those of the file
// as it was before it changed, and of the source's rows overlapping them,
// dropped first.
KeptCounts& keep_rows(const State& st, const NexusSource& src, std::int64_t row0,
                      std::int64_t rows, std::int64_t nval) {
  std::erase_if(kept_counts, [&](const KeptCounts& k) {
    return (k.file == st.run.file && !(k.id == st.id)) ||
           (k.file == st.run.file && k.group == src.event_group && k.row0 < row0 + rows &&
            row0 < k.row0 + k.rows);
  });
  KeptCounts& k = kept_counts.emplace_back();
  k.file = st.run.file;
  k.id = st.id;
  k.group = src.event_group;
  k.first = src.first;
  k.row0 = row0;
  k.rows = rows;
  k.nval = nval;
  k.bounds = src.channels.b;
  k.factor = src.tof_factor;
  k.counts.assign(static_cast<std::size_t>(rows * nval), 0u);
  return k;
}

// The first count beyond 2^31 - 1 among `rows` rows of `over`, as a word of
// rows of nval words from `word0`, if it went beyond in an earlier round
// than `round` (or in the same round at an earlier word).
void first_over(const Over* over, std::int64_t rows, std::int64_t nval, std::int64_t word0,
                std::int64_t& round, std::int64_t& word) {
  for (std::int64_t t = 0; t < rows; ++t) {
    const Over& o = over[t];
    if (o.round < 0) continue;
    const std::int64_t w = word0 + t * nval + o.channel;
    if (round < 0 || o.round < round || (o.round == round && w < word)) {
      round = o.round;
      word = w;
    }
  }
}

}  // namespace

void forget_event_counts() { std::vector<KeptCounts>().swap(kept_counts); }

// Rows row0 .. row0 + rows - 1 of an event source histogrammed into `out`
// (nval words a row, channel 0 zero): from the counts kept of them, else
// counted in one pass over the source's events. The pass also counts the
// source's rows after them, kept for a later call (the job reads a run's
// blocks in turn, the blocks of other runs between them), when the file is
// known unchanged from call to call and the kept counts have room for them;
// kept counts are dropped once their last row has been given.
void count_event_rows(State& st, const NexusSource& src, std::int64_t row0, std::int64_t rows,
                      std::int32_t* out, std::int64_t nval) {
  const NexusRun& r = st.run;
  std::uint32_t* const to = reinterpret_cast<std::uint32_t*>(out);
  std::int64_t round = -1, bad = -1;  // the first word beyond 2^31 - 1 counts
  EventTally tally;
  for (std::int64_t done = 0; done < rows;) {
    const std::int64_t s = row0 + done;
    const std::int64_t want = rows - done;
    KeptCounts* k = kept_for(st, src, s, nval);
    if (k == nullptr) {
      const std::int64_t rest = src.rows - s;
      const std::uint64_t rest_words = static_cast<std::uint64_t>(rest * nval);
      if (!st.have_table || rest == want || kept_words() + rest_words > kept_words_most) {
        // Counted straight into the block, at most kept_words_most words a pass.
        const std::int64_t most = static_cast<std::int64_t>(kept_words_most) / nval;
        const std::int64_t part = std::min(want, std::max<std::int64_t>(most, 1));
        std::vector<Over> over;
        tally = EventTally();
        count_pass(st, src, s, part, nval, to + done * nval, over, tally);
        first_over(over.data(), part, nval, done * nval, round, bad);
        done += part;
        continue;
      }
      k = &keep_rows(st, src, s, rest, nval);
      count_pass(st, src, s, rest, nval, k->counts.data(), k->over, k->tally);
    }
    tally = k->tally;
    const std::int64_t from = s - k->row0;
    const std::int64_t part = std::min(want, k->rows - from);
    const std::uint32_t* in = k->counts.data() + from * nval;
    for_pieces(static_cast<std::int32_t>(part), 64, [&](std::int32_t begin, std::int32_t end) {
      std::memcpy(to + (done + begin) * nval, in + begin * nval,
                  static_cast<std::size_t>((end - begin) * nval) * sizeof(std::uint32_t));
    });
    first_over(k->over.data() + from, part, nval, done * nval, round, bad);
    done += part;
    if (from + part == k->rows)
      kept_counts.erase(kept_counts.begin() + (k - kept_counts.data()));
  }
  if (bad >= 0)
    refuse(r.file, src.event_group + ": spectrum " + std::to_string(src.first + row0 + bad / nval) +
                       ", channel " + std::to_string(bad % nval) +
                       " has more than 2147483647 events, the most a count may be");
  note_tally(st, src, tally);
}

}  // namespace nx
