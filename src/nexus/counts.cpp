// The counts of a histogram run's spectra, read by blocks straight into
// the work buffer: contiguous datasets straight from the file, deflated
// chunks of whole rows decompressed by all threads, any other through one
// HDF5 hyperslab read; every count checked as it lands. Or read piece by
// piece by the threads that work on them: plain rows straight from the
// file, deflated chunks read from the places the library gave on the main
// thread and decompressed into the piece.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "nexus/reader.h"
#include "threads/threads.h"

using namespace nx;

namespace {

// Rows of counts per piece of the work spread over the threads.
constexpr std::int32_t piece_rows = 256;
constexpr std::int32_t check_rows = 16;  // rows read and checked at a time within a piece
// The largest chunk of deflated rows decompressed by a piece of its own.
constexpr std::int64_t max_piece_chunk_bytes = 4 << 20;

// Whether none of the n words at x reads as a negative signed 32-bit word:
// eight words at a time, which the compiler takes as vectors.
bool none_negative(const std::int32_t* x, std::int64_t n) {
  std::uint32_t acc[8] = {};
  std::int64_t c = 0;
  for (; c + 8 <= n; c += 8)
    for (int j = 0; j < 8; ++j) acc[j] |= static_cast<std::uint32_t>(x[c + j]);
  std::uint32_t any = 0;
  for (; c < n; ++c) any |= static_cast<std::uint32_t>(x[c]);
  for (std::uint32_t a : acc) any |= a;
  return (any >> 31) == 0;
}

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
        if (none_negative(x + 1, nval - 1)) continue;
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
    if (src.row_dim) at.push_back(static_cast<std::uint64_t>((c0 + c) * cr));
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

// Rows row0 .. row0 + rows - 1 (spectra s ..) of period p of a histogram
// source, nval words each with channel 0 zero, into place at `out`; every
// count checked.
void read_histogram_rows(State& st, const NexusSource& src, std::int64_t p, std::int64_t s,
                         std::int64_t row0, std::int64_t rows, std::int32_t* out,
                         std::int64_t nval) {
  const NexusRun& r = st.run;
  std::int64_t bad = -1;
  bool as_signed = src.is_signed;
  if (src.direct_offset >= 0 && st.fd >= 0) {
    // Stored plainly: read from the file straight into place.
    const std::int64_t row_in_file = (src.has_periods ? p * src.rows : 0) + row0;
    const std::uint64_t at = static_cast<std::uint64_t>(src.direct_offset) +
                             static_cast<std::uint64_t>(row_in_file * (nval - 1) * 4);
    bad = lay_out_rows(out, st.fd, at, rows, nval);
    if (bad == -2)
      refuse(r.file, src.data + ": the counts of spectra " + std::to_string(s) + " to " +
                         std::to_string(s + rows - 1) +
                         " cannot be read: the file ends before them (cut short while the "
                         "job ran?)");
  } else if (src.chunk_rows > 0 && inflate_rows(st, src, p, row0, rows, out, bad)) {
    // Deflated chunks of whole rows: decompressed by all threads.
  } else {
    std::vector<std::uint64_t> start, count;
    if (src.has_periods) {
      start.push_back(static_cast<std::uint64_t>(p));
      count.push_back(1);
    }
    if (src.row_dim) {
      start.push_back(static_cast<std::uint64_t>(row0));
      count.push_back(static_cast<std::uint64_t>(rows));
    }
    start.push_back(0);
    count.push_back(static_cast<std::uint64_t>(nval - 1));
    ensure_library_open(st);
    h5::Handle ds = h5::open_dataset(st.file.id, src.data);
    h5::Shape shape;
    if (!ds.ok() || !h5::shape(ds.id, shape))
      refuse(r.file, src.data + " cannot be read (" + h5::error_detail() + ")");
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
        refuse(r.file, src.data + " holds a count beyond the 32-bit counts 0 to 2147483647 "
                                   "among spectra " + std::to_string(s) + " to " +
                                   std::to_string(s + rows - 1));
      refuse(r.file, src.data + ": the counts of spectra " + std::to_string(s) + " to " +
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
    refuse(r.file, src.data + " holds the count " + value + " (spectrum " +
                       std::to_string(s + t) + ", channel " + std::to_string(c) +
                       (r.nper > 1 ? ", period " + std::to_string(p + 1) : std::string()) +
                       "); counts 0 to 2147483647 expected");
  }
}

// The source holding spectrum s (1 .. nspec) of a period, or nullptr.
const NexusSource* source_of(const NexusRun& r, std::int64_t s) {
  for (const NexusSource& c : r.sources)
    if (s >= c.first && s < c.first + c.rows) return &c;
  return nullptr;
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
    const NexusSource* src = source_of(r, s);
    if (src == nullptr) return false;
    const std::int64_t rows = std::min<std::int64_t>(src->first + src->rows - s, n - i);
    const std::int64_t row0 = s - src->first;
    if (src->events) {
      count_event_rows(st, *src, row0, rows, out, nval);
      i += rows;
      continue;
    }
    if (src->total_only) {
      // A monitor's total: channel 1, the other channels 0.
      ensure_library_open(st);
      h5::Handle ds = h5::open_dataset(st.file.id, src->data);
      std::vector<double> v;
      if (!ds.ok() || !h5::read_reals(ds.id, v) || v.size() != 1)
        refuse(r.file, src->data + " cannot be read (" + h5::error_detail() + ")");
      if (!(v[0] >= 0 && v[0] <= 2147483647.0))
        refuse(r.file, src->data + " holds the total " + std::to_string(whole64(v[0])) +
                           " (spectrum " + std::to_string(s) + "); counts 0 to 2147483647 expected");
      std::fill(out, out + nval, 0);
      out[1] = static_cast<std::int32_t>(v[0]);
      ++i;
      continue;
    }
    if (src->own_ntc > 0) {
      // Its counts are read on their own (nexus_own_counts).
      std::fill(out, out + nval, 0);
      ++i;
      continue;
    }
    read_histogram_rows(st, *src, p, s, row0, rows, out, nval);
    i += rows;
  }
  return true;
}

namespace {

// The places of the chunks holding rows row0 .. row0 + rows - 1 of period p
// of deflated source k, added to the range's; false when one is not stored
// (the library then gives its fill value), lies beyond the file's end, or
// is stored in more bytes than deflate needs for any chunk of its size
// (each thread would hold it).
bool place_chunks(State& st, std::size_t k, std::int64_t p, std::int64_t row0,
                  std::int64_t rows) {
  const NexusSource& src = st.run.sources[k];
  const std::int64_t cr = src.chunk_rows;
  const std::int64_t c0 = row0 / cr, c1 = (row0 + rows - 1) / cr;
  const std::uint64_t most = ::compressBound(static_cast<uLong>(cr * st.run.ntc * 4));
  h5::Handle ds = h5::open_dataset(st.file.id, src.data);
  if (!ds.ok()) {
    h5::error_detail();
    return false;
  }
  PiecePlaces& pp = st.piece_places;
  pp.spans.push_back({k, p, c0, c1 - c0 + 1, pp.places.size()});
  for (std::int64_t c = c0; c <= c1; ++c) {
    std::vector<std::uint64_t> at;
    if (src.has_periods) at.push_back(static_cast<std::uint64_t>(p));
    if (src.row_dim) at.push_back(static_cast<std::uint64_t>(c * cr));
    at.push_back(0);
    ChunkPlace cp;
    if (!h5::chunk_place(ds.id, at, cp.addr, cp.size, cp.mask) || cp.addr > st.fd_size ||
        cp.size > st.fd_size - cp.addr || cp.size > most)
      return false;
    pp.places.push_back(cp);
  }
  return true;
}

// What one thread decompresses with: the stream, and the chunk as stored
// and as decompressed.
struct Inflater {
  z_stream zs{};
  bool ready = false;
  std::vector<unsigned char> packed, plain;
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready) ::inflateEnd(&zs);
  }
};
Inflater& inflater() {
  thread_local Inflater z;
  if (!z.ready) {
    z.zs = z_stream{};
    if (::inflateInit(&z.zs) == Z_OK) z.ready = true;
  }
  return z;
}

