#include <map>
#include "text/text_internal.h"
const Template& tmpl(std::string_view text) {
  static std::map<std::string, Template, std::less<>> cache;
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  Template t; t.text = std::string(text);
  return cache.emplace(t.text, t).first->second;
}
std::string format_records(const Template&, std::span<const Value> v) { return free_record(v); }
