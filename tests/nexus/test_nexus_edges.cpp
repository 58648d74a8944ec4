// Through the RAW library's operations, what the NeXus reader makes of a
// run's edges: the header's date (getparc "HDR") for every month of the
// year, a month out of range leaving it blank; and an event_index whose
// last pulse is empty (it ends at the event count) or runs past the events;
// a monitor of another period count and two equal boundaries; the entry's
// NXdata signal taken by the first detector group without data; counts
// deflated in chunks of any shape; the warning on unlisted detector numbers
// beside histogram monitors.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <string>
#include <vector>

#include "nexus/nx_fixture.h"
#include "rawfile/rawfile.h"
#include "support/support.h"
#include "text/diagnostics.h"
#include "text/fail.h"
#include "text/text.h"

namespace {

// The test run, its start time replaced by `iso`; the header's date and
// time (characters 53 to 72 of the RAW header).
std::string date_field(const std::string& iso) {
  reset_rawfile();
  write_nx_run("run.nxs", NxRunPlan());
  {
    const hid_t f = H5Fopen("run.nxs", H5F_ACC_RDWR, H5P_DEFAULT);
    EXPECT_GE(f, 0);
    const hid_t entry = H5Gopen2(f, "entry", H5P_DEFAULT);
    EXPECT_GE(H5Ldelete(entry, "start_time", H5P_DEFAULT), 0);
    nx_text(entry, "start_time", iso);
    H5Gclose(entry);
    H5Fclose(f);
  }
  const std::string name = fixed_text("run.nxs");
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  open_data_file(name, ntc, ndet, nuse, err);
  EXPECT_EQ(err, 0);
  std::string hdr(256, ' ');
  std::int32_t n = 0, e = -1;
  getparc(name, "HDR", &hdr, 1, n, e);
  EXPECT_EQ(e, 0);
  reset_rawfile();
  return hdr.substr(52, 20);
}

TEST(NexusHeader, TheDateOfEveryMonth) {
  TempDir dir;
  CaptureStdout out;
  const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (int m = 1; m <= 12; ++m) {
    SCOPED_TRACE(m);
    const std::string mm = (m < 10 ? "0" : "") + std::to_string(m);
    EXPECT_EQ(date_field("2025-" + mm + "-07T23:59:58"),
              "07-" + std::string(months[m - 1]) + "-2025 23:59:58");
  }
  for (const char* odd : {"2025-00-07T10:00:00", "2025-13-07T10:00:00"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(date_field(odd), std::string(20, ' '));
  }
}

}  // namespace

namespace {

// All counts of the open run `name`: every spectrum's NTC1 + 1 words.
std::vector<std::int32_t> all_counts(const std::string& name, std::int32_t& err) {
  std::int32_t ntc = 0, ndet = 0, nuse = 0;
  open_data_file(name, ntc, ndet, nuse, err);
  if (err != 0) return {};
  std::int32_t nsp = 0, n = 0, e = 0;
  getpari(name, "NSP1", &nsp, 1, n, e);
  std::vector<std::int32_t> c(static_cast<std::size_t>((nsp + 1) * (ntc + 1)));
  getdat(name, 0, nsp + 1, c.data(), static_cast<std::int32_t>(c.size()), err);
  return c;
}

// bank1's events with one more pulse whose first event is `last` (the
// event count: an empty last pulse; beyond it: a damaged index).
void add_pulse(const std::string& path, bool beyond) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t ev = H5Gopen2(f, "entry/instrument/bank1/events", H5P_DEFAULT);
  const hid_t ids = H5Dopen2(ev, "event_id", H5P_DEFAULT);
  const hid_t space = H5Dget_space(ids);
  const auto count = static_cast<double>(H5Sget_simple_extent_npoints(space));
  H5Sclose(space);
  H5Dclose(ids);
  std::vector<double> index(4), zero(4);
  for (int k = 0; k < 2; ++k) {
    const hid_t d = H5Dopen2(ev, k == 0 ? "event_index" : "event_time_zero", H5P_DEFAULT);
    H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, (k == 0 ? index : zero).data());
    H5Dclose(d);
  }
  H5Ldelete(ev, "event_index", H5P_DEFAULT);
  H5Ldelete(ev, "event_time_zero", H5P_DEFAULT);
  index.push_back(beyond ? count + 1 : count);
  zero.push_back(0.4);
  nx_numbers(ev, "event_index", H5T_STD_I64LE, {5}, index);
  nx_numbers(ev, "event_time_zero", H5T_IEEE_F64LE, {5}, zero, "s");
  H5Gclose(ev);
  H5Fclose(f);
}

