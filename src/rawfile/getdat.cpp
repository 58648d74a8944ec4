// getdat: the counts of a range of spectra of the open RAW file, plain or
// byte-relative compressed.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rawfile/getsect.h"
#include "rawfile/io_internal.h"
#include "rawfile/kernels.h"
#include "rawfile/reports.h"
#include "nexus/nexus_run.h"
#include "threads/threads.h"

namespace {

constexpr std::string_view routine = "GETDAT";
constexpr std::int64_t work_words = 33000;  // one compressed block at most
std::int32_t work[work_words];


// Expand compressed spectra first_s .. first_s + nspec_s - 1 of the file in
// memory (`file`, `words` long) into `counts`, spread over the threads.
// Returns the first spectrum that could not be read or expanded the way the
// ordinary loop reads it, or first_s + nspec_s when all were.
std::int64_t expand_in_memory(const char* file, std::int64_t words, std::int64_t data,
                              std::int64_t table,
                              std::int64_t first_s, std::int64_t nspec_s, std::int64_t nval,
                              std::int32_t* counts) {
  constexpr std::int32_t piece = 16;
  const auto n = static_cast<std::int32_t>(nspec_s);
  std::vector<std::int64_t> first_bad(static_cast<std::size_t>((n + piece - 1) / piece), first_s + nspec_s);
  // A range of words inside the file, as the section reader checks it.
  auto inside = [words](std::int64_t istart, std::int64_t ilong) {
    return ilong >= 0 && istart >= 1 && istart + ilong - 1 <= words;
  };
  for_pieces(n, piece, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t t = begin; t < end; ++t) {
      const std::int64_t s = first_s + t;
      const std::int64_t at = table + 2 * s;
      bool ok = inside(at, 2);
      if (ok) {
        std::int32_t desc[2];
        std::memcpy(desc, file + (at - 1) * 4, sizeof desc);
        const std::int32_t nin = std::max(vax_to_local_int(desc[0]), 0);
        const std::int64_t from = data + vax_to_local_int(desc[1]);
        ok = nin <= work_words && inside(from, nin);
        if (ok) {
          std::int32_t status = 0;
          byte_rel_expn(reinterpret_cast<const std::int32_t*>(file + (from - 1) * 4), nin, 1,
                        counts + t * nval, static_cast<std::int32_t>(nval), status);
          ok = status % 2 != 0;
        }
      }
      if (!ok) {
        first_bad[static_cast<std::size_t>(begin / piece)] = s;
        return;
      }
    }
  });
  return *std::min_element(first_bad.begin(), first_bad.end());
}

// getdat, and where `view` is given, the plain counts handed over where
// they lie in memory.
void load(std::string_view name, std::int32_t first, std::int32_t nspec, std::int32_t* counts,
          std::int32_t room, const std::int32_t** view, std::int32_t& errcode) {
  if (view != nullptr) *view = counts;
  errcode = raw_error::ok;
  if (runid_00000(name)) errcode = raw_error::runid_00000;
  if (!is_open_file(name)) {
    ferror_add(routine, access_message(name), " ");
    errcode = raw_error::not_open;
    return;
  }
  const CrptSpecials& c = crpt_specials;
  const std::int64_t last = (static_cast<std::int64_t>(c.raw_nsp1) + 1) * c.raw_nper - 1;
  const std::int64_t first_s = first, nspec_s = nspec;
  if (first_s < 0 || first_s > last || first_s + nspec_s - 1 > last || nspec_s < 0) {
    errcode = raw_error::not_delivered;
    return;
  }
  const std::int64_t nval = static_cast<std::int64_t>(c.raw_ntc1) + 1;  // words per spectrum
  auto read_failed = [&]() {
    ferror_add(routine, read_error_message(name), " ");
    errcode = raw_error::not_delivered;
  };
  // Never more than the room the caller gave.
  if (nval < 0 || nspec_s * nval > room) return read_failed();
  if (nspec_s == 0) return;
  if (c.nexus) {
    if (!nexus_counts(first_s, nspec_s, counts, room)) return read_failed();
    return;
  }

  const std::int64_t data = data_addr();
  const std::int32_t ver8 = c.sect_ver[7];
  if (ver8 <= 1 || c.dhdr[1] == 0 || crpt_access(name)) {
    const std::int64_t table = ver8 <= 1 ? 1 : c.dhdr[3];
    if (view != nullptr && std::endian::native == std::endian::little) {
      // The words are the counts as they are: hand them over, no copy.
      std::int32_t ierr = sect_error::ok;
      const std::int32_t* p = getsect_view(data + table + first_s * nval, nspec_s * nval, ierr);
      if (ierr != sect_error::ok) return read_failed();
      if (p != nullptr) {
        *view = p;
        return;
      }
    }
    if (!read_ints(data + table + first_s * nval, nspec_s * nval, counts)) return read_failed();
    return;
  }
  if (c.dhdr[1] != 1) {
    errcode = raw_error::unknown_compression;
    return;
  }
  std::int64_t from_s = first_s;
  if (view != nullptr && file_in_memory() != nullptr) {
    // Every spectrum from memory, spread over the threads; the first that
    // fails (if any) and those after it are read again one by one below,
    // which reports it as reading it in order does.
    from_s = expand_in_memory(file_in_memory(), file_words(), data, data + c.dhdr[3], first_s,
                              nspec_s, nval, counts);
  }
  for (std::int64_t s = from_s; s < first_s + nspec_s; ++s) {
    std::int32_t desc[2];
    if (!read_ints(data + c.dhdr[3] + 2 * s, 2, desc)) return read_failed();
    const std::int32_t nin = std::max(desc[0], 0);
    if (nin > work_words) {
      std::string m = "Compressed block of " + std::to_string(desc[0]) + " words of spectrum " +
                      std::to_string(s) + " is longer than the work buffer of " +
                      std::to_string(work_words) + " words in file ";
      m += trimmed(name);
      ferror_add(routine, message_field(m), " ");
      errcode = raw_error::not_expandable;
      return;
    }
    if (!read_raw(data + desc[1], nin, work)) return read_failed();
    std::int32_t status = 0;
    byte_rel_expn(work, nin, 1, counts + (s - first_s) * nval, static_cast<std::int32_t>(nval), status);
    if (status % 2 == 0) {
      errcode = raw_error::not_expandable;
      return;
    }
  }
}

}  // namespace

