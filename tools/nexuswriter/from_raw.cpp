// A RAW run, read through the RAW library, as a NeXus histogram run.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "nexuswriter/nexus_writer.h"
#include "rawfile/rawfile.h"
#include "text/text.h"

namespace {

// The RAW library holds file names in 256 characters, and its section reader
// opens at most the first 120 of them.
constexpr std::size_t max_raw_path = 256;
// Spectra read by one getdat call at most (in words, with channel 0).
constexpr std::int64_t block_words = 4 * 1024 * 1024;

struct RawFile {
  std::string path;  // as given
  std::string name;  // 256 characters, for the library
};

// Closes the RAW library's open file when the conversion ends, however it ends.
struct RawOpen {
  RawOpen() = default;
  // A copy would close the library's file a second time, so copying is ruled out.
  RawOpen(const RawOpen&) = delete;
  RawOpen& operator=(const RawOpen&) = delete;
  ~RawOpen() { close_data_file(); }
};

// Messages carry the path as given, not the padded name that the library takes.
[[noreturn]] void refuse(const RawFile& f, const std::string& why) {
  throw std::runtime_error(f.path + ": " + why);
}

// Two codes mean that the values arrived: ok and runid_00000. The opening of the file is stricter
// and accepts ok alone.
bool delivered(std::int32_t err) { return err == raw_error::ok || err == raw_error::runid_00000; }

// Reads exactly n integers or throws; a short delivery counts as a failure. For n of 0 or less the
// library is not called and the result is empty, which is how a run without monitors or detectors
// passes through.
std::vector<std::int32_t> ints(const RawFile& f, const char* item, std::int32_t n, const char* what) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(std::max(n, 0)));
  if (n <= 0) return v;
  std::int32_t got = 0, err = raw_error::ok;
  getpari(f.name, item, v.data(), n, got, err);
  if (!delivered(err) || got != n)
    refuse(f, std::string("cannot read ") + what + " (" + item + ", " + std::to_string(n) +
                  " values; error code " + std::to_string(err) + ")");
  return v;
}

// Element 0 exists whenever ints returns, because a request for one value either delivers it or
// throws.
std::int32_t int_value(const RawFile& f, const char* item, const char* what) {
  return ints(f, item, 1, what)[0];
}

// A real table; `optional` ones that cannot be read come back empty.
std::vector<float> reals(const RawFile& f, const char* item, std::int32_t n, const char* what,
                         bool optional = false) {
  std::vector<float> v(static_cast<std::size_t>(std::max(n, 0)));
  if (n <= 0) return v;
  std::int32_t got = 0, err = raw_error::ok;
  getparr(f.name, item, v.data(), n, got, err);
  // For n above 0 an empty result can only mean a failed optional read, which is how convert_raw
  // recognises missing delays.
  if (!delivered(err) || got != n) {
    if (optional) return {};
    refuse(f, std::string("cannot read ") + what + " (" + item + ", " + std::to_string(n) +
                  " values; error code " + std::to_string(err) + ")");
  }
  return v;
}

// A text item of `count` values of `len` characters each, trimmed; "" each when it cannot be read.
std::vector<std::string> texts(const RawFile& f, const char* item, std::int32_t count, std::size_t len) {
  // Each string is sized to its full length beforehand, as the room for the characters the library
  // delivers.
  std::vector<std::string> v(static_cast<std::size_t>(count), std::string(len, ' '));
  std::int32_t got = 0, err = raw_error::ok;
  getparc(f.name, item, v.data(), count, got, err);
  if (!delivered(err)) return std::vector<std::string>(static_cast<std::size_t>(count));
  for (std::string& s : v) s = std::string(trimmed(s));
  return v;
}

