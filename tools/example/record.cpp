// Reading the job record back, and judging the job's files by it.
#include "example/record.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "driver/job_record.h"
#include "rawfile/rawfile.h"

namespace {

namespace fs = std::filesystem;

// ---- a small JSON reader ----------------------------------------------------

struct JValue {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool b = false;
  std::string text;  // a string, or a number as written
  std::vector<JValue> items;
  std::vector<std::pair<std::string, JValue>> members;

  const JValue* get(const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
};

struct JReader {
  const std::string& s;
  std::size_t i = 0;
  int depth = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at byte " + std::to_string(i + 1));
  }
  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool eat(char c) {
    blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  static void put_utf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  unsigned long hex4() {
    if (i + 4 > s.size()) fail("a cut \\u escape");
    unsigned long c = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s[i++];
      c <<= 4;
      if (h >= '0' && h <= '9') c |= static_cast<unsigned long>(h - '0');
      else if (h >= 'a' && h <= 'f') c |= static_cast<unsigned long>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') c |= static_cast<unsigned long>(h - 'A' + 10);
      else fail("a bad \\u escape");
    }
    return c;
  }
  std::string str() {
    if (!eat('"')) fail("a string expected");
    std::string out;
    for (;;) {
      if (i >= s.size()) fail("an unterminated string");
      const char c = s[i++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) fail("an unterminated string");
      const char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned long c1 = hex4();
          if (c1 >= 0xd800 && c1 < 0xdc00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            i += 2;
            const unsigned long c2 = hex4();
            if (c2 >= 0xdc00 && c2 < 0xe000) c1 = 0x10000 + ((c1 - 0xd800) << 10) + (c2 - 0xdc00);
          }
          put_utf8(out, c1);
          break;
        }
        default: fail("a bad escape in a string");
      }
    }
  }
  JValue value() {
    if (++depth > 32) fail("nesting too deep");
    blanks();
    JValue v;
    if (i >= s.size()) fail("a value expected");
    const char c = s[i];
    if (c == '{') {
      ++i;
      v.kind = JValue::object;
      if (!eat('}')) {
        do {
          std::string k = str();
          if (!eat(':')) fail("':' expected");
          v.members.emplace_back(std::move(k), value());
        } while (eat(','));
        if (!eat('}')) fail("'}' expected");
      }
    } else if (c == '[') {
      ++i;
      v.kind = JValue::array;
      if (!eat(']')) {
        do v.items.push_back(value());
        while (eat(','));
        if (!eat(']')) fail("']' expected");
      }
    } else if (c == '"') {
      v.kind = JValue::string;
      v.text = str();
    } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 5, "false") == 0) {
      v.kind = JValue::boolean;
      v.b = s[i] == 't';
      i += v.b ? 4 : 5;
    } else if (s.compare(i, 4, "null") == 0) {
      i += 4;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = JValue::number;
      const std::size_t from = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' ||
                              s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
        ++i;
      v.text = s.substr(from, i - from);
    } else {
      fail("a value expected");
    }
    --depth;
    return v;
  }
};

[[noreturn]] void bad(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + " is not a job record of this program: " + what);
}

std::string text_of(const JValue* v) { return v != nullptr && v->kind == JValue::string ? v->text : std::string(); }

