// getpari: named integer items of a RAW file; opens the file when needed.
#include <algorithm>
#include <climits>
#include <initializer_list>

#include "rawfile/io_internal.h"
#include "rawfile/reports.h"
#include "nexus/nexus_run.h"

namespace {

constexpr std::string_view routine = "GETPARI";

// What one item delivers into the caller's `values` of `room` elements.
struct Delivery {
  // The caller's own array; it is written directly, so a read that fails may come after earlier
  // contents were already at risk.
  std::int32_t* values;
  std::int32_t room;
  // Set even when the delivery fails, because finish_item is given the length together with the
  // failure flag.
  std::int64_t length = 0;  // the item's length
  bool failed = false;      // a read failed, or the item is longer than the room
};

// One read of `len` words at word `addr`, refused when longer than the room.
void read_item(Delivery& d, std::int64_t addr, std::int64_t len) {
  // The length is recorded before the room check, so an item that is too long still passes on its
  // full length although nothing is read.
  d.length = len;
  if (len > d.room) {
    d.failed = true;
    return;
  }
  if (!read_ints(addr, len, d.values)) d.failed = true;
}

// For values already held in memory: the same room rule as read_item, but no file access. Either
// all values are stored or none.
void cached(Delivery& d, std::initializer_list<std::int32_t> v) {
  d.length = static_cast<std::int64_t>(v.size());
  if (d.length > d.room) {
    d.failed = true;
    return;
  }
  std::copy(v.begin(), v.end(), d.values);
}

// "NTLL": the longest notes line, as a multiple of 4 characters.
void longest_note(Delivery& d) {
  const CrptSpecials& c = crpt_specials;
  // The answer when the section version is 1 or lower, or when the line count is zero or negative.
  std::int64_t longest = 80;
  if (c.sect_ver[8] > 1) {
    std::int32_t n = 0;
    if (!read_int(notes_addr() + 1, n)) {
      d.length = 1;
      d.failed = true;
      return;
    }
    if (n > 0) {
      // With real lines the default of 80 no longer applies, so the result may be smaller than 80.
      longest = 0;
      // Word 1 of the section holds the line count, and the first line's length word follows it.
      // Each line is a length word and then its text, so the lines can only be found by walking
      // through them in order.
      std::int64_t pos = notes_addr() + 2;
      for (std::int32_t i = 1; i <= n; ++i) {
        std::int32_t len = 0;
        if (!read_int(pos, len)) {
          d.length = 1;
          d.failed = true;
          return;
        }
        // A length word below -4 would give a negative number of text words:
        // none, so the walk always moves forward.
        const std::int64_t words = std::max<std::int64_t>((static_cast<std::int64_t>(len) - 1) / 4 + 1, 0);
        // Text fills whole words of 4 characters: a length of 10 gives (10 - 1) / 4 + 1 = 3 words,
        // so 12 characters. A length of 0 still counts as one word, since the division truncates
        // toward zero.
        longest = std::max(longest, 4 * words);
        // Steps over the length word and the text to the next line's length word.
        pos += 1 + words;
      }
    }
  }
  // Rounding up can pass the 32-bit range: a length of 2147483647 becomes 2147483648 characters,
  // hence the 64-bit arithmetic and the cap.
  cached(d, {static_cast<std::int32_t>(std::min<std::int64_t>(longest, INT32_MAX))});
}

// "NTNL": the number of notes lines, at least 1.
void notes_lines(Delivery& d) {
  const CrptSpecials& c = crpt_specials;
  std::int64_t n = 0;
  if (c.sect_ver[8] == 0) {
    // Version 0 gives no count to read, so it is worked out from the section's extent at 20 words
    // (80 characters) a line: 200 words make 10 lines. An address of 0 means there is no section.
    n = notes_addr() == 0 ? 0 : (end_addr() - notes_addr()) / 20;
  } else {
    std::int32_t w = 0;
    if (!read_int(notes_addr() + 1, w)) {
      d.length = 1;
      d.failed = true;
      return;
    }
    n = w;
  }
  // Covers a missing section as well as a zero or negative count in the file.
  if (n <= 0) n = 1;
  cached(d, {static_cast<std::int32_t>(n)});
}

}  // namespace

