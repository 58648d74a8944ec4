// Output text files: buffered records ending CR LF, standard output included.
#include <cerrno>
#include <cstring>
#include <vector>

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

OutFile::~OutFile() {
  if (!is_registered(this)) return;
  forget(*this);
  if (fp != nullptr) {
    if (!buf.empty()) std::fwrite(buf.data(), 1, buf.size(), fp);
    std::fclose(fp);
    fp = nullptr;
  }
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
  f = OutFile{};
  f.name = std::string(name);
  errno = 0;
  f.fp = std::fopen(f.name.c_str(), "wb");
  if (f.fp == nullptr) write_failed(f, "opening for writing");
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
  std::FILE* fp = f.fp;
  bool ok = true;
  try {
    put_bytes(f);
  } catch (...) {
    std::fclose(fp);
    f.fp = nullptr;
    throw;
  }
  errno = 0;
  ok = std::fclose(fp) == 0;
  f.fp = nullptr;
  if (!ok) write_failed(f, "closing");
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

void write_fmt(OutFile& f, const Template& t, std::span<const Value> v) {
  for (const std::string& rec : format_lines(t, v)) write_record(f, rec);
}

void write_free(OutFile& f, std::span<const Value> v) { write_record(f, free_record(v)); }

std::string fmt_to_text(const Template& t, std::span<const Value> v, std::size_t len) {
  std::vector<std::string> recs = format_lines(t, v);
  if (recs.size() != 1) {
    throw FatalError("Template " + t.text + " writes more than one record into a text value");
  }
  return fixed_text(recs[0], len);
}
