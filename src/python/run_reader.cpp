/*
 * Turns one run, RAW or NeXus, into a RunTables by opening it in the RAW library, asking for its
 * items by name and then for one period's counts. read_run_tables checks the path, resets the
 * library, sets the event boundaries and opens the file; read_tables then fills the result. The
 * open file, its header sizes and the boundaries are global state, so calls must not overlap, and
 * the item helpers work only while the file is open. A refusal is a FatalError that starts with
 * the path, and the global state is cleaned up on success and failure alike.
 */
#include "run_reader.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "nexus/nexus_run.h"
#include "rawfile/describe.h"
#include "rawfile/rawfile.h"
#include "text/fail.h"
#include "text/text.h"

namespace {

// The RAW section reader opens a name of at most 120 characters; a NeXus
// run is opened by its whole 256-character name.
constexpr std::size_t longest_raw_path = 120;
constexpr std::size_t longest_nexus_path = 256;

struct OpenRun {
  std::string path;  // as given
  std::string name;  // 256 characters, for the library
};

[[noreturn]] void refuse(const OpenRun& f, const std::string& why) {
  throw FatalError(f.path + ": " + why);
}

// Room enough for any integer or real item of the open file.
std::int32_t item_room(const OpenRun& f) {
  const CrptSpecials& c = crpt_specials;
  // Held in 64 bits, so that the products below do not wrap: NDET 100000 with NUSE 30000 already
  // gives over 3000 million.
  const std::int64_t ndet = c.raw_ndet, nmon = c.raw_nmon, nuse = c.raw_nuse;
  std::int64_t room = 256;
  for (std::int64_t n : {ndet * (nuse + 6) + 2 * nmon + 70, 5 * ndet + 65,
                         static_cast<std::int64_t>(c.raw_ntc1) + 289, static_cast<std::int64_t>(c.raw_ulen)})
    room = std::max(room, n);
  // Checked before the narrowing to 32 bits. The limit also keeps a damaged header from asking for
  // more than 400 MB of 4-byte values.
  if (room > 100000000) refuse(f, "its item tables are implausibly large (NDET " + std::to_string(ndet) +
                                      ", NTC1 " + std::to_string(c.raw_ntc1) + ")");
  return static_cast<std::int32_t>(room);
}

std::vector<std::int32_t> ints(const OpenRun& f, const char* item) {
  // The length of the item is known only after the call, so the buffer gets the largest room first
  // and is cut to n afterwards.
  std::vector<std::int32_t> v(static_cast<std::size_t>(item_room(f)));
  std::int32_t n = 0, err = raw_error::ok;
  getpari(f.name, item, v.data(), static_cast<std::int32_t>(v.size()), n, err);
  if (err != raw_error::ok)
    refuse(f, std::string("cannot read item ") + item + " (error code " + std::to_string(err) + ")");
  // A negative n gives an empty vector instead of wrapping to a huge size, and no n can make the
  // vector grow.
  v.resize(static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, static_cast<std::int32_t>(v.size()))));
  return v;
}

std::int32_t int_item(const OpenRun& f, const char* item) {
  const std::vector<std::int32_t> v = ints(f, item);
  if (v.empty()) refuse(f, std::string("item ") + item + " holds no value");
  return v[0];
}

// A real item; `missing_is_zero`: an item the file does not have (PHI of a
// RAW run) gives `count` zeros.
std::vector<float> reals(const OpenRun& f, const char* item, std::size_t count, bool missing_is_zero) {
  std::vector<float> v(std::max<std::size_t>(count, static_cast<std::size_t>(item_room(f))));
  std::int32_t n = 0, err = raw_error::ok;
  getparr(f.name, item, v.data(), static_cast<std::int32_t>(v.size()), n, err);
  if (err == raw_error::no_such_item && missing_is_zero) return std::vector<float>(count, 0.0f);
  if (err != raw_error::ok)
    refuse(f, std::string("cannot read item ") + item + " (error code " + std::to_string(err) + ")");
  // The sign is tested first: as a size_t, -1 would be the largest value there is and would pass
  // the comparison with `count`.
  if (n < 0 || static_cast<std::size_t>(n) < count)
    refuse(f, std::string("item ") + item + " holds " + std::to_string(n) + " values, " +
                  std::to_string(count) + " expected");
  v.resize(count);
  return v;
}