// An event_index that ends exactly at the event count: the last pulse is
// empty and the counts are those of the run without it; one past the count
// (an end marker, as some acquisition software writes) is said in a warning
// and every event is still counted.
TEST(NexusEvents, AnEmptyLastPulseCountsNothing) {
  TempDir dir;
  CaptureStdout out;
  NxRunPlan plan;
  plan.events = true;
  reset_rawfile();
  write_nx_run("plain.nxs", plan);
  write_nx_run("empty_last.nxs", plan);
  write_nx_run("beyond.nxs", plan);
  add_pulse("empty_last.nxs", false);
  add_pulse("beyond.nxs", true);
  std::int32_t err = -1;
  const std::vector<std::int32_t> plain = all_counts(fixed_text("plain.nxs"), err);
  ASSERT_EQ(err, 0);
  reset_rawfile();
  EXPECT_EQ(all_counts(fixed_text("empty_last.nxs"), err), plain);
  EXPECT_EQ(err, 0);
  reset_rawfile();
  EXPECT_EQ(all_counts(fixed_text("beyond.nxs"), err), plain);
  EXPECT_EQ(err, 0);
  reset_rawfile();
}

}  // namespace

namespace {

// Dataset `name` of `group` in the run file replaced by one of `type` and
// `dims` (with `units` when given).
void replace_dataset(const std::string& file, const std::string& group, const std::string& name,
                     hid_t type, const std::vector<hsize_t>& dims, const std::vector<double>& values,
                     const std::string& units = "") {
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t g = H5Gopen2(f, group.c_str(), H5P_DEFAULT);
  H5Ldelete(g, name.c_str(), H5P_DEFAULT);
  nx_numbers(g, name, type, dims, values, units);
  H5Gclose(g);
  H5Fclose(f);
}

// The refusal of opening `file` as a run ("" when it opens).
std::string refusal(const std::string& file) {
  reset_rawfile();
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  std::string why;
  try {
    open_data_file(fixed_text(file), ntc, ndet, nuse, err);
  } catch (const FatalError& e) {
    why = e.what();
  }
  reset_rawfile();
  return why;
}

// A run's periods and boundaries as the reader checks them: a monitor with
// another period count than the detectors, and two equal boundaries, are
// refused naming the dataset; the run as written opens.
TEST(NexusShapes, PeriodsOfAMonitorAndEqualBoundaries) {
  TempDir dir;
  CaptureStdout out;
  NxRunPlan plan;
  plan.nper = 2;
  write_nx_run("sound.nxs", plan);
  EXPECT_EQ(refusal("sound.nxs"), "");

  write_nx_run("monitor.nxs", plan);
  replace_dataset("monitor.nxs", "entry/monitor_1", "data", H5T_STD_I32LE, {1, static_cast<hsize_t>(plan.ntc)},
                  std::vector<double>(static_cast<std::size_t>(plan.ntc), 5.0));
  EXPECT_NE(refusal("monitor.nxs").find("monitor.nxs: /entry/monitor_1/data holds 1 period, 2 expected"),
            std::string::npos)
      << refusal("monitor.nxs");

  NxRunPlan one;
  write_nx_run("equal.nxs", one);
  std::vector<double> tof;
  for (std::int32_t k = 0; k <= one.ntc; ++k) tof.push_back(one.tof0 + one.tof_step * k);
  tof[3] = tof[2];
  replace_dataset("equal.nxs", "entry/instrument/bank1", "time_of_flight", H5T_IEEE_F64LE,
                  {static_cast<hsize_t>(tof.size())}, tof, "microseconds");
  const std::string why = refusal("equal.nxs");
  EXPECT_NE(why.find("equal.nxs: /entry/instrument/bank1/time_of_flight boundaries 3 and 4 (1200 "
                     "and 1200 microseconds) do not increase"),
            std::string::npos)
      << why;
}

}  // namespace

