// morlavine_example: writes the MVDIFF example (RAW or NeXus runs, groups and
// calibration files, morlavine.dat and the list of the faults put into the runs).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "example/example.h"
#include "text/text.h"

#ifndef MORLAVINE_VERSION
// Used when the build passes no version; --version then prints "morlavine_example unknown".
#define MORLAVINE_VERSION "unknown"
#endif

namespace {

// Ranges and defaults are typed out here, not taken from example.h, so a change to ExampleOptions
// or to the example_min and example_max constants needs the same change in this text.
const char* usage_text =
    "usage: morlavine_example [--out DIR] [--spectra N] [--channels N] [--runs N]\n"
    "                         [--format raw|nexus|events] [--plain | --compressed]\n"
    "                         [--gzip N] [--scale F] [--seed N] [--max-gb G]\n"
    "       morlavine_example --help | --version\n"
    "\n"
    "Writes a synthetic diffractometer's runs and the files that screen them\n"
    "into DIR (default work/example): data/MVD01001.raw ... (the first run is the\n"
    "reference), mvdiff.grp, mvdiff.cal, morlavine.dat and faults.txt, the faults\n"
    "put into the runs with the marks the screening must give them.\n"
    "\n"
    "  --spectra N   spectra, the two monitors included (600 to 8500; default 2000)\n"
    "  --channels N  time channels (1000 to 7499; default 1500)\n"
    "  --runs N      runs, the reference included (2 to 100; default 5)\n"
    "  --format F    raw (the default) or nexus: the runs as NeXus files\n"
    "                data/MVD01001.nxs ..., the two monitors as NXmonitor groups,\n"
    "                one NXdetector group per bank, mvdiff.cal for the detectors\n"
    "                they carry (the two spares left out)\n"
    "                events: the same NeXus runs with every count of the period\n"
    "                screened one event (an NXevent_data group in every group,\n"
    "                32-bit detector numbers and times), which gives the same\n"
    "                screening as the histograms\n"
    "  --plain       counts stored plainly (default: byte-relative compression;\n"
    "                NeXus: contiguous, default deflate level 4)\n"
    "  --gzip N      NeXus: deflate level of the counts or events (1 to 9; 0\n"
    "                contiguous)\n"
    "  --scale F     every count's expected value times F (0 < F <= 1; default 1):\n"
    "                fewer counts, and fewer events\n"
    "  --seed N      seed of the noise and of the choice of faulty spectra (default 1)\n"
    "  --max-gb G    refuse to write a run file whose counts or events take more than\n"
    "                G gigabytes before compression (default 4), saying how big it\n"
    "                would be\n"
    "\n"
    "Sizes at the defaults (2000 spectra, 1500 channels, 5 runs), all runs together:\n"
    "  raw            about 30 MB (compressed counts; --plain about 80 MB), seconds\n"
    "  nexus          about 40 MB (deflated; --gzip 0 about 80 MB), seconds\n"
    "  events         about 5e9 events a run, 40 GB a run before compression (some\n"
    "                 60 GB in all, hours): refused by --max-gb 4. --scale 0.01 gives\n"
    "                 about 5e7 events a run, some 600 MB in all, in about 2 minutes.\n"
    "Sizes grow with spectra x channels x runs, events also with --scale. Every run\n"
    "file is written under a temporary name beside it and renamed when complete: a\n"
    "generator that fails or is killed leaves no half-written file under a run's name.\n";

// A usage error: one line on standard error, status 2.
int usage(const std::string& why) {
  // The status is handed back so that main can leave from any branch with "return usage(...)".
  std::fprintf(stderr, "morlavine_example: %s; see --help\n", why.c_str());
  return 2;
}

// The usage text on standard output, one record per line.
void help() {
  write_lines(std_out(), usage_text);
  close_all_out();
}

// Accepts a text only when all of it is one number. "12x" stops at the x and gives false, as do an
// empty text, a leading blank or plus sign, and a number too large for T. For "12x" out already
// holds 12 by then, so a caller must not go on after false. A minus sign is refused when T is
// unsigned, as for the seed.
template <class T>
bool number(const char* text, T& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end && end != text;
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions o;
  // Arguments act in the order given: "--help --bogus" prints the help, "--bogus --help" is a
  // usage error. An option given twice keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it again as an option. The next word is
    // taken whatever it is: "--spectra --runs 3" tries "--runs" as the number and fails. A missing
    // value and a malformed one both give false, hence one message for the two.
    auto value = [&](auto& out) {
      if (i + 1 >= argc) return false;
      return number(argv[++i], out);
    };
    if (a == "--help" || a == "-h") {
      help();
      return 0;
    } else if (a == "--version" || a == "-V") {
      write_record(std_out(), std::string("morlavine_example ") + MORLAVINE_VERSION);
      close_all_out();
      return 0;
    } else if (a == "--out") {
      if (i + 1 >= argc) return usage("--out needs a directory");
      o.out_dir = argv[++i];
    } else if (a == "--spectra") {
      if (!value(o.spectra)) return usage("--spectra needs a whole number");
    } else if (a == "--channels") {
      if (!value(o.channels)) return usage("--channels needs a whole number");
    } else if (a == "--runs") {
      if (!value(o.runs)) return usage("--runs needs a whole number");
    } else if (a == "--scale") {
      if (i + 1 >= argc) return usage("--scale needs a number");
      char* end = nullptr;
      o.scale = std::strtod(argv[++i], &end);
      // strtod leaves end at the start when it finds no number, and before the terminating zero
      // when something follows one, as in "0.5x". No range is tested here.
      if (end == argv[i] || *end != '\0') return usage("--scale needs a number");
    } else if (a == "--max-gb") {
      if (i + 1 >= argc) return usage("--max-gb needs a number of gigabytes");
      char* end = nullptr;
      o.max_gb = std::strtod(argv[++i], &end);
      // Written as !(x > 0.0) because strtod accepts "nan", which would slip through a test for x
      // <= 0.0. The upper bound also stops "inf".
      if (end == argv[i] || *end != '\0' || !(o.max_gb > 0.0) || o.max_gb > 1e6)
        return usage("--max-gb needs a number of gigabytes above 0, not " + std::string(argv[i]));
    } else if (a == "--seed") {
      if (!value(o.seed)) return usage("--seed needs a whole number");
    } else if (a == "--format") {
      if (i + 1 >= argc) return usage("--format needs raw, nexus or events");
      const std::string f = argv[++i];
      if (f == "raw")
        o.format = ExampleFormat::raw;
      else if (f == "nexus")
        o.format = ExampleFormat::nexus;
      else if (f == "events")
        o.format = ExampleFormat::events;
      else
        return usage("--format needs raw, nexus or events, not " + f);
    } else if (a == "--gzip") {
      // In ExampleOptions -1 means that no level was given, so a typed -1 has to be refused here
      // or it would pass for the default.
      if (!value(o.gzip) || o.gzip < 0) return usage("--gzip needs a level from 0 to 9");
    } else if (a == "--plain") {
      o.compressed = false;
    } else if (a == "--compressed") {
      o.compressed = true;
    } else {
      // The size test makes a lone "-" an unexpected argument, not an unknown option.
      return usage((a.size() > 1 && a[0] == '-' ? "unknown option " : "unexpected argument ") + a);
    }
  }
  // Checked after the loop, on the final values, so the order of the options does not matter and
  // nothing has been written when they are refused.
  const std::string why = check_options(o);
  if (!why.empty()) return usage(why);
  try {
    const Example ex = plan_example(o);
    write_example(ex);
    // Kept inside the try so that an exception from closing the output also ends in a message and
    // status 2.
    close_all_out();
  } catch (const std::exception& e) {
    // A file that cannot be written (or a plan refused): status 2, as for
    // any input/output error of the tools.
    std::fprintf(stderr, "morlavine_example: %s\n", e.what());
    return 2;
  }
  return 0;
}