std::string text_item(const OpenRun& f, const char* item) {
  std::vector<std::string> v(1, std::string(256, ' '));
  std::int32_t n = 0, err = raw_error::ok;
  getparc(f.name, item, v.data(), 1, n, err);
  // A text that cannot be read comes back empty and does not refuse the run, unlike the numeric
  // items.
  if (err != raw_error::ok && err != raw_error::runid_00000) return "";
  return std::string(trimmed(v[0]));
}

// An integer item of which the first `count` values are needed: fewer refuse the file, further
// ones are dropped.
std::vector<std::int32_t> table(const OpenRun& f, const char* item, std::size_t count) {
  std::vector<std::int32_t> v = ints(f, item);
  if (v.size() < count)
    refuse(f, std::string("item ") + item + " holds " + std::to_string(v.size()) + " values, " +
                  std::to_string(count) + " expected");
  v.resize(count);
  return v;
}

// The boundaries of a RAW run as the job computes them: clock ticks of
// 1/32 microsecond times the prescale, shifted by the acquisition delay
// (DAE parameter 24, in units of 128 ticks), with the same wrapping 32-bit
// sums and the same 32-bit products.
std::vector<float> raw_boundaries(const OpenRun& f, std::int32_t ntc) {
  const std::vector<std::int32_t> ticks = table(f, "TCB1", static_cast<std::size_t>(ntc) + 1);
  const std::int32_t prescale = int_item(f, "PRE1");
  const std::vector<std::int32_t> daep = table(f, "DAEP", 24);
  const float scale = 0.03125f * static_cast<float>(prescale);
  // Unsigned, so that the product and the sums wrap instead of overflowing. With prescale 1 and
  // parameter 24 at 10, the offset is 1280 ticks, and a boundary at tick 3200 becomes 4480 / 32 =
  // 140 microseconds.
  const auto offset = static_cast<std::uint32_t>(daep[23]) * 128u;
  std::vector<float> tcb(ticks.size());
  // The wrapped sum is made signed again before it becomes a float. A parameter of -1 shifts by
  // -128 ticks this way, so tick 160 gives 32 ticks, 1 microsecond at prescale 1.
  for (std::size_t k = 0; k < ticks.size(); ++k)
    tcb[k] = scale * static_cast<float>(static_cast<std::int32_t>(offset + static_cast<std::uint32_t>(ticks[k])));
  return tcb;
}