namespace {

// bank1's counts moved into an NXdata group of the entry, as its signal
// `counts` (named by the group's "signal" attribute); with `both`, bank2's
// counts removed too.
void counts_into_nxdata(const std::string& file, bool both) {
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t b1 = H5Gopen2(f, "entry/instrument/bank1", H5P_DEFAULT);
  const hid_t d = H5Dopen2(b1, "data", H5P_DEFAULT);
  const hid_t space = H5Dget_space(d);
  std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
  H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
  H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Sclose(space);
  H5Dclose(d);
  H5Ldelete(b1, "data", H5P_DEFAULT);
  H5Gclose(b1);
  if (both) {
    const hid_t b2 = H5Gopen2(f, "entry/instrument/bank2", H5P_DEFAULT);
    H5Ldelete(b2, "data", H5P_DEFAULT);
    H5Gclose(b2);
  }
  const hid_t entry = H5Gopen2(f, "entry", H5P_DEFAULT);
  {
    NxOut data = nx_group(entry, "view", "NXdata");
    nx_attr(data.id, "signal", "counts");
    nx_numbers(data.id, "counts", H5T_STD_U32LE, dims, v);
  }
  H5Gclose(entry);
  H5Fclose(f);
}

// A detector group without data of its own takes the entry's NXdata signal
// (the dataset its "signal" attribute names), which gives the same counts;
// a second such group finds it taken: it holds no counts and is passed
// over, with a warning naming it.
TEST(NexusShapes, TheNxdataSignalGoesToTheFirstGroupWithoutData) {
  TempDir dir;
  CaptureStdout out;
  const NxRunPlan plan;
  write_nx_run("sound.nxs", plan);
  write_nx_run("one.nxs", plan);
  write_nx_run("two.nxs", plan);
  counts_into_nxdata("one.nxs", false);
  counts_into_nxdata("two.nxs", true);
  std::int32_t err = -1;
  reset_rawfile();
  const std::vector<std::int32_t> sound = all_counts(fixed_text("sound.nxs"), err);
  ASSERT_EQ(err, 0);
  reset_rawfile();
  EXPECT_EQ(all_counts(fixed_text("one.nxs"), err), sound);
  EXPECT_EQ(err, 0);
  reset_rawfile();
  testing::internal::CaptureStderr();
  all_counts(fixed_text("two.nxs"), err);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, 0);
  EXPECT_NE(warned.find("two.nxs: /entry/instrument/bank2 holds no counts (no data, counts or "
                        "events); it is passed over"),
            std::string::npos)
      << warned;
  reset_rawfile();
}

}  // namespace

