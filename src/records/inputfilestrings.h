// The control line being read and its fields.
#pragma once
#include <cstdint>
#include <string>

#include "records/limits.h"

struct InputFileStrings {
  std::string line;          // 256 characters, blank-padded
  std::string field_sep;     // 20 characters
  std::string comment_mark;  // 20 characters
  std::int32_t line_len = 0;
  std::int32_t quote_open = 0;
  std::int32_t quote_close = 0;
  std::int32_t field_sep_len = 0;
  std::int32_t comment_mark_len = 0;
  std::int32_t nfield = 0;
  std::int32_t field_start[max_fields + 1] = {};  // 1-based
  std::int32_t field_end[max_fields + 1] = {};
  std::int32_t comment_pos = 0;
};
extern InputFileStrings inputfilestrings;
void reset_inputfilestrings();