void getpari(std::string_view name, std::string_view item, std::int32_t* values,
             std::int32_t length_in, std::int32_t& length_out, std::int32_t& errcode) {
  // Stays 0 on the early returns for a zero run id, a file that does not open and an unknown item.
  length_out = 0;
  errcode = raw_error::ok;
  if (runid_00000(name)) {
    ferror_add(routine, "Runid is 00000", " ");
    errcode = raw_error::runid_00000;
    return;
  }
  // The three counts only satisfy the call; the code below takes its sizes from crpt_specials,
  // which must therefore not be read before the open has succeeded.
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, open_err = raw_error::ok;
  open_data_file(name, ntc1, ndet, nuse, open_err);
  if (open_err != raw_error::ok) {
    errcode = raw_error::not_open;
    return;
  }

  // NeXus runs have no word addresses, so this branch must come before the section layout below is
  // used.
  if (crpt_specials.nexus) {
    const NexusItem it = nexus_ints(item, values, length_in);
    if (!it.known) {
      errcode = raw_error::no_such_item;
      return;
    }
    finish_item(routine, name, it.failed, it.length, length_out, errcode);
    return;
  }

  const CrptSpecials& c = crpt_specials;
  // Widened to 64 bits so that table sizes such as NDET * (NUSE + 6) are not computed in 32 bits.
  const std::int64_t NDET = c.raw_ndet, NMON = c.raw_nmon, NUSE = c.raw_nuse, NSEP = c.raw_nsep,
                     NTC1 = c.raw_ntc1;
  const std::int32_t VER2 = c.sect_ver[1], VER3 = c.sect_ver[2], VER4 = c.sect_ver[3],
                     VER5 = c.sect_ver[4];
  // Word addresses counted from 1, as SFMT shows by reading from word 1. The offsets below are
  // relative to these section starts.
  const std::int64_t run = run_addr(), inst = inst_addr(), se = se_addr(), dae = dae_addr(),
                     tcb = tcb_addr();
  // The two monitor tables, MDET and MONP, of NMON words each, start at word 70 and push this
  // back: with NMON = 4 it is inst + 78.
  const std::int64_t base = inst + 70 + 2 * NMON;  // "SPEC", then the per-detector tables

  // Notices and refusals: reported, nothing stored, length_out = length_in.
  auto refuse = [&](std::string_view message, std::int32_t code) {
    // Returning through this skips finish_item, so the code given here is the one the caller sees.
    ferror_add(routine, message, " ");
    errcode = code;
    length_out = length_in;
  };

  // The first matching name wins. The "SE" branch tests only a prefix, so an item whose name
  // starts with SE has to be tested before it to be reached.
  Delivery d{values, length_in};
  if (item_is(item, "VER1")) cached(d, {c.ver1});
  else if (item_is(item, "SFMT")) read_item(d, 1, 31);
  else if (item_is(item, "SRUN")) read_item(d, run, 94);
  else if (item_is(item, "VER2")) read_item(d, run, 1);
  else if (item_is(item, "RUN")) read_item(d, run + 1, 1);
  else if (item_is(item, "RPB") || item_is(item, "IRPB")) read_item(d, run + 62, 32);
  else if (item_is(item, "SINS"))
    read_item(d, inst, NDET * (NUSE + (VER2 == 1 ? 6 : 5)) + 2 * NMON + 70);
  else if (item_is(item, "VER3")) cached(d, {VER3});
  else if (item_is(item, "IVPB")) read_item(d, inst + 3, 64);
  else if (item_is(item, "NDET")) cached(d, {c.raw_ndet});
  else if (item_is(item, "NMON")) cached(d, {c.raw_nmon});
  else if (item_is(item, "NEFF") || item_is(item, "NUSE")) cached(d, {c.raw_nuse});
  else if (item_is(item, "MDET")) read_item(d, inst + 70, NMON);
  else if (item_is(item, "MONP")) read_item(d, inst + 70 + NMON, NMON);
  else if (item_is(item, "SPEC")) read_item(d, base, NDET);
  else if (item_is(item, "CODE")) {
    // Version 1 of this section is refused here; otherwise the table is the fourth of NDET words,
    // counting SPEC as the first.
    if (VER3 == 1) return refuse(read_error_message(name), raw_error::not_delivered);
    read_item(d, base + 3 * NDET, NDET);
  } else if (item_is(item, "TIMR")) {
    // In a version 1 file the table directly follows SPEC; otherwise it is the fourth detector
    // table of the DAE section, between MPOS and UDET.
    read_item(d, c.ver1 == 1 ? base + NDET : dae + 65 + 3 * NDET, NDET);
  } else if (item_is(item, "SSEN")) {
    // Both the fixed part and the block size depend on the version: with NSEP = 2 it is 82 words
    // for version 4's value 1, else 130.
    read_item(d, se, VER4 == 1 ? 24 * NSEP + 34 : 32 * NSEP + 66);
    // Refused after delivery when there are SE blocks, even if the read
    // failed; a section longer than the room is refused as such.
    if (NSEP != 0 && d.length <= d.room) {
      ferror_add(routine, "GETPAR needs adjusting to take account of SE", " ");
      errcode = raw_error::not_delivered;
    }
  } else if (item_is(item, "VER4")) read_item(d, se, 1);
  else if (item_is(item, "SPB")) read_item(d, se + 1, VER4 == 1 ? 32 : 64);
  else if (item_is(item, "NSEP")) cached(d, {c.raw_nsep});
  else if (item.substr(0, 2) == "SE") {
    const std::int32_t n = item_number(item);
    // Separate blocks are delivered only for the layout with 32-word blocks, and not beyond the
    // NSEP that the file gives.
    if (n < 0 || VER4 == 1 || n > NSEP) {
      std::string m = "Invalid SE block ";
      m += item;
      return refuse(m, raw_error::not_delivered);
    }
    // Block 1 starts at word 66, right behind the fixed part counted in SSEN, and block 2 at word
    // 98; block NSEP ends exactly at the section's end.
    read_item(d, se + 34 + 32 * static_cast<std::int64_t>(n), 32);
  } else if (item_is(item, "SDAE")) read_item(d, dae, (VER5 == 1 ? 3 : 5) * NDET + 65);
  else if (item_is(item, "VER5")) read_item(d, dae, 1);
  else if (item_is(item, "DAEP")) read_item(d, dae + 1, 64);
  else if (item_is(item, "CRAT")) read_item(d, dae + 65, NDET);
  else if (item_is(item, "MODN")) read_item(d, dae + 65 + NDET, NDET);
  else if (item_is(item, "MPOS")) read_item(d, dae + 65 + 2 * NDET, NDET);
  else if (item_is(item, "UDET")) read_item(d, dae + 65 + 4 * NDET, NDET);
  else if (item_is(item, "STCB")) read_item(d, tcb, NTC1 + 289);
  else if (item_is(item, "VER6")) read_item(d, tcb, 1);
  else if (item_is(item, "NTRG")) cached(d, {1});
  else if (item_is(item, "NFPP")) read_item(d, tcb + 2, 1);
  else if (item_is(item, "NPER")) cached(d, {c.raw_nper});
  else if (item_is(item, "PMAP")) read_item(d, tcb + 4, 256);
  else if (item_is(item, "NSP1")) cached(d, {c.raw_nsp1});
  else if (item_is(item, "NTC1")) cached(d, {c.raw_ntc1});
  else if (item_is(item, "TCM1")) read_item(d, tcb + 262, 5);
  else if (item_is(item, "PRE1")) read_item(d, tcb + 287, 1);
  else if (item_is(item, "TCB1")) read_item(d, tcb + 288, NTC1 + 1);
  else if (item_is(item, "DHDR")) {
    // Elements 1 to 32 of the copy in memory; element 0 is not part of the item. The room is
    // checked here because cached takes only a list of values.
    d.length = 32;
    if (d.length > d.room)
      d.failed = true;
    else
      std::copy(c.dhdr + 1, c.dhdr + 33, values);
  } else if (item_is(item, "ULEN")) cached(d, {c.raw_ulen});
  else if (item_is(item, "VER7")) {
    // A notice only: errcode is ok although nothing was stored, so errcode alone does not tell the
    // caller that values is unchanged.
    if (c.ver1 == 1) return refuse("No USER section, so no VER7 parameter", raw_error::ok);
    read_item(d, user_addr(), 1);
  } else if (item_is(item, "VER8")) read_item(d, data_addr(), 1);
  else if (item_is(item, "VER9")) {
    // Without a notes section the version is given as 0, with no read at address 0.
    if (notes_addr() == 0)
      cached(d, {0});
    else
      read_item(d, notes_addr(), 1);
  } else if (item_is(item, "NTLL")) longest_note(d);
  else if (item_is(item, "FORM")) cached(d, {c.data_form});
  else if (item_is(item, "NTNL")) notes_lines(d);
  else {
    // Nothing is printed or stored for an unknown name; the code alone tells the caller.
    errcode = raw_error::no_such_item;
    return;
  }

  // Deliveries end here whether they failed or not; refusals and unknown names have returned
  // before.
  finish_item(routine, name, d.failed, d.length, length_out, errcode);
}
