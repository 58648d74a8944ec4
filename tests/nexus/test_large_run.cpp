// A NeXus run of more spectra, detectors and group members than a RAW run
// may have is screened whole; one whose spectrum numbers the result files
// cannot write ends the job with status 1 saying why, before any result file
// is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "nexuswriter/nexus_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

constexpr std::int32_t ntc = 4;

// Run r: monitors 1 and 2, then one bank of `rows` spectra (3 onwards) of
// two detectors each. Spectrum `dead` counts nothing from run 2 on.
NxRun large_run(int r, std::int32_t rows, std::int32_t dead) {
  NxRun run;
  run.title = "large " + std::to_string(r);
  run.run_id = NxRunId::run_number;
  run.run_number = 700 + r;
  run.pre_sample_flightpath = 12.5;
  run.ntc = ntc;
  std::vector<double> tof;
  for (int k = 0; k <= ntc; ++k) tof.push_back(1000.0 + 250.0 * k);
  const double beam = 1.0 + 0.25 * (r - 1);
  for (int m = 1; m <= 2; ++m) {
    NxMonitor mon;
    mon.name = "monitor_" + std::to_string(m);
    mon.detector_number = {m};
    mon.distance = -1.0;
    for (int k = 0; k < ntc; ++k) mon.counts.push_back(static_cast<std::int32_t>(beam * 4000 / m));
    run.monitors.push_back(mon);
  }
  NxBank bank;
  bank.name = "bank1";
  bank.rows = rows;
  bank.columns = 2;
  for (std::int32_t row = 0; row < rows; ++row) {
    const std::int32_t spectrum = 3 + row;
    bank.detector_number.push_back(100 + 2 * row);
    bank.detector_number.push_back(101 + 2 * row);
    // Later runs scatter a little, evenly within +-0.5 %, spectrum by spectrum.
    const std::uint32_t h = static_cast<std::uint32_t>(spectrum) * 2654435761u + static_cast<std::uint32_t>(r) * 40503u;
    const double scatter = 1.0 + (r > 1 ? 0.01 * ((h >> 8) % 1000 / 1000.0 - 0.5) : 0.0);
    const double f = (r >= 2 && spectrum == dead) ? 0.0 : scatter;
    for (int k = 0; k < ntc; ++k)
      bank.counts.push_back(static_cast<std::int32_t>(f * beam * (2000 + 3 * (k % 3))));
  }
  bank.time_of_flight = tof;
  bank.distance = {1.5};
  bank.polar_angle = {90.0};
  run.banks.push_back(bank);
  return run;
}

struct Job {
  int status = 0;
  std::string out, err;
};

// A job of runs 1 to 3 in the current directory, the spectra of the bank in
// groups of 3 000 (fewer in the last).
Job run_job(std::int32_t rows, std::int32_t dead) {
  fs::create_directories("data");
  write_file("morlavine.dat",
             "'x' '!' '../'\nLGTEST ! instrument\nlarge job !\ndata/ ! data directory\n"
             "none ! no calibration file\ngroups.grp !\n1   ! monitor spectrum\n2  -1\n5.0\n"
             "3.0  2.0  ! screening limits\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
  std::string grp = std::to_string((rows + 2999) / 3000) + "\n";
  for (std::int32_t first = 3; first <= rows + 2; first += 3000)
    grp += "2 " + std::to_string(first) + " " + std::to_string(std::min(first + 2999, rows + 2)) + "\n";
  write_file("groups.grp", grp);
  for (int r = 1; r <= 3; ++r)
    write_nexus_run("data/run" + std::to_string(r) + ".nxs", large_run(r, rows, dead));
  Job j;
  j.status = run_command("'" + binary() + "' > job.out 2> job.err");
  j.out = read_file("job.out");
  j.err = read_file("job.err");
  if (std::getenv("MV_KEEP")) fs::copy(".", std::getenv("MV_KEEP"), fs::copy_options::recursive);
  return j;
}

// The mark of spectrum s in spec.bad (one "1x,i5,1x,i8" record per spectrum).
std::int32_t mark_of(const std::string& spec_bad, std::int32_t s) {
  std::size_t at = 0;
  for (std::int32_t k = 1; k < s; ++k) at = spec_bad.find('\n', at) + 1;
  return std::atoi(spec_bad.substr(at + 6, 9).c_str());
}

}  // namespace

// 12 002 spectra, 24 002 detectors and groups of 3 000: every limit of a
// RAW run passed. The dead spectrum, far past 8 500, is found.
TEST(LargeNexusRun, ScreenedWholeAndItsFaultFound) {
  TempDir tmp;
  const std::int32_t rows = 12000;
  const Job j = run_job(rows, 11000);
  ASSERT_EQ(j.status, 0) << j.out << j.err;
  const std::string spec_bad = read_file("spec.bad");
  EXPECT_NE(mark_of(spec_bad, 11000), 0);
  for (const std::int32_t s : {3, 4, 8600, 10999, 11001, 12002}) EXPECT_EQ(mark_of(spec_bad, s), 0) << s;
  EXPECT_EQ(spec_bad.substr(spec_bad.rfind('\n', spec_bad.size() - 2) + 1, 7), " 12002 ");
  const std::string listing = read_file("varnek_run_par.dat");
  EXPECT_NE(listing.find(" No. of spectra =  12002"), std::string::npos) << listing.substr(0, 300);
  EXPECT_NE(listing.find(" No. of detectors =  24002"), std::string::npos);
  // Each group keeps all its good members.
  const std::string grp = read_file("run3.grp");
  EXPECT_EQ(grp.substr(0, 16), "     4\r\n  -3000 ") << grp.substr(0, 40);
  EXPECT_NE(grp.find("\r\n  -2999 "), std::string::npos);
  EXPECT_NE(j.out.find(" 11999 spectra in  4 groups to file run3.grp"), std::string::npos) << j.out;
}

// Spectrum numbers (spec.bad) or detector indices (varnek_run_par.dat) the
// result files cannot write in their five columns: status 1, said on both
// outputs, and no result file written.
TEST(LargeNexusRun, MoreThanTheResultFilesNumberStop) {
  struct Case {
    std::int32_t rows;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {99998, "  No. of spectra,  100000  greater than dimension  99999",
       "the reference run data/run1.nxs has 100000 spectra, more than the 99999 spectrum "
       "numbers in spec.bad the result files can number (five columns)"},
      {50000, "  No. of detectors,  100002  greater than dimension  99999",
       "the reference run data/run1.nxs has 100002 detectors, more than the 99999 detector "
       "indices in varnek_run_par.dat the result files can number (five columns)"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const Job j = run_job(c.rows, 0);
    EXPECT_EQ(j.status, 1) << c.rows << j.err;
    EXPECT_NE(j.out.find(c.out), std::string::npos) << j.out;
    EXPECT_NE(j.err.find(c.err), std::string::npos) << j.err;
    EXPECT_FALSE(fs::exists("spec.bad"));
    EXPECT_FALSE(fs::exists("varnek_run_par.dat"));
  }
}
