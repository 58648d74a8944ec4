// rawdump's run file: opened through the RAW library as the job opens it,
// checked for a layout whose tables fit the file, and its items read into
// vectors sized for the largest table it can hold.
#include "rawdump/run_file.h"

#include <algorithm>
#include <filesystem>

#include "nexus/nexus_run.h"
#include "rawfile/rawfile.h"
#include "text/text.h"

namespace rawdump {

// Throws instead of exiting, so callers unwind normally and one handler can report the reason.
[[noreturn]] void fail(const std::string& why) { throw Failure{why}; }

void line(const std::string& s) { write_record(std_out(), " " + s); }

std::string real_text(float v) {
  const Values one = {vr(v)};
  return free_record(one).substr(1);
}

std::string trim(const std::string& s) { return s.substr(0, used_len(s)); }

// ---- the open file -------------------------------------------------------

// Item counts that must make sense before any table is read.
std::string layout_problem(const RawFile& f) {
  // The counts come from the shared crpt_specials, not from f, so the run must already be open
  // when this is called.
  const CrptSpecials& c = crpt_specials;
  if (c.ver1 < 1) return "format version " + std::to_string(c.ver1);
  if (c.raw_ndet < 0 || c.raw_nmon < 0 || c.raw_nuse < 0 || c.raw_nsep < 0 || c.raw_nsp1 < 0 ||
      c.raw_ntc1 < 0 || c.raw_nper < 1 || c.raw_ulen < 0)
    return "negative or missing counts (NDET " + std::to_string(c.raw_ndet) + ", NSP1 " +
           std::to_string(c.raw_nsp1) + ", NTC1 " + std::to_string(c.raw_ntc1) + ", NPER " +
           std::to_string(c.raw_nper) + ")";
  // The sections in file order, each with the words it needs at least.
  const bool v1 = c.ver1 == 1;
  const std::int64_t ndet = c.raw_ndet, nmon = c.raw_nmon, nuse = c.raw_nuse;
  // Spectrum 0 is stored as well and every period repeats the set: NSP1 10 with NPER 2 gives 22
  // spectra. The casts keep the products in 64 bits.
  const std::int64_t nspec = (static_cast<std::int64_t>(c.raw_nsp1) + 1) * c.raw_nper;
  const std::int64_t nval = static_cast<std::int64_t>(c.raw_ntc1) + 1;
  // One version word, then NTC1 + 1 values for each spectrum.
  std::int64_t data_need = 1 + nspec * nval;
  // With a data header the counts start at the offset in dhdr[3]. Compressed data is held only to
  // its descriptor table, two words a spectrum, since the block lengths are not known here.
  if (c.sect_ver[7] > 1) data_need = (c.dhdr[1] == 1 ? 2 * nspec : nspec * nval) + std::max(c.dhdr[3], 1);
  struct Sect {
    const char* name;
    std::int64_t addr, need;
  };
  // Each need is the fixed words plus the tables. For the run section that is 2 integers, 20 words
  // of title, 40 of user text and 32 parameters, 94 in all; a TCB section with NTC1 2000 needs
  // 2289.
  std::vector<Sect> s = {
      {"run", c.sect_addr[1], 94},
      {"instrument", c.sect_addr[2], 70 + 2 * nmon + ndet * (nuse + 5)},
      {"SE", c.sect_addr[3], c.sect_ver[3] == 1 ? 34 + 24 * c.raw_nsep : 66 + 32 * c.raw_nsep},
      {"DAE", c.sect_addr[4], 65 + (c.sect_ver[4] == 1 ? 3 : 5) * ndet},
      {"TCB", c.sect_addr[5], 289 + c.raw_ntc1},
  };
  if (!v1) s.push_back({"user", c.sect_addr[6], 2 + c.raw_ulen});
  // A version 1 file has no user section, so data, notes and end each sit one entry lower in the
  // address table.
  s.push_back({"data", c.sect_addr[v1 ? 6 : 7], data_need});
  const std::int64_t notes = c.sect_addr[v1 ? 7 : 8];
  // A zero address means the run has no notes; the data section is then measured up to the end
  // address.
  if (notes != 0) s.push_back({"notes", notes, 1});
  const std::int64_t end = c.sect_addr[v1 ? 8 : 9];
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The room of a section is the distance to the next one, so sections out of order give a
    // negative room and fail the check below.
    const std::int64_t next = i + 1 < s.size() ? s[i + 1].addr : end;
    // Addresses count words from 1, and the header with its address table takes the first 31, so
    // no section can start before word 32.
    if (s[i].addr < 32 || s[i].addr > f.words)
      return std::string("the ") + s[i].name + " section address " + std::to_string(s[i].addr) +
             " lies outside the file (" + std::to_string(f.words) + " words)";
    if (next - s[i].addr < s[i].need)
      return std::string("the ") + s[i].name + " section (" + std::to_string(next - s[i].addr) +
             " words) is too short for its tables (" + std::to_string(s[i].need) + " words)";
  }
  // The end address is one past the last word, which makes f.words + 1 the largest valid value.
  if (end > f.words + 1) return "the end address " + std::to_string(end) + " lies beyond the file";
  return "";
}

