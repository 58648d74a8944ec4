#pragma once
#include <cstdint>
#include <string>

#include "text/text.h"

// Read lines until one carries a field; nfield = 0 at end of file.
void getaline(InFile& f);
// Fields of one line: blank-separated runs of characters before the marker.
void parse(const std::string& line, std::int32_t& nfield, std::int32_t* field_start,
           std::int32_t* field_end, std::int32_t& comment_pos, std::int32_t max_field,
           const std::string& sep, const std::string& mark, std::int32_t sep_len,
           std::int32_t mark_len);
