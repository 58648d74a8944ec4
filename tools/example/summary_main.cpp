// morlavine_summary: a short summary of a screening result (spec.bad,
// spike.dat, the ".rat" and ".bad" files of the runs morlavine.dat lists),
// its JSON form for scripts, optionally checked against the fault list of
// the example, and the masks of the bad detectors and spectra for the next
// reduction step.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "example/mask.h"
#include "example/summary.h"
#include "text/text.h"

#ifndef MORLAVINE_VERSION
// Used when the build passes no version of its own. A replacement has to be a string literal as
// well, since --version appends it to a std::string.
#define MORLAVINE_VERSION "unknown"
#endif

namespace {

// The option rules and status numbers given here are carried out in main, mark_list and
// print_summary, so a change to either side has to be made in both.
const char* usage_text =
    "usage: morlavine_summary [DIR] [--expect FAULTS] [--json FILE|-] [--every-spectrum]\n"
    "                         [--tof-counts N]\n"
    "                         [--masks] [--mask-xml FILE] [--mask-spectra FILE]\n"
    "                         [--marks LIST] [--spikes N]\n"
    "       morlavine_summary --help | --version\n"
    "\n"
    "Sums up the screening result in DIR (default: the working directory) for the\n"
    "runs that DIR/morlavine.dat lists: one line per marked or spiky spectrum (its\n"
    "detectors, angles, group, the reason for its mark and the run that set it),\n"
    "where the spikes are, and says when the result files are missing or left by\n"
    "an earlier job. With --expect, compares the marks and spike counts with a fault\n"
    "list written by morlavine_example.\n"
    "\n"
    "  --json FILE          write the summary in JSON form to FILE (- : standard\n"
    "                       output, which then holds the JSON alone)\n"
    "  --every-spectrum     the JSON form also holds every spectrum's group, marks,\n"
    "                       ratios and errors in each run, and the detector table\n"
    "  --tof-counts N       the JSON form also holds the counts against time of\n"
    "                       flight of the N marked or spiky spectra morlavine_report\n"
    "                       shows, in the runs it shows them from, read in the same\n"
    "                       pass as the spikes are located\n"
    "  --masks              write DIR/mask.xml and DIR/mask.msk (the XML mask only\n"
    "                       where the job has a detector table)\n"
    "  --mask-xml FILE      write a detector mask in Mantid's XML mask format: the\n"
    "                       user detector numbers (UDET) of every detector feeding a\n"
    "                       masked spectrum, from the reference run (not for D4C)\n"
    "  --mask-spectra FILE  write the masked spectrum numbers as ranges (the .msk form)\n"
    "  --marks LIST         the marks that mask a spectrum, comma-separated, each\n"
    "                       of -2, -1, 1, 2 (default: every mark but 0; for\n"
    "                       instance -1,1)\n"
    "  --spikes N           also mask the spectra with a spike count of N or more\n"
    "                       (by default spiky spectra are masked only for a mark)\n"
    "\n"
    "Current is judged by content from the job record DIR/morlavine.job: the last\n"
    "job ran to its end, and the control, calibration, groups and run files it read\n"
    "and the result files it wrote are unchanged (size and content hash), whatever\n"
    "their times. Without a record: by the files' times.\n"
    "\n"
    "Status 0: the result is current (and agrees with FAULTS). 1: it is not current\n"
    "(the record says why; without one, a listed run's .rat or .bad file is missing\n"
    "or older than the job, or spec.bad is older than morlavine.dat or\n"
    "varnek_run_par.dat), or it differs from FAULTS.\n"
    "2: the result cannot be read, a mask or the JSON form cannot be written from it\n"
    "(files missing, not current, or of different spectrum counts), or a usage error.\n";

// The usage text on standard output, one record per line.
void help() {
  write_lines(std_out(), usage_text);
  close_all_out();
}

// A usage error: one line on standard error, status 2.
int usage(const std::string& why) {
  // Returning the status lets a caller report and leave in one statement, as in "return
  // usage(...)".
  std::fprintf(stderr, "morlavine_summary: %s; see --help\n", why.c_str());
  return 2;
}

// An argument that is none of the tool's.
int unknown(const std::string& a) {
  // The size test makes a lone "-" an unexpected argument, while "-x" is an unknown option.
  return usage((a.size() > 1 && a[0] == '-' ? "unknown option " : "unexpected argument ") + a);
}

// True only when the whole of s is one decimal integer that fits 32 bits: "12x", "+3", " 3" and ""
// all fail. Digits ahead of trailing text are still stored, so "12x" leaves 12 in out; callers
// must go by the result, not by out.
bool whole_number(std::string_view s, std::int32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// "-1,1,2": the marks; false when an item is not one of the marks the
// screening gives (-2, -1, 1, 2).
bool mark_list(std::string_view s, std::vector<std::int32_t>& out) {
  // A repeated --marks replaces the earlier list instead of adding to it.
  out.clear();
  for (;;) {
    // For "-1,1,2" the comma is at 2, so "-1" is read and "1,2" is left. In the last item find
    // gives npos, and substr then takes the rest. A trailing comma, as in "1,", leaves an empty
    // item, which whole_number refuses.
    const std::size_t comma = s.find(',');
    std::int32_t m = 0;
    if (!whole_number(s.substr(0, comma), m) || m == 0 || m < -2 || m > 2) return false;
    out.push_back(m);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  SummaryOptions o;
  // An alias into o, so what is set through masks reaches print_summary with the other options.
  MaskOptions& masks = o.masks;
  bool have_dir = false, have_marks = false, defaults = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    // A missing value is caught here, so the message names the option instead of calling it
    // unknown. Whatever follows counts as the value, even another option: "--json --masks" names a
    // file "--masks".
    for (const char* takes_value : {"--expect", "--json", "--mask-xml", "--mask-spectra", "--marks", "--spikes", "--tof-counts"})
      if (a == takes_value && !has_value) return usage(a + " needs a value");
    if (a == "--expect" && has_value) {
      o.expect = argv[++i];
    } else if (a == "--json" && has_value) {
      o.json = argv[++i];
      // An empty name stands for "no JSON form" in the checks after the loop, so it cannot be let
      // through as a file name.
      if (o.json.empty()) return usage("--json needs a file name, or - for standard output");
    } else if (a == "--every-spectrum") {
      o.every_spectrum = true;
    } else if (a == "--tof-counts" && has_value) {
      // Zero is accepted and still counts as given: the check after the loop takes only a negative
      // number for an absent option.
      if (!whole_number(argv[++i], o.tof_counts) || o.tof_counts < 0)
        return usage(std::string("--tof-counts needs a number of spectra, 0 or more, not ") + argv[i]);
    } else if (a == "--masks") {
      // Only noted here, because DIR may come later on the command line and the default file names
      // are built from it.
      defaults = true;
    } else if (a == "--mask-xml" && has_value) {
      masks.xml_file = argv[++i];
    } else if (a == "--mask-spectra" && has_value) {
      masks.spectra_file = argv[++i];
    } else if (a == "--marks" && has_value) {
      if (!mark_list(argv[++i], masks.marks))
        return usage(std::string("--marks needs marks of -2, -1, 1, 2 separated by commas, not ") + argv[i]);
      have_marks = true;
    } else if (a == "--spikes" && has_value) {
      // Zero is refused because the check after the loop reads a value above 0 as "--spikes was
      // given".
      if (!whole_number(argv[++i], masks.min_spikes) || masks.min_spikes < 1)
        return usage(std::string("--spikes needs a spike count of 1 or more, not ") + argv[i]);
    } else if (a == "--help" || a == "-h") {
      // Acts at once: arguments after --help are never looked at, but a usage error before it has
      // already returned status 2.
      help();
      return 0;
    } else if (a == "--version" || a == "-V") {
      write_record(std_out(), std::string("morlavine_summary ") + MORLAVINE_VERSION);
      close_all_out();
      return 0;
    } else if (!a.empty() && a[0] != '-' && !have_dir) {
      // Only the first plain argument becomes the directory; a second one falls through to
      // unknown().
      dir = a;
      have_dir = true;
    } else {
      return unknown(a);
    }
  }
  {
    std::error_code ec;
    // The error_code form does not throw on a failed lookup, which matters because this runs
    // outside the try block below. A path that is absent or cannot be examined simply gives false.
    if (!std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "morlavine_summary: %s is not a directory\n", dir.c_str());
      return 2;
    }
  }
  if (defaults) {
    // A name given with --mask-xml wins over the default, whichever option came first. The flag is
    // set only for the default name, so a file asked for by name is not made optional here.
    if (masks.xml_file.empty()) {
      masks.xml_file = (std::filesystem::path(dir) / default_mask_xml).string();
      masks.xml_if_possible = true;
    }
    if (masks.spectra_file.empty()) masks.spectra_file = (std::filesystem::path(dir) / default_mask_spectra).string();
  }
  // Has to follow the filling in of the default names; before it, "--masks --spikes 3" would be
  // refused for having no mask file.
  if ((have_marks || masks.min_spikes > 0) && masks.xml_file.empty() && masks.spectra_file.empty())
    return usage("--marks and --spikes go with --masks, --mask-xml or --mask-spectra");
  if (o.every_spectrum && o.json.empty()) return usage("--every-spectrum goes with --json");
  if (o.tof_counts >= 0 && o.json.empty()) return usage("--tof-counts goes with --json");
  // With the JSON form on standard output, whatever else would go there
  // (the RAW library's reports) goes to standard error.
  if (o.json == "-") {
    // Text still buffered in stdout must leave before descriptor 1 is redirected, or it would come
    // out on standard error.
    std::fflush(stdout);
    // The order matters: dup first keeps the real standard output under a new descriptor, then
    // dup2 points 1 at standard error. The other way round, the original would be lost.
    const int fd = dup(1);
    if (fd < 0 || dup2(2, 1) < 0) {
      std::fprintf(stderr, "morlavine_summary: cannot set standard output aside: %s\n", std::strerror(errno));
      return 2;
    }
    // The kept descriptor becomes a stream of its own for the JSON, closed at the end of main.
    o.json_out = fdopen(fd, "w");
    if (o.json_out == nullptr) {
      std::fprintf(stderr, "morlavine_summary: cannot write to standard output: %s\n", std::strerror(errno));
      return 2;
    }
  }
  int status = 2;
  try {
    status = print_summary(dir, o);
    // Inside the try, so that an exception thrown while closing the output also ends in status 2.
    close_all_out();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morlavine_summary: %s\n", e.what());
    return 2;
  }
  // Buffered JSON may reach the disk or pipe only at this close, so a write failure can first show
  // here. It then overrides the status from print_summary.
  if (o.json_out != nullptr && std::fclose(o.json_out) != 0) {
    std::fprintf(stderr, "morlavine_summary: cannot write to standard output: %s\n", std::strerror(errno));
    return 2;
  }
  return status;
}