// `bytes` more bytes of the stream into `to`; false when the stream fails
// or ends before them.
bool inflate_into(z_stream& zs, unsigned char* to, std::size_t bytes) {
  zs.next_out = to;
  zs.avail_out = static_cast<uInt>(bytes);
  while (zs.avail_out > 0) {
    const int z = ::inflate(&zs, Z_NO_FLUSH);
    if (z == Z_STREAM_END) return zs.avail_out == 0;
    if (z != Z_OK) return false;
  }
  return true;
}

// Rows a .. b - 1 of a chunk of `cr` rows deflated as z.packed (n bytes)
// into place from `to` (a row every nval words): the chunk decompressed in
// one go up to row b into z.plain, then the rows copied. With `to_end` (the
// rows reach the last the chunk holds for the source) the whole chunk is
// decompressed, and its stream must end there, as a whole chunk's
// decompression demands.
bool inflate_chunk_rows(Inflater& z, std::size_t n, std::int64_t a, std::int64_t b,
                        std::int64_t cr, bool to_end, std::size_t row_bytes, std::int32_t* to,
                        std::int64_t nval) {
  if (!z.ready || ::inflateReset(&z.zs) != Z_OK) return false;
  z.zs.next_in = z.packed.data();
  z.zs.avail_in = static_cast<uInt>(n);
  const std::size_t bytes = row_bytes * static_cast<std::size_t>(to_end ? cr : b);
  if (z.plain.size() < bytes) z.plain.resize(bytes);
  if (!inflate_into(z.zs, z.plain.data(), bytes)) return false;
  if (to_end) {
    unsigned char beyond = 0;
    z.zs.next_out = &beyond;
    z.zs.avail_out = 1;
    if (::inflate(&z.zs, Z_FINISH) != Z_STREAM_END || z.zs.avail_out != 1) return false;
  }
  for (std::int64_t t = a; t < b; ++t)
    std::memcpy(to + (t - a) * nval, z.plain.data() + static_cast<std::size_t>(t) * row_bytes,
                row_bytes);
  return true;
}

