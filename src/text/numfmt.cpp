// Number fields: I, F and E items and the free-format real.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "text/text_internal.h"

namespace {

// `s` right-aligned in `w` characters, or `w` asterisks when it does not fit.
std::string fit(std::string s, int w) {
  std::size_t width = static_cast<std::size_t>(w);
  if (s.size() > width) return std::string(width, '*');
  return std::string(width - s.size(), ' ') + s;
}

// A lone zero before the point is dropped when the field is one too wide.
std::string drop_lead_zero(std::string s, int w) {
  if (s.size() != static_cast<std::size_t>(w) + 1) return s;
  std::size_t z = s[0] == '-' ? 1 : 0;
  if (s.size() > z + 1 && s[z] == '0' && s[z + 1] == '.') s.erase(z, 1);
  return s;
}

std::string non_finite(float v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Inf" : "+Inf";
}

// printf of one double, whatever its length.
std::string print_double(const char* fmt, int prec, double v) {
  int n = std::snprintf(nullptr, 0, fmt, prec, v);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, prec, v);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

}  // namespace

std::string int_field(std::int32_t v, int w, int m) {
  std::int64_t mag = v < 0 ? -static_cast<std::int64_t>(v) : v;
  std::string s = std::to_string(mag);
  if (m > 0 && s.size() < static_cast<std::size_t>(m)) {
    s.insert(0, static_cast<std::size_t>(m) - s.size(), '0');
  }
  if (v < 0) s.insert(0, 1, '-');
  return fit(s, w);
}

// The float converted to double is exact, and printf rounds the exact
// binary value to nearest with ties to even.
std::string f_field(float v, int w, int d) {
  if (!std::isfinite(v)) return fit(non_finite(v), w);
  std::string s = print_double("%#.*f", d, static_cast<double>(v));
  return fit(drop_lead_zero(s, w), w);
}

std::string e_field(float v, int w, int d) {
  if (!std::isfinite(v)) return fit(non_finite(v), w);
  // d significant digits as d.ddd...e+xx, then moved behind the point.
  std::string p = print_double("%.*e", d - 1, static_cast<double>(v));
  std::size_t at = 0;
  std::string s;
  if (p[at] == '-') {
    s += '-';
    ++at;
  }
  std::string digits;
  std::size_t e_pos = p.find('e');
  for (std::size_t k = at; k < e_pos; ++k) {
    if (p[k] != '.') digits += p[k];
  }
  int exp10 = std::atoi(p.c_str() + e_pos + 1);
  if (v != 0.0f) exp10 += 1;
  int mag = exp10 < 0 ? -exp10 : exp10;
  s += "0." + digits + 'E' + (exp10 < 0 ? '-' : '+');
  if (mag < 10) s += '0';
  s += std::to_string(mag);
  return fit(drop_lead_zero(s, w), w);
}

std::string free_real(float v) {
  if (!std::isfinite(v)) return non_finite(v);
  if (v == 0.0f) return std::signbit(v) ? "-0." : "0.";
  // Shortest digits that read back as the same float, as d.ddde+xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view p(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t at = 0;
  if (p[0] == '-') {
    out += '-';
    at = 1;
  }
  std::size_t e_pos = p.find('e');
  std::string digits;
  for (std::size_t k = at; k < e_pos; ++k) {
    if (p[k] != '.') digits += p[k];
  }
  int e = std::atoi(std::string(p.substr(e_pos + 1)).c_str());
  std::size_t n = digits.size();
  if (e >= 0 && e <= 6) {
    std::size_t before = static_cast<std::size_t>(e) + 1;
    if (n > before) {
      out += digits.substr(0, before) + '.' + digits.substr(before);
    } else {
      out += digits + std::string(before - n, '0') + '.';
    }
  } else if (e >= -6 && e <= -1) {
    out += "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
  } else {
    out += digits.substr(0, 1) + '.' + digits.substr(1) + 'E' + (e < 0 ? '-' : '+') +
           std::to_string(e < 0 ? -e : e);
  }
  return out;
}
