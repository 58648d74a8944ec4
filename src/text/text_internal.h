// Pieces of the text component shared between its source files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "text/text.h"

// One item of a parsed template. Groups and repeat counts are expanded when
// the template is parsed, so a template is a flat list of these.
struct Item {
  enum Kind : std::uint8_t { X, I, F, E, A, Lit, Slash } kind = X;
  int w = 0;           // X: the count; I, F, E, A: the width (A: 0 = whole text)
  int d = 0;           // F, E: decimals; I: minimum digits (0 = none given)
  std::string lit;     // Lit: the characters between the apostrophes
};

struct Template {
  std::string text;          // the template text as given
  std::vector<Item> items;   // flat list, groups expanded
  std::size_t revert = 0;    // where processing goes back to when the template ends
  bool has_value_item = false;
};

// The records one template write produces.
std::vector<std::string> format_lines(const Template& t, std::span<const Value> v);

// Field layouts.
// Each appended to `out`, or as a text of its own.
void int_field(std::string& out, std::int32_t v, int w, int m);
void f_field(std::string& out, float v, int w, int d);
void e_field(std::string& out, float v, int w, int d);
inline std::string int_field(std::int32_t v, int w, int m) {
  std::string s;
  int_field(s, v, w, m);
  return s;
}
inline std::string f_field(float v, int w, int d) {
  std::string s;
  f_field(s, v, w, d);
  return s;
}
inline std::string e_field(float v, int w, int d) {
  std::string s;
  e_field(s, v, w, d);
  return s;
}
std::string free_real(float v);