// Rows row0 .. row0 + rows - 1 of period p of deflated source k, whose
// chunks were placed for the range, into place from `out` (after channel 0,
// nval words a row): each chunk read straight from the file and
// decompressed on this thread. False when one cannot be.
bool inflate_piece_rows(const State& st, std::size_t k, std::int64_t p, std::int64_t row0,
                        std::int64_t rows, std::int32_t* out, std::int64_t nval) {
  const PiecePlaces& pp = st.piece_places;
  const PlacedChunks* span = nullptr;
  for (const PlacedChunks& c : pp.spans)
    if (c.source == k && c.period == p) span = &c;
  if (span == nullptr) return false;
  const std::int64_t cr = st.run.sources[k].chunk_rows;
  const std::int64_t source_rows = st.run.sources[k].rows;
  const std::size_t row_bytes = static_cast<std::size_t>(nval - 1) * sizeof(std::int32_t);
  const std::size_t chunk_bytes = row_bytes * static_cast<std::size_t>(cr);
  Inflater& z = inflater();
  for (std::int64_t c = row0 / cr; c <= (row0 + rows - 1) / cr; ++c) {
    if (c < span->first || c >= span->first + span->count) return false;
    const ChunkPlace& cp = pp.places[span->at + static_cast<std::size_t>(c - span->first)];
    const std::int64_t a = std::max(row0, c * cr) - c * cr;
    const std::int64_t b = std::min(row0 + rows, (c + 1) * cr) - c * cr;
    std::int32_t* to = out + (c * cr + a - row0) * nval + 1;
    const std::size_t n = static_cast<std::size_t>(cp.size);
    if (z.packed.size() < n) z.packed.resize(n);
    if (!pread_whole(st.fd, z.packed.data(), n, cp.addr)) return false;
    if (cp.mask & 1u) {  // stored without the filter
      if (n != chunk_bytes) return false;
      for (std::int64_t t = a; t < b; ++t)
        std::memcpy(to + (t - a) * nval, z.packed.data() + static_cast<std::size_t>(t) * row_bytes,
                    row_bytes);
      continue;
    }
    const bool to_end = c * cr + b == std::min((c + 1) * cr, source_rows);
    if (!inflate_chunk_rows(z, n, a, b, cr, to_end, row_bytes, to, nval)) return false;
  }
  return true;
}

