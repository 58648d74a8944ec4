// A NeXus run read through the run-file operations the stages call: the
// spectra, detectors, geometry, boundaries and counts as the mapping gives
// them, and every refusal naming the file, the HDF5 path and what was
// expected.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nexus/nexus_run.h"
#include "nexus/nx_fixture.h"
#include "nexus/nx_opened.h"
#include "rawfile/rawfile.h"
#include "support/support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

TEST(NexusRun, SignatureAtZeroOrAfterAUserBlock) {
  TempDir dir;
  write_nx_run("plain.nxs", NxRunPlan());
  const std::string hdf5 = read_file("plain.nxs");
  write_file("user_block.dat", std::string(1024, 'u') + hdf5);
  write_file("text.nxs", "this is a text file\n");
  write_file("late.nxs", std::string(700, 'u') + hdf5);  // not at a power of two
  EXPECT_TRUE(is_hdf5_file("plain.nxs"));
  EXPECT_TRUE(is_hdf5_file("user_block.dat"));
  EXPECT_FALSE(is_hdf5_file("text.nxs"));
  EXPECT_FALSE(is_hdf5_file("late.nxs"));
  EXPECT_FALSE(is_hdf5_file("missing.nxs"));
}

TEST(NexusRun, SpectraDetectorsAndGeometry) {
  NxRunPlan plan;
  OpenedRun f(plan);
  ASSERT_EQ(f.err, 0) << f.out.text;
  EXPECT_TRUE(open_file_is_nexus());
  EXPECT_EQ(f.ntc, 6);
  // Two monitors (the second without a detector), four rows of one detector,
  // three rows of two with one empty place.
  EXPECT_EQ(f.ndet, 1 + 4 + 5);
  EXPECT_EQ(f.ints("NSP1"), std::vector<std::int32_t>{9});
  EXPECT_EQ(f.ints("NPER"), std::vector<std::int32_t>{1});
  EXPECT_EQ(f.ints("NUSE"), std::vector<std::int32_t>{0});
  EXPECT_EQ(f.ints("SPEC"), (std::vector<std::int32_t>{1, 3, 4, 5, 6, 7, 7, 8, 9, 9}));
  EXPECT_EQ(f.ints("UDET"), (std::vector<std::int32_t>{901, 101, 102, 103, 104, 201, 202, 203, 205, 206}));
  EXPECT_EQ(f.ints("CRAT"), std::vector<std::int32_t>(10, 1));
  EXPECT_EQ(f.ints("MODN"), (std::vector<std::int32_t>{0, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
  // Millimetres and radians converted; one distance per row of bank2 for
  // both its detectors; the monitor's distance.
  const std::vector<float> len2 = f.reals("LEN2");
  ASSERT_EQ(len2.size(), 10u);
  EXPECT_FLOAT_EQ(len2[0], -1.5f);
  EXPECT_FLOAT_EQ(len2[1], 1.0f);
  EXPECT_FLOAT_EQ(len2[4], 1.03f);
  EXPECT_FLOAT_EQ(len2[5], 2.0f);
  EXPECT_FLOAT_EQ(len2[6], 2.0f);
  EXPECT_FLOAT_EQ(len2[9], 2.2f);
  const std::vector<float> tthe = f.reals("TTHE");
  EXPECT_EQ(tthe[2], 31.0f);
  EXPECT_EQ(tthe[6], 90.5f);
  EXPECT_EQ(tthe[7], 91.0f);  // row 2 holds one detector: its second place is empty
  EXPECT_FLOAT_EQ(f.reals("PHI")[4], static_cast<float>(0.75 * 180.0 / 3.14159265358979323846));
  EXPECT_FLOAT_EQ(f.reals("DELT")[5], 2.0f);  // 0.002 ms
  EXPECT_EQ(f.reals("RVPB")[22], 12.0f);
  // Boundaries as read: bank2's milliseconds give the same 32-bit reals.
  const std::vector<float> tcb = f.reals("TCB1");
  ASSERT_EQ(tcb.size(), 7u);
  EXPECT_EQ(tcb[0], 1000.0f);
  EXPECT_EQ(tcb[6], 1600.0f);
  // Monitor 2 keeps channels of its own.
  EXPECT_EQ(f.ints("TCBS"), std::vector<std::int32_t>{2});
  const std::vector<float> own = f.reals("TCBS");
  ASSERT_EQ(own.size(), 7u);
  EXPECT_EQ(own[0], 500.0f);
  EXPECT_EQ(own[6], static_cast<float>(nx_monitor2_tof(plan)[6]));
  // The header in the RAW layout.
  std::string hdr(256, ' ');
  std::int32_t n = 0, e = -1;
  getparc(f.name, "HDR", &hdr, 1, n, e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(hdr.substr(0, 80),
            "4242    A. Tester           NeXus test run          01-MAR-2024 10:00:00        ");
  EXPECT_EQ(f.out.text, "");  // nothing reported
}

// One detector to a row, written as [rows, 1], with a table of that shape.
TEST(NexusRun, RowsOfOneDetectorAsAColumn) {
  NxRunPlan plan;
  plan.spoil = "rows_by_1";
  OpenedRun f(plan);
  ASSERT_EQ(f.err, 0);
  EXPECT_EQ(f.ints("UDET"), (std::vector<std::int32_t>{901, 101, 102, 103, 104, 201, 202, 203, 205, 206}));
  EXPECT_EQ(f.reals("TTHE")[4], 33.0f);
}

// A file opened again after another keeps only what its counts need; its
// detector tables are read again when asked for, under its own name.
TEST(NexusRun, FileOpenedAgainAfterAnother) {
  TempDir dir;
  CaptureStdout out;
  reset_rawfile();
  write_nx_run("a.nxs", NxRunPlan());
  NxRunPlan other;
  other.bank1_rows = 2;
  write_nx_run("b.nxs", other);
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  for (const char* name : {"a.nxs", "b.nxs", "a.nxs"}) {
    open_data_file(fixed_text(name), ntc, ndet, nuse, err);
    ASSERT_EQ(err, 0) << name;
    close_data_file();
  }
  open_data_file(fixed_text("a.nxs"), ntc, ndet, nuse, err);
  EXPECT_EQ(ndet, 10);
  std::vector<std::int32_t> udet(20);
  std::int32_t n = 0;
  getpari(fixed_text("a.nxs"), "UDET", udet.data(), 20, n, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(udet[9], 206);
  EXPECT_EQ(nexus_run().file, "a.nxs");
  reset_rawfile();
}

TEST(NexusRun, CountsOfEveryPeriodWithChannelZero) {
  NxRunPlan plan;
  plan.nper = 2;
  OpenedRun f(plan);
  ASSERT_EQ(f.err, 0) << f.out.text;
  const std::int32_t nval = plan.ntc + 1, per = 9 + 1;
  // Period 2, spectrum 1 (a monitor) to 9 (bank2), then across into the
  // next period's spectrum 0: all of a period and the monitor-bank seams.
  for (std::int32_t first : {1, 2 * per - 9, per, per + 6}) {
    const std::int32_t n = std::min(9, 2 * per - first);
    std::vector<std::int32_t> c(static_cast<std::size_t>(n * nval), -1);
    std::int32_t e = -1;
    getdat(f.name, first, n, c.data(), static_cast<std::int32_t>(c.size()), e);
    ASSERT_EQ(e, 0) << first;
    for (std::int32_t t = 0; t < n; ++t) {
      const std::int32_t fs = first + t, p = fs / per + 1, s = fs % per;
      for (std::int32_t k = 0; k < nval; ++k) {
        const std::int32_t want = s == 0 || k == 0 ? 0 : nx_count(plan, s, k, p);
        ASSERT_EQ(c[static_cast<std::size_t>(t * nval + k)], want) << "file spectrum " << fs << " channel " << k;
      }
    }
  }
  // Beyond the last spectrum, or more than the room: refused as for RAW.
  std::vector<std::int32_t> c(100);
  std::int32_t e = 0;
  getdat(f.name, 2 * per - 1, 2, c.data(), 100, e);
  EXPECT_EQ(e, raw_error::not_delivered);
  getdat(f.name, 1, 9, c.data(), 10, e);
  EXPECT_EQ(e, raw_error::not_delivered);
}

TEST(NexusRun, OlderLayout) {
  TempDir dir;
  CaptureStdout out;
  reset_rawfile();
  NxRunPlan plan;
  write_nx_old_layout("old.nxs", plan);
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  const std::string name = fixed_text("old.nxs");
  open_data_file(name, ntc, ndet, nuse, err);
  ASSERT_EQ(err, 0);
  const NexusRun& r = nexus_run();
  EXPECT_EQ(r.nspec, 9);
  EXPECT_EQ(ndet, 7);  // the rows, numbered; the monitors have no detector
  EXPECT_TRUE(r.numbered);
  EXPECT_EQ(r.udet, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.sources[2].data, "/raw_data_1/data/counts");
  EXPECT_EQ(r.l1, 11.5f);  // minus the source's distance in centimetres
  EXPECT_EQ(r.len2[6], 1.5f);
  EXPECT_EQ(r.tthe[6], 46.0f);
  EXPECT_EQ(r.own_spec, std::vector<std::int32_t>{2});
  EXPECT_EQ(r.header.substr(0, 8), "77      ");
  std::vector<std::int32_t> c(10 * 7);
  getdat(name, 3, 1, c.data(), 70, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(c[1], nx_count(plan, 3, 1, 1));
  reset_rawfile();
}

// Each spoilt file is refused at its open, naming the file, the path and
// what was expected; nothing goes to standard output.
TEST(NexusRun, Refusals) {
  struct Case {
    const char* spoil;
    const char* says;
  };
  const Case cases[] = {
      {"no_entry", "run.nxs: / holds no group of class NXentry"},
      {"no_detector_group", "run.nxs: /entry/instrument holds no group of class NXdetector"},
      {"data_rank_1", "run.nxs: /entry/instrument/bank1/data has rank 1 [6], [rows, channels] or [periods, rows, channels] expected"},
      {"float_counts", "run.nxs: /entry/instrument/bank1/data holds float32 values, integer counts expected"},
      {"tof_length", "run.nxs: /entry/instrument/bank1/time_of_flight holds 6 values, 7 expected for 6 channels"},
      {"tof_differs", "run.nxs: /entry/instrument/bank2/time_of_flight differs from /entry/instrument/bank1/time_of_flight at boundary 1 (1001 against 1000 microseconds)"},
      {"unknown_unit", "run.nxs: /entry/instrument/bank1/azimuthal_angle has the unit \"furlongs\""},
      {"no_flight_path", "run.nxs: /entry holds no pre_sample_flightpath"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    CaptureStdout out;
    reset_rawfile();
    NxRunPlan plan;
    plan.spoil = c.spoil;
    write_nx_run("run.nxs", plan);
    std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
    const std::string text = fatal_text([&] { open_data_file(fixed_text("run.nxs"), ntc, ndet, nuse, err); });
    EXPECT_NE(text.find(c.says), std::string::npos) << c.spoil << ": " << text;
    EXPECT_EQ(out.text, "") << c.spoil;
    EXPECT_FALSE(open_file_is_nexus());
    reset_rawfile();
  }
}

TEST(NexusRun, NegativeCountRefusedWhenRead) {
  NxRunPlan plan;
  plan.spoil = "negative_count";
  OpenedRun f(plan);
  ASSERT_EQ(f.err, 0);
  std::vector<std::int32_t> c(9 * 7);
  std::int32_t e = -1;
  const std::string text = fatal_text([&] { getdat(f.name, 1, 9, c.data(), 63, e); });
  EXPECT_NE(text.find("run.nxs: /entry/instrument/bank1/data holds the count -3 (spectrum 3, channel 6)"),
            std::string::npos) << text;
}

// Compressed counts: chunks never written read as zeros; a chunk that does
// not inflate is refused, naming the dataset and its rows.
TEST(NexusRun, CompressedChunks) {
  {
    NxRunPlan plan;
    plan.spoil = "unwritten_chunks";
    OpenedRun f(plan);
    ASSERT_EQ(f.err, 0);
    std::vector<std::int32_t> c(3 * 7, -1);
    std::int32_t e = -1;
    getdat(f.name, 7, 3, c.data(), 21, e);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(c, std::vector<std::int32_t>(21, 0));
  }
  {
    NxRunPlan plan;
    plan.spoil = "bad_chunk";
    OpenedRun f(plan);
    ASSERT_EQ(f.err, 0);
    std::vector<std::int32_t> c(9 * 7);
    std::int32_t e = -1;
    const std::string text = fatal_text([&] { getdat(f.name, 1, 9, c.data(), 63, e); });
    EXPECT_NE(text.find("run.nxs: /entry/instrument/bank2/data: the chunk of rows 1 to 1 cannot be decompressed"),
              std::string::npos) << text;
  }
}

TEST(NexusRun, CutFileIsRefused) {
  TempDir dir;
  reset_rawfile();
  write_nx_run("run.nxs", NxRunPlan());
  const std::string bytes = read_file("run.nxs");
  write_file("run.nxs", bytes.substr(0, bytes.size() / 2));
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  const std::string text = fatal_text([&] { open_data_file(fixed_text("run.nxs"), ntc, ndet, nuse, err); });
  EXPECT_NE(text.find("run.nxs: begins as an HDF5 file, but the HDF5 library cannot open it"),
            std::string::npos) << text;
  reset_rawfile();
}

}  // namespace
