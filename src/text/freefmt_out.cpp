#include "text/text_internal.h"
std::string free_real(float v) { return std::to_string(v); }
std::string free_record(std::span<const Value> v) {
  std::string s;
  for (const Value& x : v) {
    s += ' ';
    if (x.kind == Value::I) s += std::to_string(x.i);
    else if (x.kind == Value::R) s += free_real(x.r);
    else s += x.a;
  }
  return s;
}