void read_tables(const OpenRun& f, std::int32_t period, RunTables& r) {
  const bool nexus = open_file_is_nexus();
  r.kind = !nexus ? "raw" : nexus_run().events ? "events" : "nexus";
  r.nspec = int_item(f, "NSP1");
  r.ntc = int_item(f, "NTC1");
  r.periods = int_item(f, "NPER");
  const std::int32_t ndet = int_item(f, "NDET");
  const std::int32_t nmon = int_item(f, "NMON");
  // These numbers become vector sizes below, where a negative one would turn into a huge size_t.
  // No detectors or no monitors is allowed and gives empty tables.
  if (r.nspec < 1 || r.ntc < 1 || r.periods < 1 || ndet < 0 || nmon < 0)
    refuse(f, "its header gives NSP1 " + std::to_string(r.nspec) + ", NTC1 " + std::to_string(r.ntc) +
                  ", NPER " + std::to_string(r.periods) + ", NDET " + std::to_string(ndet) + ", NMON " +
                  std::to_string(nmon) + ": not a run with spectra and time channels");
  if (period < 1 || period > r.periods)
    refuse(f, "period " + std::to_string(period) + " is outside 1 to " + std::to_string(r.periods) +
                  " (the run's number of periods)");
  r.number = int_item(f, "RUN");
  r.title = text_item(f, "TITL");
  r.instrument = text_item(f, "NAME");

  const auto nd = static_cast<std::size_t>(ndet);
  // Read ahead of the monitors, which are looked up in this table.
  r.det_spectrum = table(f, "SPEC", nd);
  r.det_number = table(f, "UDET", nd);
  r.two_theta = reals(f, "TTHE", nd, false);
  r.l2 = reals(f, "LEN2", nd, false);
  r.delay = reals(f, "DELT", nd, false);
  r.phi = nexus ? reals(f, "PHI", nd, false) : std::vector<float>(nd, 0.0f);
  // The monitors: detector indices (1 to NDET), given as their spectra.
  for (std::int32_t d : table(f, "MDET", static_cast<std::size_t>(nmon))) {
    // Must precede the lookup, which would otherwise read outside det_spectrum. With SPEC 5, 6, 7,
    // monitor detector 2 gives spectrum 6.
    if (d < 1 || d > ndet)
      refuse(f, "monitor detector " + std::to_string(d) + " (item MDET) is outside 1 to " + std::to_string(ndet));
    r.monitors.push_back(r.det_spectrum[static_cast<std::size_t>(d - 1)]);
  }

  // NeXus boundaries are used as the library gives them, while those of a RAW run are still clock
  // ticks and have to be converted.
  r.tof = nexus ? reals(f, "TCB1", static_cast<std::size_t>(r.ntc) + 1, false) : raw_boundaries(f, r.ntc);

  const std::int64_t nval = static_cast<std::int64_t>(r.ntc) + 1;
  const std::int64_t words = nval * r.nspec;
  // The library's counts are addressed by 32-bit words.
  if (words > INT32_MAX)
    refuse(f, std::to_string(r.nspec) + " spectra of " + std::to_string(r.ntc) +
                  " channels are more counts than one read may hold");
  r.counts.reset(new std::int32_t[static_cast<std::size_t>(words)]);
  // Each period takes nspec + 1 spectrum numbers, its spectrum 0 included, which is passed over
  // here. With 100 spectra, period 1 starts at 1 and period 2 at 102.
  const std::int32_t first = (period - 1) * (r.nspec + 1) + 1;
  std::int32_t err = raw_error::ok;
  getdat(f.name, first, r.nspec, r.counts.get(), static_cast<std::int32_t>(words), err);
  // The buffer was not cleared, so after any other error its contents must not be handed on.
  if (err != raw_error::ok && err != raw_error::runid_00000)
    refuse(f, "cannot read the counts of spectra 1 to " + std::to_string(r.nspec) + " of period " +
                  std::to_string(period) + " (error code " + std::to_string(err) + ")" + run_file_reason(f.path));
}

}  // namespace

RunTables read_run_tables(const std::string& path, std::int32_t period, const std::vector<float>& bins) {
  OpenRun f;
  f.path = path;
  // With an error_code these calls return false on a failed lookup instead of throwing an
  // exception of another type.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FatalError(path + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw FatalError(path + ": it is a directory, not a run file");
  const bool hdf5 = is_hdf5_file(path);
  // The limit depends on the format, so the file's kind is found out before its path is measured.
  const std::size_t longest = hdf5 ? longest_nexus_path : longest_raw_path;
  if (path.size() > longest)
    throw FatalError(path + ": the path is " + std::to_string(path.size()) + " characters long, longer than the " +
                     std::to_string(longest) + " a run path may have");
  f.name = fixed_text(path, 256);

  RunTables r;
  // Nothing kept of the files read before (their tables, the warnings given).
  reset_rawfile();
  set_reference_boundaries({});
  // Set after the reset and before the open. Both ways out set an empty list again, so one run's
  // bins do not carry over to the next.
  set_event_tof_bins(bins);
  try {
    std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
    open_data_file(f.name, ntc1, ndet, nuse, err);
    if (err != raw_error::ok)
      refuse(f, std::string("cannot open it as a ") + (hdf5 ? "NeXus" : "RAW") + " run (error code " +
                    std::to_string(err) + ")" + run_file_reason(path));
    read_tables(f, period, r);
  } catch (...) {
    // The text of the error is complete by now: run_file_reason looked at the library's state
    // while it was built, before this cleanup. Whatever was thrown, an interrupt or lack of memory
    // included, goes on unchanged.
    close_data_file();
    set_event_tof_bins({});
    reset_rawfile();
    throw;
  }
  // The result owns its vectors and counts, so it stays valid once the file is closed.
  close_data_file();
  set_event_tof_bins({});
  reset_rawfile();
  return r;
}
