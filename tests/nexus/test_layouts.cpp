// The layouts real instruments write, each made by tools/nexuswriter from a
// run in our own layout and screened as a job: the faults planted in the
// runs are found, and where the layout holds the same counts the result
// files are byte for byte those of our own layout. rawdump shows each as it
// holds its spectra, detectors and counts; what a file lacks or holds twice
// is refused (status 2, the file and the HDF5 path, nothing rewritten).
#include <gtest/gtest.h>

#include <hdf5.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "nexuswriter/layouts.h"
#include "nexuswriter/nexus_writer.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

// The environment variable MV_BINARY wins over the macro of the same name, which is the path fixed
// when the tests were built. The quoted name is not expanded by the preprocessor, so the two do
// not clash.
std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

// The number of time channels has to agree with tof_bins: (2500 - 1000) / 50 = 30.
constexpr std::int32_t ntc = 30;
// These are the channel bounds that layout_run gives its histograms, so events binned by the job
// fall into the channels the histogram runs have. A change to the bounds there or to ntc needs the
// same change here.
const char* const tof_bins = "--tof-bins 1000,50,2500";

// Run r: monitors 1 and 2, then bank2 (spectra 3 to 7, detectors 11 to 15)
// and bank10 (spectra 8 to 11, detectors 21 to 24), named so that only
// natural order puts bank2 first. Spectrum 5 is dead from run 2 on,
// spectrum 9 three times as bright in run 3 (not enough to be marked).
NxRun layout_run(int r, bool events) {
  NxRun run;
  run.title = "layouts " + std::to_string(r);
  run.start_time = "2024-03-01T10:00:00";
  run.run_id = NxRunId::run_number;
  run.run_number = 500 + r;
  run.pre_sample_flightpath = 12.5;
  run.ntc = ntc;
  std::vector<double> tof;
  // One bound more than there are channels: k from 0 to 30 gives 31 bounds, 1000 to 2500.
  for (int k = 0; k <= ntc; ++k) tof.push_back(1000.0 + 50.0 * k);
  // The beam is 1.0, 1.25 and 1.5 in runs 1 to 3. It scales monitors and banks alike, so the ratio
  // of a good spectrum to the monitor stays near that of run 1, apart from the scatter and the
  // rounding down to whole counts.
  const double beam = 1.0 + 0.25 * (r - 1);
  for (int m = 1; m <= 2; ++m) {
    NxMonitor mon;
    mon.name = "monitor_" + std::to_string(m);
    mon.detector_number = {m};
    // The distance carries a sign: monitor 1 has -1.0 and monitor 2 has +1.0.
    mon.distance = m == 1 ? -1.0 : 1.0;
    // Counts are cut to whole numbers. Monitor 2 of run 2 in channel 1 gets 1.25 * 410 / 2 =
    // 256.25, stored as 256.
    for (int k = 0; k < ntc; ++k)
      mon.counts.push_back(static_cast<std::int32_t>(beam * (400 + 10 * k) / m));
    run.monitors.push_back(mon);
  }
  // Declared outside the bank loop so that numbering runs on from bank2 into bank10; it starts at
  // 3 because the monitors are spectra 1 and 2.
  std::int32_t spectrum = 3;
  for (const auto& [name, rows, first] : {std::tuple{"bank2", 5, 11}, std::tuple{"bank10", 4, 21}}) {
    NxBank bank;
    bank.name = name;
    bank.rows = rows;
    for (int row = 0; row < rows; ++row, ++spectrum) {
      bank.detector_number.push_back(first + row);
      // Later runs scatter a little, spectrum by spectrum, as real ones do.
      const double scatter = 1.0 + (r > 1 ? 0.004 * ((spectrum * 7 + r * 3) % 5 - 2) : 0.0);
      // Both planted faults leave run 1 untouched, and they replace the scatter instead of
      // multiplying it. In run 3, spectrum 9 is row 1 of bank10, so its channel 0 holds 3 * 1.5 *
      // 207 = 931.5, stored as 931. Elsewhere the scatter stays within 0.8 %: spectrum 4 in run 2
      // has 34 % 5 - 2 = 2, a factor of 1.008.
      const double f = (r >= 2 && spectrum == 5) ? 0.0 : (r == 3 && spectrum == 9) ? 3.0 : scatter;
      // Counts are appended row by row with the channel running fastest, in the same row order as
      // detector_number.
      for (int k = 0; k < ntc; ++k)
        bank.counts.push_back(
            static_cast<std::int32_t>(f * beam * (200 + 7 * row + 3 * (k % 5))));
    }
    bank.time_of_flight = tof;
    // One distance and one angle stand for the whole bank, whereas detector_number has an entry
    // for each row.
    bank.distance = {1.5};
    bank.polar_angle = {90.0};
    run.banks.push_back(bank);
  }
  // The counts are filled in whether or not events are asked for, so both kinds of run start from
  // the same numbers.
  run.events = events;
  return run;
}

