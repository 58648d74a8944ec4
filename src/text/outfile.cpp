// Output text files: buffered records ending CR LF, standard output included.
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "text/diagnostics.h"
#include "text/text.h"
#include "text/text_internal.h"

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

std::string* g_capture = nullptr;
std::vector<OutFile*> g_open;  // files opened by open_out and not yet closed

// Closing beside the job: the files handed over by close_out, made durable,
// closed and put in place by a thread of their own, in the order handed.
struct Handed {
  std::FILE* fp = nullptr;
  std::string name, tmp_name, final_name;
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
void throw_if_closing_failed();

void forget(OutFile& f) {
  for (std::size_t k = 0; k < g_open.size(); ++k) {
    if (g_open[k] == &f) {
      g_open.erase(g_open.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
  }
}

[[noreturn]] void write_failed(const OutFile& f, const char* what) {
  int e = errno;
  std::string msg = "Error " + std::string(what) + " file " + f.name;
  if (e != 0) msg += ": " + std::string(std::strerror(e));
  throw FatalError(msg);
}

void put_bytes(OutFile& f) {
  if (f.buf.empty()) return;
  // Standard output is held back from the moment a file is handed over to
  // be closed beside the job until it is in place.
  std::size_t n_out = f.buf.size();
  if (f.is_stdout && g_closer.running) {
    std::lock_guard<std::mutex> lock(g_closer.m);
    if (!g_closer.queue.empty() || g_closer.failed) {
      const std::uint64_t mark = g_closer.failed ? g_closer.error_mark : g_closer.queue.front().out_mark;
      n_out = mark > g_out_written ? static_cast<std::size_t>(mark - g_out_written) : 0;
      if (n_out > f.buf.size()) n_out = f.buf.size();
    }
  }
  if (n_out == 0) return;
  if (f.is_stdout && g_capture != nullptr) {
    g_capture->append(f.buf, 0, n_out);
    g_out_written += n_out;
    f.buf.erase(0, n_out);
    return;
  }
  if (f.fp == nullptr) {
    f.buf.clear();
    errno = 0;
    write_failed(f, "writing to unopened");
  }
  errno = 0;
  std::size_t n = std::fwrite(f.buf.data(), 1, n_out, f.fp);
  bool ok = n == n_out;
  if (f.is_stdout) g_out_written += n_out;
  f.buf.erase(0, n_out);
  if (!ok) {
    f.buf.clear();
    write_failed(f, "writing to");
  }
}

void end_record(OutFile& f) {
  f.buf += "\r\n";
  if (f.buf.size() >= kFlushAt || (f.is_stdout && g_capture != nullptr)) put_bytes(f);
}

bool is_registered(const OutFile* f) {
  for (const OutFile* g : g_open) {
    if (g == f) return true;
  }
  return false;
}

// Close without finishing: the temporary file is removed, the old file stays.
void give_up(OutFile& f) {
  forget(f);
  f.buf.clear();
  if (f.fp != nullptr) {
    std::fclose(f.fp);
    f.fp = nullptr;
  }
  if (!f.tmp_name.empty()) {
    std::remove(f.tmp_name.c_str());
    f.tmp_name.clear();
  }
}

// The file that a write to `name` replaces, symbolic links followed.
std::string target_of(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(name);
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path link = fs::read_symlink(p, ec);
    if (ec) break;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p.string();
}

// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path) {
  std::filesystem::path d = std::filesystem::path(path).parent_path();
  return d.empty() ? std::string(".") : d.string();
}

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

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

bool is_our_open_tmp(const std::string& path) {
  for (const OutFile* g : g_open) {
    if (g->tmp_name == path) return true;
  }
  return false;
}

// Is the process that wrote a temporary file gone? Its number names no
// living process (or names this one, which did not make the file), and no
// process holds the file's lock.
bool writer_gone(const std::string& path, long pid) {
  if (pid != static_cast<long>(::getpid())) {
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
  } else if (is_our_open_tmp(path)) {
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
void open_tmp(OutFile& f, const struct stat* old) {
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
    f.tmp_name.clear();
    write_failed(f, "opening for writing");
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);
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
    f.tmp_name.clear();
    errno = e;
    write_failed(f, "opening for writing");
  }
}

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

// Only a regular file is replaced: a named pipe would hold the program up,
// and a directory or device cannot take a result.
bool regular_or_absent(const std::string& name, const std::string& target, struct stat& st) {
  errno = 0;
  if (::stat(target.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  std::string msg = "Error opening for writing file " + name;
  if (target != name) msg += " (" + target + ")";
  throw FatalError(msg + ": it is " + kind_of(st.st_mode) +
                   ", not a regular file; it is left as it is");
}

}  // namespace

bool open_result_in(InFile& f, std::string_view name) {
  struct stat st {};
  const std::string n(name);
  if (!regular_or_absent(n, target_of(n), st)) {
    f = InFile{};
    f.name = n;
    return false;
  }
  return open_in(f, name);
}

OutFile::~OutFile() {
  if (is_registered(this)) give_up(*this);
}

OutFile& std_out() {
  static OutFile out = [] {
    OutFile f;
    f.fp = stdout;
    f.name = "standard output";
    f.is_stdout = true;
    return f;
  }();
  return out;
}

void open_out(OutFile& f, std::string_view name) {
  throw_if_closing_failed();
  if (f.fp != nullptr && !f.is_stdout) close_out(f);
  if (is_registered(&f)) give_up(f);
  f.fp = nullptr;
  f.buf.clear();
  f.is_stdout = false;
  f.name = std::string(name);
  f.final_name = target_of(f.name);
  f.tmp_name.clear();
  struct stat st {};
  const bool exists = regular_or_absent(f.name, f.final_name, st);
  open_tmp(f, exists ? &st : nullptr);
  g_open.push_back(&f);
}

void flush_out(OutFile& f) {
  put_bytes(f);
  if (f.fp != nullptr && !(f.is_stdout && g_capture != nullptr)) {
    errno = 0;
    if (std::fflush(f.fp) != 0) write_failed(f, "writing to");
  }
}

namespace {

// The first step of closing a file: its pending bytes written out and the
// stream's data handed to the system. On failure the file is given up and the
// failure thrown.
void put_all_bytes(OutFile& f) {
  try {
    put_bytes(f);
  } catch (...) {
    give_up(f);
    throw;
  }
  errno = 0;
  if (std::fflush(f.fp) != 0) {
    const int e = errno;
    std::fclose(f.fp);
    f.fp = nullptr;
    give_up(f);
    errno = e;
    write_failed(f, "closing");
  }
}

// ---- closing beside the job ---------------------------------------------------

std::string failure_text(const std::string& name, const char* what, int e) {
  std::string msg = "Error " + std::string(what) + " file " + name;
  if (e != 0) msg += ": " + std::string(std::strerror(e));
  return msg;
}

// What making an open file's data durable gave: 0, or the errno.
int sync_error_of(std::FILE* fp) {
  errno = 0;
  return sync_fd(::fileno(fp)) ? 0 : (errno != 0 ? errno : EIO);
}

// The file of `f`, written out, handed over to be put in place: it leaves
// `f`, which is then closed.
Handed handed(OutFile& f) {
  Handed h;
  h.fp = f.fp;
  h.name = f.name;
  h.tmp_name = f.tmp_name;
  h.final_name = f.final_name;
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
    return failure_text(h.name, "closing", e);
  }
  errno = 0;
  if (std::rename(h.tmp_name.c_str(), h.final_name.c_str()) != 0) {
    e = errno;
    std::remove(h.tmp_name.c_str());
    return failure_text(h.name, "replacing", e);
  }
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

void wait_for_closer() {
  std::unique_lock<std::mutex> lock(g_closer.m);
  g_closer.done.wait(lock, [] { return g_closer.queue.empty(); });
}

}  // namespace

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

void close_out(OutFile& f) {
  if (f.is_stdout) {
    flush_out(f);
    return;
  }
  // A file handed over before that failed ends the job first; this one is
  // then given up with the others still open.
  throw_if_closing_failed();
  forget(f);
  if (f.fp == nullptr) {
    f.buf.clear();
    return;
  }
  // The data reaches the disk before the name does, so that a file found
  // under its name after a crash is whole.
  put_all_bytes(f);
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

void close_all_out() {
  // Close every file, then report the first failure.
  std::string first_error;
  while (!g_open.empty()) {
    OutFile* f = g_open.back();
    try {
      close_out(*f);
    } catch (const FatalError& e) {
      if (first_error.empty()) first_error = e.what();
      forget(*f);
    }
  }
  try {
    flush_out(std_out());
  } catch (const FatalError& e) {
    if (first_error.empty()) first_error = e.what();
  }
  if (!first_error.empty()) throw FatalError(first_error);
}

void settle_closing_at_fault() {
  if (!g_closer.running) return;
  // Without the lock (the thread that faulted may be anywhere): the files
  // handed over are given two seconds to be put in place.
  for (int i = 0; i < 2000 && g_closer.pending.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (g_closer.pending.load() == 0) {
    for (const std::string& n : g_closer.placed) note_replaced(n);
    g_closer.placed.clear();
  }
}

void remove_temporaries_at_fault() {
  // Without the lock: the process ends at once.
  for (const Handed& h : g_closer.queue)
    if (!h.tmp_name.empty()) ::unlink(h.tmp_name.c_str());
  for (const OutFile* g : g_open)
    if (!g->tmp_name.empty()) ::unlink(g->tmp_name.c_str());
}

void abandon_all_out() {
  while (!g_open.empty()) give_up(*g_open.back());
  flush_out(std_out());
}

void capture_std_out(std::string* sink) {
  OutFile& f = std_out();
  // Bytes already pending belong to where they were written.
  if (g_capture != nullptr) {
    g_capture->append(f.buf);
    f.buf.clear();
  } else {
    flush_out(f);
  }
  g_capture = sink;
}

void write_record(OutFile& f, std::string_view text) {
  if (f.fp == nullptr && !f.is_stdout) {
    errno = 0;
    write_failed(f, "writing to unopened");
  }
  f.buf.append(text);
  end_record(f);
}

std::string fmt_to_text(const Template& t, std::span<const Value> v, std::size_t len) {
  std::vector<std::string> recs = format_lines(t, v);
  if (recs.size() != 1) {
    throw FatalError("Template " + t.text + " writes more than one record into a text value");
  }
  return fixed_text(recs[0], len);
}
