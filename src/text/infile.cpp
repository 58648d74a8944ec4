#include <fstream>
#include <sstream>
#include "text/text_internal.h"
bool open_in(InFile& f, std::string_view name) {
  f = InFile{}; f.name = std::string(name);
  std::ifstream in(f.name, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss; ss << in.rdbuf(); f.data = ss.str(); f.is_open = true; return true;
}
void open_in_required(InFile& f, std::string_view name) {
  if (!open_in(f, name)) throw FatalError("Cannot open file " + std::string(name));
}
InFile text_source(std::string_view text, std::string_view what) {
  InFile f; f.name = std::string(what); f.data = std::string(text); f.is_open = true; return f;
}
void close_in(InFile& f) { f = InFile{}; }
bool read_record(InFile& f, std::string& rec) {
  if (f.pos >= f.data.size()) return false;
  std::size_t nl = f.data.find('\n', f.pos);
  std::size_t end = nl == std::string::npos ? f.data.size() : nl;
  rec = f.data.substr(f.pos, end - f.pos);
  if (!rec.empty() && rec.back() == '\r') rec.pop_back();
  f.pos = nl == std::string::npos ? f.data.size() : nl + 1;
  return true;
}
ReadStatus read_free(InFile& f, std::span<const Place> p, bool) {
  std::string rec;
  if (!read_record(f, rec)) return ReadStatus::end;
  std::istringstream ss(rec);
  for (const Place& x : p) {
    if (x.kind == Place::I) ss >> *x.i; else if (x.kind == Place::R) ss >> *x.r;
    else { std::string t; ss >> t; *x.a = fixed_text(t, x.a->size()); }
  }
  return ReadStatus::ok;
}
ReadStatus read_fmt(InFile& f, const Template&, std::span<const Place> p, bool) {
  std::string rec;
  if (!read_record(f, rec)) return ReadStatus::end;
  for (const Place& x : p) {
    if (x.kind == Place::A) *x.a = fixed_text(rec, x.a->size());
    else if (x.kind == Place::I) *x.i = std::atoi(rec.c_str());
  }
  return ReadStatus::ok;
}