// What a finished run of the program leaves to check: its exit status and the text of its two
// output streams.
struct Job {
  int status = 0;
  std::string out, err;
};

// Runs the program from inside `dir`, so that the relative paths of the job file resolve there and
// job.out and job.err land there too. `dir` must exist, or the cd fails and the program is not
// started. `args` goes in unquoted, so the shell splits it into separate options.
Job run_in(const std::string& dir, const std::string& args) {
  Job j;
  j.status = run_command("cd '" + dir + "' && '" + binary() + "' " + args +
                         " > job.out 2> job.err");
  j.out = read_file(dir + "/job.out");
  j.err = read_file(dir + "/job.err");
  return j;
}

// A job directory of runs 1 to 3, each written by `write`.
void make_job(const std::string& dir, const std::function<void(int, const std::string&)>& write) {
  // Creates the job directory and its data directory in one call; the writer is later handed paths
  // inside data and relies on it being there.
  fs::create_directories(dir + "/data");
  write_file(dir + "/morlavine.dat",
             "'x' '!' '../'\nLYTEST ! instrument\nlayout job !\ndata/ ! data directory\n"
             "none ! no calibration file\ngroups.grp !\n1   ! monitor spectrum\n2  -1\n5.0\n"
             "3.0  2.0  ! screening limits\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
  // One group of spectra 3 to 11, which are the rows of both banks; monitors 1 and 2 stay outside
  // it.
  write_file(dir + "/groups.grp", "1\n2 3 11\n");
  // The file names must match the run1.nxs to run3.nxs listed in morlavine.dat.
  for (int r = 1; r <= 3; ++r) write(r, dir + "/data/run" + std::to_string(r) + ".nxs");
}

// Joins eight result files into one string, each preceded by its name, so that two jobs can be
// compared with a single equality and a difference shows which file it is in.
std::string results(const std::string& dir) {
  std::string all;
  for (const char* f : {"spec.bad", "spike.dat", "run2.bad", "run3.bad", "run2.rat", "run3.rat",
                        "run2.grp", "run3.grp"})
    all += std::string(f) + ":\n" + read_file(dir + "/" + f);
  return all;
}

// The mark of spectrum s in spec.bad (one "i6,i9" record per spectrum).
std::int32_t mark_of(const std::string& spec_bad, std::int32_t s) {
  // The record of spectrum s starts after s - 1 newlines, so spectrum 5 is found by stepping past
  // four of them. From there the 6 columns of the number are skipped and the 9 of the mark are
  // read. s must be between 1 and the number of records in the file.
  std::size_t at = 0;
  for (std::int32_t k = 1; k < s; ++k) at = spec_bad.find('\n', at) + 1;
  return std::atoi(spec_bad.substr(at + 6, 9).c_str());
}

// Returns the exit status on a line of its own, then standard output, then standard error. Callers
// test the status by the first two characters, such as "0\n" or "2\n", and can rely on warnings
// coming after the table. dump.out and dump.err are overwritten by the next call.
std::string dump(const std::string& args) {
  const int st = run_command(std::string("'") + MV_RAWDUMP + "' " + args + " > dump.out 2> dump.err");
  return std::to_string(st) + "\n" + read_file("dump.out") + read_file("dump.err");
}

// One layout to compare with our own, and what is expected of the comparison.
struct LayoutCase {
  // Becomes the last part of the test's name, so it may hold letters, digits and underscores but
  // no spaces or hyphens.
  const char* name;
  NxLayout layout;
  // Decides both how the run is written and whether tof_bins is added to the command line.
  bool events;
  const char* args;          // of both jobs
  bool same_counts;          // the layout holds exactly the run's counts
  std::vector<const char*> warnings;  // in the layout job's standard error
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

// Writes the same three runs twice, once as they are and once converted to the layout under test,
// and screens both with identical options. A difference in the results can then come only from how
// the layout was read.
TEST_P(Layouts, ScreenedAsTheRunsTheyHold) {
  const LayoutCase& c = GetParam();
  TempDir tmp;
  const std::string args = std::string(c.args) + (c.events ? std::string(" ") + tof_bins : "");
  make_job("ours", [&](int r, const std::string& path) {
    write_nexus_run(path, layout_run(r, c.events));
  });
  // The conversion works on a file that already exists, so our own layout is written first and
  // then changed in place, with the run passed along.
  make_job("theirs", [&](int r, const std::string& path) {
    const NxRun run = layout_run(r, c.events);
    write_nexus_run(path, run);
    relayout(path, run, c.layout);
  });
  const Job ours = run_in("ours", args);
  const Job theirs = run_in("theirs", args);
  // With MV_KEEP set, the working files are copied there. This comes before the first assertion,
  // so a case that fails leaves its files behind as well.
  if (std::getenv("MV_KEEP")) fs::copy(".", std::getenv("MV_KEEP"), fs::copy_options::recursive);
  // Both jobs must have succeeded before their result files are worth comparing, hence assertions
  // that end the test.
  ASSERT_EQ(ours.status, 0) << ours.err;
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  for (const char* w : c.warnings) {
    EXPECT_NE(theirs.err.find(w), std::string::npos) << w << "\n" << theirs.err;
  }
  if (std::string(c.args).find("--l1") != std::string::npos) {  // ours gives one: replaced, said
    EXPECT_NE(ours.err.find("data/run1.nxs: --l1 12.5 replaces the incident flight path of "
                            "/entry/pre_sample_flightpath (12.5 m)"),
              std::string::npos)
        << ours.err;
  }
  const std::string spec_bad = read_file("theirs/spec.bad");
  EXPECT_NE(mark_of(spec_bad, 5), 0) << spec_bad;  // the dead spectrum
  // The neighbour of the dead spectrum has to stay unmarked, which catches marks shifted by one as
  // well as a job that marks everything.
  EXPECT_EQ(mark_of(spec_bad, 4), 0) << spec_bad;
  // The chopper layout is left out because its monitor file holds a total instead of counts by
  // channel, so its results need not agree to the byte.
  if (c.same_counts) {
    EXPECT_EQ(results("theirs"), results("ours"));
  }

  // rawdump: the spectra, detectors and counts as the layout holds them.
  const std::string bins = c.events ? std::string(" ") + tof_bins : "";
  // Just the converted file is given the option in the dumps, since our own layout already holds a
  // flight path of 12.5 m.
  const std::string l1 = std::string(c.args).find("--l1") != std::string::npos ? " --l1 12.5" : "";
  // Run 3 is dumped because it has both the dead spectrum and the bright one.
  const std::string counts_ours = dump("ours/data/run3.nxs --counts" + bins);
  const std::string counts_theirs = dump("theirs/data/run3.nxs --counts" + bins + l1);
  // (Past the line naming the file; warnings after the counts.)
  const auto table = [](const std::string& d) {
    // Cuts the table out from its heading up to the first warning. Without a warning, find gives
    // npos and substr runs to the end of the text; without the heading, substr throws and the test
    // fails.
    const std::size_t from = d.find("  spectrum");
    return d.substr(from, d.find("morlavine_new:", from) - from);
  };
  if (c.same_counts) {
    EXPECT_EQ(table(counts_theirs), table(counts_ours));
  }
  // Detector 11 is the first of bank2 and 24 the last of bank10, so both banks must have been
  // read.
  const std::string udet = dump("theirs/data/run3.nxs UDET" + bins + l1);
  EXPECT_NE(udet.find("11"), std::string::npos) << udet;
  EXPECT_NE(udet.find("24"), std::string::npos) << udet;
  const std::string spectra = dump("theirs/data/run3.nxs --spectra" + bins + l1);
  // Plain string order would put bank10 before bank2, as '1' sorts before '2'.
  EXPECT_LT(spectra.find("bank2"), spectra.find("bank10")) << spectra;
}

// The two event layouts set `events` and so get the time bins. The chopper case needs --l1 because
// its files hold no flight path. Its channel starts run from 1000 to 2450, so the last channel, 50
// wide, ends at the 2500 the warning names.
INSTANTIATE_TEST_SUITE_P(
    Nexus, Layouts,
    ::testing::Values(
        LayoutCase{"pulsed_histogram", NxLayout::pulsed_histogram, false, "", true,
                   {"/raw_data_1/instrument/detector_98 holds no counts",
                    "/raw_data_1/instrument/detector_99/counts holds 1 channel, not the 30"}},
        LayoutCase{"bank_events", NxLayout::bank_events, true, "", true, {}},
        LayoutCase{"chopper", NxLayout::chopper, false, "--l1 12.5", false,
                   {"time_binning holds the starts of the channels; the last channel is taken "
                    "to end one width after its start, at 2500 microseconds",
                    "/entry/monitor_1/data holds the monitor's total only"}},
        LayoutCase{"streamed", NxLayout::streamed, true, "", true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A dataset of the file at `path` replaced by `values` of `type`, its shape
// kept unless `dims` is given.
void replace_dataset(const std::string& path, const std::string& name, hid_t type,
                     const std::vector<double>& values, std::vector<hsize_t> dims = {}) {
  // The assertions in this function return from it alone and do not stop the calling test; they
  // also require it to return void.
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0) << path;
  std::string units;
  // The old shape has to be read before the dataset is deleted. When it is kept, `values` must
  // hold as many numbers as that shape has elements, because the write below takes that many from
  // the buffer.
  if (dims.empty()) {
    const hid_t d = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
    const hid_t sp = H5Dget_space(d);
    dims.resize(static_cast<std::size_t>(H5Sget_simple_extent_ndims(sp)));
    H5Sget_simple_extent_dims(sp, dims.data(), nullptr);
    H5Sclose(sp);
    H5Dclose(d);
  }
  // An HDF5 dataset cannot change its type once created, so the old one is unlinked and a new one
  // made under the same name. Attributes of the old dataset are not carried over.
  H5Ldelete(f, name.c_str(), H5P_DEFAULT);
  const hid_t sp = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t d = H5Dcreate2(f, name.c_str(), type, sp, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(d, 0) << name;
  // A double cannot hold 2^64 - 1, so a negative value stands for it here and the rest are
  // converted to 64-bit integers before writing.
  if (type == H5T_STD_U64LE) {  // exact 64-bit values
    std::vector<std::uint64_t> u;
    for (double v : values) u.push_back(v < 0 ? UINT64_MAX : static_cast<std::uint64_t>(v));
    H5Dwrite(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, u.data());
  } else {
    // HDF5 converts the doubles to the file's type as it writes, so 21.0 ends up as the integer 21
    // in a 32-bit dataset.
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  }
  // The file is really closed once no object in it is open, so the dataset goes first and the file
  // last. The programs started afterwards read it from disk.
  H5Dclose(d);
  H5Sclose(sp);
  H5Fclose(f);
}

// Reads a dataset of whatever shape or number type as one flat list in storage order. Integers
// come through exactly up to 2^53, which is ample for the detector numbers and event indices used
// here.
std::vector<double> read_dataset(const std::string& path, const std::string& name) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
  const hid_t sp = H5Dget_space(d);
  std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(sp)));
  H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Sclose(sp);
  H5Dclose(d);
  H5Fclose(f);
  return v;
}

// One file the program must refuse, made by converting good runs and then spoiling them.
struct Refusal {
  const char* name;
  NxLayout layout;
  bool events;
  // May be left empty when the layout itself already lacks what the program needs.
  std::function<void(const std::string&)> change;  // of each run file
  const char* args;
  const char* says;  // after "morlavine_new: data/run1.nxs: "
};

class LayoutRefusals : public ::testing::TestWithParam<Refusal> {};

// The fault is put into all three runs, but the message has to name run1.nxs.
TEST_P(LayoutRefusals, SayWhatAndWhereAndRewriteNothing) {
  const Refusal& c = GetParam();
  TempDir tmp;
  make_job("job", [&](int r, const std::string& path) {
    const NxRun run = layout_run(r, c.events);
    write_nexus_run(path, run);
    relayout(path, run, c.layout);
    // Calling an empty std::function throws, so the cases without a change are skipped here.
    if (c.change) c.change(path);
  });
  // Stands for the result of an earlier job. It is written after make_job, which creates the
  // directory, and must still read the same once the job has been refused.
  write_file("job/spec.bad", "earlier\n");
  const Job j = run_in("job", std::string(c.args) + (c.events ? std::string(" ") + tof_bins : ""));
  EXPECT_EQ(j.status, 2) << j.err;
  EXPECT_NE(j.err.find(std::string("morlavine_new: data/run1.nxs: ") + c.says), std::string::npos)
      << j.err;
  EXPECT_EQ(read_file("job/spec.bad"), "earlier\n");
  // run2.rat was not there before the job, so its absence shows that no new result was begun
  // either.
  EXPECT_FALSE(fs::exists("job/run2.rat"));
}

INSTANTIATE_TEST_SUITE_P(
    Nexus, LayoutRefusals,
    ::testing::Values(
        Refusal{"moderator_at_minus_zero", NxLayout::pulsed_histogram, false,
                [](const std::string& p) {
                  // The minus sign survives in a floating-point zero, and the message is expected
                  // to show it as -0.
                  replace_dataset(p, "/raw_data_1/instrument/moderator/distance", H5T_IEEE_F64LE, {-0.0});
                },
                "",
                "/raw_data_1/instrument/moderator/distance is -0, which is no incident flight "
                "path: give it with --l1 METRES"},
        Refusal{"no_flight_path", NxLayout::chopper, false, {}, "",
                "/entry holds no pre_sample_flightpath, and /entry/instrument no NXsource or "
                "NXmoderator with a distance: give the incident flight path with --l1 METRES"},
        Refusal{"detector_in_two_banks", NxLayout::bank_events, true,
                [](const std::string& p) {
                  // Detector 22 gives way to 13, which bank2 already has among its 11 to 15.
                  replace_dataset(p, "/entry/instrument/bank10/pixel_id", H5T_STD_I32LE,
                                  {21, 13, 23, 24});
                },
                "",
                "/entry/instrument/bank2/pixel_id and /entry/instrument/bank10/pixel_id both "
                "list detector 13: its events would be counted in two spectra"},
        Refusal{"streamed_detector_in_two_banks", NxLayout::streamed, true,
                [](const std::string& p) {
                  // Here 23 gives way to 11, the first detector of bank2.
                  replace_dataset(p, "/entry/bank10/detector_number", H5T_STD_I32LE,
                                  {21, 22, 11, 24});
                },
                "",
                "/entry/bank2/detector_number and /entry/bank10/detector_number both list "
                "detector 11"},
        Refusal{"channel_starts_of_other_length", NxLayout::chopper, false,
                [](const std::string& p) {
                  // The shape has to be given along with the values, as the old one would call for
                  // 30 of them.
                  replace_dataset(p, "/entry/instrument/bank2/time_binning", H5T_IEEE_F32LE,
                                  {1000, 1050, 1100}, {3});
                },
                "--l1 12.5",
                "/entry/instrument/bank2/time_binning has the shape [3], [30] expected: the "
                "starts of the 30 channels"},
        Refusal{"monitor_of_two_rows", NxLayout::pulsed_histogram, false,
                [](const std::string& p) {
                  // Sixty values fill the shape [1, 2, 30]. The 2 in the middle is the fault,
                  // since that place may hold only 1.
                  std::vector<double> v(2 * ntc, 1.0);
                  replace_dataset(p, "/raw_data_1/monitor_1/data", H5T_STD_I32LE, v, {1, 2, ntc});
                },
                "",
                "/raw_data_1/monitor_1/data has the shape [1, 2, 30], [channels], [periods, "
                "channels] or [periods, 1, channels] expected"}),
    [](const auto& info) { return std::string(info.param.name); });

// The job directory has no morlavine.dat, so the option must be refused before the job file is
// needed. "nan" is among the values because the C library parses it as a number although it is not
// above 0.
TEST(LayoutOptions, L1OptionRefusedUnlessAPositiveNumber) {
  TempDir tmp;
  fs::create_directory("job");
  for (const char* v : {"-3", "0", "abc", "nan"}) {
    const Job j = run_in("job", std::string("--l1 ") + v);
    EXPECT_EQ(j.status, 2) << v;
    EXPECT_NE(j.err.find(std::string("morlavine_new: --l1 ") + v +
                         ": the incident flight path in metres, a number above 0, expected"),
              std::string::npos)
        << j.err;
  }
}

// An event_index that writes 2^64 - 1 for the pulses after the last event:
// read unsigned, said once per file, and every event still counted.
TEST(LayoutEvents, EventIndexEndMarkerIsSaidOnceAndCountsStand) {
  TempDir tmp;
  // Builds a writer for make_job, with or without the marker. `marker` is captured by value
  // because the returned function is used after this call has ended.
  auto write = [](bool marker) {
    return [marker](int r, const std::string& path) {
      const NxRun run = layout_run(r, true);
      write_nexus_run(path, run);
      relayout(path, run, NxLayout::bank_events);
      if (!marker) return;
      // Both banks get the marker, so that a single warning per file can be told from one per
      // bank.
      for (const char* bank : {"bank2", "bank10"}) {
        const std::string name = std::string("/entry/instrument/") + bank + "/event_index";
        std::vector<double> v = read_dataset(path, name);
        // replace_dataset turns a negative value into 2^64 - 1 when the type is H5T_STD_U64LE.
        v.back() = -1;  // 2^64 - 1
        replace_dataset(path, name, H5T_STD_U64LE, v);
      }
    };
  };
  make_job("plain", write(false));
  make_job("marked", write(true));
  const Job plain = run_in("plain", tof_bins);
  const Job marked = run_in("marked", tof_bins);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(marked.status, 0) << marked.err;
  // The marker replaces the last entry of each index, and no event may be lost or gained by it.
  EXPECT_EQ(results("marked"), results("plain"));
  const std::string said = "data/run1.nxs: /entry/instrument/bank2/event_index holds "
                           "18446744073709551615 at pulse 8, past the ";
  const std::size_t at = marked.err.find(said);
  EXPECT_NE(at, std::string::npos) << marked.err;
  // bank10 carries the marker too, yet it must not be named for run1.nxs once bank2 has been.
  EXPECT_EQ(marked.err.find("run1.nxs: /entry/instrument/bank10/event_index", 0), std::string::npos)
      << "one warning per file\n" << marked.err;
}

// A NeXus file is one by its signature, whatever its name; pixel 0 is a
// detector of its own.
TEST(LayoutFiles, SignatureWhateverTheNameAndPixelZero) {
  TempDir tmp;
  const NxRun run = layout_run(1, true);
  // The name has no .nxs ending, so the file can be recognised by its content alone.
  write_nexus_run("CURRENT.RUN", run);
  relayout("CURRENT.RUN", run, NxLayout::bank_events);
  // bank2's detectors numbered 0 .. 4 instead of 11 .. 15.
  for (const char* name : {"/entry/instrument/bank2/pixel_id", "/entry/instrument/bank2/event_id"}) {
    std::vector<double> v = read_dataset("CURRENT.RUN", name);
    // The same 11 is taken from the detector list and from the events, so they still match: 11
    // becomes 0 and 15 becomes 4.
    for (double& x : v) x -= 11;
    replace_dataset("CURRENT.RUN", name, H5T_STD_I32LE, v);
  }
  const std::string nsp = dump("CURRENT.RUN NSP1 " + std::string(tof_bins));
  EXPECT_EQ(nsp.substr(0, 2), "0\n") << nsp;
  // Two monitors, five rows of bank2 and four of bank10 make 11 spectra.
  EXPECT_NE(nsp.find(" 11"), std::string::npos) << nsp;
  const std::string udet = dump("CURRENT.RUN UDET " + std::string(tof_bins));
  EXPECT_NE(udet.find(" 0 "), std::string::npos) << udet;
  // Spectrum 3 is the first row of bank2, which is now detector 0. A total of 0 would mean that
  // events with id 0 were dropped.
  const std::string counts = dump("CURRENT.RUN --spectrum 3 " + std::string(tof_bins));
  EXPECT_EQ(counts.substr(0, 2), "0\n") << counts;
  EXPECT_EQ(counts.find("Total counts: 0\r"), std::string::npos) << counts;
}

// A bank without detector_number or pixel_id: the ids of its events name
// its detectors 0 to N-1 (N here the highest id + 1, its geometry being one
// value), said in a warning, and it reads as the bank that numbers them so;
// two such banks both name detector 0 and are refused.
TEST(LayoutEvents, EventIdsNameTheDetectorsOfABankWithoutNumbers) {
  TempDir tmp;
  const NxRun run = layout_run(1, true);
  write_nexus_run("run.nxs", run);
  relayout("run.nxs", run, NxLayout::bank_events);
  for (const char* name : {"/entry/instrument/bank2/pixel_id", "/entry/instrument/bank2/event_id"}) {
    std::vector<double> v = read_dataset("run.nxs", name);
    // Numbering from 0 makes the explicit list equal to the one the program is to derive from the
    // event ids, so the two readings can be compared.
    for (double& x : v) x -= 11;
    replace_dataset("run.nxs", name, H5T_STD_I32LE, v);
  }
  auto drop = [](const char* name) {
    const hid_t f = H5Fopen("run.nxs", H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    EXPECT_GE(H5Ldelete(f, name, H5P_DEFAULT), 0) << name;
    H5Fclose(f);
  };
  // Keeps the two streams apart, unlike dump, because standard output must be identical while
  // standard error gains a warning.
  struct Shown {
    int status;
    std::string out, err;
  };
  auto show = [](const std::string& what) {
    const int st = run_command(std::string("'") + MV_RAWDUMP + "' run.nxs " + what + " " + tof_bins +
                               " > dump.out 2> dump.err");
    return Shown{st, read_file("dump.out"), read_file("dump.err")};
  };
  const std::vector<std::string> asked = {"UDET", "--counts", "--spectrum 3", "--spectrum 7"};
  // The answers with pixel_id still in place serve as the reference. They have to be collected
  // before the drop below, which changes the same file.
  std::vector<Shown> numbered;
  for (const std::string& a : asked) numbered.push_back(show(a));
  drop("/entry/instrument/bank2/pixel_id");
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i]);
    // The highest event id left in bank2 is 15 - 11 = 4, which gives detectors 0 to 4.
    const Shown s = show(asked[i]);
    ASSERT_EQ(numbered[i].status, 0) << numbered[i].err;
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, numbered[i].out);
    EXPECT_NE(s.err.find("run.nxs: /entry/instrument/bank2 has no detector_number or pixel_id: the "
                         "ids of its events name its detectors 0 to 4 (the highest id of its "
                         "events + 1)"),
              std::string::npos)
        << s.err;
  }
  // The events of bank10 still carry ids up to 24, so its detectors become 0 to 24 and overlap the
  // 0 to 4 of bank2. Detector 0 is the first they share.
  drop("/entry/instrument/bank10/pixel_id");
  const Shown both = show("NSP1");
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("/entry/instrument/bank2/event_id and /entry/instrument/bank10/event_id "
                          "both list detector 0"),
            std::string::npos)
      << both.err;
}

}  // namespace

