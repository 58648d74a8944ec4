// The control-line reader: lines of the control file split into fields.
#include "driver/getaline.h"

#include "records/inputfilestrings.h"

// Control lines are read one at a time until one yields a field, and the line and its field bounds
// are left in the shared inputfilestrings. getaline drives the reading and parse does the
// splitting, with positions counted from 1. When reading stops first, nfield stays 0.
void getaline(InFile& f, std::vector<PassedLine>* passed) {
  auto& in = inputfilestrings;
  std::string next = fixed_text("", name_len);
  bool got = read_fmt(f, "(a)", {pa(next)}, true) == ReadStatus::ok;
  // Copied only after a good read, so a failed one leaves the last line in place.
  if (got) in.line = next;
  in.nfield = 0;
  while (in.nfield == 0 && got) {
    parse(in.line, in.nfield, in.field_start, in.field_end, in.comment_pos, max_fields,
          in.field_sep, in.comment_mark, in.field_sep_len, in.comment_mark_len);
    if (in.nfield == 0) {
      if (passed != nullptr) passed->push_back({f.records, in.line, in.comment_pos});
      got = read_fmt(f, "(a)", {pa(next)}, true) == ReadStatus::ok;
      if (got) in.line = next;
    }
  }
}

void parse(const std::string& line, std::int32_t& nfield, std::int32_t* field_start,
           std::int32_t* field_end, std::int32_t& comment_pos, std::int32_t max_field,
           const std::string& sep, const std::string& mark, std::int32_t sep_len,
           std::int32_t mark_len) {
  const auto n = static_cast<std::int32_t>(line.size());
  // Character i of the line, counting from 1.
  auto at = [&](std::int32_t i) { return line[static_cast<std::size_t>(i - 1)]; };
  const std::string_view sep_text(sep.data(), static_cast<std::size_t>(sep_len));
  const std::string_view mark_text(mark.data(), static_cast<std::size_t>(mark_len));

  nfield = 0;
  std::size_t p = mark_len > 0 ? line.find(mark_text) : std::string::npos;
  comment_pos = p == std::string::npos ? 0 : static_cast<std::int32_t>(p) + 1;
  // Without the mark (0), or with it in column 1, a line has no fields.
  if (comment_pos <= 1) return;

  std::int32_t i = 1;
  for (;;) {
    if (nfield >= max_field || i >= comment_pos) return;
    while (i <= n && at(i) == ' ') {
      if (i >= comment_pos) return;
      ++i;
    }
    if (i >= comment_pos) return;
    // First separator among characters i..comment_pos, counted from i.
    std::string_view span(line.data() + (i - 1), static_cast<std::size_t>(comment_pos - i + 1));
    std::size_t q = sep_len > 0 ? span.find(sep_text) : std::string_view::npos;
    std::int32_t k = q == std::string_view::npos ? 0 : static_cast<std::int32_t>(q) + 1;
    ++nfield;
    // Slot 0 is never filled, so both arrays need max_field + 1 elements.
    field_start[nfield] = i;
    // With blank separator and mark "!", "ab cd !" gives k = 3 at i = 1, so the field ends at 2. A
    // separator absent or at i itself lets the field run up to the mark.
    field_end[nfield] = k >= 2 ? i + k - 2 : comment_pos - 1;
    i = field_end[nfield] + 1;
  }
}
