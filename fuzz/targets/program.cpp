// The whole job (morlavine_new) with one run file of arbitrary contents, as
// the reference run or as a run screened against a sound reference run:
// set-up, time channels, calibration, groups, counts, spikes, ratios,
// screening and result files; with the control file's settings and the
// files of an earlier pass from the input too.
//
// Input: one byte of settings, then parts separated by lines "%%":
//   1  the run file
//   2  lines 7 to 11 of the control file (monitor spectrum, spike channels,
//      spike threshold, screening limits, start mode); sound ones when empty
//   3  the period fields of the run lines, blank-separated (from the
//      settings when empty)
//   4  spec.bad and 5 spike.dat of an earlier pass (absent when empty)
// Settings:
//   bit 0    the file is the reference run (else the second of two runs)
//   bit 1    RAW files read on demand through the stream
//   bit 2    the sound run's counts compressed
//   bits 3-4 the period given for the file's run (0 to 3)
//   bit 5    a third run: the sound run once more
// The run names stay fixed: the result files are named after them.
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "driver/morlavine_new.h"
#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "records/records.h"

namespace {

// The sound run: 20 detectors on 20 spectra in two modules, 30 channels,
// two periods, counts that vary from spectrum to spectrum.
void write_sound_runs() {
  RawRun r = sample_run(20, 20, 30, 2);
  for (std::int32_t d = 0; d < 20; ++d) r.crat[static_cast<std::size_t>(d)] = 1 + d / 10;
  for (std::size_t s = 0; s < r.counts.size(); ++s)
    for (std::size_t c = 0; c < r.counts[s].size(); ++c)
      r.counts[s][c] = static_cast<std::int32_t>(100 + (s * 7 + c * 13) % 50);
  r.rvpb[23] = 12.0f;
  write_raw("sound.raw", r);
  r.compression = 1;
  write_raw("soundc.raw", r);
  fuzz::put_file("groups.grp",
                 "2\n"
                 "-10 1 2 3 4 5 6 7 8 9 10\n"
                 "2 11 20\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::start();
  static const bool written = (write_sound_runs(), true);
  (void)written;
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::vector<std::string> part = fuzz::split_parts(fuzz::as_text(data + 1, size - 1), 5);
  fuzz::put_file("fuzzed.raw", part[0]);
  fuzz::put_file("spec.bad", part[3], true);
  fuzz::put_file("spike.dat", part[4], true);

  // The run lines, with the periods of part 3 where it gives them.
  std::vector<std::string> periods;
  {
    std::string token;
    for (const char ch : part[2] + " ") {
      if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') {
        if (!token.empty()) periods.push_back(token);
        token.clear();
      } else {
        token += ch;
      }
    }
  }
  const auto period = [&](std::size_t k, const std::string& fallback) {
    return k < periods.size() ? periods[k] : fallback;
  };
  const std::string sound = (flags & 4) ? "soundc.raw" : "sound.raw";
  std::vector<std::string> run_line;
  const std::string fuzzed_period = std::to_string((flags >> 3) & 3);
  if (flags & 1) {
    run_line = {"fuzzed.raw " + period(0, fuzzed_period), sound + " " + period(1, "1")};
  } else {
    run_line = {sound + " " + period(0, "1"), "fuzzed.raw " + period(1, fuzzed_period)};
  }
  if (flags & 32) run_line.push_back(sound + " " + period(2, "2"));
  std::string runs;
  for (const std::string& r : run_line) runs += r + " !\n";
  const std::string settings = part[1].empty() ? "3\n2 -1\n3.0\n3.0 2.0\n1\n" : part[1];
  fuzz::put_file("morlavine.dat",
                 "'x' '!' '../'\n"
                 "TESTINST ! instrument\n"
                 "fuzzed run !\n"
                 "./ ! data directory\n"
                 "none !\n"
                 "groups.grp !\n" +
                     settings + runs);

  reset_records();
  reset_rawfile();
  if (flags & 2)
    setenv("G_MAX_BUFFER_SIZE", "0", 1);
  else
    unsetenv("G_MAX_BUFFER_SIZE");
  fuzz::run_stage([] { morlavine_new(); });
  return 0;
}
