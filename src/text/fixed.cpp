// Fixed-length texts: blank-padded buffers and their used lengths.
#include "text/text.h"

std::string fixed_text(std::string_view s, std::size_t len) {
  // The substr cuts text longer than len, so resize only ever pads: "ab" at length 4 gains two
  // blanks.
  std::string out(s.substr(0, len));
  out.resize(len, ' ');
  return out;
}

std::size_t used_len(std::string_view s) {
  // Inner blanks count; an all-blank text gives 0.
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

std::string_view before_blank(std::string_view s) {
  std::size_t k = s.find(' ');
  return k == std::string_view::npos ? s : s.substr(0, k);
}

std::string_view through_blank(std::string_view s) {
  std::size_t k = s.find(' ');
  return k == std::string_view::npos ? s : s.substr(0, k + 1);
}