namespace {

// bank2's counts written again, deflated in chunks of `rows` rows and
// `channels` channels (0: all of them).
void rechunk_bank2(const std::string& file, hsize_t rows, hsize_t channels) {
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t b2 = H5Gopen2(f, "entry/instrument/bank2", H5P_DEFAULT);
  const hid_t d = H5Dopen2(b2, "data", H5P_DEFAULT);
  const hid_t type = H5Dget_type(d);
  const hid_t space = H5Dget_space(d);
  const int rank = H5Sget_simple_extent_ndims(space);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
  H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Dclose(d);
  H5Ldelete(b2, "data", H5P_DEFAULT);
  std::vector<hsize_t> chunk(dims.size(), 1);
  const std::size_t r = dims.size() - 2, c = dims.size() - 1;
  chunk[r] = rows == 0 ? dims[r] : std::min(rows, dims[r]);
  chunk[c] = channels == 0 ? dims[c] : std::min(channels, dims[c]);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, rank, chunk.data());
  H5Pset_deflate(dcpl, 6);
  const hid_t nd = H5Dcreate2(b2, "data", type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Dwrite(nd, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
  H5Dclose(nd);
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Tclose(type);
  H5Gclose(b2);
  H5Fclose(f);
}

// Counts deflated in chunks of any shape (a row, part of a row, several
// rows, the whole table) read the same as those the writer chunks by rows:
// a chunk the direct reading cannot take whole goes through the library.
TEST(NexusShapes, ChunksOfAnyShapeGiveTheSameCounts) {
  TempDir dir;
  CaptureStdout out;
  NxRunPlan plan;
  plan.ntc = 40;
  plan.bank2_rows = 5;
  write_nx_run("sound.nxs", plan);
  std::int32_t err = -1;
  reset_rawfile();
  const std::vector<std::int32_t> sound = all_counts(fixed_text("sound.nxs"), err);
  ASSERT_EQ(err, 0);
  const struct {
    hsize_t rows, channels;
  } shapes[] = {{1, 0}, {2, 0}, {0, 0}, {1, 7}, {3, 16}, {1, 1}};
  for (const auto& sh : shapes) {
    SCOPED_TRACE(std::to_string(sh.rows) + " rows, " + std::to_string(sh.channels) + " channels");
    reset_rawfile();
    write_nx_run("chunked.nxs", plan);
    rechunk_bank2("chunked.nxs", sh.rows, sh.channels);
    EXPECT_EQ(all_counts(fixed_text("chunked.nxs"), err), sound);
    EXPECT_EQ(err, 0);
  }
  reset_rawfile();
}

}  // namespace

namespace {

// An event run whose monitors hold histograms (their events replaced by
// `data`), and `unlisted` of bank1's events given detector number 7777,
// which no row lists.
void histogram_monitors(const std::string& file, const NxRunPlan& plan, int unlisted) {
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  for (const char* m : {"entry/monitor_1", "entry/monitor_2"}) {
    const hid_t g = H5Gopen2(f, m, H5P_DEFAULT);
    H5Ldelete(g, "events", H5P_DEFAULT);
    nx_numbers(g, "data", H5T_STD_I32LE, {static_cast<hsize_t>(plan.ntc)},
               std::vector<double>(static_cast<std::size_t>(plan.ntc), 9.0));
    H5Gclose(g);
  }
  const hid_t d = H5Dopen2(f, "entry/instrument/bank1/events/event_id", H5P_DEFAULT);
  const hid_t space = H5Dget_space(d);
  std::vector<double> ids(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
  H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, ids.data());
  for (int k = 0; k < unlisted && k < static_cast<int>(ids.size()); ++k) ids[static_cast<std::size_t>(k)] = 7777;
  H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, ids.data());
  H5Sclose(space);
  H5Dclose(d);
  H5Fclose(f);
}

// Histogram monitors beside event detectors: the events of numbers no row
// lists are said once the event sources (the monitors are none) have been
// counted, and not at all when there are none.
TEST(NexusEvents, UnlistedNumbersBesideHistogramMonitors) {
  TempDir dir;
  CaptureStdout out;
  NxRunPlan plan;
  plan.events = true;
  for (const int unlisted : {0, 3}) {
    SCOPED_TRACE(unlisted);
    reset_rawfile();
    reset_diagnostics();
    write_nx_run("mixed.nxs", plan);
    histogram_monitors("mixed.nxs", plan, unlisted);
    std::int32_t err = -1;
    all_counts(fixed_text("mixed.nxs"), err);
    EXPECT_EQ(err, 0);
    std::size_t said = 0;
    for (const std::string& w : warnings_given())
      if (w.find("detector numbers that no row lists") != std::string::npos) {
        ++said;
        EXPECT_NE(w.find("mixed.nxs: 3 events of detector numbers that no row lists "
                         "(/entry/instrument/bank1/events) are not counted; the first numbers: 7777"),
                  std::string::npos)
            << w;
      }
    EXPECT_EQ(said, unlisted > 0 ? 1u : 0u);
  }
  reset_rawfile();
  reset_diagnostics();
}

}  // namespace
