// raw2nexus: a RAW run file as a NeXus histogram run, with its detector
// calibration file rewritten for the detectors the NeXus file carries.
//
// Exit status 0 when the files were written, 2 on a usage error or when a
// file cannot be read, converted or written.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "nexuswriter/nexus_writer.h"
#include "nexuswriter/run_size.h"
#include "text/text.h"

#ifndef MORLAVINE_VERSION
// Fallback for a build that defines no version, so the file still compiles; only --version prints
// it.
#define MORLAVINE_VERSION "unknown"
#endif

namespace {

const char* usage_text =
    "usage: raw2nexus IN.raw OUT.nxs [--gzip N] [--calib IN.cal OUT.cal] [--banks a-b,c-d,...]\n"
    "                 [--max-gb G]\n"
    "       raw2nexus --help | --version\n"
    "\n"
    "Writes the RAW run IN.raw as the NeXus (HDF5) histogram run OUT.nxs: its monitor\n"
    "spectra (which must be spectra 1 to NMON) as NXmonitor groups monitor_1, ..., the\n"
    "other spectra as rows of NXdetector banks, every period, the boundaries in\n"
    "microseconds. Detectors that feed no spectrum are left out.\n"
    "\n"
    "  --gzip N              counts deflate-compressed at level N (1 to 9) in chunks of\n"
    "                        whole rows; 0 (the default) stores them contiguous\n"
    "  --calib IN.cal OUT.cal  rewrites the detector calibration file IN.cal for the\n"
    "                        detectors of OUT.nxs, in its detector order (a spectrum\n"
    "                        file, *.calib*, is copied unchanged)\n"
    "  --banks a-b,c-d,...   the banks as consecutive ranges of spectra, from the first\n"
    "                        spectrum after the monitors to the last; default: consecutive\n"
    "                        spectra whose detectors share a crate\n"
    "  --max-gb G            refuse to write a file whose counts take more than G\n"
    "                        gigabytes before compression (default 4), saying how\n"
    "                        big it would be\n"
    "\n"
    "OUT.nxs is written under a temporary name beside it and renamed when complete:\n"
    "a conversion that fails or is killed leaves no file under that name. Its size\n"
    "is about 4 bytes per channel of every spectrum and period, less when deflated.\n";

// A usage error: one line on standard error, status 2.
int usage(const std::string& why) {
  // The reason can hold text typed by the user, so it goes through %s: a percent sign in it is
  // printed as it stands, not read as a format.
  std::fprintf(stderr, "raw2nexus: %s; see --help\n", why.c_str());
  return 2;
}

// For errors met once the arguments have been accepted: the same status 2 as usage(), without the
// pointer to --help. Standard output is closed before the message is written.
int failure(const std::string& why) {
  close_all_out();
  std::fprintf(stderr, "raw2nexus: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string cal_in, cal_out, banks_text;
  int gzip = 0;
  double max_gb = default_max_gb;
  // An option takes its values by advancing i, so a value is never looked at as an option itself.
  // When an option is repeated, the last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      write_lines(std_out(), usage_text);
      close_all_out();
      return 0;
    } else if (a == "--version" || a == "-V") {
      write_record(std_out(), std::string("raw2nexus ") + MORLAVINE_VERSION);
      close_all_out();
      return 0;
    } else if (a == "--gzip") {
      if (i + 1 >= argc) return usage("--gzip needs a level from 0 to 9");
      const char* t = argv[++i];
      auto [p, ec] = std::from_chars(t, t + std::strlen(t), gzip);
      // from_chars stops at the first character that is no part of the number, so the whole
      // argument was used only if p is at the terminating zero: "6" passes, "6x" stops at the x,
      // and "12" parses but is above 9.
      if (ec != std::errc() || *p != '\0' || gzip < 0 || gzip > 9)
        return usage("--gzip needs a level from 0 to 9, not " + std::string(t));
    } else if (a == "--calib") {
      // Both names must follow: with argc 5 and --calib at index 3, 3 + 2 reaches argc and the
      // option is refused.
      if (i + 2 >= argc) return usage("--calib needs two files, IN.cal and OUT.cal");
      cal_in = argv[++i];
      cal_out = argv[++i];
    } else if (a == "--max-gb") {
      if (i + 1 >= argc) return usage("--max-gb needs a number of gigabytes");
      char* end = nullptr;
      max_gb = std::strtod(argv[++i], &end);
      // strtod also accepts "nan" and "inf". Writing the test as !(max_gb > 0.0) refuses a NaN,
      // for which every comparison is false, and the upper limit refuses infinity.
      if (end == argv[i] || *end != '\0' || !(max_gb > 0.0) || max_gb > 1e6)
        return usage("--max-gb needs a number of gigabytes above 0, not " + std::string(argv[i]));
    } else if (a == "--banks") {
      if (i + 1 >= argc) return usage("--banks needs ranges of spectra, a-b,c-d,...");
      banks_text = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      // A lone "-" also lands here, as a file name, because an option needs at least two
      // characters.
      files.push_back(a);
    }
  }
  // Counted after the loop, so options may stand before, between or after the two files.
  if (files.size() != 2) return usage("give one RAW file and one NeXus file");
  std::vector<BankRange> banks;
  // Parsed before the RAW file is opened, so a mistyped range is reported as a usage error.
  // Without ranges, banks stays empty and convert_raw groups the spectra by crate.
  if (!banks_text.empty()) {
    try {
      banks = parse_bank_ranges(banks_text);
    } catch (const std::exception& e) {
      return usage(std::string("--banks: ") + e.what());
    }
  }
  try {
    RawConversion c = convert_raw(files[0], banks);
    c.run.gzip = gzip;
    for (const std::string& w : c.warnings)
      std::fprintf(stderr, "raw2nexus: warning: %s: %s\n", files[0].c_str(), w.c_str());
    const NxRunSize size = nexus_run_size(c.run);
    // Checked before anything is written. Gigabytes are decimal: a limit of 4 allows exactly
    // 4,000,000,000 bytes and refuses one more.
    if (static_cast<double>(size.bytes) > max_gb * 1e9) return failure(too_big(files[1], size, max_gb));
    write_nexus_run(files[1], c.run);
    if (!cal_in.empty())
      for (const std::string& w : convert_calibration(cal_in, cal_out, c))
        std::fprintf(stderr, "raw2nexus: warning: %s\n", w.c_str());
    // Monitors are not in the banks, so they are not counted here: banks of 100 and 150 rows give
    // 250 spectra.
    std::size_t rows = 0;
    for (const NxBank& b : c.run.banks) rows += static_cast<std::size_t>(b.rows);
    // c.order has one entry per NeXus detector, so the total leaves out detectors that feed no
    // spectrum; c.detectors would count them too.
    write_record(std_out(), "Wrote " + files[1] + ": " + std::to_string(c.run.monitors.size()) +
                                " monitors and " + std::to_string(rows) + " spectra in " +
                                std::to_string(c.run.banks.size()) + " banks, " +
                                std::to_string(c.order.size()) + " detectors, " + std::to_string(c.run.nper) +
                                " periods of " + std::to_string(c.run.ntc) + " channels" +
                                (cal_in.empty() ? "" : "; " + cal_out));
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  close_all_out();
  return 0;
}