void getdat(std::string_view name, std::int32_t first, std::int32_t nspec, std::int32_t* counts,
            std::int32_t room, std::int32_t& errcode) {
  load(name, first, nspec, counts, room, nullptr, errcode);
}

void getdat_view(std::string_view name, std::int32_t first, std::int32_t nspec,
                 std::int32_t* counts, std::int32_t room, const std::int32_t*& view,
                 std::int32_t& errcode) {
  load(name, first, nspec, counts, room, &view, errcode);
}

// ---- by pieces ---------------------------------------------------------------
//
// The range of spectra last accepted by getdat_pieces, and where its words
// lie: plain counts at `words_at` (a byte of the file, or of the open
// file's copy in memory), compressed ones through the descriptor table.

namespace {

enum class PieceKind { none, plain, compressed, nexus };

struct PieceRange {
  PieceKind kind = PieceKind::none;
  int fd = -1;                    // the run file, read with positioned reads
  const char* memory = nullptr;   // or the whole file in memory
  std::int64_t file_words = 0;
  std::int64_t first = 0;         // file spectrum of the range's spectrum 0
  std::int64_t nval = 0;          // words per spectrum
  std::int64_t words_at = 0;      // plain: byte of channel 0 of spectrum `first`
  std::int64_t data = 0;          // compressed: the data section's word address
  std::int64_t table = 0;         // compressed: word address of the descriptors
};
PieceRange g_pieces;
std::int64_t g_nspec = 0;  // spectra of that range

// Bytes `at` .. `at` + n - 1 of the file into `to`; false when they are not
// all there.
bool read_bytes(const PieceRange& pr, std::int64_t at, std::size_t n, void* to) {
  if (at < 0 || at + static_cast<std::int64_t>(n) > pr.file_words * 4) return false;
  if (pr.memory != nullptr) {
    std::memcpy(to, pr.memory + at, n);
    return true;
  }
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t got = ::pread(pr.fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Compressed spectra begin .. end - 1 of the range expanded into `counts`,
// as the loop in load expands them; false at the first that it would not.
bool expand_piece(const PieceRange& pr, std::int64_t begin, std::int64_t end,
                  std::int32_t* counts, std::vector<std::int32_t>& scratch) {
  const std::int64_t n = end - begin;
  const std::size_t desc_words = static_cast<std::size_t>(2 * n);
  if (scratch.size() < desc_words) scratch.resize(desc_words);
  if (!read_bytes(pr, (pr.table + 2 * (pr.first + begin) - 1) * 4, desc_words * 4, scratch.data()))
    return false;
  // Each spectrum's words, and the span that holds them all.
  std::vector<std::int64_t> from(static_cast<std::size_t>(n)), nin(static_cast<std::size_t>(n));
  std::int64_t lo = INT64_MAX, hi = 0, total = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t len = std::max(vax_to_local_int(scratch[static_cast<std::size_t>(2 * t)]), 0);
    const std::int64_t at = pr.data + vax_to_local_int(scratch[static_cast<std::size_t>(2 * t + 1)]);
    if (len > work_words || at < 1 || at + len - 1 > pr.file_words) return false;
    from[static_cast<std::size_t>(t)] = at;
    nin[static_cast<std::size_t>(t)] = len;
    lo = std::min(lo, at);
    hi = std::max(hi, at + len);
    total += len;
  }
  // Spectra stored one after the other are read in one go; others one by one.
  const bool together = hi > lo && hi - lo <= 2 * total + 1024;
  const std::size_t room = together ? static_cast<std::size_t>(hi - lo) : static_cast<std::size_t>(work_words);
  if (scratch.size() < desc_words + room) scratch.resize(desc_words + room);
  std::int32_t* packed = scratch.data() + desc_words;
  if (together && !read_bytes(pr, (lo - 1) * 4, static_cast<std::size_t>(hi - lo) * 4, packed))
    return false;
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t len = nin[static_cast<std::size_t>(t)];
    const std::int32_t* in = packed;
    if (together) {
      in = packed + (from[static_cast<std::size_t>(t)] - lo);
    } else if (!read_bytes(pr, (from[static_cast<std::size_t>(t)] - 1) * 4,
                           static_cast<std::size_t>(len) * 4, packed)) {
      return false;
    }
    std::int32_t status = 0;
    byte_rel_expn(in, static_cast<std::int32_t>(len), 1, counts + t * pr.nval,
                  static_cast<std::int32_t>(pr.nval), status);
    if (status % 2 == 0) return false;
  }
  return true;
}

}  // namespace

