// Content hashes of files: every file's pieces hashed by all threads,
// then each file's hash formed from its pieces' in order.
#include "driver/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "threads/threads.h"

namespace {

// Bytes read by one pread at most: a buffer that stays in the cache.
constexpr std::uint64_t read_bytes = std::uint64_t{1} << 20;

// A file that could not be opened or was refused keeps fd at -1 and no pieces; the last loop of
// hash_open_together passes over it by that fd.
struct OpenFile {
  int fd = -1;
  std::size_t first_piece = 0;  // into the pieces of all files
  std::size_t pieces = 0;
};

// One stretch of one file. Just one thread fills in its result, so no lock is needed; the results
// are read after the hashing has ended.
struct Piece {
  std::size_t file = 0;
  std::uint64_t from = 0, bytes = 0;
  XXH128_canonical_t hash{};
  bool ok = false;
  int error = 0;  // errno of a failed read; 0: the file ended early
};

// High half of each byte first: 0x3f gives "3f". The canonical form has a fixed byte order, so the
// 32 digits do not depend on the machine.
std::string hex_of(const XXH128_canonical_t& c) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : c.digest) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Set to give up the hashes worked out beside the job (hash_files_apart).
std::atomic<bool> give_up{false};

// Reads and hashes one piece through the file's descriptor.
void hash_piece(int fd, Piece& p, unsigned char* buf, std::uint64_t room) {
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> st(XXH3_createState(), XXH3_freeState);
  if (st == nullptr || XXH3_128bits_reset(st.get()) != XXH_OK) {
    p.error = ENOMEM;
    return;
  }
  std::uint64_t done = 0;
  // A piece of 0 bytes skips the loop and gets the hash of empty input. The flag is looked at
  // before each read, so giving up waits for at most the read under way.
  while (done < p.bytes) {
    if (give_up.load(std::memory_order_relaxed)) {
      p.error = ECANCELED;
      return;
    }
    const std::uint64_t want = std::min(room, p.bytes - done);
    // pread takes its own offset and leaves the file position alone, which lets several threads
    // share one descriptor.
    const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(want), static_cast<off_t>(p.from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      p.error = n < 0 ? errno : 0;
      return;
    }
    XXH3_128bits_update(st.get(), buf, static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  XXH128_canonicalFromHash(&p.hash, XXH3_128bits_digest(st.get()));
  p.ok = true;
}

// The files at `paths` (each once), all open at the same time.
std::vector<FileHash> hash_open_together(const std::vector<std::string>& paths, std::uint64_t piece_bytes,
                                         std::int32_t own_threads) {
  std::vector<FileHash> out(paths.size());
  std::vector<OpenFile> files(paths.size());
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    OpenFile& f = files[i];
    f.fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
      // The reason is taken before close, which may change errno.
      out[i].why = std::strerror(errno);
      if (f.fd >= 0) ::close(f.fd);
      f.fd = -1;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      out[i].why = "not a regular file";
      ::close(f.fd);
      f.fd = -1;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    out[i].size = size;
    f.first_piece = pieces.size();
    // Rounded up: 10 bytes in pieces of 4 make 3 pieces, of 4, 4 and 2 bytes. An empty file still
    // gets one piece, so it has a hash too.
    f.pieces = static_cast<std::size_t>(std::max<std::uint64_t>(1, (size + piece_bytes - 1) / piece_bytes));
    for (std::size_t k = 0; k < f.pieces; ++k) {
      Piece p;
      p.file = i;
      p.from = k * piece_bytes;
      p.bytes = std::min(piece_bytes, size - p.from);
      pieces.push_back(p);
    }
  }

  const std::uint64_t room = std::min(read_bytes, piece_bytes);
  auto hash_range = [&](std::int32_t begin, std::int32_t end) {
    // Allocated without throwing: an exception leaving a helper thread would end the program,
    // while a null buffer becomes an error of the piece.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[room]);
    for (std::int32_t k = begin; k < end; ++k) {
      Piece& p = pieces[static_cast<std::size_t>(k)];
      if (buf == nullptr) p.error = ENOMEM;
      else hash_piece(files[p.file].fd, p, buf.get(), room);
    }
  };
  const auto npieces = static_cast<std::int32_t>(pieces.size());
  if (own_threads == 0) {
    for_pieces(npieces, 1, hash_range);
  } else {
    // Threads of their own, each taking the next piece in turn.
    std::atomic<std::int32_t> next{0};
    auto work = [&] {
      // The atomic increment gives each index to one thread only. The calling thread runs this as
      // well, so the pieces are finished even if no helper could start.
      for (std::int32_t k = next++; k < npieces; k = next++) hash_range(k, k + 1);
    };
    std::vector<std::thread> helpers;
    try {
      for (std::int32_t t = 1; t < own_threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads: this one does the rest.
    }
    work();
    // The helpers use the descriptors and locals of this function, so they must end before the
    // files are closed and the pieces read.
    for (std::thread& t : helpers) t.join();
  }

  for (std::size_t i = 0; i < paths.size(); ++i) {
    OpenFile& f = files[i];
    if (f.fd < 0) continue;
    ::close(f.fd);
    FileHash& h = out[i];
    std::vector<XXH128_canonical_t> of_pieces;
    for (std::size_t k = f.first_piece; k < f.first_piece + f.pieces && h.why.empty(); ++k) {
      const Piece& p = pieces[k];
      if (!p.ok) h.why = p.error != 0 ? std::strerror(p.error) : "it became shorter while it was read";
      of_pieces.push_back(p.hash);
    }
    if (!h.why.empty()) continue;
    // A single piece's hash is the plain hash of the file. With more, the 16-byte piece hashes are
    // hashed in file order: 3 pieces give 48 bytes. The result thus depends on the piece size, but
    // not on the number of threads.
    if (of_pieces.size() == 1) {
      h.hex = hex_of(of_pieces[0]);
    } else {
      XXH128_canonical_t whole{};
      XXH128_canonicalFromHash(&whole, XXH3_128bits(of_pieces.data(), of_pieces.size() * sizeof of_pieces[0]));
      h.hex = hex_of(whole);
    }
  }
  return out;
}

}  // namespace

// Answers in the order of `paths`, repeats included: a, b, a is hashed as a, b with index 0, 1, 0.
// Paths are compared as text, so two spellings of one file are hashed separately.
static std::vector<FileHash> hash_with(const std::vector<std::string>& paths, std::uint64_t piece_bytes,
                                std::int32_t own_threads) {
  piece_bytes = std::max<std::uint64_t>(piece_bytes, 1);
  // Each path once, and no more files open at a time than a job may have
  // to spare.
  constexpr std::size_t open_at_once = 64;
  std::vector<std::string> unique;
  std::vector<std::size_t> index(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto at = std::find(unique.begin(), unique.end(), paths[i]);
    index[i] = static_cast<std::size_t>(at - unique.begin());
    if (at == unique.end()) unique.push_back(paths[i]);
  }
  std::vector<FileHash> hashes;
  // Each group is closed before the next is opened: 130 different paths go as 64, 64 and 2.
  for (std::size_t from = 0; from < unique.size(); from += open_at_once) {
    const auto to = std::min(unique.size(), from + open_at_once);
    const std::vector<std::string> group(unique.begin() + static_cast<std::ptrdiff_t>(from),
                                         unique.begin() + static_cast<std::ptrdiff_t>(to));
    for (FileHash& h : hash_open_together(group, piece_bytes, own_threads)) hashes.push_back(std::move(h));
  }
  std::vector<FileHash> out;
  // Copied, not moved, because several entries of `index` may name the same hash.
  for (std::size_t i : index) out.push_back(hashes[i]);
  return out;
}

std::vector<FileHash> hash_files(const std::vector<std::string>& paths, std::uint64_t piece_bytes) {
  return hash_with(paths, std::max<std::uint64_t>(piece_bytes, 1), 0);
}

// `threads` includes the calling thread, which works too and returns when all is done. Values
// below 1 become 1, since 0 would select for_pieces.
std::vector<FileHash> hash_files_apart(const std::vector<std::string>& paths, std::int32_t threads) {
  return hash_with(paths, content_piece_bytes, std::max<std::int32_t>(threads, 1));
}

// The flag stays as set, so hashing after a give-up needs a call with false first.
void give_up_hashes_apart(bool on) { give_up.store(on, std::memory_order_relaxed); }
