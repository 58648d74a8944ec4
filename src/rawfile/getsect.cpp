// The section reader (see getsect.h).
#include "rawfile/getsect.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rawfile/reports.h"
#include "rawfile/run_files.h"
#include "text/text.h"
#include "threads/threads.h"

SectionReader section_reader;

namespace {

constexpr std::int64_t default_max_buffer_size = 4000000;
constexpr std::int64_t default_fopen_buffer_size = 512;
constexpr const char* open_routine = "FASTGET_INIT";
constexpr const char* read_routine = "GETSECT";

// A decimal environment value; absent leaves `fallback`, text that is not a
// number counts as 0.
std::int64_t env_size(const char* var, std::int64_t fallback) {
  const char* v = std::getenv(var);
  if (v == nullptr) return fallback;
  return std::strtoll(v, nullptr, 10);
}

std::int64_t map_bytes = 0;  // size of section_reader.file_map

// Taking down a mapping whose pages have been read costs about a millisecond
// per block of counts; with threads to spare it is done beside the work that
// follows. One at a time: the next waits for the one before.
struct Unmapper {
  pthread_t t{};
  bool running = false;
  void* p = nullptr;
  std::size_t n = 0;
  static void* take_down(void* self) {
    auto* u = static_cast<Unmapper*>(self);
    ::munmap(u->p, u->n);
    return nullptr;
  }
  void wait() {
    if (running) pthread_join(t, nullptr);
    running = false;
  }
  ~Unmapper() { wait(); }
};
Unmapper unmapper;

void unmap() {
  SectionReader& r = section_reader;
  if (r.file_map != nullptr) {
    void* p = const_cast<char*>(r.file_map);
    const auto n = static_cast<std::size_t>(map_bytes);
    unmapper.wait();
    unmapper.p = p;
    unmapper.n = n;
    // Under a limit on the address space, here and now: the helper's stack
    // would be taken at moments that depend on the timing.
    unmapper.running = thread_count() > 1 && !address_space_limited() &&
                       start_helper_thread(unmapper.t, Unmapper::take_down, &unmapper, false);
    if (!unmapper.running) ::munmap(p, n);
  }
  r.file_map = nullptr;
  map_bytes = 0;
}

// The address space this process takes now, in bytes (0 when unknown).
std::int64_t address_space_used() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long long pages = 0;
  if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
  std::fclose(f);
  return static_cast<std::int64_t>(pages) * ::sysconf(_SC_PAGESIZE);
}
// Four times the largest block of counts the program reads (4 500 000 words).
constexpr std::int64_t mapping_reserve = 4 * std::int64_t{4500000} * 4;

