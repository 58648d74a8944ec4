// JSON text: strings escaped, numbers in their shortest exact form, for the
// job record and the summary tool.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// `s` as a JSON string. Its bytes are taken as UTF-8 where they form it;
// a byte that does not is taken as a Latin-1 character. Quotes, backslashes,
// control characters and < > & are written as escapes.
std::string json_string(std::string_view s);

// The shortest text that reads back as the same float; null when `v` is not
// a finite number.
std::string json_number(float v);
std::string json_number(double v);

// A list of values already in JSON text, on one line.
std::string json_list(const std::vector<std::string>& items);
std::string json_ints(const std::vector<std::int32_t>& v);