// Rows of a source stored plainly, one after the other from byte `at` of
// the file, into place from `out` (after channel 0, nval words a row), a
// few rows to a read.
bool read_plain_rows(int fd, std::uint64_t at, std::int64_t rows, std::int32_t* out,
                     std::int64_t nval) {
  const std::size_t row_bytes = static_cast<std::size_t>(nval - 1) * sizeof(std::int32_t);
  for (std::int64_t t0 = 0; t0 < rows; t0 += check_rows) {
    const std::int64_t m = std::min<std::int64_t>(check_rows, rows - t0);
    iovec iov[check_rows];
    for (std::int64_t t = 0; t < m; ++t) iov[t] = {out + (t0 + t) * nval + 1, row_bytes};
    std::uint64_t from = at + static_cast<std::uint64_t>(t0) * row_bytes;
    std::size_t left = row_bytes * static_cast<std::size_t>(m);
    int k = 0;
    while (left > 0) {
      const ssize_t got = ::preadv(fd, iov + k, static_cast<int>(m) - k, static_cast<off_t>(from));
      if (got <= 0) return false;
      from += static_cast<std::uint64_t>(got);
      left -= static_cast<std::size_t>(got);
      std::size_t g = static_cast<std::size_t>(got);
      while (g > 0 && g >= iov[k].iov_len) g -= iov[k++].iov_len;
      if (g > 0) {
        iov[k].iov_base = static_cast<char*>(iov[k].iov_base) + g;
        iov[k].iov_len -= g;
      }
    }
  }
  return true;
}

}  // namespace

bool nexus_counts_by_pieces(std::int64_t first, std::int64_t n) {
  State& st = state();
  const NexusRun& r = st.run;
  st.piece_places = PiecePlaces();
  const std::int64_t per_period = static_cast<std::int64_t>(r.nspec) + 1;
  if (!st.is_open || st.fd < 0 || first < 0 || n < 0 || first + n > per_period * r.nper)
    return false;
  const InLibrary guard(r.file);
  for (std::int64_t f = first; f < first + n;) {
    const std::int64_t p = f / per_period;
    const std::int64_t s = f % per_period;
    if (s == 0) {
      ++f;
      continue;
    }
    const NexusSource* src = source_of(r, s);
    if (src == nullptr || src->events || src->total_only || src->own_ntc > 0) return false;
    const std::int64_t rows = std::min<std::int64_t>(src->first + src->rows - s, first + n - f);
    if (src->direct_offset < 0) {
      // A chunk is a piece of its own: one far larger than a core's caches
      // is read whole on the main thread instead.
      const std::int64_t chunk_bytes = src->chunk_rows * r.ntc * 4;
      if (src->chunk_rows <= 0 || chunk_bytes > max_piece_chunk_bytes || !src->chunks_straight ||
          !st.file.ok() ||
          !place_chunks(st, static_cast<std::size_t>(src - r.sources.data()), p, s - src->first,
                        rows)) {
        st.piece_places = PiecePlaces();
        return false;
      }
    }
    f += rows;
  }
  return true;
}