// "01-MAR-2024 10:00:00" (the date and time of a RAW run header) in ISO 8601;
// "" when it is not of that form.
std::string iso_time(std::string_view t) {
  static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // The fixed places are day 0-1, month 3-5, year 7-10 and time 12-19. The example above therefore
  // becomes "2024-03-01T10:00:00".
  if (t.size() < 20 || t[2] != '-' || t[6] != '-' || t[11] != ' ' || t[14] != ':' || t[17] != ':') return "";
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  std::string day(t.substr(0, 2));
  // A day padded with a blank, " 1", is taken as "01".
  if (day[0] == ' ') day[0] = '0';
  if (!(day[0] >= '0' && day[0] <= '3' && day[1] >= '0' && day[1] <= '9') || !digits(7, 4) ||
      !digits(12, 2) || !digits(15, 2) || !digits(18, 2))
    return "";
  std::string mon(t.substr(3, 3));
  // Only a to z are changed, so "Mar" and "mar" match the table whatever the locale.
  for (char& c : mon) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (int m = 0; m < 12; ++m)
    if (mon == months[m]) {
      const std::string mm = (m < 9 ? "0" : "") + std::to_string(m + 1);
      return std::string(t.substr(7, 4)) + "-" + mm + "-" + day + "T" + std::string(t.substr(12, 8));
    }
  return "";
}

// Name k (1-based) of n: the digits padded so that the names sort in order.
std::string numbered(const std::string& stem, std::size_t k, std::size_t n) {
  // The width is that of n: k = 3 of n = 12 gives "03", so that 3 sorts before 10.
  std::string digits = std::to_string(k);
  const std::size_t width = std::to_string(n).size();
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return stem + digits;
}

// Lists the first `at_most` numbers and marks the rest with dots, which keeps messages short for
// runs with thousands of detectors.
std::string number_list(const std::vector<std::int32_t>& v, std::size_t at_most = 10) {
  std::string s;
  for (std::size_t i = 0; i < v.size() && i < at_most; ++i) s += (i ? " " : "") + std::to_string(v[i]);
  if (v.size() > at_most) s += " ...";
  return s;
}

// The sum is formed in unsigned arithmetic, where overflow wraps modulo 2^32; in signed arithmetic
// it would be undefined.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
// Wraps in the same way as wrap_add, for the widths between two tick values.
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Whether the boundaries written (TCB1 in microseconds) give the boundaries
// and widths that morlavine_new computes for the RAW run from its clock
// ticks, prescale and delay; a warning when they do not.
void compare_boundaries(const RawFile& f, const std::vector<float>& tcb_us, std::int32_t ntc,
                        std::vector<std::string>& warnings) {
  const std::vector<std::int32_t> ticks = ints(f, "TCB1", ntc + 1, "the boundaries in clock ticks");
  const std::int32_t prescale = int_value(f, "PRE1", "the prescale of the time channels");
  const std::vector<std::int32_t> daep = ints(f, "DAEP", 64, "the acquisition parameters");
  // A prescale of 8 gives a scale of 0.25, so that 4000 ticks with no offset become 1000
  // microseconds.
  const float scale = 0.03125f * static_cast<float>(prescale);
  // The product is formed unsigned so that a large value wraps. With daep[23] = 2 the offset is
  // 256 ticks; it enters the boundaries but cancels out of the widths.
  const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(daep[23]) * 128u);
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    const float job = scale * static_cast<float>(wrap_add(offset, ticks[k]));
    // The floats are compared exactly, with no tolerance, because even a difference in the last
    // bit is to be reported.
    bool same = job == tcb_us[k];
    // The width is compared separately, since it is computed here from the tick difference and not
    // from two rounded boundaries. The last boundary has no width after it.
    if (same && k + 1 < ticks.size())
      same = scale * static_cast<float>(wrap_sub(ticks[k + 1], ticks[k])) == tcb_us[k + 1] - tcb_us[k];
    if (!same) {
      // The first difference ends the comparison, so a run gets at most one warning of this kind.
      warnings.push_back(
          "boundary " + std::to_string(k) +
          " (TCB1 in microseconds) or the width after it differs "
          "from what morlavine_new computes from the clock ticks of the RAW run: the screening of "
          "the two files may differ");
      return;
    }
  }
}

