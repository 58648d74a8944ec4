/*
 * Points descriptors 1 and 2 at in-memory files, or 1 at a descriptor the caller gives, and keeps
 * duplicates of the originals. The constructor makes the switch; finish puts the originals back
 * and then collects the text. The destructor calls finish too, and a second call returns an empty
 * string.
 */
#include "capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int memory_file(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

std::string read_all(int fd) {
  std::string text;
  // Writing left the offset at the end, so reading must start again from 0.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StreamsAside::StreamsAside(int out_fd) {
  // Text still buffered belongs to the old streams and must go out before the switch.
  std::fflush(stdout);
  std::fflush(stderr);
  mem_err_ = memory_file("morlavine-stderr");
  if (out_fd < 0) mem_out_ = memory_file("morlavine-stdout");
  // Duplicates are numbered from 3 up, clear of the standard descriptors.
  saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int to_out = out_fd >= 0 ? out_fd : mem_out_;
  if (mem_err_ < 0 || to_out < 0 || saved_out_ < 0 || saved_err_ < 0) {
    why_ = std::string("cannot set the standard streams aside: ") + std::strerror(errno);
    close_fd(mem_err_);
    close_fd(mem_out_);
    close_fd(saved_out_);
    close_fd(saved_err_);
    done_ = true;
    return;
  }
  ::dup2(to_out, 1);
  ::dup2(mem_err_, 2);
  ok_ = true;
}

std::string StreamsAside::finish(std::string* out) {
  if (done_) return {};
  done_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  close_fd(saved_out_);
  close_fd(saved_err_);
  if (out != nullptr) *out += read_all(mem_out_);
  std::string err = read_all(mem_err_);
  close_fd(mem_out_);
  close_fd(mem_err_);
  return err;
}

StreamsAside::~StreamsAside() { finish(); }
