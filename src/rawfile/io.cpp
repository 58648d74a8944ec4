// The open layer: which RAW file is open, its summary values, and the
// helpers that the item operations share.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "rawfile/getsect.h"
#include "rawfile/io_internal.h"
#include "rawfile/kernels.h"
#include "rawfile/reports.h"
#include "rawfile/describe.h"
#include "nexus/h5.h"
#include "nexus/nexus_run.h"
#include "rawfile/run_files.h"
#include "text/text.h"

namespace {
// Keeps the one global record of which run file is open, together with the summary values and
// section addresses that the item operations work from. open_file fills it either from the NeXus
// summary or by opening the section reader and running read_summary, and sets the name after the
// other values. Item operations compare their name with that record, build word addresses from the
// section address functions and read through read_raw or its integer forms. Blanking the name is
// what makes later requests for the file fail.
CrptSpecials blank_specials() {
  CrptSpecials c;
  c.open_name = std::string(256, ' ');
  return c;
}
}  // namespace

CrptSpecials crpt_specials = blank_specials();

namespace {

// Passed along because the section reader's interface has the parameter; fastget_init and getsect
// ignore it.
constexpr std::int32_t unit = 49;

std::string blank_name() { return std::string(256, ' '); }

bool daq_prefix(std::string_view t) { return t.starts_with("/.:/") || t.starts_with("/.../"); }

// The error_code form makes a failed lookup count as "not there" instead of throwing.
bool file_exists(std::string_view path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(std::string(path)), ec);
}

// The reads of the summary, in order; false at the first that fails.
bool read_summary() {
  // The order matters: the section address functions depend on ver1 and sect_addr, so words 21 to
  // 31 must be stored before any section is read.
  CrptSpecials& c = crpt_specials;
  std::int32_t w[10];
  if (!read_int(21, c.ver1)) return false;
  if (!read_ints(22, 10, w)) return false;
  // Stored from index 1, so nine addresses fill sect_addr[1] to sect_addr[9]; the tenth word is
  // the data format.
  for (int i = 0; i < 9; ++i) c.sect_addr[i + 1] = w[i];
  c.data_form = w[9];
  for (std::int32_t& v : c.sect_ver) v = 0;
  if (!read_int(run_addr(), c.sect_ver[1])) return false;
  if (!read_int(inst_addr(), c.sect_ver[2])) return false;
  std::int32_t counts[3];
  if (!read_ints(inst_addr() + 67, 3, counts)) return false;
  c.raw_ndet = counts[0];
  c.raw_nmon = counts[1];
  c.raw_nuse = counts[2];
  if (!read_int(se_addr(), c.sect_ver[3])) return false;
  // The position of this count depends on the version word read just before: 33 words in for
  // version 1, otherwise 65.
  if (!read_int(se_addr() + (c.sect_ver[3] == 1 ? 33 : 65), c.raw_nsep)) return false;
  if (!read_int(dae_addr(), c.sect_ver[4])) return false;
  if (!read_int(tcb_addr(), c.sect_ver[5])) return false;
  if (!read_int(tcb_addr() + 1, c.raw_ntrg)) return false;
  // Only files with a single trigger are accepted. Otherwise the value is written to standard
  // output and the open fails.
  if (c.raw_ntrg != 1) {
    write_free(std_out(), {va("NTRG problem"), vi(c.raw_ntrg)});
    return false;
  }
  if (!read_int(tcb_addr() + 3, c.raw_nper)) return false;
  std::int32_t sp[2];
  if (!read_ints(tcb_addr() + 260, 2, sp)) return false;
  c.raw_nsp1 = sp[0];
  c.raw_ntc1 = sp[1];
  if (c.ver1 == 1) {
    c.sect_ver[6] = 0;
    c.raw_ulen = 0;
  } else {
    if (!read_int(user_addr(), c.sect_ver[6])) return false;
    if (!read_int(user_addr() + 1, c.raw_ulen)) return false;
  }
  if (!read_int(data_addr(), c.sect_ver[7])) return false;
  // An address of 0 means there is no notes section; reading word 0 would be refused, since words
  // count from 1.
  if (notes_addr() != 0) {
    if (!read_int(notes_addr(), c.sect_ver[8])) return false;
  } else {
    c.sect_ver[8] = 0;
  }
  // Cleared first so that nothing of the previous file's header remains when the data section's
  // version is 1 or less. The 32 words go in from index 1.
  for (std::int32_t& v : c.dhdr) v = 0;
  if (c.sect_ver[7] > 1 && !read_ints(data_addr() + 1, 32, c.dhdr + 1)) return false;
  return true;
}

}  // namespace

