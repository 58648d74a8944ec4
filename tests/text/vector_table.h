// Reading the tables of text-format vectors: tab-separated rows, escaped
// text columns, and small JSON lists of values.
#pragma once
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/text.h"

namespace vt {

// One row: column name -> raw cell.
using Row = std::map<std::string, std::string>;

// Empty cells are kept: "a", two tabs and "b" give three cells, a tab at the end gives a last
// empty cell, and an empty line gives one empty cell.
inline std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t t = line.find('\t', start);
    out.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
    if (t == std::string::npos) return out;
    start = t + 1;
  }
}

inline std::vector<Row> read_table(const std::string& path) {
  // Binary mode leaves line ends as they are. Rows have to end in a bare \n, since a \r would stay
  // in the last cell.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> head = split_tabs(line);
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells = split_tabs(line);
    // A row whose last columns are empty must still carry their tabs, or the count differs from
    // the header.
    if (cells.size() != head.size()) throw std::runtime_error("bad row in " + path + ": " + line);
    Row r;
    for (std::size_t k = 0; k < head.size(); ++k) r[head[k]] = cells[k];
    rows.push_back(std::move(r));
  }
  return rows;
}

// \n, \r, \t and \\ of a text column.
inline std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\\' && k + 1 < s.size()) {
      // The index moves past both characters, so an escaped backslash followed by n gives a
      // backslash and an n, not a line end. A single backslash at the very end is kept.
      char c = s[++k];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += s[k];
    }
  }
  return out;
}

// A JSON value of the kinds the tables use: numbers, strings, objects, lists.
struct Json {
  // Tells which of the members below is filled. The parser relies on num being the default, as its
  // number branch does not set it.
  enum Kind { num, str, obj, list } kind = num;
  long long n = 0;
  std::string s;
  std::map<std::string, Json> o;
  std::vector<Json> l;
  bool has(const std::string& key) const { return o.count(key) != 0; }
  const Json& at(const std::string& key) const { return o.at(key); }
};

struct JsonParser {
  // A reference, so the text has to outlive the parser.
  const std::string& t;
  std::size_t p = 0;
  void ws() {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
  }
  void expect(char c) {
    ws();
    if (p >= t.size() || t[p] != c) throw std::runtime_error("bad JSON: " + t);
    ++p;
  }
  // Reads one value at p, calling itself for list items, keys and members, and leaves p just
  // behind that value.
  Json value() {
    ws();
    if (p >= t.size()) throw std::runtime_error("bad JSON: " + t);
    Json j;
    char c = t[p];
    if (c == '[') {
      j.kind = Json::list;
      ++p;
      ws();
      if (t[p] == ']') {
        ++p;
        return j;
      }
      for (;;) {
        j.l.push_back(value());
        ws();
        // At the end of the text t[p] is '\0', which is no comma, so expect() reports the list as
        // bad.
        if (t[p] == ',') {
          ++p;
          continue;
        }
        expect(']');
        return j;
      }
    }
    if (c == '{') {
      j.kind = Json::obj;
      ++p;
      for (;;) {
        Json key = value();
        expect(':');
        j.o[key.s] = value();
        ws();
        if (t[p] == ',') {
          ++p;
          continue;
        }
        expect('}');
        return j;
      }
    }
    if (c == '"') {
      j.kind = Json::str;
      ++p;
      while (t[p] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (t[p] == '\\') ++p;
        j.s += t[p++];
      }
      ++p;
      return j;
    }
    std::size_t q = p;
    if (t[q] == '-') ++q;
    while (q < t.size() && t[q] >= '0' && t[q] <= '9') ++q;
    // Whole numbers only: "1.5" is read as 1, and the caller then fails on the point. Without
    // digits stoll throws, which also rejects words such as true.
    j.n = std::stoll(t.substr(p, q - p));
    p = q;
    return j;
  }
};

inline Json parse_json(const std::string& s) {
  JsonParser ps{s};
  Json j = ps.value();
  ps.ws();
  if (ps.p != s.size()) throw std::runtime_error("trailing JSON: " + s);
  return j;
}

// Reals are given as the hex digits of their bits, so no decimal rounding gets in: "3f800000" is
// 1.0f.
inline float real_of(const Json& j) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(j.at("bits").s, nullptr, 16)));
}

inline std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// The values of a write statement. Texts are kept in `store`, which must
// outlive the values.
inline Values values_of(const Json& list, std::vector<std::string>& store) {
  store.clear();
  // Reserving room for every item keeps push_back from moving texts that earlier values already
  // refer to.
  store.reserve(list.l.size());
  Values v;
  for (const Json& j : list.l) {
    if (j.has("i")) {
      v.push_back(vi(static_cast<std::int32_t>(j.at("i").n)));
    } else if (j.has("r")) {
      v.push_back(vr(real_of(j)));
    } else {
      // Padded or cut to len: "ab" with len 5 is stored as "ab   ".
      store.push_back(fixed_text(j.at("a").s, static_cast<std::size_t>(j.at("len").n)));
      v.push_back(va(store.back()));
    }
  }
  return v;
}

}  // namespace vt