namespace {

// The IXvms group answers the RAW items: the instrument's detector numbers,
// checked against the counts, which win on the counts' own layout.
TEST(LayoutVms, AnswersTheRawItemsCheckedAgainstTheCounts) {
  TempDir tmp;
  const NxRun run = layout_run(1, false);
  auto write = [&](const std::string& path) {
    write_nexus_run(path, run);
    relayout(path, run, NxLayout::pulsed_histogram);
  };
  write("a.nxs");
  const std::string udet = dump("a.nxs UDET");
  // These numbers are 1000 above those layout_run gives the monitors and banks, which shows that
  // they come from the group. Ten fit on a line, so the eleventh stands alone.
  EXPECT_NE(udet.find(" 1001 1002 1011 1012 1013 1014 1015 1021 1022 1023\r\n 1024\r\n"),
            std::string::npos)
      << udet;

  // Banks without detector_number: the group's numbers, nothing made up.
  write("d.nxs");
  const hid_t f = H5Fopen("d.nxs", H5F_ACC_RDWR, H5P_DEFAULT);
  for (const char* bank : {"bank2", "bank10"})
    H5Ldelete(f, (std::string("/raw_data_1/instrument/") + bank + "/detector_number").c_str(),
              H5P_DEFAULT);
  H5Fclose(f);
  const std::string numbered = dump("d.nxs UDET");
  EXPECT_NE(numbered.find(" 1001 1002 1011"), std::string::npos) << numbered;
  // With the group supplying the numbers, there must be no complaint about the missing datasets.
  EXPECT_EQ(numbered.find("no detector_number"), std::string::npos) << numbered;

  write("b.nxs");
  // The run has 11 spectra, so 12 contradicts the counts; this is corrected with a warning, not
  // refused.
  replace_dataset("b.nxs", "/raw_data_1/isis_vms_compat/NSP1", H5T_STD_I32LE, {12});
  const std::string nsp = dump("b.nxs NSP1");
  EXPECT_NE(nsp.find("/raw_data_1/isis_vms_compat/NSP1 is 12, the counts give 11: 11 is used"),
            std::string::npos)
      << nsp;

  write("c.nxs");
  std::vector<double> spec = read_dataset("c.nxs", "/raw_data_1/isis_vms_compat/SPEC");
  // The table is read back and one entry changed, so that the 99 is its only fault. Spectra end at
  // 11, and unlike the wrong NSP1 this ends with status 2.
  spec[3] = 99;
  replace_dataset("c.nxs", "/raw_data_1/isis_vms_compat/SPEC", H5T_STD_I32LE, spec);
  const std::string refused = dump("c.nxs SPEC");
  EXPECT_EQ(refused.substr(0, 2), "2\n") << refused;
  EXPECT_NE(refused.find("c.nxs: /raw_data_1/isis_vms_compat/SPEC holds the spectrum 99, spectra "
                         "0 to 11 expected"),
            std::string::npos)
      << refused;
}

}  // namespace