// Banks of consecutive spectra from `first` to `last` whose detectors share a
// crate (a spectrum without a detector stays in the bank before it).
std::vector<BankRange> crate_banks(std::int32_t first, std::int32_t last,
                                   const std::vector<std::vector<std::int32_t>>& dets_of_spec,
                                   const std::vector<RawDetector>& dets) {
  // Crates 1, 1, none, 2 for spectra 3 to 6 give the banks 3-5 and 6-6.
  std::vector<BankRange> banks;
  std::int32_t crate = 0;
  bool have_crate = false;
  for (std::int32_t s = first; s <= last; ++s) {
    const auto& d = dets_of_spec[static_cast<std::size_t>(s)];
    const bool known = !d.empty();
    // A spectrum with several detectors counts as being in the crate of its last one.
    const std::int32_t c = known ? dets[static_cast<std::size_t>(d.back()) - 1].crate : 0;
    // Spectra without detectors at the very start open a bank too, and the first crate found then
    // joins that bank, because have_crate is still false.
    if (banks.empty() || (known && have_crate && c != crate)) banks.push_back(BankRange{s, s, ""});
    banks.back().last = s;
    if (known) {
      // The crate is remembered only from spectra with detectors, so a change across a gap is
      // still noticed.
      crate = c;
      have_crate = true;
    }
  }
  return banks;
}

void check_banks(const RawFile& f, const std::vector<BankRange>& banks, std::int32_t first,
                 std::int32_t last) {
  // `next` is the spectrum at which the following range has to begin. For spectra 3 to 8 the
  // ranges 3-5 and 6-8 move it from 3 to 6 to 9, one past the last spectrum; a gap, an overlap or
  // a wrong order breaks the chain.
  std::int32_t next = first;
  for (const BankRange& b : banks) {
    if (b.first != next || b.last < b.first)
      refuse(f, "the banks must be consecutive ranges of spectra from " + std::to_string(first) + " to " +
                    std::to_string(last) + " (the spectra after the monitors); the range " +
                    std::to_string(b.first) + "-" + std::to_string(b.last) + " does not follow on spectrum " +
                    std::to_string(next - 1));
    next = b.last + 1;
  }
  // This catches ranges that stop early as well as ranges that run beyond the last spectrum.
  if (next != last + 1)
    refuse(f, "the banks end at spectrum " + std::to_string(next - 1) + ", the run has " +
                  std::to_string(last) + " spectra");
}

}  // namespace

