// getparr and getparc: named real and text items of the open RAW file. Both
// refuse a file that is not the open one; neither opens a file.
#include <algorithm>
#include <climits>
#include <vector>

#include "rawfile/io_internal.h"
#include "rawfile/kernels.h"
#include "rawfile/reports.h"
#include "nexus/nexus_run.h"
#include "text/text.h"

namespace {

// Delivers named items of the open file to the caller, as reals or as fixed-width text. Both entry
// points check the name against the open file, then hand over to the NeXus lookups or turn the
// item code into a word address, using the section addresses and counts that open_file left in
// crpt_specials. Real items gather their length and failure flag in a RealDelivery, which
// finish_item turns into the caller's length and error code. Text items are read as raw characters
// and stored at the width of the caller's strings.
struct RealDelivery {
  float* values;
  std::int32_t room;
  std::int64_t length = 0;
  bool failed = false;
};

// One read of `len` VAX reals at word `addr`, converted in place.
void read_reals(RealDelivery& d, std::int64_t addr, std::int64_t len) {
  // The length is recorded before the checks, so the caller learns the size of an item that did
  // not fit: 64 reals into room for 10 fail with length 64.
  d.length = len;
  // The room test must come before the read, which writes straight into the caller's array. It
  // also keeps len within 32 bits for the conversion below.
  if (len > d.room || !read_raw(addr, len, d.values)) {
    d.failed = true;
    return;
  }
  std::int32_t status = 0;
  vaxf_to_local(d.values, static_cast<std::int32_t>(len), status);
}

// "TCB1": boundaries in microseconds, 0.03125 x ticks x PRE1 + offset, the
// offset being 4 x DAE parameter 24 (0 for format version 1).
void tcb_microseconds(RealDelivery& d) {
  const CrptSpecials& c = crpt_specials;
  // NTC1 channels have NTC1 + 1 boundaries; widening first keeps the addition from overflowing.
  const std::int64_t len = static_cast<std::int64_t>(c.raw_ntc1) + 1;
  d.length = len;
  // A negative length has to stop here, because it would become a huge size for the vector below.
  if (len > d.room || len < 0) {
    d.failed = true;
    return;
  }
  float offset = 0.0f;
  if (c.ver1 != 1) {
    std::int32_t daep[64];
    if (!read_ints(dae_addr() + 1, 64, daep)) {
      d.failed = true;
      return;
    }
    // The block was read from the word after the section's version, so parameter 24 is at index
    // 23. The product is formed in 64 bits.
    offset = static_cast<float>(4 * static_cast<std::int64_t>(daep[23]));
  }
  std::int32_t pre1 = 0;
  std::vector<std::int32_t> raw(static_cast<std::size_t>(len));
  // PRE1 is the word just before the first boundary.
  if (!read_int(tcb_addr() + 287, pre1) || !read_ints(tcb_addr() + 288, len, raw.data())) {
    d.failed = true;
    return;
  }
  // For example, 3200 ticks with PRE1 = 2 and parameter 24 = 100 give 0.03125 x 3200 x 2 + 400 =
  // 600. The arithmetic is done in double and narrowed to float at the end.
  for (std::int64_t i = 0; i < len; ++i)
    d.values[i] = static_cast<float>(0.03125 * static_cast<double>(raw[static_cast<std::size_t>(i)]) *
                                         static_cast<double>(pre1) +
                                     static_cast<double>(offset));
}

// `nwords` words of text at `addr` as characters in file order.
bool read_text(std::int64_t addr, std::int64_t nwords, std::string& text) {
  // A negative count gives an empty string here, and the read then refuses it.
  text.assign(static_cast<std::size_t>(std::max<std::int64_t>(nwords, 0)) * 4, ' ');
  return read_raw(addr, nwords, text.data());
}

// The field width is the element's own current size, so callers must size their strings before the
// call.
void store(std::string& element, std::string_view text) { element = fixed_text(text, element.size()); }

}  // namespace

