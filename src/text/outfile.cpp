// Output text files: buffered records ending CR LF, standard output included;
// their durable placing is placing.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "text/diagnostics.h"
#include "text/text.h"
#include "text/placing.h"
#include "text/text_internal.h"

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

std::string* g_capture = nullptr;
std::vector<OutFile*> g_open;  // files opened by open_out and not yet closed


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
  if (f.is_stdout) n_out = stdout_bytes_to_write(n_out);
  if (n_out == 0) return;
  if (f.is_stdout && g_capture != nullptr) {
    g_capture->append(f.buf, 0, n_out);
    stdout_bytes_written(n_out);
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
  if (f.is_stdout) stdout_bytes_written(n_out);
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
    forget_temporary(f.tmp_name);
    f.tmp_name.clear();
  }
}

}  // namespace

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

namespace {


const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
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

bool temporary_is_open(const std::string& path) {
  for (const OutFile* g : g_open) {
    if (g->tmp_name == path) return true;
  }
  return false;
}

bool open_result_in(InFile& f, std::string_view name) {
  struct stat st {};
  const std::string n(name);
  // The file as the job wrote it, when it did (not yet in place, it would
  // seem absent).
  wait_for_closing_of(n);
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
  open_temporary(f, exists ? &st : nullptr);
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

}  // namespace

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
  place_file(f);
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

void write_lines(OutFile& f, std::string_view text) {
  // Standard output taken down, or a file not open: record by record.
  if ((f.is_stdout && g_capture != nullptr) || (f.fp == nullptr && !f.is_stdout)) {
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      write_record(f, text.substr(0, nl));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return;
  }
  // The same records, each written out as end_record would: room made for
  // them at once (a CR for each LF, and a CR LF at the end), then copied in.
  const std::size_t room = f.buf.size() + text.size() + text.size() / 8 + 2;
  if (room > f.buf.capacity()) f.buf.reserve(std::max(room, 2 * f.buf.capacity()));
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view record = text.substr(0, nl);
    f.buf.append(record.data(), record.size());
    f.buf.append("\r\n", 2);
    if (f.buf.size() >= kFlushAt) put_bytes(f);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string fmt_to_text(const Template& t, std::span<const Value> v, std::size_t len) {
  std::vector<std::string> recs = format_lines(t, v);
  if (recs.size() != 1) {
    throw FatalError("Template " + t.text + " writes more than one record into a text value");
  }
  return fixed_text(recs[0], len);
}
