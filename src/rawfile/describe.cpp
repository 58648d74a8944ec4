/*
 * Finds words for why a run file cannot be read, to stand beside the library's error codes.
 * run_file_problem examines the path with its own system calls, apart from the file the library
 * has open. run_file_reason asks first whether the section reader lacked memory, then falls back
 * on that examination. getpari_or_refuse reads an integer item and throws a FatalError with the
 * reason when this fails.
 */
#include "rawfile/describe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "rawfile/rawfile.h"
#include "nexus/nexus_run.h"
#include "rawfile/getsect.h"
#include "text/diagnostics.h"
#include "text/fail.h"

#include "text/text.h"

namespace {

std::int32_t le_word(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift, so a high top byte does not overflow a
  // signed int. The bytes 1, 2, 0, 0 give 513 on any machine.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) |
                                   static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
}

// The summary block: words 1 to 31.
constexpr std::int64_t summary_words = 31;

}  // namespace

std::string run_file_problem(std::string_view path_in) {
  const std::string path(path_in);
  if (path.empty()) return "the name is empty";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, since the second stat below may change errno.
    const int e = errno;
    if (e == ENOENT) {
      const std::size_t slash = path.rfind('/');
      // A name without a slash lies in the current directory, and one directly under the root has
      // no other parent to test.
      if (slash != std::string::npos && slash > 0) {
        struct stat dir {};
        if (::stat(path.substr(0, slash).c_str(), &dir) != 0)
          return "it does not exist (nor does the directory " + path.substr(0, slash) + ")";
      }
      return "it does not exist";
    }
    if (e == EACCES) return "permission denied (on a directory of its path)";
    return std::strerror(e);
  }
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  // Tested before the open, which could wait for a writer if the path were a named pipe.
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return e == EACCES ? "permission denied" : std::strerror(e);
  }
  // A NeXus run is refused with its own reason when it is opened.
  if (is_hdf5_file(path)) {
    ::close(fd);
    return "";
  }
  unsigned char head[summary_words * 4];
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so it is repeated until the block is full, the
  // file ends or an error occurs.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const auto size = static_cast<std::int64_t>(st.st_size);
  if (got < sizeof head)
    return "it is shorter than the summary block of a RAW file: " + std::to_string(size) +
           " bytes, the summary alone takes " + std::to_string(summary_words * 4);
  // Word 21 is the format version; the end address (the word after the
  // last section) is word 29 for version 1 and word 30 otherwise.
  const std::int32_t ver1 = le_word(head + 20 * 4);
  const std::int32_t end_addr = le_word(head + (ver1 == 1 ? 28 : 29) * 4);
  // An end address of 1 or less gives no length to compare. Otherwise 1001 means 1000 words, so
  // 4000 bytes are wanted; a longer file passes.
  if (end_addr > 1) {
    const std::int64_t want = (static_cast<std::int64_t>(end_addr) - 1) * 4;
    if (size < want)
      return "it is shorter than its header says: " + std::to_string(size) +
             " bytes, the header gives " + std::to_string(want);
  }
  return "";
}

std::string run_file_reason(std::string_view path) {
  // The names are compared so that a shortage met on another file is not reported for this one.
  if (section_reader.buffer_lacking > 0 && section_reader.file_name == trimmed(path)) {
    return ": " + out_of_memory_text("its read buffer", static_cast<std::size_t>(section_reader.buffer_lacking));
  }
  const std::string p = run_file_problem(trimmed(path));
  return p.empty() ? std::string() : ": " + p;
}

void getpari_or_refuse(std::string_view stage, std::string_view what, std::string_view name,
                       std::string_view item, std::int32_t* values, std::int32_t room,
                       std::string_view unchanged) {
  std::int32_t got = 0;
  std::int32_t err = raw_error::ok;
  getpari(name, item, values, room, got, err);
  if (err == raw_error::ok) return;
  // Closed here because the throw takes control away from the caller; the examination of the path
  // below opens the file anew by itself.
  close_data_file();
  std::string_view path = name;
  while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
  throw FatalError(std::string(stage) + ": " + std::string(what) + " of the reference run's RAW file " +
                   std::string(path) + " cannot be read (error code " + std::to_string(err) + ")" +
                   run_file_reason(path) + "; " + std::string(unchanged));
}
