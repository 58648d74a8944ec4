// Monitors binned unlike the detectors with channel counts of their own (40
// and 20 channels against the detectors' 30), written by tools/nexuswriter
// and screened as a job: each monitor is searched and integrated over its
// own channels, the faults planted in the runs are found, rawdump shows the
// monitor's own channels; what cannot be read as such is refused (status 2,
// the file and the HDF5 path, nothing rewritten).
#include <gtest/gtest.h>

#include <hdf5.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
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

struct Plan {
  std::int32_t mon1_ntc = 40, mon2_ntc = 20;
  std::vector<double> mon1_tof;  // empty: 800 + 50 k
  bool tail_tripled = true;      // run 3: monitor 1's channels past 30 three times as high
};

// Run r: monitors 1 (mon1_ntc channels, 800 to 2800 us) and 2 (mon2_ntc
// channels, 900 to 2900 us), then bank1 (spectra 3 to 7, detectors 11 to
// 15). Spectrum 5 is dead from run 2 on; run 2's monitor 1 has a spike in
// its channel 36, past the detectors' channels.
NxRun own_run(int r, const Plan& p) {
  NxRun run;
  run.title = "own channels " + std::to_string(r);
  run.start_time = "2024-03-01T10:00:00";
  run.run_id = NxRunId::run_number;
  run.run_number = 700 + r;
  run.pre_sample_flightpath = 12.5;
  run.ntc = ntc;
  const double beam = 1.0 + 0.25 * (r - 1);
  for (int m = 1; m <= 2; ++m) {
    NxMonitor mon;
    mon.name = "monitor_" + std::to_string(m);
    mon.detector_number = {m};
    mon.ntc = m == 1 ? p.mon1_ntc : p.mon2_ntc;
    for (int k = 0; k <= mon.ntc; ++k)
      mon.time_of_flight.push_back(m == 1 ? 800.0 + 50.0 * k : 900.0 + 2000.0 * k / mon.ntc);
    if (m == 1 && !p.mon1_tof.empty()) mon.time_of_flight = p.mon1_tof;
    for (int k = 0; k < mon.ntc; ++k) {
      double f = beam;
      if (m == 1 && r == 3 && k >= ntc && p.tail_tripled) f *= 3.0;
      if (m == 1 && r == 2 && k == 35) f *= 50.0;
      mon.counts.push_back(static_cast<std::int32_t>(f * (400 + 10 * (k % 7)) / m));
    }
    run.monitors.push_back(mon);
  }
  NxBank bank;
  bank.name = "bank1";
  bank.rows = 5;
  for (int row = 0; row < bank.rows; ++row) {
    const std::int32_t spectrum = 3 + row;
    bank.detector_number.push_back(11 + row);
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

struct Job {
  int status = 0;
  std::string out, err;
};

Job run_in(const std::string& dir) {
  Job j;
  j.status = run_command("cd '" + dir + "' && '" + binary() + "' > job.out 2> job.err");
  j.out = read_file(dir + "/job.out");
  j.err = read_file(dir + "/job.err");
  return j;
}

// A job directory of runs 1 to 3, each written by `write`; monitor 1
// normalises.
void make_job(const std::string& dir, const std::function<void(int, const std::string&)>& write) {
  fs::create_directories(dir + "/data");
  write_file(dir + "/morlavine.dat",
             "'x' '!' '../'\nOWNTEST ! instrument\nown channels job !\ndata/ ! data directory\n"
             "none ! no calibration file\ngroups.grp !\n1   ! monitor spectrum\n2  -1\n5.0\n"
             "3.0  2.0  ! screening limits\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
  write_file(dir + "/groups.grp", "1\n2 3 7\n");
  for (int r = 1; r <= 3; ++r) write(r, dir + "/data/run" + std::to_string(r) + ".nxs");
}

// The record of spectrum s in a file of one record per spectrum after
// `skip` header records.
std::string record_of(const std::string& text, std::int32_t s, int skip = 0) {
  std::size_t at = 0;
  for (std::int32_t k = 1; k < s + skip; ++k) at = text.find('\n', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

std::string dump(const std::string& args) {
  const int st = run_command(std::string("'") + MV_RAWDUMP + "' " + args + " > dump.out 2> dump.err");
  return std::to_string(st) + "\n" + read_file("dump.out") + read_file("dump.err");
}

TEST(OwnChannels, MonitorsOfOtherChannelCountsScreenedOverTheirOwnChannels) {
  TempDir tmp;
  make_job("job", [](int r, const std::string& path) { write_nexus_run(path, own_run(r, {})); });
  const Job j = run_in("job");
  ASSERT_EQ(j.status, 0) << j.err;
  const std::string spec_bad = read_file("job/spec.bad");
  EXPECT_NE(std::atoi(record_of(spec_bad, 5).substr(6, 9).c_str()), 0) << spec_bad;  // dead
  EXPECT_EQ(std::atoi(record_of(spec_bad, 4).substr(6, 9).c_str()), 0) << spec_bad;
  // The spike in run 2's monitor 1, channel 36, is found: searched over its
  // own 40 channels (to one before its last, as the range counts back).
  const std::string spikes = read_file("job/spike.dat");
  EXPECT_EQ(record_of(spikes, 1, 4).substr(0, 5), " 1 1 ") << spikes;
  EXPECT_EQ(record_of(spikes, 2, 4).substr(0, 5), " 2 0 ") << spikes;

  // Integrated over its own 40 channels of equal widths, monitor 1's ratio
  // is the beam's times (39 + 50) / 40 in run 2 (the spike) and
  // (30 + 10 x 3) / 40 in run 3 (channels 31 to 40 three times as high);
  // over the detectors' 30 channels it would be the beam's. The healthy
  // spectra (spectrum 4 scatters by 1.008 in run 2), and monitor 2 over its
  // 20, come out against it so.
  const std::string rat3 = read_file("job/run3.rat"), rat2 = read_file("job/run2.rat");
  auto ratio = [](const std::string& rat, std::int32_t s) {
    return std::atof(record_of(rat, s, 4).substr(7, 13).c_str());
  };
  EXPECT_NEAR(ratio(rat2, 4), 1.008 * 40.0 / 89.0, 0.005) << rat2;
  EXPECT_NEAR(ratio(rat2, 2), 40.0 / 89.0, 0.005) << rat2;
  EXPECT_NEAR(ratio(rat3, 2), 1.0 / 1.5, 0.005) << rat3;
  EXPECT_EQ(ratio(rat2, 5), 0.0) << rat2;

  // rawdump: the monitors' own channels and counts.
  const std::string one = dump("job/data/run2.nxs --spectrum 1");
  EXPECT_NE(one.find("(file spectrum 1) of job/data/run2.nxs: 40 time channels"), std::string::npos)
      << one;
  EXPECT_NE(one.find("Channels of its own: the monitor's boundaries and channel count (the "
                     "detectors have 30)"),
            std::string::npos)
      << one;
  EXPECT_NE(one.find("       36     2550.0000     2600.0000"), std::string::npos) << one;
  EXPECT_NE(one.find("Total counts in channels 1 to 40:"), std::string::npos) << one;
  const std::string two = dump("job/data/run1.nxs --spectrum 2");
  EXPECT_NE(two.find(": 20 time channels"), std::string::npos) << two;
  EXPECT_NE(two.find("       20     2800.0000     2900.0000"), std::string::npos) << two;
  // --counts takes each monitor's total over its own channels.
  long long total1 = 0;
  const NxRun run1 = own_run(1, {});
  for (std::int32_t c : run1.monitors[0].counts) total1 += c;
  const std::string counts = dump("job/data/run1.nxs --counts");
  EXPECT_NE(counts.find("        1 " + std::string(13 - std::to_string(total1).size(), ' ') +
                        std::to_string(total1)),
            std::string::npos)
      << counts;
}

// A dataset of the file at `path` replaced by `values` of `type` and shape `dims`.
void replace_dataset(const std::string& path, const std::string& name, hid_t type,
                     const std::vector<double>& values, std::vector<hsize_t> dims) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  H5Ldelete(f, name.c_str(), H5P_DEFAULT);
  const hid_t sp = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t d = H5Dcreate2(f, name.c_str(), type, sp, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Dclose(d);
  H5Sclose(sp);
  H5Fclose(f);
}

struct Refusal {
  const char* name;
  Plan plan;
  std::function<void(int, const std::string&)> change;  // of run r's file
  const char* says;
};

class OwnChannelRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(OwnChannelRefusals, SayWhatAndWhereAndRewriteNothing) {
  const Refusal& c = GetParam();
  TempDir tmp;
  make_job("job", [&](int r, const std::string& path) {
    write_nexus_run(path, own_run(r, c.plan));
    if (c.change) c.change(r, path);
  });
  write_file("job/spec.bad", "earlier\n");
  const Job j = run_in("job");
  EXPECT_EQ(j.status, 2) << j.err;
  EXPECT_NE(j.err.find(std::string("morlavine_new: ") + c.says), std::string::npos) << j.err;
  EXPECT_EQ(read_file("job/spec.bad"), "earlier\n");
  EXPECT_FALSE(fs::exists("job/run2.rat"));
}

std::vector<double> increasing_but(std::size_t n, std::size_t at) {
  std::vector<double> v;
  for (std::size_t k = 0; k < n; ++k) v.push_back(800.0 + 50.0 * static_cast<double>(k));
  v[at] = v[at - 2];
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Nexus, OwnChannelRefusals,
    ::testing::Values(
        Refusal{"channels_beyond_the_limit", Plan{7500, 20, {}, false}, {},
                "data/run1.nxs: /entry/monitor_1/data holds 7500 channels, at most 7499 "
                "expected for a monitor binned unlike the detectors"},
        Refusal{"boundaries_not_increasing", Plan{40, 20, increasing_but(41, 3), false}, {},
                "data/run1.nxs: /entry/monitor_1/time_of_flight boundaries 3 and 4 (900 and 850 "
                "microseconds) do not increase"},
        Refusal{"boundaries_of_other_length", Plan{}, 
                [](int r, const std::string& p) {
                  if (r == 1)
                    replace_dataset(p, "/entry/monitor_1/time_of_flight", H5T_IEEE_F64LE,
                                    std::vector<double>(31, 1.0), {31});
                },
                "data/run1.nxs: /entry/monitor_1/time_of_flight holds 31 values, 41 expected for "
                "40 channels"},
        Refusal{"a_later_run_binned_otherwise", Plan{},
                [](int r, const std::string& p) {
                  if (r != 2) return;
                  std::vector<double> tof, counts(50, 400.0);
                  for (int k = 0; k <= 50; ++k) tof.push_back(800.0 + 40.0 * k);
                  replace_dataset(p, "/entry/monitor_1/time_of_flight", H5T_IEEE_F64LE, tof, {51});
                  replace_dataset(p, "/entry/monitor_1/data", H5T_STD_I32LE, counts, {50});
                },
                "get_data: run file data/run2.nxs: monitor spectrum 1 has 50 time channels, the "
                "reference run's has 40; it cannot be compared; rewritten before the end: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
