// Small helpers the stages share for writing tables and stop messages.
#include "text/text.h"

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trimmed(std::string_view s) { return s.substr(0, used_len(s)); }

// Reads t[1] to t[n], never t[0]: n = 3 needs four elements.
Values int_values(const std::int32_t* t, std::int32_t n) {
  Values v;
  // A negative n cast to size_t would be huge; taken as 0, it gives an empty list.
  v.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (std::int32_t k = 1; k <= n; ++k) v.push_back(vi(t[k]));
  return v;
}

Values real_values(const float* t, std::int32_t n) {
  Values v;
  v.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (std::int32_t k = 1; k <= n; ++k) v.push_back(vr(t[k]));
  return v;
}

void stop_with_message(const std::string& message) {
  write_free(std_out(), {va(message)});
  stop_program(message);
}

void stop_greater_than_dimension(std::string_view what_count, std::int32_t n,
                                 std::int32_t limit, const std::string& why) {
  write_free(std_out(), {va(" No. of "), va(what_count), va(", "), vi(n),
                         va(" greater than dimension "), vi(limit)});
  // With why "Too many:", n 120, what_count "points" and limit 100: "Too many: 120 points, more
  // than the 100 the program holds".
  stop_program(why + " " + std::to_string(n) + " " + std::string(what_count) +
               ", more than the " + std::to_string(limit) + " the program holds");
}

