// Small helpers of the screening stages for the files they write.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "threads/threads.h"

// The run name up to (not including) its first "."; empty when it has none.
inline std::string_view run_stem(const std::string& run_name) {
  std::size_t dot = run_name.find('.');
  if (dot == std::string::npos) return {};
  return std::string_view(run_name).substr(0, dot);
}

// The records of a long listing laid out before they are written, spread
// over the threads: record i (0 .. n - 1) holds the values that
// values_of(i, v) puts into v, with the template t, or in free format when
// t is null. The records follow one another in order, '\n' after each, for
// write_lines. The values must fit the template (a layout that fails ends
// the program). Under a limit on the address space they are laid out in
// this thread alone, so that the memory they take is taken in the same order
// every time.
template <class ValuesOf>
std::string laid_out_records(const Template* t, std::int32_t n, ValuesOf&& values_of) {
  const std::int32_t piece = address_space_limited() ? std::max(n, 1) : 512;
  std::vector<std::string> parts(static_cast<std::size_t>((n + piece - 1) / piece));
  for_pieces(n, piece, [&](std::int32_t begin, std::int32_t end) {
    std::string& out = parts[static_cast<std::size_t>(begin / piece)];
    Values v;
    for (std::int32_t i = begin; i < end; ++i) {
      v.clear();
      values_of(i, v);
      if (t != nullptr)
        append_records(*t, v, out);
      else
        out += free_record(v);
      out += '\n';
    }
  });
  std::string all;
  std::size_t size = 0;
  for (const std::string& p : parts) size += p.size();
  all.reserve(size);
  for (const std::string& p : parts) all += p;
  return all;
}
