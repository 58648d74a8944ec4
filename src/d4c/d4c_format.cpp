#include "d4c/d4c_format.h"

#include <charconv>

#include "records/groups.h"
#include "records/limits.h"

std::string read_sample_record(InFile& f, std::string_view stage, std::string_view path) {
  std::string rec = fixed_text("", name_len);
  do {
    if (read_fmt(f, "(a)", {pa(rec)}, true) != ReadStatus::ok)
      throw FatalError(std::string(stage) + ": run file " + std::string(path) +
                       " has no record containing \"SAMPLE\"");
  } while (rec.find("SAMPLE") == std::string::npos);
  return rec;
}

// The grouping stage reads spec.bad by rules of its own: it counts the lines
// it stores and stops the program at a spectrum above 8500, where this set-up
// passes such a line over silently.
void read_d4c_spec_bad() {
  InFile f;
  if (!open_result_in(f, "spec.bad")) return;
  std::int32_t s = 0;
  std::int32_t mark = 0;
  while (read_free(f, {pi(s), pi(mark)}, true) == ReadStatus::ok)
    if (s >= 1 && s <= max_spec) groups.ibad[s] = mark;
  close_in(f);
}

std::string real_text(float v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}
