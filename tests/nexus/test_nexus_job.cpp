// Whole jobs on NeXus runs through the built binary: the older layout that
// other software writes screens like any run, and every unusable file ends
// the job with status 2, one line naming the file and the HDF5 path, and the
// earlier results untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nexus/nx_fixture.h"
#include "screening/kernels.h"
#include "support/support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

std::string control(const std::string& runs) {
  return "'x' '!' '../'\n"
         "NXTEST ! instrument\n"
         "nexus job !\n"
         "data/ ! data directory\n"
         "none ! no calibration file\n"
         "groups.grp !\n"
         "1   ! monitor spectrum\n"
         "2  -1\n"
         "5.0\n"
         "3.0  2.0  ! screening limits\n"
         "1\n" +
         runs;
}

// Runs 1 to 3 of a job, the later ones with more beam; `plant` sets the
// faults of the later runs.
void write_job(bool old_layout, std::int32_t dead, std::int32_t hot, bool events = false,
               double scale = 10.0) {
  fs::create_directory("data");
  write_file("morlavine.dat", control("run1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n"));
  write_file("groups.grp", "1\n2 3 9\n");
  for (int r = 1; r <= 3; ++r) {
    NxRunPlan s;
    s.ntc = 40;
    s.scale = scale * (1.0 + 0.25 * (r - 1));
    s.events = events;
    s.run = r;
    if (r >= 2) {
      s.dead_spectrum = dead;
      s.hot_spectrum = hot;
    }
    const std::string path = "data/run" + std::to_string(r) + ".nxs";
    if (old_layout) write_nx_old_layout(path, s);
    else write_nx_run(path, s);
  }
}

struct Result {
  int status = 0;
  std::string out, err;
};

Result run_job() {
  Result r;
  r.status = run_command("'" + binary() + "' > job.out 2> job.err");
  r.out = read_file("job.out");
  r.err = read_file("job.err");
  return r;
}

// The mark of spectrum s in spec.bad (one "i8,i8" record per spectrum).
std::int32_t mark_of(const std::string& spec_bad, std::int32_t s) {
  std::size_t at = 0;
  for (std::int32_t k = 1; k < s; ++k) at = spec_bad.find('\n', at) + 1;
  return std::atoi(spec_bad.substr(at + 8, 8).c_str());
}

