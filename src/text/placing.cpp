// The durable placing of the files the job writes: each is written under a
// temporary name beside the file it replaces, its data made durable (fsync),
// renamed over that file and its directory made durable; with threads to
// spare by a closing thread of its own, in the order the files were closed.
// The end at a fault finds here, in static storage, the temporary names to
// remove.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "text/diagnostics.h"
#include "text/placing.h"
#include "text/text.h"

namespace {

// Closing beside the job: the files handed over by close_out, made durable,
// closed and put in place by a thread of their own, in the order handed.
// Where a file is put in place: its directory (device and inode, which
// every path to it shares) and its name there. `known` false when the
// directory could not be looked at: then it may be anywhere.
struct PlaceId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string leaf;
};
struct Handed {
  std::FILE* fp = nullptr;
  std::string name, tmp_name, final_name;
  PlaceId place;
  std::uint64_t out_mark = 0;  // standard output's length when it was handed over
};
struct Closer {
  std::mutex m;
  std::condition_variable more;  // a file handed over, or stop
  std::condition_variable done;  // a file taken off the queue
  std::deque<Handed> queue;      // the front one is being worked on
  std::vector<std::string> placed;  // put in place, not yet noted
  bool failed = false;              // a file could not be put in place
  bool reported = false;            // and its failure has been thrown
  std::string error;
  std::uint64_t error_mark = 0;
  bool stop = false;
  bool running = false;
  pthread_t thread{};
  std::atomic<int> pending{0};  // files in the queue (read without the lock at a fault)
};
Closer g_closer;
std::uint64_t g_out_written = 0;  // bytes of standard output written out so far

}  // namespace

// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path) {
  std::filesystem::path d = std::filesystem::path(path).parent_path();
  return d.empty() ? std::string(".") : d.string();
}

// ---- temporary names for the end at a fault -------------------------------
// Every temporary file of the job, from its creation to its rename or
// removal, in fixed slots that a signal handler can walk without a lock:
// 0 free, 1 being filled, 2 holding a name.
constexpr std::size_t kSlots = 1024;
constexpr std::size_t kSlotPath = 1024;
// (Every member has its initial value, so that the slots are zero from the
// start, taking no time or memory before main: a megabyte that a job
// rarely touches beyond its first slots.)
struct Slot {
  std::atomic<int> state{0};
  char path[kSlotPath] = {};
};
constinit Slot g_slots[kSlots];

namespace {

void hold_for_fault(const std::string& path) {
  // A name too long for a slot (or more files than slots) is left to the
  // next job, which removes the temporary files of jobs that are gone.
  if (path.size() >= kSlotPath) return;
  for (Slot& s : g_slots) {
    int free_slot = 0;
    if (!s.state.compare_exchange_strong(free_slot, 1)) continue;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.state.store(2, std::memory_order_release);
    return;
  }
}

}  // namespace

void forget_temporary(const std::string& path) {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == 2 && path == s.path) {
      s.state.store(0, std::memory_order_release);
      return;
    }
}

static std::string failure_text(const std::string& name, const char* what, int e) {
  std::string msg = "Error " + std::string(what) + " file " + name;
  if (e != 0) msg += ": " + std::string(std::strerror(e));
  return msg;
}

namespace {

// ---- temporary files ------------------------------------------------------
// A file is written as ".morlavine_new.<process>.<serial>.tmp" in the
// directory of the file it replaces: short, whatever the length of the result
// name, and recognisable as this program's. The writing process holds a lock
// on it until it is renamed or removed.
constexpr std::string_view kTmpHead = ".morlavine_new.";
constexpr std::string_view kTmpTail = ".tmp";

std::string tmp_leaf(long pid, unsigned serial) {
  return std::string(kTmpHead) + std::to_string(pid) + "." + std::to_string(serial) +
         std::string(kTmpTail);
}

// Digits only, at most nine of them; -1 otherwise.
long small_number(std::string_view s) {
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The process number of a temporary name of this program's own naming, or -1.
long tmp_owner(std::string_view leaf) {
  if (leaf.size() <= kTmpHead.size() + kTmpTail.size() || !leaf.starts_with(kTmpHead) ||
      !leaf.ends_with(kTmpTail)) {
    return -1;
  }
  leaf.remove_prefix(kTmpHead.size());
  leaf.remove_suffix(kTmpTail.size());
  const std::size_t dot = leaf.find('.');
  if (dot == std::string_view::npos || small_number(leaf.substr(dot + 1)) < 0) return -1;
  const long pid = small_number(leaf.substr(0, dot));
  return pid > 0 ? pid : -1;
}

// Is the process that wrote a temporary file gone? Its number names no
// living process (or names this one, which did not make the file), and no
// process holds the file's lock.
bool writer_gone(const std::string& path, long pid) {
  if (pid != static_cast<long>(::getpid())) {
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
  } else if (temporary_is_open(path)) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool gone = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return gone;
}

// Remove, once per directory and run, the temporary files that killed runs
// of the program left there.
void remove_leftovers(const std::string& dir) {
  static std::set<std::string> done;  // directories looked through, by absolute path
  std::error_code ec;
  const std::string key = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec || !done.insert(key).second) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(d)) {
    const long pid = tmp_owner(e->d_name);
    if (pid < 0) continue;
    const std::string path = dir + "/" + e->d_name;
    if (writer_gone(path, pid)) gone.push_back(path);
  }
  ::closedir(d);
  for (const std::string& p : gone) ::unlink(p.c_str());
}