namespace {

// A monitor that is also a row of a detector group (the same spectrum_index)
// is read once, as that row.
TEST(LayoutSpectra, MonitorWrittenTwiceIsReadOnce) {
  TempDir tmp;
  const NxRun run = layout_run(1, false);
  write_nexus_run("a.nxs", run);
  relayout("a.nxs", run, NxLayout::pulsed_histogram);
  // Spectrum 3 is the first row of bank2, so monitor_1 now claims a spectrum that the bank holds.
  replace_dataset("a.nxs", "/raw_data_1/monitor_1/spectrum_index", H5T_STD_I32LE, {3});
  const hid_t f = H5Fopen("a.nxs", H5F_ACC_RDWR, H5P_DEFAULT);
  H5Ldelete(f, "/raw_data_1/isis_vms_compat", H5P_DEFAULT);  // its tables count monitor_1
  H5Fclose(f);
  const std::string nsp = dump("a.nxs NMON");
  EXPECT_NE(nsp.find("a.nxs: /raw_data_1/monitor_1 is spectrum 3 of a detector group "
                     "(spectrum_index): its counts are read there, not twice"),
            std::string::npos)
      << nsp;
  const std::string spectra = dump("a.nxs --spectra");
  // The 11 spectra of the run less the monitor that is no longer counted separately.
  EXPECT_NE(spectra.find(" 10 spectra (NSP1)"), std::string::npos) << spectra;
  // bank2's rows keep their spectrum_index 3 .. 7 but are spectra 2 .. 6 now.
  EXPECT_NE(spectra.find("a.nxs: /raw_data_1/instrument/bank2/spectrum_index gives row 1 the "
                         "spectrum number 3; spectra are numbered in order here: it is spectrum 2"),
            std::string::npos)
      << spectra;
  // monitor_2 moves up to spectrum 1 once monitor_1 has gone.
  EXPECT_NE(spectra.find("         1        0.0000        1.0000  /raw_data_1/monitor_2 "),
            std::string::npos)
      << spectra;
}

}  // namespace

