// Number fields: I, F and E items (the free-format real is in freefmt_out.cpp).
//
// The F and E digits are those of printf's "%.*f" and "%.*e" of the float
// converted to double (exact): the binary value rounded to nearest, ties to
// even. std::to_chars with a precision gives exactly these digits without
// printf's cost; very long fields still go through printf.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "text/text_internal.h"

namespace {

// Fields up to this many decimals are laid out in a buffer on the stack.
constexpr int kFastDecimals = 60;

// `s` right-aligned in `w` characters, or `w` asterisks when it does not fit.
// Appended to `out`.
void fit(std::string& out, std::string_view s, int w) {
  const std::size_t width = static_cast<std::size_t>(w);
  if (s.size() > width) {
    out.append(width, '*');
    return;
  }
  out.append(width - s.size(), ' ');
  out.append(s);
}

// A lone zero before the point is dropped when the field is one too wide.
std::string_view drop_lead_zero(char* s, std::size_t n, int w) {
  if (n != static_cast<std::size_t>(w) + 1) return {s, n};
  const std::size_t z = s[0] == '-' ? 1 : 0;
  if (n > z + 1 && s[z] == '0' && s[z + 1] == '.') {
    for (std::size_t k = z; k + 1 < n; ++k) s[k] = s[k + 1];
    --n;
  }
  return {s, n};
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

// Decimal digits of a magnitude, at the end of buf[0..len); returns where
// they start.
char* digits_of(std::uint32_t mag, char* end) {
  do {
    *--end = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  return end;
}

}  // namespace

void int_field(std::string& out, std::int32_t v, int w, int m) {
  char buf[32];
  char* const end = buf + sizeof buf;
  const std::uint32_t mag = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  char* p = digits_of(mag, end);
  if (m > 0 && end - p < m) {
    if (m > 16) {  // more leading zeros than the buffer holds
      std::string s(p, end);
      s.insert(0, static_cast<std::size_t>(m) - s.size(), '0');
      if (v < 0) s.insert(0, 1, '-');
      return fit(out, s, w);
    }
    while (end - p < m) *--p = '0';
  }
  if (v < 0) *--p = '-';
  return fit(out, std::string_view(p, static_cast<std::size_t>(end - p)), w);
}

void f_field(std::string& out, float v, int w, int d) {
  if (!std::isfinite(v)) return fit(out, non_finite(v), w);
  if (d > kFastDecimals) {
    std::string s = print_double("%#.*f", d, static_cast<double>(v));
    return fit(out, drop_lead_zero(s.data(), s.size(), w), w);
  }
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, static_cast<double>(v), std::chars_format::fixed, d);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (d == 0) buf[n++] = '.';  // the point is always shown
  return fit(out, drop_lead_zero(buf, n, w), w);
}

void e_field(std::string& out, float v, int w, int d) {
  if (!std::isfinite(v)) return fit(out, non_finite(v), w);
  // d significant digits as d.ddd...e+xx, then moved behind the point.
  char p[128];
  std::string slow;
  std::string_view ps;
  if (d > kFastDecimals) {
    slow = print_double("%.*e", d - 1, static_cast<double>(v));
    ps = slow;
  } else {
    auto r = std::to_chars(p, p + sizeof p, static_cast<double>(v), std::chars_format::scientific, d - 1);
    ps = std::string_view(p, static_cast<std::size_t>(r.ptr - p));
  }
  std::string big;  // for fields longer than the buffer
  char buf[128];
  char* s = buf;
  if (ps.size() + 8 > sizeof buf) {
    big.resize(ps.size() + 8);
    s = big.data();
  }
  std::size_t n = 0;
  std::size_t at = 0;
  if (ps[at] == '-') {
    s[n++] = '-';
    ++at;
  }
  s[n++] = '0';
  s[n++] = '.';
  const std::size_t e_pos = ps.find('e');
  for (std::size_t k = at; k < e_pos; ++k) {
    if (ps[k] != '.') s[n++] = ps[k];
  }
  int exp10 = 0;
  std::size_t k = e_pos + 1;
  const bool neg = ps[k] == '-';
  if (ps[k] == '-' || ps[k] == '+') ++k;
  for (; k < ps.size(); ++k) exp10 = exp10 * 10 + (ps[k] - '0');
  if (neg) exp10 = -exp10;
  if (v != 0.0f) exp10 += 1;
  const int mag = exp10 < 0 ? -exp10 : exp10;
  s[n++] = 'E';
  s[n++] = exp10 < 0 ? '-' : '+';
  if (mag < 10) s[n++] = '0';
  char eb[8];
  char* const eend = eb + sizeof eb;
  for (const char* ep = digits_of(static_cast<std::uint32_t>(mag), eend); ep != eend; ++ep) s[n++] = *ep;
  return fit(out, drop_lead_zero(s, n, w), w);
}