// Create the temporary file for `f` with the mode (and, where the user may,
// the owner and group) of the file it replaces.
}  // namespace

void open_temporary(OutFile& f, const struct stat* old) {
  const std::string dir = directory_of(f.final_name);
  remove_leftovers(dir);
  // A name taken already (left by a killed run whose process number was the
  // same, and still locked or not yet removed) is passed over for the next.
  static unsigned serial = 0;
  int fd = -1;
  for (int tries = 0; tries < 10000; ++tries) {
    f.tmp_name = dir + "/" + tmp_leaf(static_cast<long>(::getpid()), ++serial);
    errno = 0;
    fd = ::open(f.tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    f.tmp_name.clear();
    std::string msg = failure_text(f.name, "opening for writing", e);
    // The file is written beside its final name first: a directory the
    // user may not write to (or a read-only file system) is the reason,
    // whatever the file's own permissions.
    if (e == EACCES || e == EPERM || e == EROFS)
      msg += "; the directory " + dir + " must be writable, as every result file is written there";
    throw FatalError(msg);
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  hold_for_fault(f.tmp_name);
  if (old != nullptr) {
    // Owner and group first: changing them can clear permission bits.
    if (::geteuid() != 0 || ::fchown(fd, old->st_uid, old->st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    // Every permission bit, set-user-ID and set-group-ID among them (the
    // system drops these where the user may not set them).
    (void)::fchmod(fd, old->st_mode & 07777);
  }
  f.fp = ::fdopen(fd, "wb");
  if (f.fp == nullptr) {
    const int e = errno;
    ::close(fd);
    ::unlink(f.tmp_name.c_str());
    forget_temporary(f.tmp_name);
    f.tmp_name.clear();
    errno = e;
    throw FatalError(failure_text(f.name, "opening for writing", e));
  }
}

namespace {

// Make the data of an open file durable; file systems without the call pass.
bool sync_fd(int fd) {
  if (::fsync(fd) == 0) return true;
  return errno == EINVAL || errno == ENOTSUP || errno == EROFS;
}

// Make a rename in `dir` durable, as far as the file system allows.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// ---- closing beside the job ---------------------------------------------------

// What making an open file's data durable gave: 0, or the errno.
int sync_error_of(std::FILE* fp) {
  errno = 0;
  return sync_fd(::fileno(fp)) ? 0 : (errno != 0 ? errno : EIO);
}

// The file of `f`, written out, handed over to be put in place: it leaves
// `f`, which is then closed.
PlaceId place_of(const std::string& final_name) {
  PlaceId id;
  struct stat st {};
  if (::stat(directory_of(final_name).c_str(), &st) != 0) return id;
  id.known = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.leaf = std::filesystem::path(final_name).filename().string();
  return id;
}

// Might a file put in place at `a` be the one read at `b`?
bool may_be_same_place(const PlaceId& a, const PlaceId& b) {
  if (!a.known || !b.known) return true;
  return a.dev == b.dev && a.ino == b.ino && a.leaf == b.leaf;
}

Handed handed(OutFile& f) {
  Handed h;
  h.fp = f.fp;
  h.name = f.name;
  h.tmp_name = f.tmp_name;
  h.final_name = f.final_name;
  if (g_closer.running) h.place = place_of(h.final_name);
  h.out_mark = g_out_written + std_out().buf.size();
  f.fp = nullptr;
  f.tmp_name.clear();
  return h;
}

// A handed-over file, its data made durable (`sync_error`: 0, or the errno),
// closed and put in place; its failure's text, or empty. `last_in_dir`: no
// later file of the queue is in its directory, which is then made durable
// too.
std::string put_handed_in_place(Handed& h, int sync_error, bool last_in_dir) {
  errno = 0;
  bool ok = sync_error == 0;
  int e = sync_error;
  ok = std::fclose(h.fp) == 0 && ok;
  if (e == 0) e = errno;
  h.fp = nullptr;
  if (!ok) {
    std::remove(h.tmp_name.c_str());
    forget_temporary(h.tmp_name);
    return failure_text(h.name, "closing", e);
  }
  errno = 0;
  if (std::rename(h.tmp_name.c_str(), h.final_name.c_str()) != 0) {
    e = errno;
    std::remove(h.tmp_name.c_str());
    forget_temporary(h.tmp_name);
    return failure_text(h.name, "replacing", e);
  }
  forget_temporary(h.tmp_name);
  note_placed_at_once(h.name);
  if (last_in_dir) sync_directory(directory_of(h.final_name));
  return {};
}

// The data of a batch of handed-over files made durable at the same time:
// the file system then writes them out together.
struct SyncBatch {
  std::vector<Handed*> files;
  std::vector<int> errors;
  std::size_t step = 1;
};
struct SyncPart {
  SyncBatch* batch;
  std::size_t first;
};
void* sync_part(void* p) {
  auto* part = static_cast<SyncPart*>(p);
  SyncBatch& b = *part->batch;
  for (std::size_t i = part->first; i < b.files.size(); i += b.step)
    b.errors[i] = sync_error_of(b.files[i]->fp);
  return nullptr;
}
void sync_batch(SyncBatch& b) {
  constexpr std::size_t max_parts = 8;
  b.errors.assign(b.files.size(), 0);
  b.step = std::min(b.files.size(), max_parts);
  std::vector<SyncPart> parts(b.step);
  std::vector<pthread_t> started;
  pthread_attr_t attr;
  const bool attr_made = b.step > 1 && pthread_attr_init(&attr) == 0;
  if (attr_made) pthread_attr_setstacksize(&attr, 64u << 10);
  std::size_t k = 1;
  for (; attr_made && k < b.step; ++k) {
    parts[k] = SyncPart{&b, k};
    pthread_t t;
    if (pthread_create(&t, &attr, sync_part, &parts[k]) != 0) break;
    started.push_back(t);
  }
  if (attr_made) pthread_attr_destroy(&attr);
  // What no thread was made for, here.
  for (std::size_t j = k; j < b.step; ++j) {
    parts[j] = SyncPart{&b, j};
    sync_part(&parts[j]);
  }
  parts[0] = SyncPart{&b, 0};
  sync_part(&parts[0]);
  for (pthread_t t : started) pthread_join(t, nullptr);
}

void* closer_loop(void*) {
  Closer& c = g_closer;
  std::unique_lock<std::mutex> lock(c.m);
  for (;;) {
    c.more.wait(lock, [&] { return c.stop || !c.queue.empty(); });
    if (c.queue.empty()) return nullptr;
    // The files handed over by now, up to 16 of them.
    const std::size_t n = std::min<std::size_t>(c.queue.size(), 16);
    SyncBatch batch;
    std::vector<char> last_in_dir(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
      batch.files.push_back(&c.queue[i]);
      const std::string dir = directory_of(c.queue[i].final_name);
      for (std::size_t k = i + 1; k < c.queue.size(); ++k)
        if (directory_of(c.queue[k].final_name) == dir) last_in_dir[i] = 0;
    }
    bool give_up = c.failed;
    lock.unlock();
    if (!give_up) sync_batch(batch);
    std::vector<std::string> placed;
    std::string error;
    std::uint64_t error_mark = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Handed& h = *batch.files[i];
      if (give_up) {
        std::fclose(h.fp);
        h.fp = nullptr;
        std::remove(h.tmp_name.c_str());
        forget_temporary(h.tmp_name);
        continue;
      }
      error = put_handed_in_place(h, batch.errors[i], last_in_dir[i] != 0);
      if (error.empty()) {
        placed.push_back(h.name);
      } else {
        // This file failed: those after it are given up.
        error_mark = h.out_mark;
        give_up = true;
      }
    }
    lock.lock();
    for (std::string& name : placed) c.placed.push_back(std::move(name));
    if (!error.empty() && !c.failed) {
      c.failed = true;
      c.error = error;
      c.error_mark = error_mark;
    }
    for (std::size_t i = 0; i < n; ++i) c.queue.pop_front();
    c.pending.fetch_sub(static_cast<int>(n));
    c.done.notify_all();
  }
}

// The names put in place since the last call, noted as replaced, in order.
void note_placed() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(g_closer.m);
    names.swap(g_closer.placed);
  }
  for (const std::string& n : names) note_replaced(n);
}

void wait_for_closer() {
  std::unique_lock<std::mutex> lock(g_closer.m);
  g_closer.done.wait(lock, [] { return g_closer.queue.empty(); });
}

}  // namespace

// A file handed over earlier that could not be put in place ends the job as
// closing it then would have: standard output as it stood at that moment,
// that failure thrown (once).
void throw_if_closing_failed() {
  if (!g_closer.running) return;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(g_closer.m);
    if (!g_closer.failed || g_closer.reported) return;
    g_closer.reported = true;
    error = g_closer.error;
    OutFile& out = std_out();
    const std::uint64_t keep = g_closer.error_mark - g_out_written;
    if (keep < out.buf.size()) out.buf.resize(static_cast<std::size_t>(keep));
  }
  note_placed();
  throw FatalError(error);
}