bool getdat_pieces(std::string_view name, std::int32_t first, std::int32_t nspec,
                   std::int32_t room, std::int32_t& errcode) {
  g_pieces = PieceRange{};
  errcode = raw_error::ok;
  if (std::endian::native != std::endian::little) return false;
  if (!is_open_file(name)) return false;
  const CrptSpecials& c = crpt_specials;
  const std::int64_t last = (static_cast<std::int64_t>(c.raw_nsp1) + 1) * c.raw_nper - 1;
  const std::int64_t first_s = first, nspec_s = nspec;
  if (first_s < 0 || first_s > last || first_s + nspec_s - 1 > last || nspec_s < 1) return false;
  const std::int64_t nval = static_cast<std::int64_t>(c.raw_ntc1) + 1;
  if (nval < 1 || nspec_s * nval > room) return false;
  PieceRange pr;
  pr.first = first_s;
  pr.nval = nval;
  if (c.nexus) {
    if (!nexus_counts_by_pieces(first_s, nspec_s)) return false;
    pr.kind = PieceKind::nexus;
  } else {
    const SectionReader& sr = section_reader;
    if (sr.file_fd == nullptr) return false;
    pr.fd = ::fileno(sr.file_fd);
    pr.memory = sr.buffer_option == 0 ? sr.file_buffer.get() : nullptr;
    pr.file_words = sr.file_size / 4;
    const std::int64_t data = data_addr();
    const std::int32_t ver8 = c.sect_ver[7];
    if (ver8 <= 1 || c.dhdr[1] == 0 || crpt_access(name)) {
      const std::int64_t table = ver8 <= 1 ? 1 : c.dhdr[3];
      const std::int64_t istart = data + table + first_s * nval;
      // A range the section reader would refuse is read as getdat reads it.
      if (istart < 1 || istart + nspec_s * nval - 1 > pr.file_words) return false;
      pr.kind = PieceKind::plain;
      pr.words_at = (istart - 1) * 4;
    } else if (c.dhdr[1] == 1) {
      pr.kind = PieceKind::compressed;
      pr.data = data;
      pr.table = data + c.dhdr[3];
      if (pr.table + 2 * first_s < 1 || pr.table + 2 * (first_s + nspec_s) - 1 > pr.file_words)
        return false;
    } else {
      return false;
    }
  }
  if (runid_00000(name)) errcode = raw_error::runid_00000;
  g_pieces = pr;
  g_nspec = nspec_s;
  return true;
}

bool getdat_piece(std::int32_t begin, std::int32_t end, std::int32_t* counts,
                  std::vector<std::int32_t>& scratch) {
  const PieceRange& pr = g_pieces;
  switch (pr.kind) {
    case PieceKind::plain:
      return read_bytes(pr, pr.words_at + begin * pr.nval * 4,
                        static_cast<std::size_t>((end - begin) * pr.nval) * 4, counts);
    case PieceKind::compressed:
      return expand_piece(pr, begin, end, counts, scratch);
    case PieceKind::nexus:
      return nexus_counts_piece(pr.first + begin, end - begin, counts);
    case PieceKind::none:
      break;
  }
  return false;
}

std::vector<std::int32_t> getdat_piece_cuts(std::int32_t piece) {
  const PieceRange& pr = g_pieces;
  const std::int32_t n = pr.kind == PieceKind::none ? 0 : static_cast<std::int32_t>(g_nspec);
  if (pr.kind == PieceKind::nexus) {
    std::vector<std::int32_t> cuts;
    for (std::int64_t c : nexus_piece_cuts(pr.first, n, piece)) cuts.push_back(static_cast<std::int32_t>(c));
    return cuts;
  }
  std::vector<std::int32_t> cuts;
  for (std::int32_t t = 0; t < n; t += piece) cuts.push_back(t);
  cuts.push_back(n);
  return cuts;
}

void getdat_own(std::string_view name, std::int32_t first, std::int32_t* counts,
                std::int32_t room, std::int32_t& words, std::int32_t& errcode) {
  words = 0;
  errcode = raw_error::ok;
  if (!is_open_file(name)) {
    ferror_add(routine, access_message(name), " ");
    errcode = raw_error::not_open;
    return;
  }
  const std::int64_t n = crpt_specials.nexus ? nexus_own_counts(first, counts, room) : -1;
  if (n < 0) {
    errcode = raw_error::not_delivered;
    return;
  }
  words = static_cast<std::int32_t>(n);
}
