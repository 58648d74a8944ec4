// The run files of the job, each opened once: every later open of the same
// name reads through that descriptor, after checking that the name still
// names the file and that the file is as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "rawfile/run_files.h"
#include "text/fail.h"
#include "text/text.h"

namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

Identity identity_of(const struct stat& st) {
  Identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

struct RunFile {
  std::string path;
  int fd = -1;
  Identity id;
};
std::vector<RunFile>& run_files() {
  static std::vector<RunFile> files;
  return files;
}

RunFile* known(const std::string& path) {
  for (RunFile& f : run_files())
    if (f.path == path) return &f;
  return nullptr;
}

[[noreturn]] void changed(const std::string& path, const std::string& how) {
  throw FatalError("run file " + path + " changed while the job read it (" + how +
                   "); no result file was rewritten");
}

// The file behind `f.fd` is still the one first opened, unchanged, and the
// name still names it.
void check(const RunFile& f) {
  struct stat named {};
  if (::stat(f.path.c_str(), &named) != 0)
    changed(f.path, std::string("it is gone: ") + std::strerror(errno));
  const Identity& was = f.id;
  if (named.st_dev != was.dev || named.st_ino != was.ino) changed(f.path, "another file took its name");
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) changed(f.path, std::string("it cannot be looked at: ") + std::strerror(errno));
  const Identity now = identity_of(st);
  if (was.size != now.size)
    changed(f.path, "its size went from " + std::to_string(was.size) + " to " +
                        std::to_string(now.size) + " bytes");
  // The change time moves with every write, even one whose modification
  // time was put back afterwards.
  if (was.mtime_ns != now.mtime_ns || was.ctime_ns != now.ctime_ns)
    changed(f.path, "it was written to");
}

// The acquisition's own current run grows while it is read: it is opened
// afresh each time and not checked.
bool growing(std::string_view path) { return dae_access(path) || crpt_access(path); }

}  // namespace

namespace {
bool g_keep = false;  // a job runs: its run files are held open
}  // namespace

void hold_run_files(bool on) {
  forget_run_files();
  g_keep = on;
}

int run_file_descriptor(std::string_view path_in) {
  const std::string path(trimmed(path_in));
  if (RunFile* f = known(path)) {
    check(*f);
    return f->fd;
  }
  note_file_being_read(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!g_keep || growing(path)) return fd;  // the caller's to close
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fd;
  run_files().push_back(RunFile{path, fd, identity_of(st)});
  return fd;
}

bool run_file_is_kept(std::string_view path) { return known(std::string(trimmed(path))) != nullptr; }

std::string run_file_read_path(std::string_view path_in) {
  const std::string path(trimmed(path_in));
  const RunFile* f = known(path);
  if (f == nullptr) return path;
  const std::string via = "/proc/self/fd/" + std::to_string(f->fd);
  return ::access(via.c_str(), R_OK) == 0 ? via : path;
}

void check_run_file_unchanged(std::string_view path_in) {
  if (growing(path_in)) return;
  const std::string path(trimmed(path_in));
  if (RunFile* f = known(path)) {
    check(*f);
    return;
  }
  // Not opened yet: taken now, so that every later read is checked against
  // what it is now; one that cannot be opened is reported by the reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  run_files().push_back(RunFile{path, fd, identity_of(st)});
}

void forget_run_files() {
  for (const RunFile& f : run_files()) ::close(f.fd);
  run_files().clear();
}

namespace {
char g_being_read[4096];
std::atomic<bool> g_have_being_read{false};
}  // namespace

void note_file_being_read(std::string_view path) {
  g_have_being_read.store(false);
  const std::size_t n = std::min(path.size(), sizeof g_being_read - 1);
  std::memcpy(g_being_read, path.data(), n);
  g_being_read[n] = '\0';
  g_have_being_read.store(true);
}

const char* run_file_being_read() { return g_have_being_read.load() ? g_being_read : nullptr; }