bool whole(const JValue* v, std::uint64_t& out) {
  if (v == nullptr || v->kind != JValue::number || v->text.empty() || v->text[0] == '-') return false;
  char* end = nullptr;
  out = std::strtoull(v->text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

// A file entry: {"name": ..., "path": ... | null, "size": N, "sha256": ...}.
std::optional<RecordedFile> file_entry(const JValue* v, const char* name_key) {
  if (v == nullptr || v->kind != JValue::object) return std::nullopt;
  RecordedFile f;
  f.name = text_of(v->get(name_key));
  const JValue* path = v->get("path");
  f.present = std::string(name_key) == "file" ? v->get("size") != nullptr
                                               : path != nullptr && path->kind == JValue::string;
  if (f.present && !whole(v->get("size"), f.size)) f.present = false;
  f.sha256 = text_of(v->get("sha256"));
  return f;
}

// The path of a file of morlavine.dat in `dir`: under its own name, else
// the fallback prefix in front of it, as the job opens it; "" when neither is
// there.
std::string control_file_path(const std::string& dir, const std::string& name, const std::string& prefix) {
  std::error_code ec;
  for (const std::string& n : {name, prefix + name}) {
    if (n.empty()) continue;
    const fs::path p = fs::path(n).is_absolute() ? fs::path(n) : fs::path(dir) / n;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return "";
}

// "changed" when the file at `path` differs from the recorded one by size or
// content, "missing" when it is not there, "" when it is the same.
std::string compare_file(const std::string& path, const RecordedFile& f) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return "missing";
  const auto size = fs::file_size(path, ec);
  if (ec || size != f.size) return "changed";
  if (f.sha256.empty()) return "";  // sized only (a job that did not finish)
  std::string hex, why;
  std::uint64_t n = 0;
  if (!sha256_of_file(path, hex, n, why)) return "unreadable (" + why + ")";
  return hex == f.sha256 ? "" : "changed";
}

}  // namespace

std::optional<JobRecord> read_job_record(const std::string& dir) {
  const fs::path p = fs::path(dir) / job_record_name;
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  const std::string path = p.string();
  if (!fs::is_regular_file(p, ec)) bad(path, "not a regular file");
  const auto size = fs::file_size(p, ec);
  if (ec || size > (64u << 20)) bad(path, "larger than 64 MB");
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  if (!in && !in.eof()) bad(path, "it cannot be read");
  const std::string text = all.str();
  JValue root;
  try {
    JReader r{text};
    root = r.value();
    r.blanks();
    if (r.i != text.size()) r.fail("text after the record");
  } catch (const std::runtime_error& e) {
    bad(path, e.what());
  }
  if (root.kind != JValue::object || text_of(root.get("format")) != "morlavine.job 1")
    bad(path, "no \"format\": \"morlavine.job 1\"");
  JobRecord rec;
  rec.version = text_of(root.get("version"));
  rec.status = text_of(root.get("status"));
  rec.reason = text_of(root.get("reason"));
  std::uint64_t st = 0;
  if (whole(root.get("exit_status"), st) && st < 256) rec.exit_status = static_cast<std::int32_t>(st);
  if (const JValue* s = root.get("settings"); s != nullptr && s->kind == JValue::object)
  {
    if (const JValue* t = s->get("tof_bins"); t != nullptr && t->kind == JValue::string) rec.tof_bins_text = t->text;
    if (const JValue* l = s->get("l1"); l != nullptr && l->kind == JValue::number) {
      char* end = nullptr;
      const double v = std::strtod(l->text.c_str(), &end);
      if (end == nullptr || *end != '\0' || !(v > 0) || !std::isfinite(v))
        bad(path, "the flight path " + l->text + " of settings.l1 is not a length above 0");
      rec.l1 = v;
    }
  }
  if (const JValue* b = root.get("tof_bins_boundaries"); b != nullptr && b->kind == JValue::array) {
    for (const JValue& v : b->items) {
      if (v.kind != JValue::number) bad(path, "a boundary of tof_bins_boundaries is not a number");
      char* end = nullptr;
      const float x = std::strtof(v.text.c_str(), &end);
      if (end == nullptr || *end != '\0') bad(path, "the boundary " + v.text + " is not a number");
      rec.tof_bins.push_back(x);
    }
  }
  rec.control = file_entry(root.get("control"), "name");
  rec.calibration = file_entry(root.get("calibration"), "name");
  rec.groups = file_entry(root.get("groups"), "name");
  if (const JValue* runs = root.get("runs"); runs != nullptr && runs->kind == JValue::array)
    for (const JValue& v : runs->items)
      if (auto f = file_entry(&v, "name")) rec.runs.push_back(*f);
  if (const JValue* res = root.get("results"); res != nullptr && res->kind == JValue::array)
    for (const JValue& v : res->items)
      if (auto f = file_entry(&v, "file")) rec.results.push_back(*f);
  return rec;
}

std::vector<std::string> stale_by_record(const std::string& dir, const JobControl& c, const JobRecord& r) {
  std::vector<std::string> why;
  const fs::path d = dir;
  if (r.status != "finished") {
    why.push_back("the last job did not run to its end (" + (r.status.empty() ? std::string("no status") : r.status) +
                  ", exit status " + std::to_string(r.exit_status) + ")" +
                  (r.reason.empty() ? std::string() : ": " + r.reason));
  }
  auto judge = [&](const std::string& what, const std::string& path, const std::optional<RecordedFile>& f) {
    if (!f) return;
    if (!f->present) {
      if (!path.empty()) why.push_back(what + " is there now, but the last job found none");
      return;
    }
    const std::string w = compare_file(path, *f);
    if (w == "missing") why.push_back(what + " is missing");
    else if (!w.empty()) why.push_back(what + " was " + w + " after the last job, which read it");
  };
  judge("morlavine.dat", (d / "morlavine.dat").string(), r.control);
  if (r.control && r.control->present && !r.control->sha256.empty() &&
      compare_file((d / "morlavine.dat").string(), *r.control).empty()) {
    // The same control file: the same calibration, groups and run files.
    judge("the calibration file " + c.calib_file, control_file_path(dir, c.calib_file, c.prefix), r.calibration);
    std::string groups = c.groups_file.find('*') != std::string::npos ? std::string("groups_def.dat") : c.groups_file;
    judge("the groups file " + groups, control_file_path(dir, groups, c.prefix), r.groups);
    for (std::size_t i = 0; i < c.runs.size() && i < r.runs.size(); ++i) {
      if (i > 0 && [&] {
            for (std::size_t k = 0; k < i; ++k)
              if (c.runs[k].name == c.runs[i].name) return true;
            return false;
          }())
        continue;
      const std::string path = (d / (c.data_dir + c.runs[i].name)).string();
      const RecordedFile& f = r.runs[i];
      const std::string w = compare_file(path, f);
      if (w == "missing") why.push_back("the run file " + c.data_dir + c.runs[i].name + " is missing");
      else if (!w.empty())
        why.push_back("the run file " + c.data_dir + c.runs[i].name + " was " + w + " after the last job, which read it");
    }
  }
  // Every result file the job wrote, as it left them; and those the summary
  // reads must be among them.
  std::map<std::string, const RecordedFile*> written;
  for (const RecordedFile& f : r.results) written[f.name] = &f;
  std::vector<std::string> needed = {"spec.bad", "spike.dat"};
  for (const JobRun& run : screened_runs(c)) {
    needed.push_back(run.stem + ".rat");
    needed.push_back(run.stem + ".bad");
  }
  for (const std::string& n : needed)
    if (written.find(n) == written.end())
      why.push_back(n + " was not written by the last job" +
                    (r.status == "finished" ? std::string() : std::string(", which did not run to its end")));
  for (const auto& [name, f] : written) {
    if (!f->present || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    const std::string w = compare_file((d / name).string(), *f);
    if (w == "missing") why.push_back(name + ", written by the last job, is missing");
    else if (!w.empty()) why.push_back(name + " was " + w + " after the last job wrote it");
  }
  return why;
}

void use_recorded_event_channels(const std::string& dir) {
  std::vector<float> bins;
  double l1 = -1;
  try {
    if (const auto rec = read_job_record(dir)) {
      bins = rec->tof_bins;
      l1 = rec->l1;
    }
  } catch (const std::runtime_error&) {
    // Said among the reasons the result is not current.
  }
  set_event_tof_bins(bins);
  // The runs are read with the flight path the job was given, as it read them.
  set_nexus_l1(l1);
}
