// Free-format output: values with minimal layout on one record.
#include "text/text_internal.h"

std::string free_record(std::span<const Value> v) {
  std::string s;
  for (std::size_t k = 0; k < v.size(); ++k) {
    // One blank before the first value and between values, none between
    // two texts in a row.
    if (k == 0 || !(v[k].kind == Value::A && v[k - 1].kind == Value::A)) s += ' ';
    switch (v[k].kind) {
      case Value::I:
        s += std::to_string(v[k].i);
        break;
      case Value::R:
        s += free_real(v[k].r);
        break;
      case Value::A:
        s += v[k].a;
        break;
    }
  }
  return s;
}