// Turns text such as "4-10,11" into the ranges 4-10 and 11-11. The names stay empty, so
// convert_raw numbers the banks itself. Whether the ranges follow one another and cover the run is
// checked later, by check_banks, when the run is known.
std::vector<BankRange> parse_bank_ranges(std::string_view text) {
  std::vector<BankRange> banks;
  // The whole text must be used up, so "5x" and " 5" are refused, as is an empty part.
  auto number = [&](std::string_view s, std::int32_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  std::size_t i = 0;
  // The test includes i equal to the size, so empty text and the place after a trailing comma are
  // looked at as empty items, and those throw.
  while (i <= text.size()) {
    // Without a further comma, find returns npos, and min cuts that down to the end of the text.
    const std::size_t j = std::min(text.find(',', i), text.size());
    const std::string_view item = text.substr(i, j - i);
    const std::size_t dash = item.find('-');
    BankRange b;
    // A single number is read as a range of one: the comma expression copies first to last and
    // yields true.
    const bool ok = dash == std::string_view::npos
                        ? number(item, b.first) && (b.last = b.first, true)
                        : number(item.substr(0, dash), b.first) && number(item.substr(dash + 1), b.last);
    if (!ok || b.first < 1 || b.last < b.first)
      throw std::invalid_argument(
          "the bank range \"" + std::string(item) +
          "\" is not a spectrum or a range first-last of spectra (1 <= first <= last)");
    banks.push_back(b);
    i = j + 1;
  }
  return banks;
}

// Reads the header tables first, then sorts the detectors by spectrum, checks monitors and banks,
// builds their geometry, and last appends the counts. The geometry pass also fills `c.order`, the
// detector indices in the order the NeXus run holds them, which convert_calibration follows.
// Throws when the run cannot be expressed as NeXus; lesser differences go to the warnings.
RawConversion convert_raw(const std::string& raw_path, const std::vector<BankRange>& bank_ranges) {
  // Built before the length is tested, because refuse needs it for its message.
  RawFile f{raw_path, fixed_text(raw_path, 256)};
  if (raw_path.size() > max_raw_path)
    refuse(f, "the path is longer than the RAW library's " + std::to_string(max_raw_path) + " characters");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(raw_path, ec)) refuse(f, "no such file");
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = raw_error::ok;
  open_data_file(f.name, ntc1, ndet, nuse, err);
  if (err != raw_error::ok)
    refuse(f, "cannot be opened as a RAW file (error code " + std::to_string(err) + ")");
  // Declared after the open has succeeded, so a failed open closes nothing, while any later throw
  // does close the file.
  RawOpen open;

  RawConversion c;
  std::vector<std::string>& warnings = c.warnings;
  const std::int32_t nsp1 = int_value(f, "NSP1", "the number of spectra");
  const std::int32_t ntc = int_value(f, "NTC1", "the number of time channels");
  const std::int32_t nper = int_value(f, "NPER", "the number of periods");
  ndet = int_value(f, "NDET", "the number of detectors");
  const std::int32_t nmon = int_value(f, "NMON", "the number of monitors");
  // The sizes, casts and indices below rely on these bounds; ndet and nmon may be 0, the other
  // counts may not.
  if (nsp1 < 1 || ntc < 1 || nper < 1 || ndet < 0 || nmon < 0 || nmon > nsp1)
    refuse(f, "its counts make no run: NSP1 " + std::to_string(nsp1) + ", NTC1 " + std::to_string(ntc) +
                  ", NPER " + std::to_string(nper) + ", NDET " + std::to_string(ndet) + ", NMON " +
                  std::to_string(nmon));
  if (nmon == nsp1)
    refuse(f, "all its " + std::to_string(nsp1) +
                  " spectra are monitors: the boundaries of a NeXus run live in its detector banks");

  const std::vector<std::int32_t> mdet = ints(f, "MDET", nmon, "the monitor detectors");
  const std::vector<std::int32_t> spectrum_of_det = ints(f, "SPEC", ndet, "the spectrum of each detector");
  const std::vector<std::int32_t> udet = ints(f, "UDET", ndet, "the user detector numbers");
  const std::vector<std::int32_t> crat = ints(f, "CRAT", ndet, "the crate of each detector");
  const std::vector<std::int32_t> modn = ints(f, "MODN", ndet, "the module of each detector");
  const std::vector<float> len2 = reals(f, "LEN2", ndet, "the secondary flight paths");
  const std::vector<float> tthe = reals(f, "TTHE", ndet, "the scattering angles");
  std::vector<float> delt = reals(f, "DELT", ndet, "the detector delays", true);
  // The ndet test tells a failed read from a run without detectors, where an empty table is
  // correct.
  if (delt.empty() && ndet > 0) {
    delt.assign(static_cast<std::size_t>(ndet), 0.0f);
    warnings.push_back("its detector delays (DELT) cannot be read: the dead times are written as 0");
  }
  const std::vector<float> rvpb = reals(f, "RVPB", 64, "the instrument parameters");
  // ntc channels have ntc + 1 boundaries.
  const std::vector<float> tcb = reals(f, "TCB1", ntc + 1, "the time-channel boundaries");
  compare_boundaries(f, tcb, ntc, warnings);

  c.detectors.resize(static_cast<std::size_t>(ndet));
  for (std::size_t d = 0; d < c.detectors.size(); ++d)
    c.detectors[d] = RawDetector{spectrum_of_det[d], udet[d], crat[d], modn[d], delt[d], len2[d], tthe[d]};

  // The detectors of every spectrum, in ascending detector index.
  std::vector<std::vector<std::int32_t>> dets_of_spec(static_cast<std::size_t>(nsp1) + 1);
  std::vector<std::int32_t> spares;
  for (std::int32_t d = 1; d <= ndet; ++d) {
    const RawDetector& det = c.detectors[static_cast<std::size_t>(d) - 1];
    // Such a detector enters no spectrum and so never reaches `c.order`; it is missing from the
    // converted calibration file too. Its user number is not checked, because nothing writes it.
    if (det.spectrum < 1 || det.spectrum > nsp1) {
      spares.push_back(det.udet);
      continue;
    }
    // Empty places in a bank's detector table are filled with 0, so a number of 0 or less could
    // not be told from a gap.
    if (det.udet <= 0)
      refuse(f, "detector " + std::to_string(d) + " (spectrum " + std::to_string(det.spectrum) +
                    ") has the user number " + std::to_string(det.udet) +
                    ", which a NeXus detector_number takes for an empty place");
    // Since d rises, each list comes out in ascending order, which makes back() the highest
    // detector index of a spectrum.
    dets_of_spec[static_cast<std::size_t>(det.spectrum)].push_back(d);
  }
  if (!spares.empty())
    warnings.push_back(std::to_string(spares.size()) +
                       " detectors feed no spectrum and are left out (user numbers " + number_list(spares) +
                       ")");

  // The monitors: the spectra of the MDET detectors must be spectra 1 to NMON.
  std::vector<std::int32_t> mon_spec;
  for (std::int32_t d : mdet) {
    if (d < 1 || d > ndet)
      refuse(f, "its monitor detector " + std::to_string(d) + " is no detector of the run");
    mon_spec.push_back(spectrum_of_det[static_cast<std::size_t>(d) - 1]);
  }
  // A copy is sorted, so that the message below can still show the spectra in MDET order.
  std::vector<std::int32_t> sorted = mon_spec;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // After duplicates are dropped, nmon values must remain and equal 1 to nmon. For two monitors,
  // spectra 2 and 1 pass, but 1 and 1 or 1 and 3 are refused.
  bool first_spectra = sorted.size() == static_cast<std::size_t>(nmon);
  for (std::size_t i = 0; first_spectra && i < sorted.size(); ++i)
    first_spectra = sorted[i] == static_cast<std::int32_t>(i + 1);
  if (!first_spectra)
    refuse(f, "its monitor detectors (MDET " + number_list(mdet) + ") feed spectra " + number_list(mon_spec) +
                  ", not spectra 1 to " + std::to_string(nmon) +
                  ": the monitors of a NeXus run are its first spectra");

  std::vector<BankRange> banks = bank_ranges;
  // Ranges given by the caller take precedence; banks are derived from the crates only when there
  // are none.
  if (banks.empty()) banks = crate_banks(nmon + 1, nsp1, dets_of_spec, c.detectors);
  // Run on derived and given ranges alike: the tables and the `owner` lookup below need every
  // spectrum after the monitors to lie in exactly one bank.
  check_banks(f, banks, nmon + 1, nsp1);

  // The run and its tables; the counts follow.
  NxRun& run = c.run;
  run.title = texts(f, "TITL", 1, 80)[0];
  // The item is read as eight values of 20 characters, and only the first is kept.
  run.user_name = texts(f, "USER", 8, 20)[0];
  run.instrument_name = texts(f, "NAME", 1, 8)[0];
  // texts trims its result and may return "", so the header is padded back to 80 characters;
  // otherwise the substr at 52 could throw.
  const std::string header = fixed_text(texts(f, "HDR", 1, 80)[0], 80);
  run.start_time = iso_time(std::string_view(header).substr(52, 20));
  run.run_id = NxRunId::entry_identifier;
  run.run_number = int_value(f, "RUN", "the run number");
  run.pre_sample_flightpath = static_cast<double>(rvpb[22]);
  // The source lies upstream of the sample, hence the negative sign on the same length.
  run.source_distance = -static_cast<double>(rvpb[22]);
  run.nper = nper;
  run.ntc = ntc;
  const std::vector<double> boundaries(tcb.begin(), tcb.end());

  // Detector indices count from 1 throughout, as in the RAW tables, while the vector starts at 0.
  auto nx_det = [&](std::int32_t d) -> const RawDetector& {
    return c.detectors[static_cast<std::size_t>(d) - 1];
  };
  for (std::int32_t m = 1; m <= nmon; ++m) {
    NxMonitor mon;
    mon.name = numbered("monitor_", static_cast<std::size_t>(m), static_cast<std::size_t>(nmon));
    // This list cannot be empty: the monitor check showed that some MDET detector feeds each of
    // spectra 1 to nmon, so back() below is valid.
    const auto& dets = dets_of_spec[static_cast<std::size_t>(m)];
    for (std::int32_t d : dets) {
      mon.detector_number.push_back(nx_det(d).udet);
      mon.crate.push_back(nx_det(d).crate);
      mon.slot.push_back(nx_det(d).modn);
      // The monitors' detectors go into the order before those of the banks.
      c.order.push_back(d);
    }
    for (std::int32_t d : dets)
      if (nx_det(d).len2 != nx_det(dets.back()).len2) {
        warnings.push_back("the detectors of monitor spectrum " + std::to_string(m) +
                           " have different flight paths: the monitor's distance is its last detector's");
        break;
      }
    mon.distance = static_cast<double>(nx_det(dets.back()).len2);
    mon.counts.reserve(static_cast<std::size_t>(nper) * static_cast<std::size_t>(ntc));
    run.monitors.push_back(std::move(mon));
  }
  for (std::size_t b = 0; b < banks.size(); ++b) {
    const BankRange& r = banks[b];
    NxBank bank;
    bank.name = r.name.empty() ? numbered("bank", b + 1, banks.size()) : r.name;
    bank.rows = r.last - r.first + 1;
    std::size_t k = 0;
    // Columns of 0 mean exactly one detector for each spectrum. Spectra with 1, 2 and 0 detectors
    // give 2 columns and 6 places, of which 3 stay empty. If no spectrum has more than one but
    // some have none, there is 1 column.
    bool one_each = true;
    for (std::int32_t s = r.first; s <= r.last; ++s) {
      const std::size_t n = dets_of_spec[static_cast<std::size_t>(s)].size();
      k = std::max(k, n);
      one_each = one_each && n == 1;
    }
    bank.columns = one_each ? 0 : static_cast<std::int32_t>(std::max<std::size_t>(k, 1));
    // Unlike bank.columns this is at least 1, so it can serve as the row length and as a divisor.
    const std::size_t cols = std::max<std::size_t>(k, 1);
    const std::size_t places = static_cast<std::size_t>(bank.rows) * cols;
    bank.detector_number.assign(places, 0);
    bank.distance.assign(places, 0.0);
    bank.polar_angle.assign(places, 0.0);
    bank.azimuthal_angle.assign(places, 0.0);
    bank.dead_time.assign(places, 0.0);
    bank.crate.assign(places, 0);
    bank.slot.assign(places, 0);
    for (std::int32_t s = r.first; s <= r.last; ++s) {
      const auto& dets = dets_of_spec[static_cast<std::size_t>(s)];
      for (std::size_t j = 0; j < dets.size(); ++j) {
        // Places run row by row: with r.first = 4 and 2 columns, the second detector of spectrum 6
        // lands at 2 * 2 + 1 = 5.
        const std::size_t at = static_cast<std::size_t>(s - r.first) * cols + j;
        const RawDetector& det = nx_det(dets[j]);
        bank.detector_number[at] = det.udet;
        bank.distance[at] = det.len2;
        bank.polar_angle[at] = det.tthe;
        bank.dead_time[at] = det.delt;
        bank.crate[at] = det.crate;
        bank.slot[at] = det.modn;
        c.order.push_back(dets[j]);
      }
    }
    bank.time_of_flight = boundaries;
    // places / cols is the number of spectra, since counts belong to a spectrum and not to each of
    // its detectors.
    bank.counts.reserve(static_cast<std::size_t>(nper) * places / cols * static_cast<std::size_t>(ntc));
    run.banks.push_back(std::move(bank));
  }

  // The counts of every period, spectrum 0 and channel 0 left out.
  const std::int64_t nval = static_cast<std::int64_t>(ntc) + 1;
  // With 4095 channels a spectrum takes 4096 words, so a block holds 1024 spectra. A spectrum
  // longer than the block size is still read, one at a time.
  const std::int64_t per_block = std::max<std::int64_t>(1, block_words / nval);
  std::vector<std::int32_t> buf(static_cast<std::size_t>(std::min<std::int64_t>(per_block, nsp1) * nval));
  // Monitor spectra keep -1; they are told apart by s <= nmon before this table is used.
  std::vector<std::int32_t> owner(static_cast<std::size_t>(nsp1) + 1, -1);  // bank of each spectrum
  for (std::size_t b = 0; b < banks.size(); ++b)
    for (std::int32_t s = banks[b].first; s <= banks[b].last; ++s)
      owner[static_cast<std::size_t>(s)] = static_cast<std::int32_t>(b);
  std::int64_t channel0 = 0;
  for (std::int32_t p = 1; p <= nper; ++p) {
    // The counts are appended without an index, so periods, blocks and spectra must be visited in
    // ascending order. Any other order would put the counts in the wrong places.
    for (std::int32_t s0 = 1; s0 <= nsp1; s0 += static_cast<std::int32_t>(per_block)) {
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(per_block, nsp1 - s0 + 1));
      // Each period takes nsp1 + 1 places in the library's numbering, spectrum 0 included. With 10
      // spectra, spectrum 1 of period 2 is number 1 * 11 + 1 = 12.
      const std::int64_t first =
          static_cast<std::int64_t>(p - 1) * (static_cast<std::int64_t>(nsp1) + 1) + s0;
      err = raw_error::ok;
      getdat(f.name, static_cast<std::int32_t>(first), n, buf.data(), static_cast<std::int32_t>(buf.size()),
             err);
      if (!delivered(err))
        refuse(f, "cannot read the counts of spectra " + std::to_string(s0) + " to " +
                      std::to_string(s0 + n - 1) + " of period " + std::to_string(p) + " (error code " +
                      std::to_string(err) + ")");
      for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t s = s0 + i;
        const std::int32_t* v = buf.data() + static_cast<std::int64_t>(i) * nval;
        // A spectrum is counted once for every period in which its channel 0 is not zero.
        if (v[0] != 0) ++channel0;
        for (std::int64_t k = 1; k < nval; ++k)
          if (v[k] < 0)
            refuse(f, "spectrum " + std::to_string(s) + " of period " + std::to_string(p) +
                          " holds the count " + std::to_string(v[k]) + " in channel " + std::to_string(k) +
                          "; NeXus counts lie in 0 to 2147483647");
        std::vector<std::int32_t>& to =
            s <= nmon ? run.monitors[static_cast<std::size_t>(s) - 1].counts
                      : run.banks[static_cast<std::size_t>(owner[static_cast<std::size_t>(s)])].counts;
        // Starting at v + 1 leaves channel 0 out, so exactly ntc counts are added.
        to.insert(to.end(), v + 1, v + nval);
      }
    }
  }
  if (channel0 > 0)
    warnings.push_back(
        std::to_string(channel0) +
        " spectra hold counts in channel 0, which a NeXus run does not carry (they are read as 0)");
  return c;
}
