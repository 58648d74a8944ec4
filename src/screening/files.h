// Small helpers of the screening stages for the files they write.
#pragma once
#include <string>
#include <string_view>

#include "text/text.h"

// The run name up to (not including) its first "."; empty when it has none.
inline std::string_view run_stem(const std::string& run_name) {
  std::size_t dot = run_name.find('.');
  if (dot == std::string::npos) return {};
  return std::string_view(run_name).substr(0, dot);
}

// A file name formed in a 256-character buffer, without its trailing blanks.
inline std::string_view file_part(const std::string& name) {
  return std::string_view(name).substr(0, used_len(name));
}
