// Small helpers of the screening stages for the files they write.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "threads/threads.h"

// The stem of a run's result files (.rat, .bad, .grp), never empty: the
// run name up to (not including) its first "."; the whole name when it has
// none; and when that "." begins the name or one of its directories
// ("../run1.raw", ".x"), the last part of the path up to its first "." after
// its first character (all of it when it has none).
inline std::string_view run_stem(const std::string& run_name) {
  const std::string_view name = before_blank(run_name);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return name;
  if (dot > 0 && name[dot - 1] != '/') return name.substr(0, dot);
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty()) return name;
  const std::size_t base_dot = base.find('.', 1);
  return base_dot == std::string_view::npos ? base : base.substr(0, base_dot);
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