void close_files_beside(bool on) {
  Closer& c = g_closer;
  if (on && !c.running) {
    c.stop = false;
    c.failed = false;
    c.reported = false;
    c.error.clear();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, 256u << 10);
    // The signals that ask the job to end are for the main thread.
    sigset_t block, before;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    c.running = pthread_create(&c.thread, &attr, closer_loop, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
  } else if (!on && c.running) {
    {
      std::lock_guard<std::mutex> lock(c.m);
      c.stop = true;
    }
    c.more.notify_all();
    pthread_join(c.thread, nullptr);
    c.running = false;
    note_placed();
  }
}

void finish_closing() {
  if (!g_closer.running) return;
  wait_for_closer();
  note_placed();
  throw_if_closing_failed();
}

void wait_for_closing() {
  if (g_closer.running) wait_for_closer();
}

void wait_for_closing_of(const std::string& path) {
  if (!g_closer.running) return;
  const PlaceId want = place_of(target_of(path));
  std::unique_lock<std::mutex> lock(g_closer.m);
  g_closer.done.wait(lock, [&] {
    for (const Handed& h : g_closer.queue)
      if (may_be_same_place(h.place, want)) return false;
    return true;
  });
}


void place_file(OutFile& f) {
  Handed h = handed(f);
  if (g_closer.running) {
    {
      std::lock_guard<std::mutex> lock(g_closer.m);
      g_closer.queue.push_back(std::move(h));
      g_closer.pending.fetch_add(1);
    }
    g_closer.more.notify_one();
    note_placed();
    return;
  }
  const std::string error = put_handed_in_place(h, sync_error_of(h.fp), true);
  if (!error.empty()) throw FatalError(error);
  note_replaced(h.name);
}

std::size_t stdout_bytes_to_write(std::size_t pending) {
  if (!g_closer.running) return pending;
  std::lock_guard<std::mutex> lock(g_closer.m);
  if (g_closer.queue.empty() && !g_closer.failed) return pending;
  const std::uint64_t mark = g_closer.failed ? g_closer.error_mark : g_closer.queue.front().out_mark;
  const std::size_t n = mark > g_out_written ? static_cast<std::size_t>(mark - g_out_written) : 0;
  return std::min(n, pending);
}

void stdout_bytes_written(std::size_t n) { g_out_written += n; }

// ---- the end at a fault ---------------------------------------------------------
// Only calls a signal handler may make: no lock, no heap.

void settle_closing_at_fault() {
  if (!g_closer.running) return;
  // The files handed over are given two seconds to be put in place; each
  // that is names itself in the static list as it is.
  for (int i = 0; i < 2000 && g_closer.pending.load() > 0; ++i) {
    const timespec ms{0, 1000000};
    ::nanosleep(&ms, nullptr);
  }
}

void remove_temporaries_at_fault() {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == 2) ::unlink(s.path);
}
