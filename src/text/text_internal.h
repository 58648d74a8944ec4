// Pieces of the text component shared between its source files.
#pragma once
#include <string>
#include <vector>

#include "text/text.h"

// One item of a parsed template.
struct Item {
  enum Kind : std::uint8_t { X, I, F, E, A, Lit, Slash, Group } kind;
  int w = 0;            // width (X: count; A: 0 when no width given)
  int d = 0;            // decimals (F, E) or minimum digits (I.m, ignored)
  bool has_w = false;   // A with an explicit width
  std::string lit;      // the characters of a literal
  int repeat = 1;       // Group: repeat count
  std::vector<Item> items;  // Group: the items inside
};

struct Template {
  std::string text;          // as given
  std::vector<Item> items;   // the items inside the outer parentheses
  int revert = -1;           // index in items of the last group directly inside, or -1
};

// Field layouts used by both template and free-format writing.
std::string int_field(std::int32_t v, int w);
std::string f_field(float v, int w, int d);
std::string e_field(float v, int w, int d);
std::string free_real(float v);
