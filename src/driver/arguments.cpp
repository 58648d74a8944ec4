// The program's arguments: --help, --version and --tof-bins.
#include "driver/arguments.h"

#include <cstdio>
#include <string>

namespace {

// Adjacent literals join into one string, so each line of the text carries its own \n, the last
// one too: fputs adds none. It goes out through fputs, not as a printf format, so a percent sign
// in it would need no doubling.
const char* const usage_text =
    "usage: morlavine_new [--tof-bins LOW,STEP,HIGH] [--l1 METRES] | --help | --version\n"
    "\n"
    "Screens the spectra of a diffractometer's runs for bad spectra and spikes.\n"
    "Run it in a working directory that holds morlavine.dat.\n"
    "\n"
    "  --tof-bins LOW,STEP,HIGH  time channels (microseconds) for NeXus runs\n"
    "         recorded as events: from LOW, each STEP wide (STEP > 0) or 1 + |STEP|\n"
    "         times as wide as the one before (STEP < 0), the last ending at HIGH\n"
    "         (shortened if need be). An event run takes, in this order: this\n"
    "         option (which replaces the file's own boundaries, with a warning),\n"
    "         the boundaries of its detector groups (time_of_flight), the\n"
    "         reference run's; with none of them the job ends (status 2).\n"
    "         An event lies in channel j when t(j-1) <= t < t(j), its time\n"
    "         compared in its own precision with the boundaries as 32-bit reals.\n"
    "  --l1 METRES  the incident flight path (metres, above 0) of NeXus runs whose\n"
    "         files give none; it replaces one a file gives, with a warning.\n"
    "\n"
    "Reads:   morlavine.dat; the run files it names (data directory + run name;\n"
    "         RAW files, or NeXus files, which begin with the HDF5 signature);\n"
    "         the calibration and groups files it names; spec.bad and spike.dat\n"
    "         when the start mode continues an earlier job; dec.dec for D4C.\n"
    "Writes:  in the working directory: varnek_run_par.dat, deadtime.cor,\n"
    "         varnek_sam_tcb.dat, varnek_calib.dat, varnek_grp.dat, the groups\n"
    "         file's .cal, get_ratio_new.dat, spec.bad, spike.dat, and for every\n"
    "         run its .rat, .bad and .grp files. A file is replaced only when its\n"
    "         new version is complete. Last, the job record morlavine.job: how the\n"
    "         job ended, and the size and content hash of the files it read and\n"
    "         wrote.\n"
    "Standard output: the job's progress lines and echoes (keep it as the log).\n"
    "Standard error:  warnings (what was passed over or replaced), the reason\n"
    "         for an early end, and a progress line when it is a terminal.\n"
    "\n"
    "Environment:\n"
    "  MORLAVINE_THREADS    threads for the screening (default: the CPUs the\n"
    "                       process may use; 1: single-threaded)\n"
    "  G_MAX_BUFFER_SIZE    largest RAW file buffer, in bytes\n"
    "  G_FOPEN_BUFFER_SIZE  stream buffer of the RAW reader, in bytes\n"
    "  MORLAVINE_HDF5_LIMIT seconds one read of a NeXus run may take inside the\n"
    "                       HDF5 library before the job ends (default 60)\n"
    "  MORLAVINE_TIMES      when set: the wall time of each phase of the job on\n"
    "                       standard error at its end\n"
    "\n"
    "Exit status:\n"
    "  0  every stage ran to its end\n"
    "  1  a stage stopped the job (a limit exceeded, a required file missing,\n"
    "     a value refused); its message is on standard output, the reason on\n"
    "     standard error\n"
    "  2  an input/output error, an unusable control file or run, a bad\n"
    "     argument, or another job running in this directory\n"
    "  128 + the signal  SIGINT, SIGTERM or SIGHUP ended the job (130 for\n"
    "     SIGINT); the file being written is given up\n";

// Arguments: --help and --version answer and end; --tof-bins gives the
// event runs' channels (`tof_bins`); anything else is a usage error. None of
// them reads or writes a file. -1: run the job.
}  // namespace

// The accepted forms are tested first, each with an exact argument count. What falls through is
// already refused, and the loop below only looks for the words of the message. The program's own
// name must not be in `args`, since an empty span means a plain run.
int answer_arguments(std::span<const std::string> args, std::string_view version,
                     std::string& bins) {
  // Cleared before any return, so a text left by the caller cannot pass for an option given here.
  bins.clear();
  if (args.empty()) return -1;
  const std::string& a = args[0];
  if (args.size() == 1 && (a == "--help" || a == "-h")) {
    std::fputs(usage_text, stdout);
    // Output is buffered, so a failed write may show only at the flush; its result therefore
    // decides between 0 and 2.
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (args.size() == 1 && (a == "--version" || a == "-V")) {
    // A string_view need not end in a null character, so the precision bounds what printf reads.
    std::printf("morlavine_new %.*s\n", static_cast<int>(version.size()), version.data());
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  // The value is handed on as text; its three numbers are not examined here.
  if (args.size() == 2 && a == "--tof-bins") {
    bins = args[1];
    return -1;
  }
  if (args.size() == 1 && a.starts_with("--tof-bins=")) {
    // 11 is the length of "--tof-bins=", so "--tof-bins=5,10,200" leaves "5,10,200".
    bins = a.substr(11);
    return -1;
  }
  // A usage error in the words of every tool: the first argument that is
  // none of the program's, or what is wrong with the ones given.
  std::string why = "--help and --version go alone, --tof-bins once";
  // Stops at the first argument at fault. When each one is known by itself, as in "--help
  // --version", the loop runs out and the default message about their combination stands.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& x = args[i];
    // Tested ahead of the next case, which would step over a value that is not there and end the
    // loop with the default message.
    if (x == "--tof-bins" && i + 1 == args.size()) {
      why = "--tof-bins needs a value";
      break;
    }
    if (x == "--tof-bins") {
      // Steps over the option's value so that it is not judged as an argument. In "--tof-bins
      // -5,1,9 --help" the text "-5,1,9" would otherwise be called an unknown option.
      ++i;
      continue;
    }
    if (x.starts_with("--tof-bins=") || x == "--help" || x == "-h" || x == "--version" || x == "-V") continue;
    // A lone "-" counts as an unexpected argument, "-x" as an unknown option.
    why = (x.size() > 1 && x[0] == '-' ? "unknown option " : "unexpected argument ") + x;
    break;
  }
  std::fprintf(stderr, "morlavine_new: %s; see --help\n", why.c_str());
  return 2;
}