TEST(NexusJob, OlderLayoutScreensItsPlantedFaults) {
  TempDir dir;
  write_job(true, 5, 8);
  const Result r = run_job();
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  const std::string bad = read_file("spec.bad");
  for (std::int32_t s = 3; s <= 9; ++s) {
    const std::int32_t want = s == 5 ? -1 : s == 8 ? 1 : 0;
    EXPECT_EQ(mark_of(bad, s), want) << "spectrum " << s << "\n" << bad;
  }
  // The made-up detector numbers are said once per file, not per block.
  EXPECT_NE(r.err.find("warning: data/run1.nxs: a detector group has no detector_number"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning: data/run1.nxs: a detector group", r.err.find("run1.nxs") + 1),
            std::string::npos) << r.err;
  // The listing shows the boundaries as read, the monitor's own apart.
  EXPECT_NE(read_file("varnek_sam_tcb.dat").find(" No. of time channels =  40"), std::string::npos);
}

TEST(NexusJob, UsualLayoutScreensLikeTheOlder) {
  TempDir dir;
  write_job(false, 4, 9);
  const Result r = run_job();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bad = read_file("spec.bad");
  for (std::int32_t s = 3; s <= 9; ++s)
    EXPECT_EQ(mark_of(bad, s), s == 4 ? -1 : s == 9 ? 1 : 0) << "spectrum " << s << "\n" << bad;
  EXPECT_EQ(r.err, "");
  // The monitor binned unlike the detectors is integrated over its own
  // channels and widths, the first monitor over the detectors'.
  NxRunPlan s1, s2;
  s1.ntc = s2.ntc = 40;
  s1.scale = 10.0;
  s2.scale = 12.5;
  s2.run = 2;
  auto ratio = [&](std::int32_t spectrum, const std::vector<double>& bounds) {
    std::vector<float> ref(41), cur(41), w(41);
    for (std::int32_t k = 1; k <= 40; ++k) {
      ref[k] = static_cast<float>(nx_count(s1, spectrum, k, 1));
      cur[k] = static_cast<float>(nx_count(s2, spectrum, k, 1));
      w[k] = static_cast<float>(bounds[k]) - static_cast<float>(bounds[k - 1]);
    }
    const RatioSums r = spectrum_ratio_sums(ref.data(), cur.data(), w.data(), 40);
    return r.s1 / r.sumw;
  };
  std::vector<double> det_bounds;
  for (std::int32_t k = 0; k <= 40; ++k) det_bounds.push_back(1000.0 + 100.0 * k);
  const float mon = ratio(1, det_bounds);
  const float own = ratio(2, nx_monitor2_tof(s1)) / mon;
  EXPECT_NE(own, ratio(2, det_bounds) / mon);
  const std::string row = fmt_to_text("(1x,i5,1x,e13.6)", {vi(2), vr(own)}, 20);
  EXPECT_NE(read_file("run2.rat").find(row), std::string::npos) << row << "\n" << read_file("run2.rat");
}

// Runs recorded as events screen exactly as the same runs as histograms,
// and give the same bytes at every thread count (events straight from the
// file, and deflated chunks decompressed by the threads; 32- and 64-bit
// times, microseconds and milliseconds).
TEST(NexusJob, EventRunsScreenAsHistogramsAtEveryThreadCount) {
  const char* const files[] = {"spec.bad", "spike.dat", "run2.bad", "run3.bad", "run2.rat",
                               "run3.rat", "run2.grp", "run3.grp", "get_ratio_new.dat",
                               "varnek_sam_tcb.dat"};
  std::string histograms;
  {
    TempDir dir;
    write_job(false, 4, 0, false, 30.0);
    const Result r = run_job();
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : files) histograms += read_file(f);
  }
  TempDir dir;
  write_job(false, 4, 0, true, 30.0);
  std::string first_out;
  for (const char* threads : {"1", "2", "3", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const int status =
        run_command(std::string("MORLAVINE_THREADS=") + threads + " '" + binary() + "' > job.out 2> job.err");
    ASSERT_EQ(status, 0) << read_file("job.err");
    EXPECT_EQ(read_file("job.err"), "");
    std::string events;
    for (const char* f : files) events += read_file(f);
    EXPECT_TRUE(events == histograms) << "the result files differ from the histogram job's";
    if (first_out.empty()) first_out = read_file("job.out");
    EXPECT_TRUE(read_file("job.out") == first_out) << "standard output differs";
  }
}

// Runs 1 to 3 of a job whose monitors are binned as the detectors, so that
// every spectrum of a block is one read by the threads in pieces when its
// counts are stored plainly; with `deflated`, bank2's counts are deflated
// and the block is read as a whole. `spoil` spoils run 2.
void write_plain_job(bool deflated, const std::string& spoil = "") {
  fs::create_directory("data");
  write_file("morlavine.dat", control("run1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n"));
  write_file("groups.grp", "1\n2 3 9\n");
  for (int r = 1; r <= 3; ++r) {
    NxRunPlan s;
    s.ntc = 40;
    s.bank1_rows = 23;  // pieces of several sizes, a last one of fewer than four
    s.bank2_rows = 14;
    s.monitor2_own_tof = false;
    s.gzip_bank2 = deflated;
    s.scale = 30.0 * (1.0 + 0.25 * (r - 1));
    s.run = r;
    if (r >= 2) s.hot_spectrum = 7;
    if (r == 2) s.spoil = spoil;
    write_nx_run("data/run" + std::to_string(r) + ".nxs", s);
  }
}

TEST(NexusJob, CountsReadInPiecesScreenAsTheBlockReadWholeAtEveryThreadCount) {
  const char* const files[] = {"spec.bad", "spike.dat", "run2.bad", "run3.bad", "run2.rat",
                               "run3.rat", "run2.grp", "run3.grp", "get_ratio_new.dat"};
  std::string whole, whole_out;
  {
    TempDir dir;
    write_plain_job(true);
    const Result r = run_job();
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : files) whole += read_file(f);
    whole_out = r.out;
  }
  TempDir dir;
  write_plain_job(false);
  for (const char* threads : {"1", "2", "3", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const int status =
        run_command(std::string("MORLAVINE_THREADS=") + threads + " '" + binary() + "' > job.out 2> job.err");
    ASSERT_EQ(status, 0) << read_file("job.err");
    EXPECT_EQ(read_file("job.err"), "");
    std::string pieces;
    for (const char* f : files) pieces += read_file(f);
    EXPECT_TRUE(pieces == whole) << "the result files differ from the job's that reads blocks whole";
    EXPECT_TRUE(read_file("job.out") == whole_out) << "standard output differs";
  }
}

// A count the reader refuses, in a later run read in pieces: the refusal
// the reading in order gives, the same at every thread count.
TEST(NexusJob, ARefusedCountInPiecesEndsTheJobAsReadInOrder) {
  TempDir dir;
  write_plain_job(false, "negative_count");
  write_file("spec.bad", "earlier\n");
  std::string first_out, first_err;
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const int status =
        run_command(std::string("MORLAVINE_THREADS=") + threads + " '" + binary() + "' > job.out 2> job.err");
    EXPECT_EQ(status, 2);
    const std::string err = read_file("job.err");
    EXPECT_NE(err.find("data/run2.nxs: /entry/instrument/bank1/data holds the count -3"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file("spec.bad"), "earlier\n");
    EXPECT_FALSE(fs::exists("run2.rat"));
    if (first_out.empty()) {
      first_out = read_file("job.out");
      first_err = err;
    }
    EXPECT_TRUE(read_file("job.out") == first_out) << "standard output differs";
    EXPECT_EQ(err, first_err);
  }
}

// One row per unusable run file: status 2, the reason on standard error,
// spec.bad and spike.dat of an earlier job as they were.
TEST(NexusJob, UnusableFilesEndTheJob) {
  struct Case {
    const char* name;
    const char* spoil;  // of run 1, or "" with `make` doing it
    int run;            // the run spoilt
    const char* says;
  };
  const Case cases[] = {
      {"no entry", "no_entry", 1, "data/run1.nxs: / holds no group of class NXentry"},
      {"no detector group", "no_detector_group", 1, "data/run1.nxs: /entry/instrument holds no group of class NXdetector"},
      {"data of rank 1", "data_rank_1", 1, "data/run1.nxs: /entry/instrument/bank1/data has rank 1"},
      {"float counts", "float_counts", 2, "data/run2.nxs: /entry/instrument/bank1/data holds float32 values, integer counts expected"},
      {"a negative count", "negative_count", 2, "data/run2.nxs: /entry/instrument/bank1/data holds the count -3"},
      {"boundaries of the wrong length", "tof_length", 1, "data/run1.nxs: /entry/instrument/bank1/time_of_flight holds 40 values, 41 expected for 40 channels"},
      {"two groups with different boundaries", "tof_differs", 1, "data/run1.nxs: /entry/instrument/bank2/time_of_flight differs from /entry/instrument/bank1/time_of_flight"},
      {"an unknown unit", "unknown_unit", 1, "data/run1.nxs: /entry/instrument/bank1/azimuthal_angle has the unit \"furlongs\""},
      {"no flight path", "no_flight_path", 1, "data/run1.nxs: /entry holds no pre_sample_flightpath"},
      {"a file cut short", "cut", 3, "data/run3.nxs: begins as an HDF5 file, but the HDF5 library cannot open it"},
      {"a text file named .nxs", "text", 1, "data/run1.nxs"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_job(false, 0, 0);
    const std::string path = "data/run" + std::to_string(c.run) + ".nxs";
    const std::string spoil = c.spoil;
    if (spoil == "cut") {
      const std::string bytes = read_file(path);
      write_file(path, bytes.substr(0, bytes.size() * 2 / 3));
    } else if (spoil == "text") {
      write_file(path, "run 1 as text, not a run file\n");
    } else {
      NxRunPlan s;
      s.ntc = 40;
      s.scale = 10.0;
      s.spoil = spoil;
      write_nx_run(path, s);
    }
    write_file("spec.bad", "earlier\n");
    write_file("spike.dat", "earlier\n");
    const Result r = run_job();
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(read_file("spec.bad"), "earlier\n") << c.name;
    EXPECT_EQ(read_file("spike.dat"), "earlier\n") << c.name;
    EXPECT_FALSE(fs::exists("run2.bad")) << c.name;
  }
}

// A damaged file on which the HDF5 library itself fails (a global-heap
// read past its object, found by the fuzz target): the job still ends with
// status 2 and the file named, not with a crash. A sanitizer build keeps the
// sanitizer's own report of the library's fault instead.
TEST(NexusJob, LibraryFailureOnADamagedFileEndsTheJob) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reports the library's own fault";
#endif
  TempDir dir;
  write_job(false, 0, 0);
  write_file("data/run2.nxs", read_file(std::string(MV_TEST_DATA) + "/nexus/hdf5_vlen_heap_overlap.nxs"));
  write_file("spec.bad", "earlier\n");
  const Result r = run_job();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("morlavine_new: data/run2.nxs: "), std::string::npos) << r.err;
  EXPECT_EQ(read_file("spec.bad"), "earlier\n");
}

// A damaged file on which the HDF5 library loops (in its global heap): the
// watchdog ends the job after MORLAVINE_HDF5_LIMIT seconds, naming the file.
TEST(NexusJob, LibraryThatDoesNotComeBackEndsTheJob) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reports the library's own fault";
#endif
  TempDir dir;
  write_job(false, 0, 0);
  write_file("data/run1.nxs", read_file(std::string(MV_TEST_DATA) + "/nexus/hdf5_global_heap_loop.nxs"));
  Result r;
  r.status = run_command("MORLAVINE_HDF5_LIMIT=1 '" + binary() + "' > job.out 2> job.err");
  r.err = read_file("job.err");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("morlavine_new: data/run1.nxs: "), std::string::npos) << r.err;
}

}  // namespace