// Opens the run; a NeXus file that cannot serve as a run throws the
// FatalError of the NeXus reader.
RawFile open_raw(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreachable path come back as false rather than as
  // a filesystem exception.
  const bool regular = std::filesystem::is_regular_file(path, ec);
  const bool hdf5 = regular && is_hdf5_file(path);
  const std::size_t longest = max_path;
  // Must precede fixed_text, which would otherwise cut the name to 256 characters and could name a
  // different file.
  if (path.size() > longest)
    fail("the path " + path + " is longer than " + std::to_string(longest) + " characters");
  if (!regular) fail("no such file: " + path);
  RawFile f;
  f.path = path;
  f.name = fixed_text(path, 256);
  // Whole 32-bit words; one to three trailing bytes are not counted. On failure the size is
  // meaningless, so ec is tested before words is used.
  f.words = static_cast<std::int64_t>(std::filesystem::file_size(path, ec) / 4);
  if (ec) fail("cannot read the size of " + path);
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
  open_data_file(f.name, ntc1, ndet, nuse, err);
  if (err != raw_error::ok) fail("cannot open " + path + (hdf5 ? " as a NeXus file" : " as a RAW file"));
  f.nexus = open_file_is_nexus();
  // The word addresses describe the RAW format only, so a NeXus run skips the layout check.
  if (f.nexus) return f;
  const std::string why = layout_problem(f);
  if (!why.empty()) fail(path + " is not a readable RAW file: " + why);
  return f;
}

// Room enough for any integer or real item of the open file.
std::int32_t item_room() {
  const CrptSpecials& c = crpt_specials;
  const std::int64_t ndet = c.raw_ndet, nmon = c.raw_nmon, nuse = c.raw_nuse;
  // The largest need wins, with 256 as the floor: 100 detectors, 2 monitors and no user tables
  // give 100 * 6 + 4 + 70 = 674 from the first entry.
  std::int64_t room = 256;
  for (std::int64_t n :
       {ndet * (nuse + 6) + 2 * nmon + 70, 5 * ndet + 65, 32 * static_cast<std::int64_t>(c.raw_nsep) + 66,
        static_cast<std::int64_t>(c.raw_ntc1) + 289, static_cast<std::int64_t>(c.raw_ulen)})
    room = std::max(room, n);
  // A NeXus run's TCBS: the boundaries of every monitor with channels of its own.
  if (c.nexus)
    room = std::max(room, nexus_max_own_channels *
                              std::max<std::int64_t>(static_cast<std::int64_t>(c.raw_ntc1) + 1,
                                                     nexus_max_own_boundaries));
  // Checked while still 64 bits wide, so the cast below cannot overflow and a corrupt count cannot
  // ask for a huge vector.
  if (room > 100000000) fail("the item tables of this file are implausibly large");
  return static_cast<std::int32_t>(room);
}

std::vector<std::int32_t> ints(const RawFile& f, std::string_view item) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(item_room()));
  std::int32_t n = 0, err = raw_error::ok;
  getpari(f.name, item, v.data(), static_cast<std::int32_t>(v.size()), n, err);
  if (err == raw_error::no_such_item) fail("no such item " + std::string(item));
  if (err != raw_error::ok)
    fail("cannot read item " + std::string(item) + " (error code " + std::to_string(err) + ")");
  // The count comes back from the library, so it is clamped to the buffer before it sets the size.
  v.resize(static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, static_cast<std::int32_t>(v.size()))));
  return v;
}

// Only the first value is returned, even if the item holds more.
std::int32_t int_item(const RawFile& f, std::string_view item) {
  const std::vector<std::int32_t> v = ints(f, item);
  if (v.empty()) fail("item " + std::string(item) + " holds no value");
  return v[0];
}

std::vector<float> reals(const RawFile& f, std::string_view item) {
  std::vector<float> v(static_cast<std::size_t>(item_room()));
  std::int32_t n = 0, err = raw_error::ok;
  getparr(f.name, item, v.data(), static_cast<std::int32_t>(v.size()), n, err);
  if (err == raw_error::no_such_item) fail("no such item " + std::string(item));
  if (err != raw_error::ok)
    fail("cannot read item " + std::string(item) + " (error code " + std::to_string(err) + ")");
  v.resize(static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, static_cast<std::int32_t>(v.size()))));
  return v;
}

std::vector<std::string> texts(const RawFile& f, std::string_view item) {
  std::int32_t room = 8;  // USER fills 8 elements
  // The notes of a RAW run have no fixed number, so the line count is read first; if NTNL cannot
  // be read, that failure ends this call too.
  if (item == "NOTE" && !f.nexus) room = std::max(room, int_item(f, "NTNL"));
  std::vector<std::string> v(static_cast<std::size_t>(room), std::string(256, ' '));
  std::int32_t n = 0, err = raw_error::ok;
  getparc(f.name, item, v.data(), room, n, err);
  if (err == raw_error::no_such_item) fail("no such item " + std::string(item));
  // The runid_00000 code is let through, and the texts are used as they were filled in.
  if (err != raw_error::ok && err != raw_error::runid_00000)
    fail("cannot read item " + std::string(item) + " (error code " + std::to_string(err) + ")");
  // The returned count is replaced here, so that all 8 elements of USER are kept.
  if (item == "USER") n = 8;
  if (item == "NOTE" && n == 0) n = 1;  // " No notes were made"
  v.resize(static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, room)));
  for (std::string& s : v) s = trim(s);
  return v;
}

}  // namespace rawdump
