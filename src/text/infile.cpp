// Input text files: records in memory, free-format reads and template reads.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "text/diagnostics.h"
#include "text/text_internal.h"

namespace {

// The next record as a view into the file's bytes; false at end of file.
bool next_record(InFile& f, std::string_view& rec, std::size_t& rec_start) {
  if (!f.is_open || f.pos >= f.data.size()) return false;
  rec_start = f.pos;
  std::size_t nl = f.data.find('\n', f.pos);
  std::size_t end = nl == std::string::npos ? f.data.size() : nl;
  f.pos = nl == std::string::npos ? f.data.size() : nl + 1;
  ++f.records;
  if (nl != std::string::npos && end > rec_start && f.data[end - 1] == '\r') --end;
  rec = std::string_view(f.data).substr(rec_start, end - rec_start);
  return true;
}

// Number of the record that starts at `rec_start` (from 1).
std::size_t record_number(const InFile& f, std::size_t rec_start) {
  std::size_t n = 1;
  for (std::size_t k = 0; k < rec_start && k < f.data.size(); ++k) {
    if (f.data[k] == '\n') ++n;
  }
  return n;
}

// An end of file or an unreadable value: returned when the caller asked for
// it, fatal otherwise.
ReadStatus condition(const InFile& f, bool report, ReadStatus st, const std::string& what) {
  if (report) return st;
  throw FatalError(what + " in file " + f.name);
}

// End of file; `last_start` is where the last record read starts, or npos
// when the statement read none.
constexpr std::size_t kNone = std::string::npos;
ReadStatus at_end(const InFile& f, bool report, std::size_t last_start) {
  if (!f.is_open) return condition(f, report, ReadStatus::error, "Read from a file not open");
  std::string where = "End of file";
  if (last_start != kNone) where += " after record " + std::to_string(record_number(f, last_start));
  return condition(f, report, ReadStatus::end, where);
}

ReadStatus bad_value(const InFile& f, bool report, std::size_t rec_start, std::string_view tok,
                     const char* kind) {
  return condition(f, report, ReadStatus::error,
                   "Cannot read \"" + std::string(tok) + "\" as " + kind + " in record " +
                       std::to_string(record_number(f, rec_start)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign and digits only, within the 32-bit range.
bool parse_int(std::string_view s, std::int32_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

bool same_letters(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// Sign, digits with an optional point, an optional exponent introduced by
// E, e, D, d or a sign alone; or Inf, Infinity, NaN. Rounded to the nearest
// float from the decimal text itself.
bool parse_real(std::string_view s, float& out) {
  std::size_t i = 0;
  std::string norm;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) norm += s[i++];
  std::string_view rest = s.substr(i);
  bool neg = !norm.empty() && norm[0] == '-';
  if (same_letters(rest, "inf") || same_letters(rest, "infinity")) {
    out = neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return true;
  }
  if (same_letters(rest, "nan")) {
    out = std::copysign(std::numeric_limits<float>::quiet_NaN(), neg ? -1.0f : 1.0f);
    return true;
  }
  std::size_t ndig = 0;
  while (i < s.size() && is_digit(s[i])) {
    norm += s[i++];
    ++ndig;
  }
  if (i < s.size() && s[i] == '.') {
    norm += s[i++];
    while (i < s.size() && is_digit(s[i])) {
      norm += s[i++];
      ++ndig;
    }
  }
  if (ndig == 0) return false;
  if (i < s.size()) {
    char c = s[i];
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D') {
      ++i;
      norm += 'e';
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) norm += s[i++];
    } else if (c == '+' || c == '-') {
      norm += 'e';
      norm += s[i++];
    } else {
      return false;
    }
    std::size_t nexp = 0;
    while (i < s.size() && is_digit(s[i])) {
      norm += s[i++];
      ++nexp;
    }
    if (nexp == 0 || i != s.size()) return false;
  }
  // Rounded correctly from the text checked above; beyond the float range
  // (which from_chars leaves to its caller), strtof gives infinity, or zero
  // and the denormals, as rounded.
  const char* first = norm.data() + (norm[0] == '+' ? 1 : 0);
  const std::from_chars_result r = std::from_chars(first, norm.data() + norm.size(), out);
  if (r.ec != std::errc() || r.ptr != norm.data() + norm.size())
    out = std::strtof(norm.c_str(), nullptr);
  return true;
}

bool is_sep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/'; }

// One value of a free-format read into its place; false when unreadable.
bool assign(const Place& p, std::string_view tok, bool quoted) {
  switch (p.kind) {
    case Place::I:
      return !quoted && parse_int(tok, *p.i);
    case Place::R:
      return !quoted && parse_real(tok, *p.r);
    case Place::A:
      *p.a = fixed_text(tok, p.a->size());
      return true;
  }
  return false;
}

const char* kind_name(Place::Kind k) {
  return k == Place::I ? "an integer" : k == Place::R ? "a real" : "a text";
}

}  // namespace

namespace {

[[noreturn]] void too_long(const InFile& f, const std::string& size) {
  throw FatalError("File " + f.name + " is " + size + " long, longer than a text input may be (" +
                   std::to_string(max_text_file_bytes) + " bytes); it is not read");
}

}  // namespace

bool open_in(InFile& f, std::string_view name) {
  // A file the job wrote is read once it is in place; an interrupt that
  // came meanwhile (or before) ends the job here rather than after an open
  // that may wait (a named pipe).
  f = InFile{};
  f.name = std::string(name);
  wait_for_closing_of(f.name);
  end_if_interrupted();
  std::FILE* fp = std::fopen(f.name.c_str(), "rb");
  if (fp == nullptr) return false;
  // A text input is held in memory whole: refuse one beyond the bound before
  // reading it (a file that grows, or is no regular file, when it passes it).
  struct stat st {};
  if (::fstat(::fileno(fp), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > max_text_file_bytes) {
    std::fclose(fp);
    too_long(f, std::to_string(st.st_size) + " bytes");
  }
  char chunk[65536];
  bool ok = true;
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, fp);
    f.data.append(chunk, n);
    if (f.data.size() > max_text_file_bytes) {
      std::fclose(fp);
      f.data.clear();
      f.data.shrink_to_fit();
      too_long(f, "more than " + std::to_string(max_text_file_bytes) + " bytes");
    }
    if (n < sizeof chunk) {
      ok = std::ferror(fp) == 0;
      break;
    }
  }
  std::fclose(fp);
  if (!ok) {
    f.data.clear();
    return false;
  }
  f.is_open = true;
  return true;
}

void open_in_required(InFile& f, std::string_view name) {
  errno = 0;
  if (open_in(f, name)) return;
  std::string msg = "Cannot open file " + std::string(name) + " for reading";
  if (errno != 0) msg += ": " + std::string(std::strerror(errno));
  throw FatalError(msg);
}

InFile text_source(std::string_view text, std::string_view what) {
  InFile f;
  f.name = std::string(what);
  f.data = std::string(text);
  f.is_open = true;
  return f;
}

void close_in(InFile& f) {
  f.data.clear();
  f.data.shrink_to_fit();
  f.pos = 0;
  f.records = 0;
  f.is_open = false;
}

bool read_record(InFile& f, std::string& rec) {
  std::string_view r;
  std::size_t start = 0;
  if (!next_record(f, r, start)) return false;
  rec.assign(r);
  return true;
}

ReadStatus read_free(InFile& f, std::span<const Place> p, bool report) {
  std::string_view rec;
  std::size_t rec_start = 0;
  if (!next_record(f, rec, rec_start)) return at_end(f, report, kNone);
  std::size_t c = 0;   // position in the record
  std::size_t k = 0;   // next place
  bool at_start = true;      // nothing read yet: a comma here leaves a place empty
  bool after_comma = false;  // the last separator was a comma
  while (k < p.size()) {
    // Pass over blanks, tabs and record ends.
    while (c < rec.size() && (rec[c] == ' ' || rec[c] == '\t')) ++c;
    if (c == rec.size()) {
      std::size_t last = rec_start;
      if (!next_record(f, rec, rec_start)) return at_end(f, report, last);
      c = 0;
      continue;
    }
    char ch = rec[c];
    if (ch == ',') {
      if (at_start || after_comma) ++k;  // empty value: the place keeps its content
      at_start = false;
      after_comma = true;
      ++c;
      continue;
    }
    if (ch == '/') return ReadStatus::ok;
    at_start = false;
    after_comma = false;

    // A repeat count r* in front of the value.
    std::size_t t0 = c;
    std::size_t r = 1;
    std::size_t q = c;
    while (q < rec.size() && is_digit(rec[q])) ++q;
    if (q > c && q < rec.size() && rec[q] == '*') {
      std::int32_t count = 0;
      if (!parse_int(rec.substr(c, q - c), count) || count <= 0) {
        return bad_value(f, report, rec_start, rec.substr(c, q + 1 - c), "a repeat count");
      }
      r = static_cast<std::size_t>(count);
      c = q + 1;
    }

    // The value: quoted text, plain characters up to a separator, or none.
    std::string quoted_text;
    std::string_view tok;
    bool quoted = false;
    if (c < rec.size() && (rec[c] == '\'' || rec[c] == '"') && p[k].kind == Place::A) {
      char qc = rec[c++];
      bool closed = false;
      while (c < rec.size()) {
        if (rec[c] == qc) {
          if (c + 1 < rec.size() && rec[c + 1] == qc) {
            quoted_text += qc;
            c += 2;
            continue;
          }
          ++c;
          closed = true;
          break;
        }
        quoted_text += rec[c++];
      }
      if (!closed || (c < rec.size() && !is_sep(rec[c]))) {
        return bad_value(f, report, rec_start, rec.substr(t0, c - t0), "a text");
      }
      tok = quoted_text;
      quoted = true;
    } else {
      std::size_t v0 = c;
      while (c < rec.size() && !is_sep(rec[c])) ++c;
      tok = rec.substr(v0, c - v0);
    }
    if (tok.empty() && !quoted) {
      // r* alone: r empty values.
      k += std::min(r, p.size() - k);
      continue;
    }
    for (std::size_t j = 0; j < r && k < p.size(); ++j, ++k) {
      if (!assign(p[k], tok, quoted)) {
        return bad_value(f, report, rec_start, rec.substr(t0, c - t0), kind_name(p[k].kind));
      }
    }
  }
  // The rest of the record is passed over: the next read starts at the next record.
  return ReadStatus::ok;
}

ReadStatus read_fmt(InFile& f, const Template& t, std::span<const Place> p, bool report) {
  std::string_view rec;
  std::size_t rec_start = 0;
  if (!next_record(f, rec, rec_start)) return at_end(f, report, kNone);
  std::size_t c = 0;  // position in the record
  std::size_t k = 0;  // next place
  std::size_t i = 0;  // next item
  bool took_since_revert = true;
  for (;;) {
    if (i == t.items.size()) {
      if (k == p.size()) break;
      if (!t.has_value_item || !took_since_revert) {
        throw FatalError("Template " + t.text + " has no item for the remaining places");
      }
      std::size_t last = rec_start;
      if (!next_record(f, rec, rec_start)) return at_end(f, report, last);
      c = 0;
      i = t.revert;
      took_since_revert = false;
      continue;
    }
    const Item& it = t.items[i++];
    if (it.kind == Item::X) {
      c += static_cast<std::size_t>(it.w);
      continue;
    }
    if (it.kind == Item::Slash) {
      std::size_t last = rec_start;
      if (!next_record(f, rec, rec_start)) return at_end(f, report, last);
      c = 0;
      continue;
    }
    if (it.kind == Item::Lit || it.kind == Item::F || it.kind == Item::E) {
      throw FatalError("Template " + t.text + " cannot be used for reading");
    }
    if (k == p.size()) break;
    const Place& pl = p[k++];
    took_since_revert = true;
    Place::Kind want = it.kind == Item::I ? Place::I : Place::A;
    if (pl.kind != want) {
      throw FatalError("Template " + t.text + ": " + kind_name(pl.kind) +
                       " place given for item " + (it.kind == Item::I ? "I" : "A"));
    }
    std::string_view rest = c < rec.size() ? rec.substr(c) : std::string_view();
    if (it.kind == Item::A && it.w == 0) {
      *pl.a = fixed_text(rest, pl.a->size());
      c = rec.size();
      continue;
    }
    std::size_t w = static_cast<std::size_t>(it.w);
    std::string fieldtext(rest.substr(0, w));
    c += w;
    if (it.kind == Item::A) {
      // A field of w characters (blank-padded past the record's end) into a
      // text of its own length: the leftmost characters padded, or the
      // rightmost characters when the text is shorter than the field.
      fieldtext.resize(w, ' ');
      std::size_t len = pl.a->size();
      *pl.a = len >= w ? fixed_text(fieldtext, len) : fieldtext.substr(w - len);
      continue;
    }
    // I: blanks anywhere in the field are ignored; all blank is 0.
    std::string digits;
    for (char ch : fieldtext) {
      if (ch != ' ') digits += ch;
    }
    std::int32_t v = 0;
    if (!digits.empty() && !parse_int(digits, v)) {
      return bad_value(f, report, rec_start, fieldtext, "an integer");
    }
    *pl.i = v;
  }
  return ReadStatus::ok;
}
