// Free-format and template reads of arbitrary text: the reads every stage
// makes of its input files, with the end and error conditions reported and
// unreported.
//
// Input: two bytes of settings, then the text.
//   byte 0: the kinds of up to eight places, two bits each, low bits first
//           for the places of one read (0, 3 integer; 1 real; 2 text)
//   byte 1: bits 0-2 the number of places (0 to 7), bit 3 read a text value
//           instead of a file (one record), bits 4-5 the template of the
//           record reads ("(a)", "(I2)", "(I2.2)", "(a,I2)")
#include <string>
#include <vector>

#include "common.h"
#include "text/text.h"

namespace {

const char* const record_templates[] = {"(a)", "(I2)", "(I2.2)", "(a,I2)"};

struct Places {
  std::int32_t ints[8] = {};
  float reals[8] = {};
  std::string texts[8];
  std::vector<Place> list;
};

void make_places(Places& p, std::uint8_t kinds, std::uint8_t n) {
  p.list.clear();
  for (std::uint8_t k = 0; k < n; ++k) {
    const int kind = (kinds >> (2 * (k % 4))) & 3;
    if (kind == 1) {
      p.list.push_back(pr(p.reals[k]));
    } else if (kind == 2) {
      p.texts[k].assign(k == 0 ? 256 : 5, ' ');
      p.list.push_back(pa(p.texts[k]));
    } else {
      p.list.push_back(pi(p.ints[k]));
    }
  }
}

InFile source(std::string_view text, bool as_value) {
  if (as_value) return text_source(text, "fuzzed text");
  InFile f;
  f.name = "fuzzed file";
  f.data = std::string(text);
  f.is_open = true;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  if (size < 2) return 0;
  const std::uint8_t kinds = data[0];
  const std::uint8_t n = data[1] & 7;
  const bool as_value = (data[1] & 8) != 0;
  const int rec_kind = (data[1] >> 4) & 3;
  const Template& rec_tmpl = tmpl(record_templates[rec_kind]);
  const std::string_view text = fuzz::as_text(data + 2, size - 2);

  Places p;
  make_places(p, kinds, n);

  // Statements reported to the caller, until the text ends or fails.
  InFile f = source(text, as_value);
  for (int guard = 0; guard < 100000; ++guard) {
    if (read_free(f, p.list, true) != ReadStatus::ok) break;
  }
  // The same statements unreported: the end or the error is fatal.
  fuzz::run_stage([&] {
    InFile g = source(text, as_value);
    for (;;) read_free(g, p.list);
  });

  // Record reads with the input templates.
  std::string line(256, ' ');
  std::int32_t value = 0;
  std::vector<Place> rec_places;
  if (rec_kind == 0) {
    rec_places = {pa(line)};
  } else if (rec_kind == 3) {
    rec_places = {pa(line), pi(value)};
  } else {
    rec_places = {pi(value)};
  }
  fuzz::run_stage([&] {
    InFile g = source(text, as_value);
    for (int guard = 0; guard < 100000; ++guard) {
      if (read_fmt(g, rec_tmpl, rec_places, true) != ReadStatus::ok) break;
    }
    InFile h = source(text, as_value);
    for (;;) read_fmt(h, rec_tmpl, rec_places);
  });
  return 0;
}