bool nexus_counts_piece(std::int64_t first, std::int64_t n, std::int32_t* counts) {
  const State& st = state();
  const NexusRun& r = st.run;
  const std::int64_t per_period = static_cast<std::int64_t>(r.nspec) + 1;
  const std::int64_t nval = static_cast<std::int64_t>(r.ntc) + 1;
  const std::size_t row_bytes = static_cast<std::size_t>(r.ntc) * sizeof(std::int32_t);
  for (std::int64_t i = 0; i < n;) {
    const std::int64_t f = first + i;
    const std::int64_t p = f / per_period;
    const std::int64_t s = f % per_period;
    std::int32_t* out = counts + i * nval;
    if (s == 0) {
      std::fill(out, out + nval, 0);
      ++i;
      continue;
    }
    const NexusSource* src = source_of(r, s);
    if (src == nullptr) return false;
    const std::int64_t rows = std::min<std::int64_t>(src->first + src->rows - s, n - i);
    const std::int64_t row0 = s - src->first;
    if (src->direct_offset >= 0) {
      // The rows lie one after the other in the file; each lands after its
      // channel 0.
      const std::int64_t row_in_file = (src->has_periods ? p * src->rows : 0) + row0;
      const std::uint64_t at = static_cast<std::uint64_t>(src->direct_offset) +
                               static_cast<std::uint64_t>(row_in_file) * row_bytes;
      if (!read_plain_rows(st.fd, at, rows, out, nval)) return false;
    } else if (!inflate_piece_rows(st, static_cast<std::size_t>(src - r.sources.data()), p, row0,
                                   rows, out, nval)) {
      return false;
    }
    for (std::int64_t t = 0; t < rows; ++t) out[t * nval] = 0;
    if (!none_negative(out, rows * nval)) return false;  // refused by the reading in order
    i += rows;
  }
  return true;
}

std::vector<std::int64_t> nexus_piece_cuts(std::int64_t first, std::int64_t n,
                                           std::int64_t piece) {
  const State& st = state();
  const NexusRun& r = st.run;
  const std::int64_t per_period = static_cast<std::int64_t>(r.nspec) + 1;
  std::vector<std::int64_t> cuts{0};
  if (st.piece_places.spans.empty()) {
    for (std::int64_t t = piece; t < n; t += piece) cuts.push_back(t);
    cuts.push_back(n);
    return cuts;
  }
  for (std::int64_t t = 0; t < n;) {
    const std::int64_t s = (first + t) % per_period;
    const NexusSource* src = s == 0 ? nullptr : source_of(r, s);
    // Up to the next chunk's first row, or `piece` further; never past the
    // end of the source.
    std::int64_t next = t + 1;
    if (src != nullptr) {
      const std::int64_t row = s - src->first, left = src->rows - row;
      const std::int64_t cr = src->direct_offset < 0 ? src->chunk_rows : 0;
      next = t + std::min(left, cr > 0 ? (row / cr + 1) * cr - row : piece);
    }
    t = std::min(n, (next + 3) / 4 * 4);
    cuts.push_back(t);
  }
  return cuts;
}

std::int64_t nexus_own_counts(std::int64_t first, std::int32_t* counts, std::int64_t room) {
  State& st = state();
  const NexusRun& r = st.run;
  const std::int64_t per_period = static_cast<std::int64_t>(r.nspec) + 1;
  if (!st.is_open || first < 0 || first >= per_period * r.nper) return -1;
  const std::int64_t p = first / per_period, s = first % per_period;
  const NexusSource* src = nullptr;
  for (const NexusSource& c : r.sources)
    if (s >= c.first && s < c.first + c.rows) src = &c;
  if (src == nullptr || src->own_ntc <= 0) return -1;
  const std::int64_t nval = static_cast<std::int64_t>(src->own_ntc) + 1;
  if (nval > room) return -1;
  const InLibrary guard(r.file);
  read_histogram_rows(st, *src, p, s, s - src->first, 1, counts, nval);
  return nval;
}