// Map the open stream's file when it is a regular file of the size learnt at
// the open; anything else (a pipe, a device, a file changed in between) is
// read on demand only.
void map_stream() {
  SectionReader& r = section_reader;
  struct rlimit rl {};
  const bool limited = ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
  struct stat st {};
  const int fd = ::fileno(r.file_fd);
  if (r.file_size <= 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::int64_t>(st.st_size) != r.file_size) {
    return;
  }
  // Under such a limit the file is mapped only where the mapping leaves
  // room for the largest buffers the job may still need (the reference
  // counts, a block expanded or inflated, the listings); otherwise its words
  // are read into the block, which needs no more memory.
  if (limited && static_cast<std::int64_t>(rl.rlim_cur) - address_space_used() - r.file_size < mapping_reserve) {
    return;
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(r.file_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return;
  r.file_map = static_cast<const char*>(p);
  map_bytes = r.file_size;
}

void close_stream() {
  SectionReader& r = section_reader;
  unmap();
  if (r.file_fd != nullptr) std::fclose(r.file_fd);
  r.file_fd = nullptr;
}

// A failed open leaves no file for getsect.
std::int32_t fail_open() {
  close_stream();
  section_reader.file_size = 0;
  section_reader.buffer_option = 0;
  return 1;
}

void read_failed(std::int64_t istart, std::int64_t ilong, std::int32_t& ierr) {
  const std::string msg = format_message(
      "Error reading file size %ld bytes for %lld words from %lld: %s",
      static_cast<long>(section_reader.file_size), static_cast<long long>(ilong),
      static_cast<long long>(istart - 1), std::strerror(errno));
  error_add(read_routine, msg.c_str(), "This shouldn't happen!");
  ierr = sect_error::failed;
}

// Words from byte `offset` of the open stream's file read with positioned
// reads of the file itself, which leave the stream and its buffer as they
// were.
void read_direct(void* buffer, std::int64_t offset, std::int64_t ilong, std::int32_t& ierr) {
  const int fd = ::fileno(section_reader.file_fd);
  auto* to = static_cast<char*>(buffer);
  std::size_t left = static_cast<std::size_t>(ilong) * 4;
  std::int64_t at = offset;
  errno = 0;
  while (left > 0) {
    const ssize_t got = ::pread(fd, to, left, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return read_failed(offset / 4 + 1, ilong, ierr);
    to += got;
    at += got;
    left -= static_cast<std::size_t>(got);
  }
}

// The part of the file that the stream buffer holds: bytes window_start ..
// window_start + window_bytes - 1 (none after an open).
std::int64_t window_start = 0;
std::int64_t window_bytes = 0;

// A request smaller than the stream buffer, served as the stream serves it:
// from the buffer when it holds the words, else after filling the buffer
// with the file's bytes from the first word asked for. The buffer is filled
// with positioned reads, so that no separate positioning is needed.
void read_through_buffer(void* buffer, std::int64_t offset, std::int64_t ilong, std::int32_t& ierr) {
  SectionReader& r = section_reader;
  const std::int64_t nbytes = ilong * 4;
  if (offset < window_start || offset + nbytes > window_start + window_bytes) {
    const int fd = ::fileno(r.file_fd);
    const std::int64_t want = std::min(r.fopen_buffer_size, r.file_size - offset);
    std::int64_t got = 0;
    errno = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, r.file_buffer.get() + got, static_cast<std::size_t>(want - got),
                                static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    window_start = offset;
    window_bytes = got;
    if (got < nbytes) {
      window_bytes = 0;
      return read_failed(offset / 4 + 1, ilong, ierr);
    }
  }
  std::memcpy(buffer, r.file_buffer.get() + (offset - window_start), static_cast<std::size_t>(nbytes));
}

}  // namespace

namespace {

// The buffer made at least `size` bytes, silently; false (and no buffer)
// when the memory cannot be had.
bool buffer_at_least(std::int64_t size) {
  SectionReader& r = section_reader;
  if (r.file_buffer_size >= size) return true;
  r.file_buffer.reset();
  r.file_buffer_size = 0;
  char* p = nullptr;
  if (size > 0 && static_cast<std::uint64_t>(size) <= SIZE_MAX) p = new (std::nothrow) char[static_cast<std::size_t>(size)];
  if (p == nullptr) return false;
  r.file_buffer.reset(p);
  r.file_buffer_size = size;
  return true;
}

}  // namespace

std::int32_t enlarge_buffer(const std::int64_t& size) {
  SectionReader& r = section_reader;
  if (!buffer_at_least(size)) {
    r.buffer_lacking = size;
    const std::string msg = format_message("Unable to allocate %ld bytes for file buffer", static_cast<long>(size));
    error_add(open_routine, msg.c_str(), "Check your page file quota and/or the current machine load");
    return 1;
  }
  return 0;
}

std::int32_t fastget_init(std::string_view name, const std::int32_t& /*unit*/) {
  SectionReader& r = section_reader;
  if (r.first_call) {
    r.max_buffer_size = env_size("G_MAX_BUFFER_SIZE", default_max_buffer_size);
    r.fopen_buffer_size = env_size("G_FOPEN_BUFFER_SIZE", default_fopen_buffer_size);
    // A stream buffer of no bytes is no buffer: use the default size.
    if (r.fopen_buffer_size <= 0) r.fopen_buffer_size = default_fopen_buffer_size;
    r.first_call = false;
  }

  r.buffer_lacking = 0;
  const std::string_view n = trimmed(name);
  if (n.empty()) {
    error_add(open_routine, "null file name given", nullptr);
    return 1;
  }
  const std::string fname(n);

  if ((fname.starts_with("/.../") || fname.starts_with("/.:/")) &&
      (fname.ends_with("_dae") || fname.ends_with("_crpt"))) {
    if (fname.find("/servers/") == std::string::npos) {
      std::string shown = fname;
      if (shown.ends_with("_crpt")) shown = shown.substr(0, shown.size() - 5) + "_dae";
      const std::string msg =
          format_message("DAE name \"%s\" does not follow a recognised format", shown.c_str());
      error_add(open_routine, msg.c_str(), nullptr);
      return 1;
    }
    gprintef("GETSECT: DAE Access not available\n");
    return 1;
  }

  // The file being read from now on, for the end at a bus error.
  note_file_being_read(fname);
  // The job's one descriptor of the file, its size from that descriptor.
  const int fd = run_file_descriptor(fname);
  if (fd < 0) {
    const std::string msg = format_message("Cannot open \"%s\" --- %s", fname.c_str(), std::strerror(errno));
    error_add(open_routine, msg.c_str(), "Check file exists and is readable");
    return 1;
  }
  const bool kept = run_file_is_kept(fname);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string msg = format_message("Cannot fstat \"%s\" --- %s", fname.c_str(), std::strerror(errno));
    if (!kept) ::close(fd);
    error_add(open_routine, msg.c_str(), "Check file is not corrupted");
    return 1;
  }

  // The previous stream may use the buffer as its stream buffer: close it
  // before the buffer is replaced.
  close_stream();
  window_bytes = 0;
  r.file_name = fname;
  r.file_size = static_cast<std::int64_t>(st.st_size);
  if (r.file_size > r.max_buffer_size) {
    r.buffer_option = 1;
    if (enlarge_buffer(r.fopen_buffer_size) != 0) {
      if (!kept) ::close(fd);
      return fail_open();
    }
  } else if (buffer_at_least(r.file_size)) {
    r.buffer_option = 0;
  } else {
    // No memory for the whole file at once: it is read through the stream,
    // as a larger file is.
    r.buffer_option = 1;
    if (enlarge_buffer(r.fopen_buffer_size) != 0) {
      if (!kept) ::close(fd);
      return fail_open();
    }
  }

  // The stream reads through the job's descriptor (a copy of it, which the
  // stream closes); every read is positioned, so the shared offset is
  // never used.
  const int stream_fd = kept ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
  r.file_fd = stream_fd < 0 ? nullptr : ::fdopen(stream_fd, "rb");
  if (r.file_fd == nullptr) {
    const std::string msg = format_message("Cannot fopen \"%s\" --- %s", fname.c_str(), std::strerror(errno));
    if (stream_fd >= 0) ::close(stream_fd);
    error_add(open_routine, msg.c_str(), "Check file exists and is readable");
    return fail_open();
  }
  if (r.buffer_option == 0) {
    const auto want = static_cast<std::size_t>(r.file_size);
    std::size_t got = 0;
    errno = 0;
    while (got < want) {
      const ssize_t n = ::pread(::fileno(r.file_fd), r.file_buffer.get() + got, want - got,
                                static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != want) {
      const std::string msg = format_message("Cannot read %ld bytes from \"%s\" --- %s",
                                             static_cast<long>(r.file_size), fname.c_str(),
                                             std::strerror(errno));
      error_add(open_routine, msg.c_str(), "Check file is not corrupted or has been deleted");
      return fail_open();
    }
  } else {
    if (std::setvbuf(r.file_fd, r.file_buffer.get(), _IOFBF,
                     static_cast<std::size_t>(r.fopen_buffer_size)) != 0) {
      // The one system error line of the section reader: "setvbuf: " and the
      // system's message, on standard error, not through error_add. The open
      // does not fail for it.
      std::perror("setvbuf");
    }
    map_stream();
  }
  ++r.opens;
  return 0;
}

namespace {

// A word range is refused (reported, sect_error::failed) when it is not inside
// the file.
bool refused(std::int64_t istart, std::int64_t ilong, std::int32_t& ierr) {
  SectionReader& r = section_reader;
  if (ilong < 0 || istart < 1 || (istart + ilong - 1) > r.file_size / 4 ||
      (r.file_fd == nullptr && ilong > 0)) {
    const std::string msg = format_message(
        "Attempt to read invalid part of file buffer: istart = %lld words, ilong = %lld words, "
        "file size = %ld bytes",
        static_cast<long long>(istart), static_cast<long long>(ilong), static_cast<long>(r.file_size));
    error_add(read_routine, msg.c_str(), "This shouldn't happen!");
    ierr = sect_error::failed;
    return true;
  }
  ierr = sect_error::ok;
  return false;
}

}  // namespace

const char* file_in_memory() {
  SectionReader& r = section_reader;
  if (r.file_fd == nullptr) return nullptr;
  if (r.buffer_option == 0) return r.file_buffer.get();
  return r.file_map;
}

const std::int32_t* getsect_view(const std::int64_t& istart, const std::int64_t& ilong,
                                 std::int32_t& ierr) {
  if (refused(istart, ilong, ierr)) return nullptr;
  const char* base = file_in_memory();
  if (base == nullptr) return nullptr;
  ++section_reader.reads;
  const std::int64_t offset = (istart - 1) * 4;
  if (section_reader.buffer_option == 1 && ilong > 0) {
    // Ask for the pages now: they are read in while the first are worked on.
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    const std::int64_t from = offset / page * page;
    ::madvise(const_cast<char*>(base) + from, static_cast<std::size_t>(offset + ilong * 4 - from),
              MADV_WILLNEED);
  }
  return reinterpret_cast<const std::int32_t*>(base + offset);
}

void getsect(const std::int64_t& istart, const std::int64_t& ilong, void* buffer,
             const std::int32_t& /*unit*/, std::int32_t& ierr) {
  SectionReader& r = section_reader;
  if (refused(istart, ilong, ierr)) return;
  if (ilong == 0) return;
  ++r.reads;
  const std::int64_t offset = (istart - 1) * 4;
  const auto nbytes = static_cast<std::size_t>(ilong * 4);
  if (r.buffer_option == 0) {
    std::memcpy(buffer, r.file_buffer.get() + offset, nbytes);
    return;
  }
  if (static_cast<std::int64_t>(nbytes) >= r.fopen_buffer_size) {
    // A request as large as the stream buffer would only pass through it:
    // read it in one go straight into the destination.
    read_direct(buffer, offset, ilong, ierr);
    return;
  }
  read_through_buffer(buffer, offset, ilong, ierr);
}

std::int64_t file_words() { return section_reader.file_size / 4; }

void reset_section_reader() {
  close_stream();
  unmapper.wait();
  window_bytes = 0;
  section_reader = SectionReader{};
}
