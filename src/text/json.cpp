// JSON text for the job record and the summary tool.
#include "text/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence starting at s[i], 0 when none starts there.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms, which the later range
  // test does not check for two bytes.
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
    cp = b & 0x1fu;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    cp = b & 0x0fu;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    cp = b & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + k] unchecked; a sequence cut off by the end
  // counts as none.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    cp = (cp << 6) | (c & 0x3fu);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are no UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

std::string escape(std::uint32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  // No step in the header, since a UTF-8 sequence advances i by its whole length.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // Not UTF-8: the byte as the Latin-1 character of that code.
        out += static_cast<char>(0xc0 | (c >> 6));
        // Byte 0xe9 thus becomes c3 a9.
        out += static_cast<char>(0x80 | (c & 0x3f));
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // JSON allows these three bare; escaped, they cannot be taken for markup if the text is
      // placed in HTML.
      case '<':
      case '>':
      case '&':
        out += escape(c);
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += escape(c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string json_number(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  // Converted as a float, 0.1f gives 0.1; widened to double first it would give
  // 0.10000000149011612. No terminator is written, so r.ptr marks the end.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Items go in unescaped, so text must pass through json_string first; an empty vector gives [].
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

std::string json_ints(const std::vector<std::int32_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}
