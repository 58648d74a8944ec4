// Free-format output: values with minimal layout on one record, and the
// free-format real.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "text/text_internal.h"

namespace {

// Decimal digits of a magnitude, ending at `end`; returns where they start.
char* digits_of(std::uint32_t mag, char* end) {
  do {
    *--end = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  return end;
}

// A real in free format appended to `s`: the shortest digits that read back
// as the same float, as a plain decimal when its exponent is -6 to 6, else
// as d.dddE+x.
void put_free_real(std::string& s, float v) {
  if (!std::isfinite(v)) {
    s += std::isnan(v) ? "NaN" : v < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (v == 0.0f) {
    s += std::signbit(v) ? "-0." : "0.";
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  char out[48];
  std::size_t o = 0;
  if (*p == '-') {
    out[o++] = '-';
    ++p;
  }
  // d[.ddd]e[+-]xx
  char digits[16];
  std::size_t n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool neg = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  if (neg) e = -e;
  if (e >= 0 && e <= 6) {
    const std::size_t before = static_cast<std::size_t>(e) + 1;
    for (std::size_t k = 0; k < before; ++k) out[o++] = k < n ? digits[k] : '0';
    out[o++] = '.';
    for (std::size_t k = before; k < n; ++k) out[o++] = digits[k];
  } else if (e >= -6 && e <= -1) {
    out[o++] = '0';
    out[o++] = '.';
    for (int z = 0; z < -e - 1; ++z) out[o++] = '0';
    for (std::size_t k = 0; k < n; ++k) out[o++] = digits[k];
  } else {
    out[o++] = digits[0];
    out[o++] = '.';
    for (std::size_t k = 1; k < n; ++k) out[o++] = digits[k];
    out[o++] = 'E';
    out[o++] = e < 0 ? '-' : '+';
    char eb[8];
    char* const eend = eb + sizeof eb;
    for (const char* q = digits_of(static_cast<std::uint32_t>(e < 0 ? -e : e), eend); q != eend; ++q) {
      out[o++] = *q;
    }
  }
  s.append(out, o);
}

// The characters of one free-format record, appended to `s`.
void lay_out_free(std::span<const Value> v, std::string& s) {
  for (std::size_t k = 0; k < v.size(); ++k) {
    // One blank before the first value and between values, none between
    // two texts in a row.
    if (k == 0 || !(v[k].kind == Value::A && v[k - 1].kind == Value::A)) s += ' ';
    switch (v[k].kind) {
      case Value::I: {
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, v[k].i);
        s.append(buf, r.ptr);
        break;
      }
      case Value::R:
        put_free_real(s, v[k].r);
        break;
      case Value::A:
        s += v[k].a;
        break;
    }
  }
}

}  // namespace

std::string free_real(float v) {
  std::string s;
  put_free_real(s, v);
  return s;
}

std::string free_record(std::span<const Value> v) {
  std::string s;
  lay_out_free(v, s);
  return s;
}

void write_free(OutFile& f, std::span<const Value> v) {
  if (f.fp == nullptr && !f.is_stdout) {
    write_record(f, {});  // refused: the file is not open
    return;
  }
  // The record goes straight into the file's pending bytes; writing an empty
  // text then ends it.
  lay_out_free(v, f.buf);
  write_record(f, {});
}