// The caller provides room for length_in floats in `values`. An item code that is not known gives
// no_such_item with length_out 0 and adds no message.
void getparr(std::string_view name, std::string_view item, float* values, std::int32_t length_in,
             std::int32_t& length_out, std::int32_t& errcode) {
  constexpr std::string_view routine = "GETPARR";
  length_out = 0;
  errcode = raw_error::ok;
  if (runid_00000(name)) {
    ferror_add(routine, "Runid is 00000", " ");
    errcode = raw_error::runid_00000;
    return;
  }
  if (!is_open_file(name)) {
    ferror_add(routine, access_message(name), " ");
    errcode = raw_error::not_open;
    return;
  }
  // A NeXus file has no section addresses in crpt_specials, so this branch must come before any
  // address is worked out.
  if (crpt_specials.nexus) {
    const NexusItem it = nexus_reals(item, values, length_in);
    if (!it.known) {
      errcode = raw_error::no_such_item;
      return;
    }
    finish_item(routine, name, it.failed, it.length, length_out, errcode);
    return;
  }
  const CrptSpecials& c = crpt_specials;
  const std::int64_t NDET = c.raw_ndet;
  // Despite the 3 in the name, this is the version word of the instrument section, sect_ver[2].
  const std::int32_t VER3 = c.sect_ver[2];
  // From `base` on, tables of NDET words follow one another, table k at base + k x NDET. With 2
  // monitors and 100 detectors, base is inst_addr() + 74 and LEN2 starts 200 words later.
  const std::int64_t base = inst_addr() + 70 + 2 * static_cast<std::int64_t>(c.raw_nmon);
  // A refusal returns without finish_item and sets length_out to the caller's own length.
  auto refuse = [&](std::string_view message, std::int32_t code) {
    ferror_add(routine, message, " ");
    errcode = code;
    length_out = length_in;
  };
  auto with_item = [&](std::string_view before, std::string_view after = {}) {
    std::string m(before);
    m += item;
    m += after;
    return m;
  };

  RealDelivery d{values, length_in};
  if (item_is(item, "LEN2")) read_reals(d, base + 2 * NDET, NDET);
  else if (item_is(item, "OMEG")) {
    // OMEG is given for instrument version 1 only, and DELT for the other versions only.
    if (VER3 != 1) return refuse(with_item("Cannot access "), raw_error::not_delivered);
    read_reals(d, base + 3 * NDET, NDET);
  } else if (item_is(item, "DELT")) {
    if (VER3 == 1) return refuse(with_item("Cannot access "), raw_error::not_delivered);
    read_reals(d, base + NDET, NDET);
  } else if (item_is(item, "TTHE")) read_reals(d, base + 4 * NDET, NDET);
  else if (item_is(item, "PHI")) {
    if (VER3 != 1) return refuse(with_item("GETPARR: No item ", " in RAW file"), raw_error::not_delivered);
    read_reals(d, base + 5 * NDET, NDET);
  } else if (item_is(item, "EF01") || item_is(item, "EF02") || item_is(item, "EF03") ||
             item_is(item, "EF04") || item_is(item, "EF05") || item_is(item, "EF06")) {
    // The item test has already limited the digit to 1..6, so EF01 starts at base + 6 x NDET.
    const std::int64_t k = item[3] - '0';
    read_reals(d, base + (5 + k) * NDET, NDET);
  } else if (item_is(item, "RVPB")) read_reals(d, inst_addr() + 3, 64);
  else if (item.substr(0, 2) == "UT") {
    // UT1 and UT01 both give n = 1, the table at base + 5 x NDET.
    const std::int32_t n = item_number(item);
    if (n < 0) {
      errcode = raw_error::no_such_item;  // "UT" followed by something other than a number
      return;
    }
    read_reals(d, base + (n + 4) * NDET, NDET);
  } else if (item_is(item, "TCP1")) read_reals(d, tcb_addr() + 267, 20);
  else if (item_is(item, "TCB1")) tcb_microseconds(d);
  else if (item_is(item, "DAT1")) {
    // user_addr() is 0 for format version 1, so this test must come before the address is used.
    // The refusal adds a message but keeps errcode at ok and leaves `values` untouched.
    if (c.ver1 == 1) return refuse("No user section in this file", raw_error::ok);
    read_reals(d, user_addr() + 2, c.raw_ulen);
  } else if (item_is(item, "RRPB")) read_reals(d, run_addr() + 62, 32);
  else {
    errcode = raw_error::no_such_item;
    return;
  }

  finish_item(routine, name, d.failed, d.length, length_out, errcode);
}

