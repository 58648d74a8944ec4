// Reading the job record back, and judging the job's files by it.
#include "example/record.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "driver/file_hash.h"
#include "driver/job_record.h"
#include "rawfile/rawfile.h"
#include "threads/threads.h"

namespace {

namespace fs = std::filesystem;

// ---- a small JSON reader ----------------------------------------------------

struct JValue {
  // The default kind matters: value() leaves a JSON null untouched, and a lookup in anything that
  // is not an object finds no members.
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool b = false;
  // Keeping a number as text lets each user choose the conversion: whole() reads sizes as 64-bit
  // integers, which a double would round above 2^53.
  std::string text;  // a string, or a number as written
  std::vector<JValue> items;
  std::vector<std::pair<std::string, JValue>> members;

  // Returns the first member of that name, so the first of two equal keys wins, and nullptr when
  // there is none. The pointer is into this value and lasts only as long as its members stay put.
  const JValue* get(const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
};

// A recursive descent reader. It holds the text by reference, so the text must outlive it; i is
// the next unread byte, and each syntax error leaves through fail() as an exception.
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
  // Skips blanks even when the character does not match, but never consumes any other character,
  // so callers can try one token after another.
  bool eat(char c) {
    blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Writes one code point as one to four UTF-8 bytes. For example 0x20ac falls in the three-byte
  // range and gives e2 82 ac.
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
    // This one check covers all four digits, so the loop below can index without looking at the
    // end again.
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
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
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
    // Bounds the recursion, and so the stack: 32 values may be nested, the 33rd fails. The count
    // is taken back only on a normal return, as an exception ends the whole reading.
    if (++depth > 32) fail("nesting too deep");
    blanks();
    JValue v;
    if (i >= s.size()) fail("a value expected");
    const char c = s[i];
    if (c == '{') {
      ++i;
      v.kind = JValue::object;
      if (!eat('}')) {
        // A comma commits the loop to another member, so a trailing comma fails in str(), which
        // finds '}' where a key must start.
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
      // The whole word has already been matched, so its first letter is enough to tell true from
      // false and to know how far to advance.
      v.kind = JValue::boolean;
      v.b = s[i] == 't';
      i += v.b ? 4 : 5;
    } else if (s.compare(i, 4, "null") == 0) {
      i += 4;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Only the set of characters is checked here, not their order. Text such as 1-2 gets through
      // and is refused by the users, which require their conversion to reach the end of the text.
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

// A missing value, one of another kind and an empty string all give "", so callers need only one
// test.
std::string text_of(const JValue* v) { return v != nullptr && v->kind == JValue::string ? v->text : std::string(); }

bool whole(const JValue* v, std::uint64_t& out) {
  // The minus sign is refused by hand because strtoull accepts it and wraps the result round to a
  // huge positive number.
  if (v == nullptr || v->kind != JValue::number || v->text.empty() || v->text[0] == '-') return false;
  char* end = nullptr;
  // The output is written before the tail is checked: 12.5 leaves 12 in it and returns false, so
  // the result counts only when the function returns true.
  out = std::strtoull(v->text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

// A file entry: {"name": ..., "path": ... | null, "size": N, "xxh3": ...}
// ("sha256": ... in a record of the first format).
std::optional<RecordedFile> file_entry(const JValue* v, const char* name_key) {
  // No entry at all and an entry for a file the job did not find are different answers: the first
  // is nullopt, the second a RecordedFile with present false. stale_by_record() treats them
  // differently.
  if (v == nullptr || v->kind != JValue::object) return std::nullopt;
  RecordedFile f;
  f.name = text_of(v->get(name_key));
  const JValue* path = v->get("path");
  // Results, keyed by "file", carry no path, so a size shows that they existed; the other entries
  // need a path that is a string, null meaning not found.
  f.present = std::string(name_key) == "file" ? v->get("size") != nullptr
                                               : path != nullptr && path->kind == JValue::string;
  // Without a readable size there is nothing to compare with, so the entry counts as not present.
  if (f.present && !whole(v->get("size"), f.size)) f.present = false;
  f.hash = text_of(v->get("xxh3"));
  // The xxh3 hash is preferred and sha256 read only in its absence. With neither, the hash stays
  // empty and compare_files() goes by size alone.
  if (f.hash.empty()) {
    f.hash = text_of(v->get("sha256"));
    if (!f.hash.empty()) f.kind = RecordedFile::sha256;
  }
  return f;
}

// The path of a file of morlavine.dat in `dir`: under its own name, else
// the fallback prefix in front of it, as the job opens it; "" when neither is
// there.
std::string control_file_path(const std::string& dir, const std::string& name, const std::string& prefix) {
  std::error_code ec;
  // The order is the rule: the plain name wins over the prefixed one when both files exist.
  for (const std::string& n : {name, prefix + name}) {
    if (n.empty()) continue;
    // A relative name is taken from the job's directory, not the current one. A prefix can make
    // the name absolute: /data/ and a.cal give /data/a.cal, used as it stands.
    const fs::path p = fs::path(n).is_absolute() ? fs::path(n) : fs::path(dir) / n;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return "";
}

// A file to compare with its entry in the record, and what the comparison
// found: "changed" when it differs by size or content, "missing" when it is
// not there, "unreadable (...)", or "" when it is the same.
struct Check {
  std::string what;  // the file, in words
  std::string path;
  // Borrowed from the JobRecord, which must outlive the check. A null pointer means that the words
  // in what are already the complete reason and no file is compared.
  const RecordedFile* f = nullptr;
  std::string found;
};

// Compares every file with its entry, the contents hashed by all threads.
void compare_files(std::vector<Check>& checks) {
  // Indices into checks, one list per kind of hash. Only files whose size already agrees get here,
  // so a file of another size is reported without being read.
  std::vector<std::size_t> by_xxh3, by_sha256;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    Check& k = checks[i];
    if (k.f == nullptr) continue;  // nothing to compare
    std::error_code ec;
    if (k.path.empty() || !fs::is_regular_file(k.path, ec)) {
      k.found = "missing";
      continue;
    }
    const auto size = fs::file_size(k.path, ec);
    if (ec || size != k.f->size) k.found = "changed";
    else if (k.f->hash.empty()) k.found = "";  // sized only (a job that did not finish)
    else (k.f->kind == RecordedFile::sha256 ? by_sha256 : by_xxh3).push_back(i);
  }
  std::vector<std::string> paths;
  for (std::size_t i : by_xxh3) paths.push_back(checks[i].path);
  // The results are matched by position: got[n] belongs to paths[n], and so to checks[by_xxh3[n]].
  // Both lists must be kept in the same order.
  const std::vector<FileHash> got = hash_files(paths);
  for (std::size_t n = 0; n < by_xxh3.size(); ++n) {
    Check& k = checks[by_xxh3[n]];
    if (got[n].hex.empty()) k.found = "unreadable (" + got[n].why + ")";
    else k.found = got[n].hex == k.f->hash ? "" : "changed";
  }
  // Each index occurs once in by_sha256, so every piece writes to checks of its own and no lock is
  // needed, as long as checks is not resized meanwhile.
  for_pieces(static_cast<std::int32_t>(by_sha256.size()), 1, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t n = begin; n < end; ++n) {
      Check& k = checks[by_sha256[static_cast<std::size_t>(n)]];
      std::string hex, why;
      std::uint64_t size = 0;
      if (!sha256_of_file(k.path, hex, size, why)) k.found = "unreadable (" + why + ")";
      else k.found = hex == k.f->hash ? "" : "changed";
    }
  });
}

}  // namespace

// Reads the file in blocks of 64 KiB, so memory use does not grow with its size. The size returned
// is the number of bytes read and hashed. why is not cleared here, so pass it in empty.
bool sha256_of_file(const std::string& path, std::string& hex, std::uint64_t& size, std::string& why) {
  hex.clear();
  size = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A failure here only clears ok: the loop is skipped, the descriptor is still closed below, and
  // the context is freed by its unique_ptr.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buf(64 * 1024);
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx.get(), md, &len) == 1;
  if (!ok) {
    // Only a failed read has set a reason by now; a failure in the digest calls gets this general
    // one.
    if (why.empty()) why = "the hash could not be formed";
    return false;
  }
  static const char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, in lower case: the byte 0xa7 becomes "a7". The result is compared with the
    // record as plain text, so the case matters.
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return true;
}

// Three outcomes: nullopt when there is no record, an exception when there is one that cannot be
// used, otherwise the record. Callers must be ready for the exception.
std::optional<JobRecord> read_job_record(const std::string& dir) {
  const fs::path p = fs::path(dir) / job_record_name;
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  const std::string path = p.string();
  if (!fs::is_regular_file(p, ec)) bad(path, "not a regular file");
  const auto size = fs::file_size(p, ec);
  // The limit, 67108864 bytes, is applied before the file is read, since the whole text is then
  // held in memory.
  if (ec || size > (64u << 20)) bad(path, "larger than 64 MB");
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  // Catches a file that could not be opened. An empty one passes and is refused by the reader,
  // which expects a value at byte 1.
  if (!in && !in.eof()) bad(path, "it cannot be read");
  const std::string text = all.str();
  JValue root;
  try {
    JReader r{text};
    root = r.value();
    r.blanks();
    // value() stops after the first complete value, so anything but blanks behind it has to be
    // caught here.
    if (r.i != text.size()) r.fail("text after the record");
  } catch (const std::runtime_error& e) {
    bad(path, e.what());
  }
  const std::string format = text_of(root.get("format"));
  if (root.kind != JValue::object || (format != "morlavine.job 2" && format != "morlavine.job 1"))
    bad(path, "no \"format\": \"morlavine.job 2\"");
  // From here on a missing field is no error and keeps the default of JobRecord; only a malformed
  // flight path or channel boundary still throws.
  JobRecord rec;
  rec.version = text_of(root.get("version"));
  rec.status = text_of(root.get("status"));
  rec.reason = text_of(root.get("reason"));
  std::uint64_t st = 0;
  // Only 0 to 255 is accepted, the range of a process exit status.
  if (whole(root.get("exit_status"), st) && st < 256) rec.exit_status = static_cast<std::int32_t>(st);
  if (const JValue* s = root.get("settings"); s != nullptr && s->kind == JValue::object)
  {
    if (const JValue* t = s->get("tof_bins"); t != nullptr && t->kind == JValue::string) rec.tof_bins_text = t->text;
    if (const JValue* l = s->get("l1"); l != nullptr && l->kind == JValue::number) {
      char* end = nullptr;
      const double v = std::strtod(l->text.c_str(), &end);
      // The comparison is written so that it also fails for a NaN, and the last test stops a
      // number like 1e999, which strtod turns into infinity.
      if (end == nullptr || *end != '\0' || !(v > 0) || !std::isfinite(v))
        bad(path, "the flight path " + l->text + " of settings.l1 is not a length above 0");
      rec.l1 = v;
    }
  }
  if (const JValue* b = root.get("tof_bins_boundaries"); b != nullptr && b->kind == JValue::array) {
    for (const JValue& v : b->items) {
      if (v.kind != JValue::number) bad(path, "a boundary of tof_bins_boundaries is not a number");
      char* end = nullptr;
      // Converted straight to float: going through double would round twice and could change the
      // last bit.
      const float x = std::strtof(v.text.c_str(), &end);
      if (end == nullptr || *end != '\0') bad(path, "the boundary " + v.text + " is not a number");
      rec.tof_bins.push_back(x);
    }
  }
  rec.control = file_entry(root.get("control"), "name");
  rec.calibration = file_entry(root.get("calibration"), "name");
  rec.groups = file_entry(root.get("groups"), "name");
  // The order of the runs is kept because stale_by_record() pairs them by position with the runs
  // of the control file.
  if (const JValue* runs = root.get("runs"); runs != nullptr && runs->kind == JValue::array)
    for (const JValue& v : runs->items)
      if (auto f = file_entry(&v, "name")) rec.runs.push_back(*f);
  if (const JValue* res = root.get("results"); res != nullptr && res->kind == JValue::array)
    for (const JValue& v : res->items)
      if (auto f = file_entry(&v, "file")) rec.results.push_back(*f);
  return rec;
}

// Collects every reason why the results are not current; an empty list means that none was found.
// The control file is compared first, since the names of the other input files are taken from it.
std::vector<std::string> stale_by_record(const std::string& dir, const JobControl& c, const JobRecord& r) {
  std::vector<std::string> why;
  const fs::path d = dir;
  // An unfinished job is a reason in itself, but the comparisons still follow, so the caller gets
  // the full list.
  if (r.status != "finished") {
    why.push_back("the last job did not run to its end (" + (r.status.empty() ? std::string("no status") : r.status) +
                  ", exit status " + std::to_string(r.exit_status) + ")" +
                  (r.reason.empty() ? std::string() : ": " + r.reason));
  }
  // A file the job found but which is missing now, changed or unreadable.
  auto read_since = [&](const Check& k) {
    if (k.f == nullptr) why.push_back(k.what);
    else if (k.found == "missing") why.push_back(k.what + " is missing");
    else if (!k.found.empty()) why.push_back(k.what + " was " + k.found + " after the last job, which read it");
  };
  // The files the job read (a file it found none of: the reason alone), and
  // those it wrote, compared all at once.
  std::vector<Check> read;
  auto judge = [&](const std::string& what, const std::string& path, const std::optional<RecordedFile>& f) {
    if (!f) return;
    // The job did without this file, so it is a reason only if the file has turned up since;
    // control_file_path() gives "" while it is still absent.
    if (!f->present) {
      if (!path.empty()) read.push_back(Check{what + " is there now, but the last job found none", "", nullptr, ""});
      return;
    }
    read.push_back(Check{what, path, &*f, ""});
  };
  judge("morlavine.dat", (d / "morlavine.dat").string(), r.control);
  compare_files(read);
  for (const Check& k : read) read_since(k);
  // read.back() is reached only when the control file was recorded as present, and then judge()
  // has added its check, so the list is not empty. A recorded hash is required because equal size
  // alone does not prove equal content.
  const bool same_control = r.control && r.control->present && !r.control->hash.empty() && read.back().found.empty();
  // The control file has been reported already; left in the list it would be hashed and reported a
  // second time below.
  read.clear();
  // With a changed control file the names in c need not be those the job used, so comparing them
  // with the record would say nothing.
  if (same_control) {
    // The same control file: the same calibration, groups and run files.
    judge("the calibration file " + c.calib_file, control_file_path(dir, c.calib_file, c.prefix), r.calibration);
    std::string groups = c.groups_file.find('*') != std::string::npos ? std::string("groups_def.dat") : c.groups_file;
    judge("the groups file " + groups, control_file_path(dir, groups, c.prefix), r.groups);
    for (std::size_t i = 0; i < c.runs.size() && i < r.runs.size(); ++i) {
      // A run named more than once is checked at its first place only: for runs A, B, A the third
      // is skipped, and a change of A gives one reason instead of two.
      if (i > 0 && [&] {
            for (std::size_t k = 0; k < i; ++k)
              if (c.runs[k].name == c.runs[i].name) return true;
            return false;
          }())
        continue;
      read.push_back(Check{"the run file " + c.data_dir + c.runs[i].name,
                           (d / (c.data_dir + c.runs[i].name)).string(), &r.runs[i], ""});
    }
  }
  // Every result file the job wrote, as it left them; and those the summary
  // reads must be among them.
  std::map<std::string, const RecordedFile*> written;
  // Sorted by name, so the reasons come in a fixed order; if a name is recorded twice, the later
  // entry replaces the earlier.
  for (const RecordedFile& f : r.results) written[f.name] = &f;
  // The input files go first and the results behind them, so one call hashes them all together and
  // read.size() remains the border between the two kinds.
  std::vector<Check> all = read;
  for (const auto& [name, f] : written) {
    // Only names directly inside the job's directory are followed; one with a slash, or "." or
    // "..", is left out.
    if (!f->present || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    all.push_back(Check{name, (d / name).string(), f, ""});
  }
  compare_files(all);
  // Takes the checks from all, not from read: the findings were written into the copies.
  for (std::size_t i = 0; i < read.size(); ++i) read_since(all[i]);
  std::vector<std::string> needed = {"spec.bad", "spike.dat"};
  for (const JobRun& run : screened_runs(c)) {
    needed.push_back(run.stem + ".rat");
    needed.push_back(run.stem + ".bad");
  }
  // This asks the record, not the disk: a file left lying there by an earlier job does not count
  // as written by the last one.
  for (const std::string& n : needed)
    if (written.find(n) == written.end())
      why.push_back(n + " was not written by the last job" +
                    (r.status == "finished" ? std::string() : std::string(", which did not run to its end")));
  for (std::size_t i = read.size(); i < all.size(); ++i) {
    const Check& k = all[i];
    if (k.found == "missing") why.push_back(k.what + ", written by the last job, is missing");
    else if (!k.found.empty()) why.push_back(k.what + " was " + k.found + " after the last job wrote it");
  }
  return why;
}

void use_recorded_event_channels(const std::string& dir) {
  // These defaults, no boundaries and a length of -1, are passed on when there is no record or it
  // cannot be used, so both setters are called in every case.
  std::vector<float> bins;
  double l1 = -1;
  try {
    if (const auto rec = read_job_record(dir)) {
      // Reached only after the whole record has been read without error, so boundaries from a
      // half-read record are never used.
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
