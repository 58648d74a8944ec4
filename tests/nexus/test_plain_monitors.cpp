// Monitors written as plain datasets of the NXinstrument (as chopper files
// write them): one total each, its own total for the monitor
// normalisation, after the NXmonitor groups; other plain datasets named so
// are passed over, said. Fixtures by tools/nexuswriter, the datasets added
// with the HDF5 C library.
#include <gtest/gtest.h>

#include <hdf5.h>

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

constexpr std::int32_t ntc = 30;

// Run r: no NXmonitor group; bank1 (spectra 3 to 7 once the two plain
// monitors are added), spectrum 5 dead from run 2 on.
NxRun plain_run(int r) {
  NxRun run;
  run.title = "plain monitors " + std::to_string(r);
  run.run_id = NxRunId::run_number;
  run.run_number = 800 + r;
  run.pre_sample_flightpath = 12.5;
  run.ntc = ntc;
  const double beam = 1.0 + 0.25 * (r - 1);
  NxBank bank;
  bank.name = "bank1";
  bank.rows = 5;
  for (int row = 0; row < bank.rows; ++row) {
    bank.detector_number.push_back(11 + row);
    const std::int32_t spectrum = 3 + row;
    const double scatter = 1.0 + (r > 1 ? 0.004 * ((spectrum * 7 + r * 3) % 5 - 2) : 0.0);
    const double f = (r >= 2 && spectrum == 5) ? 0.0 : scatter;
    for (int k = 0; k < ntc; ++k)
      bank.counts.push_back(static_cast<std::int32_t>(f * beam * (200 + 7 * row + 3 * (k % 5))));
  }
  for (int k = 0; k <= ntc; ++k) bank.time_of_flight.push_back(1000.0 + 50.0 * k);
  bank.distance = {1.5};
  bank.polar_angle = {90.0};
  run.banks.push_back(bank);
  return run;
}

// A dataset `name` of `type` and shape `dims` (empty: a scalar) added to the file.
void add_dataset(const std::string& path, const std::string& name, hid_t type,
                 const std::vector<double>& values, const std::vector<hsize_t>& dims) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  const hid_t sp = dims.empty() ? H5Screate(H5S_SCALAR)
                                : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t d = H5Dcreate2(f, name.c_str(), type, sp, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Dclose(d);
  H5Sclose(sp);
  H5Fclose(f);
}

std::string record_of(const std::string& text, std::int32_t s, int skip) {
  std::size_t at = 0;
  for (std::int32_t k = 1; k < s + skip; ++k) at = text.find('\n', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(PlainMonitors, EachItsOwnTotalForTheNormalisation) {
  TempDir tmp;
  fs::create_directories("job/data");
  write_file("job/morlavine.dat",
             "'x' '!' '../'\nPLAINTEST ! instrument\nplain monitors !\ndata/ ! data directory\n"
             "none ! no calibration file\ngroups.grp !\n1   ! monitor spectrum\n2  -1\n5.0\n"
             "3.0  2.0  ! screening limits\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
  write_file("job/groups.grp", "1\n2 3 7\n");
  // Monitor 1 counts the beam; monitor_2 half of it; a real-valued
  // monitor_rate is no total and is passed over.
  const double totals[] = {0, 10000, 12500, 15000};
  for (int r = 1; r <= 3; ++r) {
    const std::string path = "job/data/run" + std::to_string(r) + ".nxs";
    write_nexus_run(path, plain_run(r));
    add_dataset(path, "/entry/instrument/monitor_2", H5T_STD_I32LE, {totals[r] / 2}, {1});
    add_dataset(path, "/entry/instrument/monitor", H5T_STD_U32LE, {totals[r]}, {});
    add_dataset(path, "/entry/instrument/monitor_rate", H5T_IEEE_F64LE, {1.5}, {});
  }
  const int status = run_command("cd job && '" + binary() + "' > job.out 2> job.err");
  const std::string err = read_file("job/job.err");
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("data/run1.nxs: /entry/instrument/monitor is a monitor of one total; it is "
                     "read as channel 1 of 30, the other channels 0"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("data/run1.nxs: /entry/instrument/monitor_rate holds float64 values of the shape [], not a monitor's one total; it is passed over"),
            std::string::npos)
      << err;
  const std::string spec_bad = read_file("job/spec.bad");
  EXPECT_NE(std::atoi(record_of(spec_bad, 5, 0).substr(6, 9).c_str()), 0) << spec_bad;
  EXPECT_EQ(std::atoi(record_of(spec_bad, 4, 0).substr(6, 9).c_str()), 0) << spec_bad;
  // The detectors grow with the beam, as monitor 1's total does: near 1
  // against it; monitor 2 exactly 1 (half of it in every run).
  const std::string rat = read_file("job/run3.rat");
  EXPECT_NEAR(std::atof(record_of(rat, 4, 4).substr(7, 13).c_str()), 1.0, 0.02) << rat;
  EXPECT_NEAR(std::atof(record_of(rat, 2, 4).substr(7, 13).c_str()), 1.0, 1e-5) << rat;

  // rawdump: the monitors as spectra 1 and 2, their totals as counts.
  run_command(std::string("'") + MV_RAWDUMP + "' job/data/run2.nxs --counts > dump.out 2> dump.err");
  const std::string dump = read_file("dump.out");
  EXPECT_NE(dump.find("         1         12500"), std::string::npos) << dump;
  EXPECT_NE(dump.find("         2          6250"), std::string::npos) << dump;
}

}  // namespace
