// Output text files: buffered records ending CR LF, standard output included.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "text/diagnostics.h"
#include "text/text.h"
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
  if (f.is_stdout && g_capture != nullptr) {
    g_capture->append(f.buf);
    f.buf.clear();
    return;
  }
  if (f.fp == nullptr) {
    f.buf.clear();
    errno = 0;
    write_failed(f, "writing to unopened");
  }
  errno = 0;
  std::size_t n = std::fwrite(f.buf.data(), 1, f.buf.size(), f.fp);
  bool ok = n == f.buf.size();
  f.buf.clear();
  if (!ok) write_failed(f, "writing to");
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

}  // namespace

namespace {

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

}  // namespace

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
  if (f.fp != nullptr && !f.is_stdout) close_out(f);
  if (is_registered(&f)) give_up(f);
  f.fp = nullptr;
  f.buf.clear();
  f.is_stdout = false;
  f.name = std::string(name);
  f.final_name = target_of(f.name);
  f.tmp_name.clear();
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(f.final_name, ec);
  bool direct = fs::exists(st) && !fs::is_regular_file(st);
  errno = 0;
  if (direct) {
    f.fp = std::fopen(f.final_name.c_str(), "wb");
  } else {
    // A temporary name beside the target, unique to this process. A name
    // taken already (left by a killed run whose process number was the same)
    // is passed over for the next one.
    static unsigned serial = 0;
    for (int tries = 0; tries < 10000; ++tries) {
      f.tmp_name = f.final_name + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(++serial);
      errno = 0;
      f.fp = std::fopen(f.tmp_name.c_str(), "wbx");
      if (f.fp != nullptr || errno != EEXIST) break;
    }
  }
  if (f.fp == nullptr) {
    f.tmp_name.clear();
    write_failed(f, "opening for writing");
  }
  g_open.push_back(&f);
}

void flush_out(OutFile& f) {
  put_bytes(f);
  if (f.fp != nullptr && !(f.is_stdout && g_capture != nullptr)) {
    errno = 0;
    if (std::fflush(f.fp) != 0) write_failed(f, "writing to");
  }
}

void close_out(OutFile& f) {
  if (f.is_stdout) {
    flush_out(f);
    return;
  }
  forget(f);
  if (f.fp == nullptr) {
    f.buf.clear();
    return;
  }
  try {
    put_bytes(f);
  } catch (...) {
    give_up(f);
    throw;
  }
  errno = 0;
  bool ok = std::fclose(f.fp) == 0;
  f.fp = nullptr;
  if (!ok) {
    int e = errno;
    give_up(f);
    errno = e;
    write_failed(f, "closing");
  }
  if (!f.tmp_name.empty()) {
    errno = 0;
    if (std::rename(f.tmp_name.c_str(), f.final_name.c_str()) != 0) {
      int e = errno;
      give_up(f);
      errno = e;
      write_failed(f, "replacing");
    }
    f.tmp_name.clear();
  }
  note_replaced(f.name);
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

std::string fmt_to_text(const Template& t, std::span<const Value> v, std::size_t len) {
  std::vector<std::string> recs = format_lines(t, v);
  if (recs.size() != 1) {
    throw FatalError("Template " + t.text + " writes more than one record into a text value");
  }
  return fixed_text(recs[0], len);
}
