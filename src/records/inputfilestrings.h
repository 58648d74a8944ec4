// The control line being read and its fields.
#pragma once
#include <cstdint>
#include <string>

#include "records/limits.h"

struct InputFileStrings {
  // blank-padded texts
  std::string line = std::string(name_len, ' ');
  std::string field_sep = std::string(marker_len, ' ');
  std::string comment_mark = std::string(marker_len, ' ');
  // The texts are padded, so size() gives 256 for the line and 20 for the markers; lengths are
  // kept apart.
  std::int32_t line_len = 0;
  std::int32_t quote_open = 0;
  std::int32_t quote_close = 0;
  std::int32_t field_sep_len = 0;
  std::int32_t comment_mark_len = 0;
  std::int32_t nfield = 0;
  // The extra element lets fields count from 1, so nfield must not exceed max_fields.
  std::int32_t field_start[max_fields + 1] = {};  // 1-based
  std::int32_t field_end[max_fields + 1] = {};
  std::int32_t comment_pos = 0;
};
extern InputFileStrings inputfilestrings;
void reset_inputfilestrings();