namespace {

// A monitor fed by several detectors takes a distance for each of them.
TEST(LayoutSpectra, MonitorOfSeveralDetectorsTakesTheirGeometry) {
  TempDir tmp;
  NxRun run = layout_run(1, false);
  // Detector 3 is free: monitor 2 has detector 2 and the banks begin at 11, so no number is listed
  // twice.
  run.monitors[0].detector_number = {1, 3};
  write_nexus_run("a.nxs", run);
  replace_dataset("a.nxs", "/entry/monitor_1/distance", H5T_IEEE_F64LE, {-1.25, -2.5}, {2});
  const std::string len2 = dump("a.nxs LEN2");
  // The distances follow detector order: two for monitor 1, then 1.0 for monitor 2 and 1.5 for the
  // first row of bank2.
  EXPECT_NE(len2.find(" -1.25 -2.5 1. 1.5"), std::string::npos) << len2;
  // Three distances for two detectors can be neither one shared value nor one for each.
  replace_dataset("a.nxs", "/entry/monitor_1/distance", H5T_IEEE_F64LE, {-1, -2, -3}, {3});
  const std::string refused = dump("a.nxs LEN2");
  EXPECT_NE(refused.find("a.nxs: /entry/monitor_1/distance holds 3 values, one or 2 (as "
                         "detector_number) expected"),
            std::string::npos)
      << refused;
}

}  // namespace