namespace {

// "NOTE": the notes lines into values[0 .. length_out - 1]. False when a read
// failed.
bool notes(std::string* values, std::int32_t length_in, std::int32_t& length_out) {
  const CrptSpecials& c = crpt_specials;
  const std::int64_t notes = notes_addr();
  const std::int32_t v = c.sect_ver[8];
  std::int64_t n = 0;
  if (notes == 0) {
    n = 0;
  } else if (v == 0) {
    // Version 0 takes the count from the section's length at 20 words a line: 205 words give 10
    // lines, the remainder being dropped.
    n = (end_addr() - notes) / 20;
  } else {
    std::int32_t w = 0;
    if (!read_int(notes + 1, w)) return false;
    n = w;
  }
  // Never more lines than the caller has room for, and 0 for a negative count or room.
  length_out = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::min<std::int64_t>(n, length_in), 0, INT32_MAX));

  std::string text, last_word;
  std::string line;  // the 132-character line buffer
  std::int64_t pos = notes + 2;
  for (std::int32_t i = 0; i < length_out; ++i) {
    // Blanked for each line, so that a short line does not keep the tail of the one before.
    line.assign(132, ' ');
    if (v == 2) {
      std::int32_t len = 0;
      // Each version 2 line is a character count followed by its text in whole words. A count of
      // 10 takes 3 words, and a count of 0 still takes one.
      if (!read_int(pos, len)) return false;
      // No text word at all for a length word below -4 (the walk still moves on).
      const std::int64_t words = std::max<std::int64_t>((static_cast<std::int64_t>(len) - 1) / 4 + 1, 0);
      // Only the first 132 characters are kept; the rest of the run must
      // still lie in the file.
      const std::int64_t keep = std::min<std::int64_t>(words, 33);
      if (!read_text(pos + 1, keep, text)) return false;
      if (words > keep && !read_text(pos + words, 1, last_word)) return false;
      const std::size_t nchar = static_cast<std::size_t>(std::clamp<std::int64_t>(len, 0, 132));
      line.replace(0, nchar, text, 0, nchar);
      // The step uses the full word count, not the part kept: a line of 200 characters moves on by
      // 51 words although only 33 words of text were read.
      pos += 1 + words;
    } else {
      // Other versions have fixed records of 80 characters, so the third line starts at notes +
      // 42.
      if (!read_text(notes + 2 + 20 * static_cast<std::int64_t>(i), 20, text)) return false;
      line.replace(0, 80, text, 0, 80);
    }
    store(values[i], line);
  }
  // The placeholder line goes into the first element while length_out stays 0.
  if (n <= 0) {
    if (length_in >= 1) store(values[0], " No notes were made");
  } else if (n > length_out) {
    ferror_add("GETPARC", "Not enough space to return all of NOTES section", " ");
  }
  return true;
}

}  // namespace

// length_out is 1 unless NOTE or a NeXus item sets it, so it is 1 for USER too, which fills eight
// elements.
void getparc(std::string_view name, std::string_view item, std::string* values,
             std::int32_t length_in, std::int32_t& length_out, std::int32_t& errcode) {
  constexpr std::string_view routine = "GETPARC";
  errcode = raw_error::ok;
  length_out = 1;
  // This does not return: if the name is that of the open file, the text is still delivered and
  // errcode keeps this value unless a later failure replaces it.
  if (runid_00000(name)) errcode = raw_error::runid_00000;
  if (!is_open_file(name)) {
    ferror_add(routine, access_message(name), " ");
    errcode = raw_error::not_open;
    return;
  }
  // A text item of `nwords` words at `addr` into element 1.
  auto one_text = [&](std::int64_t addr, std::int64_t nwords) {
    std::string text;
    if (length_in < 1 || !read_text(addr, nwords, text)) return false;
    store(values[0], text);
    return true;
  };

  if (crpt_specials.nexus) {
    const NexusItem it = nexus_texts(item, values, length_in);
    if (!it.known) {
      std::string m = "No such CHARACTER parameter as ";
      m += item;
      ferror_add(routine, m, " ");
      errcode = raw_error::no_such_item;
      return;
    }
    if (it.failed) {
      ferror_add(routine, read_error_message(name), " ");
      errcode = raw_error::not_delivered;
    }
    length_out = static_cast<std::int32_t>(it.length);
    return;
  }
  bool ok = true;
  if (item_is(item, "HDR")) ok = one_text(1, 20);
  else if (item_is(item, "TITL")) ok = one_text(run_addr() + 2, 20);
  else if (item_is(item, "USER")) {
    std::string first, second;
    // USER needs eight elements. Both halves are read into local strings first, so a failed read
    // leaves the caller's elements unchanged.
    ok = length_in >= 8 && read_text(run_addr() + 22, 20, first) &&
         read_text(run_addr() + 42, 20, second);
    if (ok) {
      const std::string all = first + second;
      // The 160 characters are cut into eight fields of 20; the third field is characters 40 to
      // 59.
      for (std::size_t k = 0; k < 8; ++k) store(values[k], std::string_view(all).substr(20 * k, 20));
    }
  } else if (item_is(item, "NAME")) ok = one_text(inst_addr() + 1, 2);
  else if (item_is(item, "NOTE")) ok = notes(values, length_in, length_out);
  else {
    std::string m = "No such CHARACTER parameter as ";
    m += item;
    ferror_add(routine, m, " ");
    errcode = raw_error::no_such_item;
    return;
  }
  // Too few elements and a failed read both end here, with the same message and code.
  if (!ok) {
    ferror_add(routine, read_error_message(name), " ");
    errcode = raw_error::not_delivered;
  }
}