// ---- shared helpers ------------------------------------------------------

bool runid_00000(std::string_view name) { return name.size() >= 8 && name.substr(3, 5) == "00000"; }

// A blank open name matches nothing, so a blank request is not taken for the open file.
bool is_open_file(std::string_view name) {
  const std::string_view open = trimmed(crpt_specials.open_name);
  return !open.empty() && trimmed(name) == open;
}

bool item_is(std::string_view item, std::string_view code) { return trimmed(item) == code; }

// Reads the third and fourth characters and skips blanks: "UT12" gives 12, "UT1" gives 1, "UT"
// gives 0 and "UTx" gives -1. Later characters are ignored.
std::int32_t item_number(std::string_view item) {
  std::int32_t n = 0;
  for (std::size_t i = 2; i < 4; ++i) {
    const char ch = i < item.size() ? item[i] : ' ';
    if (ch == ' ') continue;
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

std::string access_message(std::string_view name) {
  std::string m = "Access requested to ";
  m += trimmed(name);
  m += " when ";
  m += trimmed(crpt_specials.open_name);
  m += " open";
  return message_field(m);
}

std::string read_error_message(std::string_view name) {
  std::string m = "Error in reading data from file ";
  m += name;
  return message_field(m);
}

std::int64_t run_addr() { return crpt_specials.sect_addr[1]; }
std::int64_t inst_addr() { return crpt_specials.sect_addr[2]; }
std::int64_t se_addr() { return crpt_specials.sect_addr[3]; }
std::int64_t dae_addr() { return crpt_specials.sect_addr[4]; }
std::int64_t tcb_addr() { return crpt_specials.sect_addr[5]; }
// Format version 1 has no user section, so there the data, notes and end addresses each sit one
// entry earlier in the table: data is entry 6 instead of 7.
std::int64_t user_addr() { return crpt_specials.ver1 == 1 ? 0 : crpt_specials.sect_addr[6]; }
std::int64_t data_addr() { return crpt_specials.sect_addr[crpt_specials.ver1 == 1 ? 6 : 7]; }
std::int64_t notes_addr() { return crpt_specials.sect_addr[crpt_specials.ver1 == 1 ? 7 : 8]; }
std::int64_t end_addr() { return crpt_specials.sect_addr[crpt_specials.ver1 == 1 ? 8 : 9]; }

// `addr` counts 4-byte words from 1, and `out` must have room for `count` of them. The words
// arrive unconverted; a range outside the file gives false, and getsect has then already reported
// it.
bool read_raw(std::int64_t addr, std::int64_t count, void* out) {
  std::int32_t ierr = sect_error::ok;
  getsect(addr, count, out, unit, ierr);
  return ierr == sect_error::ok;
}

bool read_ints(std::int64_t addr, std::int64_t count, std::int32_t* out) {
  // The conversion takes a 32-bit count, so a larger one is refused before anything is read.
  if (count > INT32_MAX) return false;
  if (!read_raw(addr, count, out)) return false;
  vax_to_local_ints(out, static_cast<std::int32_t>(count));
  return true;
}

bool read_int(std::int64_t addr, std::int32_t& out) { return read_ints(addr, 1, &out); }

// ---- the open layer ------------------------------------------------------

std::int32_t truelen(std::string_view text) { return static_cast<std::int32_t>(used_len(text)); }

bool dae_access(std::string_view text) {
  const std::string_view t = trimmed(text);
  return daq_prefix(t) && t.ends_with("_dae");
}

// Besides the prefixed names, any name containing CURRENT.RUN, all in capitals or all in small
// letters, counts as access to the current run.
bool crpt_access(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (daq_prefix(t) && t.ends_with("_crpt")) return true;
  return t.find("CURRENT.RUN") != std::string_view::npos ||
         t.find("current.run") != std::string_view::npos;
}

// `exists` becomes 1 only when the file is open and its summary complete; every early return
// leaves it 0.
void open_file(std::string_view name, std::int32_t& exists) {
  exists = 0;
  const std::string_view path = trimmed(name);
  // A missing file is turned away before the file now open is touched.
  if (!dae_access(name) && !crpt_access(name) && !file_exists(path)) return;
  CrptSpecials& c = crpt_specials;
  // The earlier NeXus file is closed and the flag cleared before the next open, so a failed open
  // does not leave the old file's item lookups in force.
  if (c.nexus) nexus_close();
  c.nexus = false;
  // A run file is opened once for the job, and every read goes to that file.
  std::string read_path(path);
  if (!dae_access(name) && !crpt_access(name)) {
    // One that cannot be opened is reported by the reader that tries it.
    const int fd = run_file_descriptor(path);
    // A kept descriptor must stay open for later reads; one that is not kept belongs to this
    // function and is closed here.
    if (fd >= 0 && run_file_is_kept(path)) read_path = run_file_read_path(path);
    else if (fd >= 0) ::close(fd);
  }
  // A NeXus file by its signature, whatever its name (CURRENT.RUN too).
  if (is_hdf5_file(read_path)) {
    h5::read_file_as(std::string(path), read_path);
    nexus_open(std::string(path));
    const NexusRun& r = nexus_summary();
    // Starts from a blank record, so that no section address or count of an earlier RAW file
    // survives beside the NeXus values.
    c = blank_specials();
    c.raw_ndet = r.ndet;
    c.raw_nmon = r.nmon;
    c.raw_nsp1 = r.nspec;
    c.raw_ntc1 = r.ntc;
    c.raw_nper = r.nper;
    c.raw_ntrg = 1;
    c.nexus = true;
    // The field is at least 256 characters but grows with the name, so a longer path is not cut
    // and still matches in is_open_file.
    c.open_name = fixed_text(name, std::max<std::size_t>(256, name.size()));
    exists = 1;
    return;
  }
  if (fastget_init(name, unit) != 0) return;
  if (!read_summary()) return;
  crpt_specials.open_name = fixed_text(name, std::max<std::size_t>(256, name.size()));
  exists = 1;
}

void open_data_file(std::string_view name, std::int32_t& ntc1, std::int32_t& ndet,
                    std::int32_t& nuse, std::int32_t& errcode) {
  errcode = raw_error::ok;
  CrptSpecials& c = crpt_specials;
  // If the file is already open, nothing is read again and the counts come from the record.
  if (!is_open_file(name)) {
    // Blanked before the attempt, because a failed open may already have overwritten part of the
    // summary; no name then matches the mixed record.
    c.open_name = blank_name();
    std::int32_t exists = 0;
    open_file(name, exists);
    if (exists != 1) {
      std::string m = "File ";
      m += trimmed(name);
      m += " not found";
      ferror_add("OPEN_DATA_FILE", message_field(m), " ");
      errcode = raw_error::not_open;
      return;
    }
  }
  ntc1 = c.raw_ntc1;
  ndet = c.raw_ndet;
  nuse = c.raw_nuse;
}

// For a RAW file only the name is blanked: the section reader keeps its stream until the next open
// or a reset.
void close_data_file() {
  crpt_specials.open_name = blank_name();
  if (crpt_specials.nexus) nexus_close();
  crpt_specials.nexus = false;
}

bool open_file_is_nexus() { return crpt_specials.nexus && nexus_is_open(); }

const char* run_file_in_hdf5_library() { return nexus_file_in_library(); }

std::uint64_t hdf5_library_call() { return nexus_library_call(); }

void set_event_tof_bins(const std::vector<float>& boundaries) { nexus_set_tof_bins(boundaries); }

void set_nexus_l1(double metres) {
  // A negative length stands for "none given" and is passed on as an empty optional.
  nexus_set_l1(metres < 0 ? std::nullopt : std::optional<double>(metres));
}

void set_reference_boundaries(const std::vector<float>& boundaries) {
  nexus_set_reference_boundaries(boundaries);
}

// Goes further than close_data_file: the section reader is also closed and will read its buffer
// sizes from the environment again at the next open.
void reset_rawfile() {
  crpt_specials = blank_specials();
  forget_run_files();
  reset_nexus();
  reset_section_reader();
}

void finish_item(std::string_view routine, std::string_view name, bool failed,
                 std::int64_t length, std::int32_t& length_out, std::int32_t& errcode) {
  // An error code that is already set is kept, and no second message is added.
  if (failed && errcode == raw_error::ok) {
    ferror_add(routine, read_error_message(name), " ");
    errcode = raw_error::not_delivered;
  }
  // The length is given even after a failure, so a caller with too little room can see how much is
  // needed; a negative length becomes 0.
  length_out = static_cast<std::int32_t>(std::clamp<std::int64_t>(length, 0, INT32_MAX));
}
