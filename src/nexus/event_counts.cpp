// The counts of an event run's spectra: its events read in batches (or
// straight from the file by every thread), histogrammed into the channels
// by all threads, and added into the block.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <zlib.h>

#include "nexus/reader.h"
#include "text/diagnostics.h"
#include "threads/threads.h"

namespace nx {

namespace {

// Count the events of `n` numbers at `ids` and times at `tofs` (as the
// source reads them) into `to`.
void count_as_read(const NexusSource& src, const EventTarget& to, const void* ids,
                   const void* tofs, std::size_t n, EventTally& tally) {
  // A monitor's events without detector numbers: every one its own (the
  // numbers are not looked at, row 0 takes them all).
  static const std::int32_t no_numbers[piece_events] = {};
  if (src.no_ids) {
    if (src.tof_double) count_events(to, no_numbers, static_cast<const double*>(tofs), n, tally);
    else count_events(to, no_numbers, static_cast<const float*>(tofs), n, tally);
    return;
  }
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

}  // namespace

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
              if ((!src.no_ids &&
                   !pread_whole(st.fd, st.piece_ids[pi].data(), static_cast<std::size_t>(m) * ib,
                                static_cast<std::uint64_t>(src.id_offset) + a * ib)) ||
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
      const unsigned char* tofs = fetch_events(st, src.event_tof, src.tof_offset, src.tof_chunk,
                                               tb, tof_mem_type(src), b0, b1, st.batch_tofs, st.packed);
      const unsigned char* ids =
          src.no_ids ? tofs  // not looked at
                     : fetch_events(st, src.event_id, src.id_offset, src.id_chunk, ib,
                                    id_mem_type(src), b0, b1, st.batch_ids, st.packed);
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

}  // namespace nx
