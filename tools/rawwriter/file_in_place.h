// Writing a run file the way the program writes its own files: under a
// temporary name beside it, made durable, then renamed to its name, so that
// a writer that is killed or fails leaves no half-written file under the
// final name; and the size limit the writers check before they start one.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

// The temporary name of `path`: a hidden file beside it, of this process.
inline std::string temporary_beside(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + "." + std::to_string(::getpid()) + ".tmp")).string();
}

// The temporary file `tmp`, complete, made durable and renamed to `path`.
// Throws std::runtime_error naming `path` (the temporary file removed) when
// it cannot be.
inline void put_in_place(const std::string& tmp, const std::string& path) {
  std::string why;
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) why = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (why.empty() && std::rename(tmp.c_str(), path.c_str()) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
}

// The largest file the writers start unless told otherwise (--max-gb).
constexpr double default_max_gb = 4.0;

// "12.3 GB" (decimal units).
inline std::string gigabytes(double bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, bytes >= 1e9 ? "%.1f GB" : "%.0f MB", bytes >= 1e9 ? bytes / 1e9 : bytes / 1e6);
  return buf;
}
