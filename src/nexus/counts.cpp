// The counts of a histogram run's spectra, read by blocks straight into
// the work buffer: contiguous datasets straight from the file, deflated
// chunks of whole rows decompressed by all threads, any other through one
// HDF5 hyperslab read; every count checked as it lands.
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

// The source holding spectrum s (1 .. nspec) of a period, or nullptr.
const NexusSource* source_of(const NexusRun& r, std::int64_t s) {
  for (const NexusSource& c : r.sources)
    if (s >= c.first && s < c.first + c.rows) return &c;
  return nullptr;
}

}  // namespace

bool nexus_counts_by_pieces(std::int64_t first, std::int64_t n) {
  const State& st = state();
  const NexusRun& r = st.run;
  const std::int64_t per_period = static_cast<std::int64_t>(r.nspec) + 1;
  if (!st.is_open || st.fd < 0 || first < 0 || n < 0 || first + n > per_period * r.nper)
    return false;
  for (std::int64_t f = first; f < first + n;) {
    const std::int64_t s = f % per_period;
    if (s == 0) {
      ++f;
      continue;
    }
    const NexusSource* src = source_of(r, s);
    if (src == nullptr || src->events || src->total_only || src->own_ntc > 0 ||
        src->direct_offset < 0)
      return false;
    f += src->first + src->rows - s;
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
    if (src == nullptr || src->direct_offset < 0) return false;
    const std::int64_t rows = std::min<std::int64_t>(src->first + src->rows - s, n - i);
    const std::int64_t row_in_file = (src->has_periods ? p * src->rows : 0) + (s - src->first);
    const std::uint64_t at = static_cast<std::uint64_t>(src->direct_offset) +
                             static_cast<std::uint64_t>(row_in_file) * row_bytes;
    // The rows lie one after the other in the file; each lands after its
    // channel 0, a few rows to a read.
    for (std::int64_t t0 = 0; t0 < rows; t0 += check_rows) {
      const std::int64_t m = std::min<std::int64_t>(check_rows, rows - t0);
      iovec iov[check_rows];
      for (std::int64_t t = 0; t < m; ++t) iov[t] = {out + (t0 + t) * nval + 1, row_bytes};
      std::uint64_t from = at + static_cast<std::uint64_t>(t0) * row_bytes;
      std::size_t left = row_bytes * static_cast<std::size_t>(m);
      int k = 0;
      while (left > 0) {
        const ssize_t got = ::preadv(st.fd, iov + k, static_cast<int>(m) - k, static_cast<off_t>(from));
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
    for (std::int64_t t = 0; t < rows; ++t) {
      std::int32_t* x = out + t * nval;
      x[0] = 0;
      std::int32_t any = 0;
      for (std::int64_t c = 1; c < nval; ++c) any |= x[c];
      if (any < 0) return false;  // refused by the reading in order
    }
    i += rows;
  }
  return true;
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
