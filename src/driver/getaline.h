#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "text/text.h"

// A line that getaline passed over because it carries no field.
struct PassedLine {
  std::int64_t number = 0;  // line of the file, from 1
  std::string text;         // the line as read (256 characters)
  std::int32_t comment_pos = 0;  // where the comment marker begins; 0 when absent
};
// Read lines until one carries a field; nfield = 0 at end of file. The
// lines passed over are added to `passed` when it is given.
void getaline(InFile& f, std::vector<PassedLine>* passed = nullptr);
// Fields of one line: blank-separated runs of characters before the marker.
void parse(const std::string& line, std::int32_t& nfield, std::int32_t* field_start,
           std::int32_t* field_end, std::int32_t& comment_pos, std::int32_t max_field,
           const std::string& sep, const std::string& mark, std::int32_t sep_len,
           std::int32_t mark_len);
