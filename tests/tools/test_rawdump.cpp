// rawdump on the example's runs shows the values the generator wrote, reads
// a NeXus run through the RAW library as it reads the same run written as a
// RAW file, and fails with a message and a non-zero status on files it
// cannot read.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "example/example.h"
#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "records/records.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// The program under test, its path set by the build. The tests start it as a process of its own
// and judge it by its status and its two output streams.
const std::string rawdump = MV_RAWDUMP;

// Single quotes keep the shell from splitting a path at blanks or expanding it. The text must hold
// no single quote itself.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// What one run of rawdump left behind. `out` keeps the text exactly as written, carriage returns
// included, while `lines` is the form for comparing record by record.
struct Output {
  int status = 0;
  std::string out, err;
  std::vector<std::string> lines;  // standard output, one per record, line ends dropped
};

// Runs rawdump with `args` in the working directory.
Output dump(const std::string& args) {
  // `args` goes into the shell command as it stands, so callers quote paths that need it. The two
  // capture files have fixed names and are overwritten by the next call, which is why their text
  // is copied into the result here.
  Output o;
  o.status = run_command(quoted(rawdump) + " " + args + " > out.txt 2> err.txt");
  o.out = read_file("out.txt");
  o.err = read_file("err.txt");
  std::istringstream in(o.out);
  for (std::string l; std::getline(in, l);) {
    // Records end in carriage return and line feed. getline takes off the line feed and this drops
    // the other, so expected lines can be written without either.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    o.lines.push_back(l);
  }
  return o;
}

// Splits at white space of any kind, line ends and carriage returns included, so values that
// rawdump spreads over several lines come back as one flat list.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// ---- a small NeXus run, written with the HDF5 C library ----------------------

void h5_check(long long status, const std::string& what) {
  // HDF5 reports failure by a negative number, both for identifiers and for status codes. Widening
  // to long long lets one check take either, and the exception stops the test before it runs on a
  // half-written file.
  if (status < 0) throw std::runtime_error("HDF5 write failed: " + what);
}

// Writes a scalar string of fixed length. HDF5 refuses a string type of size 0, so an empty value
// is stored as one byte, the terminating null that c_str() supplies.
void text_attr(hid_t obj, const char* name, const std::string& value) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  h5_check(H5Tset_size(type, std::max<std::size_t>(value.size(), 1)), name);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t a = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  h5_check(a, name);
  h5_check(H5Awrite(a, type, value.c_str()), name);
  H5Aclose(a);
  H5Sclose(space);
  H5Tclose(type);
}

// Holds an HDF5 group open for as long as the object lives, so the braces in the writers below
// decide when a group is closed. Copying is deleted because two copies would close the same
// identifier twice.
struct NxGroup {
  hid_t id = H5I_INVALID_HID;
  NxGroup(hid_t parent, const std::string& name, const char* nx_class) {
    id = H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    h5_check(id, name);
    // The class attribute is what makes a plain HDF5 group a NeXus one, so it is written as part
    // of creating the group.
    text_attr(id, "NX_class", nx_class);
  }
  ~NxGroup() { H5Gclose(id); }
  NxGroup(const NxGroup&) = delete;
  NxGroup& operator=(const NxGroup&) = delete;
};

// A numeric dataset of `dims` (none: a scalar) stored as `file_type`.
void numbers(hid_t g, const std::string& name, const std::vector<hsize_t>& dims,
             const std::vector<double>& values, hid_t file_type = H5T_IEEE_F64LE,
             const char* units = nullptr) {
  // H5Dwrite takes as many doubles from `values` as the dimensions multiply to, so the vector must
  // hold that many: {2, 3, 6} needs 36, a scalar 1.
  const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                   : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t ds = H5Dcreate2(g, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  h5_check(ds, name);
  // The memory type is double whatever the file type is, and HDF5 converts while writing. One
  // helper can so store 16, 32 and 64 bit integers as well as reals.
  h5_check(H5Dwrite(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), name);
  // Without `units` no attribute is written at all, which leaves the reader to its default unit.
  if (units != nullptr) text_attr(ds, "units", units);
  H5Dclose(ds);
  H5Sclose(space);
}

// The dataset counterpart of text_attr, with the same minimum length of one byte for an empty
// value.
void text(hid_t g, const std::string& name, const std::string& value) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  h5_check(H5Tset_size(type, std::max<std::size_t>(value.size(), 1)), name);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t ds = H5Dcreate2(g, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  h5_check(ds, name);
  h5_check(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.c_str()), name);
  H5Dclose(ds);
  H5Sclose(space);
  H5Tclose(type);
}

// The run: two monitors (the second with channels of its own, in
// milliseconds), a detector group "bank1" of three rows of two detectors (one
// place empty) and a group "bank2" of two rows whose counts are the entry's
// NXdata signal; 6 channels, 2 periods. Spectra: 1 and 2 the monitors, 3 to 5
// bank1, 6 and 7 bank2.
constexpr std::int32_t nx_ntc = 6, nx_nper = 2, nx_nspec = 7;
// Seven boundaries for six channels. All are whole microseconds, so they also convert exactly to
// the RAW file's ticks in nx_twin.
const std::vector<double> nx_tof = {1000, 1500, 2250, 3000, 4000, 5500, 7000};       // microseconds
const std::vector<double> nx_monitor_tof = {0.8, 1.2, 1.6, 2.4, 3.2, 4.8, 6.4};      // milliseconds
// Row by row, two places to a row. The 0.0 is the second place of the second row, where
// detector_number holds 0 as well; that place gives no detector, so five of the six angles are
// used.
const std::vector<double> nx_bank1_tthe = {145.0, 145.125, 146.0, 0.0, 147.5, 147.625};  // degrees
const std::vector<double> nx_bank1_len2 = {1000, 1100, 1250};                        // mm, per row
constexpr double nx_bank2_tthe = 0.5;                                                // radians
// Detector order: the monitors', then bank1's rows and places, then bank2's.
const std::vector<std::int32_t> nx_udet = {9001, 9002, 101, 102, 103, 105, 106, 201, 202};
// Runs parallel to nx_udet. Detectors 101 and 102 share spectrum 3, and 105 and 106 share spectrum
// 5, which is how 9 detectors come to 7 spectra.
const std::vector<std::int32_t> nx_spec = {1, 2, 3, 3, 4, 5, 5, 6, 7};

// Each count tells its own place: period 2, spectrum 3, channel 4 gives 2034. With channels below
// 10 and spectra below 100 no two places share a value, so a mixed-up axis or an offset by one
// shows in the comparison.
std::int32_t nx_count(std::int32_t period, std::int32_t spectrum, std::int32_t channel) {
  return 1000 * period + 10 * spectrum + channel;
}

// The counts of spectra first .. first + rows - 1, [periods, rows, channels].
std::vector<double> nx_counts(std::int32_t first, std::int32_t rows) {
  // The channel runs fastest, then the spectrum, then the period, as HDF5 lays out an array with
  // its last dimension fastest. nx_counts(6, 2) gives 2 x 2 x 6 = 24 values, starting with 1061.
  std::vector<double> v;
  for (std::int32_t p = 1; p <= nx_nper; ++p)
    for (std::int32_t s = first; s < first + rows; ++s)
      for (std::int32_t c = 1; c <= nx_ntc; ++c) v.push_back(nx_count(p, s, c));
  return v;
}

// The boundaries as the reader takes them: converted as 64-bit reals, then
// rounded once to 32 bits.
float nx_real(double v, double factor) { return static_cast<float>(v * factor); }

// Departures from the standard run, all off by default, so write_nexus(path) gives the run that
// nx_twin mirrors.
struct NxOptions {
  // Also changes bank1's angles from one per place to one per row, since there are then no places
  // to number.
  bool numbered = false;    // no detector_number in the detector groups
  // 3e9 is beyond the largest signed 32-bit integer, 2147483647, but fits the 64-bit dataset that
  // holds these counts.
  bool huge_count = false;  // a count of 3e9 in spectrum 7, period 2, channel 4
};

void write_nexus(const std::string& path, const NxOptions& o = {}) {
  // H5F_ACC_TRUNC replaces a file of the same name, so a test may write the same path again.
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  h5_check(file, path);
  {
    // The enclosing braces end the lives of `entry` and `inst` before H5Fclose. HDF5 keeps a file
    // open while objects in it are open, and rawdump, a separate process, must find it complete.
    NxGroup entry(file, "entry", "NXentry");
    text(entry.id, "title", "Al powder, run 1");
    text(entry.id, "start_time", "2024-03-01T10:00:00");
    text(entry.id, "entry_identifier", "1001");
    // Given in centimetres so that the unit has to be applied: 1000 cm must be shown as 10 m.
    numbers(entry.id, "pre_sample_flightpath", {}, {1000.0}, H5T_IEEE_F64LE, "cm");
    {
      NxGroup user(entry.id, "user", "NXuser");
      text(user.id, "name", "A. Example");
    }
    {
      NxGroup m(entry.id, "monitor_1", "NXmonitor");
      // This monitor has no time_of_flight, so its counts are taken over the detectors' channels.
      numbers(m.id, "data", {2, 6}, nx_counts(1, 1), H5T_STD_I32LE);
      numbers(m.id, "detector_number", {}, {9001}, H5T_STD_I32LE);
      numbers(m.id, "distance", {}, {-1.5}, H5T_IEEE_F64LE, "m");
    }
    {
      NxGroup m(entry.id, "monitor_2", "NXmonitor");
      numbers(m.id, "data", {2, 6}, nx_counts(2, 1), H5T_STD_U32LE);
      // The number and the distance are arrays of one element here and scalars in monitor_1, so
      // both shapes get read.
      numbers(m.id, "detector_number", {1}, {9002}, H5T_STD_I32LE);
      // No units attribute: the tests expect 2.5 to come back as 2.5 m.
      numbers(m.id, "distance", {1}, {2.5});
      // Boundaries of its own make this the one spectrum that differs from the RAW twin. 0.8 ms is
      // 800 microseconds, below the detectors' first boundary of 1000.
      numbers(m.id, "time_of_flight", {7}, nx_monitor_tof, H5T_IEEE_F64LE, "ms");
    }
    {
      NxGroup d(entry.id, "data", "NXdata");
      // The signal attribute names the dataset that holds the counts. bank2 below has no data of
      // its own, so its two spectra must be found through this.
      text_attr(d.id, "signal", "counts");
      std::vector<double> c = nx_counts(6, 2);
      // Index in [periods, rows, channels], counted from 0: period 1, row 1, channel 3 gives (1 *
      // 2 + 1) * 6 + 3 = 21, which is period 2, spectrum 7, channel 4 counted from 1.
      if (o.huge_count) c[(1 * 2 + 1) * 6 + 3] = 3.0e9;
      numbers(d.id, "counts", {2, 2, 6}, c, H5T_STD_I64LE);
      // Stored as 32-bit reals, unlike bank1's copy of the same boundaries. The values are whole
      // numbers small enough to be exact in either type.
      numbers(d.id, "time_of_flight", {7}, nx_tof, H5T_IEEE_F32LE, "microseconds");
    }
    NxGroup inst(entry.id, "instrument", "NXinstrument");
    text(inst.id, "name", "MVDIFF");
    {
      NxGroup b(inst.id, "bank1", "NXdetector");
      numbers(b.id, "data", {2, 3, 6}, nx_counts(3, 3), H5T_STD_U16LE);
      numbers(b.id, "time_of_flight", {7}, nx_tof);
      // One distance per row, not per place: 1000 mm holds for detectors 101 and 102 alike.
      numbers(b.id, "distance", {3}, nx_bank1_len2, H5T_IEEE_F64LE, "mm");
      if (o.numbered) {
        // One angle per row. Each row then counts as one detector, so the run has 2 monitors + 3
        // rows + 2 rows = 7 detectors instead of 9.
        numbers(b.id, "polar_angle", {3}, {145.0, 146.0, 147.5});
      } else {
        // The 0 marks the empty place. Row 2 is left with detector 103 alone, and nothing in the
        // output may mention a sixth bank1 detector.
        numbers(b.id, "detector_number", {3, 2}, {101, 102, 103, 0, 105, 106}, H5T_STD_I32LE);
        numbers(b.id, "polar_angle", {3, 2}, nx_bank1_tthe, H5T_IEEE_F64LE, "degrees");
      }
    }
    {
      NxGroup b(inst.id, "bank2", "NXdetector");
      if (!o.numbered) numbers(b.id, "detector_number", {2}, {201, 202}, H5T_STD_I64LE);
      // A single angle for the whole group, in radians: 0.5 becomes about 28.6479 degrees for both
      // rows.
      numbers(b.id, "polar_angle", {}, {nx_bank2_tthe}, H5T_IEEE_F64LE, "rad");
      numbers(b.id, "distance", {1}, {2.0});
    }
  }
  H5Fclose(file);
}

// The same run as a RAW file, but for the second monitor's own channels.
RawRun nx_twin() {
  RawRun r;
  // The header has fixed columns, so the padding counts: the title begins after 28 characters and
  // is 24 wide, blanks included.
  r.header = "MVDIFF  A. Example          Al powder, run 1        01-MAR-2024 10:00:00     0.0";
  r.run_number = 1001;
  r.title = "Al powder, run 1";
  r.inst_name = "MVDIFF";
  // The incident flight path in metres, 1000 cm * 0.01 = 10, at the zero-based index 23. The RVPB
  // comparison in the twin test depends on it.
  r.rvpb[23] = nx_real(1000.0, 0.01);
  r.ndet = static_cast<std::int32_t>(nx_udet.size());
  r.nmon = 2;
  r.mdet = {1, 2};
  r.monp = {1, 1};
  r.spec_of_det = nx_spec;
  r.udet = nx_udet;
  // Converted as the reader converts it, in double and rounded to float once. Another order of
  // rounding could change the last digit, and the twin test compares the text exactly.
  const float tthe2 = nx_real(nx_bank2_tthe, 180.0 / 3.14159265358979323846);
  // One value per detector in the order of nx_udet: two monitors, bank1's five without the empty
  // place, then bank2's single angle twice.
  r.tthe = {0.0f, 0.0f, 145.0f, 145.125f, 146.0f, 147.5f, 147.625f, tthe2, tthe2};
  const float l1 = nx_real(1000, 0.001), l2 = nx_real(1100, 0.001), l3 = nx_real(1250, 0.001);
  // The per-row distances of bank1 are spread over its detectors, so the second row's value
  // appears once and the others twice.
  r.len2 = {-1.5f, 2.5f, l1, l1, l2, l3, l3, 2.0f, 2.0f};
  r.delt.assign(nx_udet.size(), 0.0f);
  r.code.assign(nx_udet.size(), 0);
  r.crat.assign(nx_udet.size(), 1);
  // The group each detector belongs to: 0 for the monitors, 1 for bank1, 2 for bank2. The NeXus
  // run is expected to show the same numbers.
  r.modn = {0, 0, 1, 1, 1, 1, 1, 2, 2};
  r.mpos.assign(nx_udet.size(), 0);
  r.nper = nx_nper;
  r.nsp1 = nx_nspec;
  r.ntc1 = nx_ntc;
  r.pre1 = 1;  // ticks of 1/32 microsecond
  r.tcb.clear();
  // 2250 microseconds become 72000 ticks. Every boundary is a whole number of ticks, so the cast
  // loses nothing.
  for (double t : nx_tof) r.tcb.push_back(static_cast<std::int32_t>(t * 32));
  // Each period has a spectrum 0 and each spectrum a channel 0 besides the numbered ones, giving
  // (7 + 1) * 2 = 16 rows of 7 counts. Those extra places stay zero; spectrum 3 of period 2 is row
  // 1 * 8 + 3 = 11.
  r.counts.assign(static_cast<std::size_t>((nx_nspec + 1) * nx_nper),
                  std::vector<std::int32_t>(nx_ntc + 1, 0));
  for (std::int32_t p = 1; p <= nx_nper; ++p)
    for (std::int32_t s = 1; s <= nx_nspec; ++s)
      for (std::int32_t c = 1; c <= nx_ntc; ++c)
        r.counts[static_cast<std::size_t>((p - 1) * (nx_nspec + 1) + s)][static_cast<std::size_t>(c)] =
            nx_count(p, s, c);
  r.notes.clear();
  r.has_notes = false;
  return r;
}

// Going on after the inserted text keeps a replacement that contains `from` from being replaced
// again. `from` must not be empty, or the search would match at every step and not end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The example's runs, written once for the suite: run 1 compressed (the
// reference, two periods), run 5 compressed (two periods), and run 1 plain.
class RawdumpTest : public ::testing::Test {
 protected:
  // Writing runs of 600 spectra by 1000 channels is done once, as the tests just read these files.
  // The runs stay in memory as the expected values.
  static void SetUpTestSuite() {
    ExampleOptions o;
    o.spectra = 600;
    o.channels = 1000;
    o.runs = 5;
    ex = new Example(plan_example(o));
    // The process number keeps test processes that run at the same time out of each other's
    // directory.
    dir = new fs::path(fs::temp_directory_path() / ("mvtest-rawdump-" + std::to_string(::getpid())));
    fs::create_directories(*dir);
    ref = new RawRun(example_run(*ex, 1));
    last = new RawRun(example_run(*ex, 5));
    write_raw((*dir / "MVD01001.raw").string(), *ref);
    write_raw((*dir / "MVD01005.raw").string(), *last);
    // A changed copy, so that `ref` stays as written to the compressed file. PLAIN.raw still has
    // run number 1001 and the same counts, which lets one expected run serve both files.
    RawRun plain = *ref;
    plain.compression = 0;
    write_raw((*dir / "PLAIN.raw").string(), plain);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // With an error code remove_all reports a failed removal without throwing, so the rest of the
    // clean-up still runs. The directory's path must be used before `dir` is deleted.
    fs::remove_all(*dir, ec);
    delete ex;
    delete dir;
    delete ref;
    delete last;
  }
  void SetUp() override {
    reset_records();
    reset_rawfile();
  }
  // Gives the full path, as the suite's files lie outside the directory a test works in. It is
  // quoted for the shell already and must not be quoted again.
  static std::string file(const char* name) { return quoted((*dir / name).string()); }

  static Example* ex;
  static fs::path* dir;
  static RawRun *ref, *last;
  // Tests write files by relative names and find them again under tmp.path, so they rely on this
  // object making that the working directory. GoogleTest builds a new fixture for each test, so
  // files do not carry over.
  TempDir tmp;
};
Example* RawdumpTest::ex = nullptr;
fs::path* RawdumpTest::dir = nullptr;
RawRun* RawdumpTest::ref = nullptr;
RawRun* RawdumpTest::last = nullptr;

// Collects the summary's " Label: value" lines. Note that looking up a missing label with [] adds
// an empty entry: a comparison then fails instead of throwing, but a test for absence has to use
// count().
std::map<std::string, std::string> labelled(const Output& o) {
  std::map<std::string, std::string> m;
  for (const std::string& l : o.lines) {
    // The first colon ends the label, so later ones, as in the time 10:00:00, remain in the value.
    const std::size_t colon = l.find(':');
    // Labels follow exactly one blank. Group and note lines are indented by three, so they are
    // passed over even when they contain a colon.
    if (l.size() < 2 || l[0] != ' ' || l[1] == ' ' || colon == std::string::npos) continue;
    std::string v = l.substr(colon + 1);
    // For a value of blanks alone the search gives npos, and erasing that many characters leaves
    // an empty string.
    v.erase(0, v.find_first_not_of(' '));
    m[l.substr(1, colon - 1)] = v;
  }
  return m;
}

// For a string of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the result
// is empty.
std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

TEST_F(RawdumpTest, SummaryShowsTheRunAsWritten) {
  const Output o = dump(file("MVD01005.raw"));
  ASSERT_EQ(o.status, 0) << o.err;
  auto m = labelled(o);
  // The header's fields, set apart (the title fills its 24 characters).
  EXPECT_EQ(last->header.substr(28, 24), "Al powder, run 5 of 5   ");
  // The fields are shown without their padding: the 24-character title loses its three trailing
  // blanks.
  EXPECT_EQ(m["Run header"], "MVDIFF | A. Example | Al powder, run 5 of 5 | 05-MAR-2024 | 10:00:00 | 180.0");
  EXPECT_EQ(m["Title"], last->title);
  EXPECT_EQ(m["Instrument name"], "MVDIFF");
  EXPECT_EQ(m["Run number"], "1005");
  EXPECT_EQ(m["Format version"], "2");
  EXPECT_EQ(m["Section versions"], "run 1, instrument 2, SE 2, DAE 2, TCB 1, user 1, data 2, notes 2");
  EXPECT_EQ(m["NDET"], std::to_string(ex->inst.detectors.size()));
  EXPECT_EQ(m["NMON"], "2");
  EXPECT_EQ(m["NSP1"], "600");
  EXPECT_EQ(m["NTC1"], "1000");
  EXPECT_EQ(m["NPER"], "2");
  EXPECT_EQ(m["NUSE"], "0");
  EXPECT_EQ(m["Compression"], "byte-relative");
  EXPECT_EQ(m["Notes"], std::to_string(last->notes.size()) + " lines");
  // Searched in the raw output because labelled() passes over indented lines. Including the line
  // end makes sure the note is not followed by anything else.
  for (const std::string& note : last->notes)
    EXPECT_NE(o.out.find("   " + note + "\r\n"), std::string::npos) << note;

  // Same run as MVD01001.raw without compression, so the method shown has to come from the file.
  const Output p = dump(file("PLAIN.raw"));
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(labelled(p)["Compression"], "none");
  EXPECT_EQ(labelled(p)["Run number"], "1001");
}

TEST_F(RawdumpTest, ItemsGiveTheWrittenValues) {
  auto ints_of = [](const std::vector<std::int32_t>& v) {
    std::vector<std::string> w;
    for (std::int32_t x : v) w.push_back(std::to_string(x));
    return w;
  };
  struct Case {
    std::string args;
    std::string head;
    std::vector<std::string> values;  // the words after the first line
  };
  // Expected values come from the run in memory, not from rawdump. TCB1 has 1001 boundaries for
  // 1000 channels, and --int asks for the stored ticks; without it the same item is given in
  // microseconds, as checked further down.
  const std::vector<Case> cases = {
      {"NDET", "NDET: 1 integer value", {std::to_string(last->ndet)}},
      {"RUN", "RUN: 1 integer value", {"1005"}},
      {"SPEC", "SPEC: " + std::to_string(last->ndet) + " integer values", ints_of(last->spec_of_det)},
      {"CRAT", "CRAT: " + std::to_string(last->ndet) + " integer values", ints_of(last->crat)},
      {"UDET", "UDET: " + std::to_string(last->ndet) + " integer values", ints_of(last->udet)},
      {"TCB1 --int", "TCB1: 1001 integer values", ints_of(last->tcb)},
      {"PRE1", "PRE1: 1 integer value", {"2"}},
  };
  for (const Case& c : cases) {
    const Output o = dump(file("MVD01005.raw") + " " + c.args);
    ASSERT_EQ(o.status, 0) << c.args << o.err;
    ASSERT_FALSE(o.lines.empty()) << c.args;
    EXPECT_EQ(o.lines[0], " " + c.head) << c.args;
    // The heading is cut off at the first line feed, and the rest is compared as words, so the
    // number of values to a line does not matter.
    EXPECT_EQ(words(o.out.substr(o.out.find('\n') + 1)), c.values) << c.args;
  }

  // Reals: every value reads back as the 32-bit real written.
  struct RealCase {
    std::string item;
    std::vector<float> values;
  };
  std::vector<float> tcb_us;
  // A tick is 1/32 microsecond times PRE1, which is 2 in this run: 16000 ticks are 0.0625 * 16000
  // = 1000 microseconds. The product is formed in double and rounded to float once.
  for (std::int32_t t : last->tcb) tcb_us.push_back(static_cast<float>(0.03125 * 2 * t));
  for (const RealCase& c : {RealCase{"TTHE", last->tthe}, RealCase{"LEN2", last->len2},
                            RealCase{"DELT", last->delt}, RealCase{"TCB1", tcb_us}}) {
    const Output o = dump(file("MVD01005.raw") + " " + c.item);
    ASSERT_EQ(o.status, 0) << c.item << o.err;
    const std::vector<std::string> w = words(o.out.substr(o.out.find('\n') + 1));
    ASSERT_EQ(w.size(), c.values.size()) << c.item;
    // Exact equality is intended: the decimals printed must be enough to identify the 32-bit real.
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_EQ(std::strtof(w[i].c_str(), nullptr), c.values[i]) << c.item << " " << i;
  }

  // Texts.
  Output o = dump(file("MVD01005.raw") + " HDR");
  ASSERT_EQ(o.lines.size(), 2u);
  // The header is shown without its trailing blanks, so the expected text is trimmed too.
  EXPECT_EQ(o.lines[1], " " + trimmed(last->header));
  o = dump(file("MVD01005.raw") + " NOTE");
  ASSERT_EQ(o.lines.size(), last->notes.size() + 1);
  for (std::size_t i = 0; i < last->notes.size(); ++i) EXPECT_EQ(o.lines[i + 1], " " + last->notes[i]);
  o = dump(file("MVD01005.raw") + " NAME");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[1], " MVDIFF");
}

TEST_F(RawdumpTest, SpectrumGivesItsCountsAndBoundaries) {
  struct Case {
    const char* file;
    const RawRun* run;
    std::int32_t spectrum, period;
  };
  const std::int32_t s = ex->faults.back().spectrum;  // a spectrum with a spike
  // Covers both periods, the compressed and the plain file, the last spectrum, and spectrum 0,
  // which is accepted although the numbered ones start at 1.
  for (const Case& c :
       {Case{"MVD01005.raw", last, s, 2}, Case{"MVD01005.raw", last, s, 1}, Case{"MVD01001.raw", ref, 3, 1},
        Case{"PLAIN.raw", ref, 600, 2}, Case{"MVD01001.raw", ref, 0, 1}}) {
    const std::string args =
        file(c.file) + " --spectrum " + std::to_string(c.spectrum) + " --period " + std::to_string(c.period);
    const Output o = dump(args);
    ASSERT_EQ(o.status, 0) << args << o.err;
    // Spectra 0 to 600 make 601 rows per period, so spectrum 600 of period 2 is file spectrum 601
    // + 600 = 1201.
    const std::size_t fs_index = static_cast<std::size_t>((c.period - 1) * 601 + c.spectrum);
    const std::vector<std::int32_t>& want = c.run->counts[fs_index];
    // Besides the channels there are four lines: the title, channel 0, the column heads and the
    // total. Channel k therefore stands at lines[k + 2].
    ASSERT_EQ(o.lines.size(), 1000u + 4u) << args;
    EXPECT_EQ(o.lines[0], " Spectrum " + std::to_string(c.spectrum) + " of period " + std::to_string(c.period) +
                              " (file spectrum " + std::to_string(fs_index) + ") of " +
                              (*dir / c.file).string() + ": 1000 time channels");
    EXPECT_EQ(o.lines[1], " Channel 0 (before the first boundary): " + std::to_string(want[0]) + " counts");
    long long total = 0;
    for (std::size_t k = 1; k <= 1000; ++k) {
      const std::vector<std::string> w = words(o.lines[k + 2]);
      ASSERT_EQ(w.size(), 4u) << o.lines[k + 2];
      EXPECT_EQ(w[0], std::to_string(k));
      // Channel k lies between boundaries k - 1 and k of the zero-based table. Exact comparison
      // works because multiples of 0.0625 have no more than four decimals and are exact in binary.
      EXPECT_EQ(std::strtod(w[1].c_str(), nullptr), 0.0625 * c.run->tcb[k - 1]) << args << " channel " << k;
      EXPECT_EQ(std::strtod(w[2].c_str(), nullptr), 0.0625 * c.run->tcb[k]) << args << " channel " << k;
      EXPECT_EQ(w[3], std::to_string(want[k])) << args << " channel " << k;
      // Channel 0 is left out of the total, as the last line's wording says.
      total += want[k];
    }
    EXPECT_EQ(o.lines.back(), " Total counts in channels 1 to 1000: " + std::to_string(total));
  }
}

TEST_F(RawdumpTest, FailsCleanlyOnFilesItCannotRead) {
  const std::string good = read_file(*dir / "MVD01001.raw");
  const RawLayout layout = raw_layout(*ref);
  // Returns a copy of the good file with one 32-bit word replaced, low byte first. Words count
  // from 1, so word 28 covers bytes 108 to 111. Going through an unsigned value gives negative
  // numbers their two's complement bytes.
  auto with_word = [&](std::int64_t word, std::int32_t value) {
    std::string b = good;
    const auto at = static_cast<std::size_t>((word - 1) * 4);
    for (int i = 0; i < 4; ++i)
      b[at + static_cast<std::size_t>(i)] =
          static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xff);
    return b;
  };
  write_file("short.raw", good.substr(0, good.size() / 2));
  write_file("tiny.raw", good.substr(0, 90));
  write_file("text.raw", "'x' '!' '../'\nMVDIFF ! instrument\n");
  // A detector count far larger than the file could hold; the refusal has to name the instrument
  // section.
  write_file("ndet.raw", with_word(layout.inst + 67, 5000000));
  write_file("ntc1.raw", with_word(layout.tcb + 261, -7));
  // Puts a position 50 beyond the layout's word count into the word, so following it would lead
  // past the end of the file.
  write_file("table.raw", with_word(28, static_cast<std::int32_t>(layout.words + 50)));
  write_file("empty.raw", "");
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Four characters over the 256 that rawdump takes for a path.
  const std::string long_name(260, 'a');
  // Status 1 means the run was opened but does not have what was asked for. Status 2 means the
  // file or the command line itself was of no use. Where the message is just the program's name,
  // the wording is left open.
  const std::vector<Case> cases = {
      // A file missing, unreadable or of no layout rawdump knows: status 2.
      {"missing.raw", 2, "rawdump: no such file: missing.raw"},
      {"short.raw", 2, "rawdump: "},
      {"tiny.raw", 2, "rawdump: cannot open tiny.raw as a RAW file"},
      {"text.raw", 2, "rawdump: cannot open text.raw as a RAW file"},
      {"empty.raw", 2, "rawdump: "},
      {"ndet.raw", 2, "rawdump: ndet.raw is not a readable RAW file: the instrument section"},
      {"ntc1.raw", 2, "rawdump: ntc1.raw is not a readable RAW file: negative or missing counts"},
      {"table.raw", 2, "rawdump: "},
      {long_name, 2, "is longer than 256 characters"},
      {file("MVD01001.raw") + " XYZW", 1, "rawdump: no such item XYZW"},
      {file("MVD01001.raw") + " --spectrum 601", 1, "rawdump: spectrum 601 is outside 0 to 600 (NSP1)"},
      {file("MVD01001.raw") + " --spectrum 5 --period 3", 1, "rawdump: period 3 is outside 1 to 2 (NPER)"},
      {file("MVD01001.raw") + " PHI", 1, "rawdump: cannot read item PHI"},
      {"", 2, "rawdump: give a run file; see --help"},
      {file("MVD01001.raw") + " --spectrum", 2, "--spectrum needs a spectrum number"},
      {file("MVD01001.raw") + " --spectrum x", 2, "--spectrum needs a spectrum number"},
      {file("MVD01001.raw") + " --period 2", 2, "--period goes with --spectrum"},
      {file("MVD01001.raw") + " NDET --spectrum 3", 2, "not both"},
      {file("MVD01001.raw") + " NDETX", 2, "item codes have 2 to 4 characters"},
  };
  for (const Case& c : cases) {
    const Output o = dump(c.args);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
  }
}

TEST_F(RawdumpTest, NexusSummaryShowsTheEntryItsGroupsAndTheHeader) {
  write_nexus("run01001.nxs");
  const Output o = dump("run01001.nxs");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  auto m = labelled(o);
  EXPECT_EQ(m["File"], "run01001.nxs");
  EXPECT_EQ(m["Format"], "NeXus (HDF5)");
  EXPECT_EQ(m["Entry"], "/entry");
  EXPECT_EQ(m["Groups"], "4: 2 monitors, 2 detector groups");
  // Each group: its path, kind, spectra, where its counts come from and
  // whose channels it has, in spectrum order.
  const std::vector<std::string> groups = {
      "   /entry/monitor_1: monitor, spectrum 1, counts in its own data /entry/monitor_1/data, "
      "the detectors' channels",
      "   /entry/monitor_2: monitor, spectrum 2, counts in its own data /entry/monitor_2/data, "
      "channels of its own",
      "   /entry/instrument/bank1: detector group, spectra 3 to 5, counts in its own data "
      "/entry/instrument/bank1/data, the detectors' channels",
      "   /entry/instrument/bank2: detector group, spectra 6 to 7, counts in the entry's NXdata "
      "signal /entry/data/counts, the detectors' channels",
  };
  // Finds the first group line and compares it with the three after it, so the groups must stand
  // together and in spectrum order.
  const auto first = std::find(o.lines.begin(), o.lines.end(), groups[0]);
  ASSERT_NE(first, o.lines.end()) << o.out;
  EXPECT_EQ(std::vector<std::string>(first, first + 4), groups);
  // A NeXus run's header starts with the run number instead of the instrument name, and has no
  // sixth field.
  EXPECT_EQ(m["Run header"], "1001 | A. Example | Al powder, run 1 | 01-MAR-2024 | 10:00:00");
  EXPECT_EQ(m["Title"], "Al powder, run 1");
  EXPECT_EQ(m["User"], "A. Example");
  EXPECT_EQ(m["Instrument name"], "MVDIFF");
  EXPECT_EQ(m["Run number"], "1001");
  EXPECT_EQ(m["NDET"], "9");
  EXPECT_EQ(m["NMON"], "2");
  EXPECT_EQ(m["NSP1"], "7");
  EXPECT_EQ(m["NTC1"], "6");
  EXPECT_EQ(m["NPER"], "2");
  const std::vector<std::string> b = words(m["Boundaries"]);
  ASSERT_GE(b.size(), 4u) << m["Boundaries"];
  // Words 0 and 2 are the first and last boundary, read back as numbers so that their printed form
  // is left open.
  EXPECT_EQ(std::strtof(b[0].c_str(), nullptr), 1000.0f);
  EXPECT_EQ(std::strtof(b[2].c_str(), nullptr), 7000.0f);
  EXPECT_EQ(m["Boundaries"].substr(m["Boundaries"].find(" microseconds")),
            " microseconds (1 monitor has channels of its own)");
  const std::vector<std::string> l1 = words(m["Incident flight path"]);
  ASSERT_EQ(l1.size(), 2u) << m["Incident flight path"];
  EXPECT_EQ(std::strtof(l1[0].c_str(), nullptr), 10.0f) << "1000 cm";
  EXPECT_EQ(l1[1], "m");
  EXPECT_EQ(m["Detector numbers"], "from detector_number");
  // count() looks without adding an entry, which m["Format version"] would do.
  EXPECT_EQ(m.count("Format version"), 0u) << "a NeXus run has no RAW sections";

  // Without detector_number the rows are numbered, and the summary says so.
  write_nexus("numbered.nxs", {.numbered = true});
  const Output n = dump("numbered.nxs");
  ASSERT_EQ(n.status, 0) << n.out << n.err;
  // Compares the first 46 characters, so the text after them can change without breaking the test.
  EXPECT_EQ(labelled(n)["Detector numbers"].substr(0, 46), "made up: a detector group has no detector_numb");
  EXPECT_EQ(labelled(n)["NDET"], "7");
}

TEST_F(RawdumpTest, NexusRunReadsAsTheSameRunWrittenAsRaw) {
  // Every item and spectrum that the screening reads, through the RAW
  // library, is shown exactly as for the RAW file of the same run (the
  // second monitor, binned unlike the detectors, aside).
  write_nexus("twin.nxs");
  write_raw("twin.raw", nx_twin());
  // These outputs do not name the file, so they can be compared as they are, heading and number
  // format included.
  for (const char* item : {"NSP1", "NTC1", "NPER", "NDET", "NMON", "NUSE", "RUN", "SPEC", "UDET", "CRAT",
                           "MODN", "MDET", "TCB1", "TTHE", "LEN2", "DELT", "RVPB", "NAME", "TITL"}) {
    const Output r = dump(std::string("twin.raw ") + item);
    const Output x = dump(std::string("twin.nxs ") + item);
    ASSERT_EQ(r.status, 0) << item << r.err;
    ASSERT_EQ(x.status, 0) << item << x.err;
    EXPECT_EQ(x.out, r.out) << item;
  }
  struct Case {
    std::int32_t spectrum, period;
  };
  // Spectrum 2 is left out because the RAW file has it over the detectors' channels. Spectrum 0 is
  // included, where the RAW twin holds zeros.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{1, 2}, Case{3, 2}, Case{5, 1}, Case{6, 2}, Case{7, 1}}) {
    const std::string args = " --spectrum " + std::to_string(c.spectrum) + " --period " + std::to_string(c.period);
    const Output r = dump("twin.raw" + args);
    const Output x = dump("twin.nxs" + args);
    ASSERT_EQ(r.status, 0) << args << r.err;
    ASSERT_EQ(x.status, 0) << args << x.err;
    // The title line names the file, so the name is exchanged before comparing.
    EXPECT_EQ(x.out, replaced(r.out, "twin.raw", "twin.nxs")) << args;
    // Six channels and four other lines. This keeps two equally empty outputs from passing as
    // equal.
    EXPECT_EQ(x.lines.size(), static_cast<std::size_t>(nx_ntc) + 4) << args;
  }
}

// Several spectra in one call: each table as one call for it alone gives,
// in the order asked (repeats and spectra of blocks apart included), from
// RAW, compressed RAW and NeXus (a monitor of its own channels among them).
TEST_F(RawdumpTest, SeveralSpectraAreTheirTablesInTurn) {
  write_nexus("run.nxs");
  struct Case {
    std::string file;
    std::vector<std::int32_t> spectra;
    std::int32_t period;
  };
  const std::int32_t s = ex->faults.back().spectrum;
  // The first case asks out of order, repeats s and ends with spectrum 0, so a tool that sorted or
  // merged its requests would fail.
  for (const Case& c : {Case{file("MVD01005.raw"), {s, 3, 600, s, 0}, 2}, Case{file("MVD01001.raw"), {7, 5}, 1},
                        Case{file("PLAIN.raw"), {600, 1, 2}, 1}, Case{"run.nxs", {3, 2, 1, 7}, 2},
                        Case{"run.nxs", {2, 2}, 1}}) {
    // `want` is built from single calls while `args` gathers the same spectra for one call. The
    // period is given once, at the end, and applies to all of them.
    std::string args = c.file, want;
    for (std::int32_t k : c.spectra) {
      args += " --spectrum " + std::to_string(k);
      const Output one = dump(c.file + " --spectrum " + std::to_string(k) + " --period " + std::to_string(c.period));
      ASSERT_EQ(one.status, 0) << one.err;
      want += one.out;
    }
    args += " --period " + std::to_string(c.period);
    const Output all = dump(args);
    ASSERT_EQ(all.status, 0) << args << all.err;
    EXPECT_EQ(all.out, want) << args;
  }
  // The first spectrum is valid and the second is not. No table may be written before the error,
  // so all requests have to be checked before the first is printed.
  const Output bad = dump(file("MVD01001.raw") + " --spectrum 3 --spectrum 601");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("rawdump: spectrum 601 is outside 0 to 600 (NSP1)"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out.find("Spectrum 3 of"), std::string::npos) << bad.out;
}

TEST_F(RawdumpTest, NexusMonitorWithItsOwnChannelsIsShownOverThem) {
  write_nexus("run.nxs");
  const Output o = dump("run.nxs --spectrum 2 --period 2");
  ASSERT_EQ(o.status, 0) << o.err;
  // One line more than the usual four, for the remark that the monitor has its own channels. It
  // also moves channel k to lines[k + 3].
  ASSERT_EQ(o.lines.size(), static_cast<std::size_t>(nx_ntc) + 5) << o.out;
  // With spectra 0 to 7 in each period, spectrum 2 of period 2 is file spectrum 1 * 8 + 2 = 10.
  EXPECT_EQ(o.lines[0], " Spectrum 2 of period 2 (file spectrum 10) of run.nxs: 6 time channels");
  EXPECT_EQ(o.lines[1], " Channels of its own: the monitor's boundaries, not the detectors'");
  EXPECT_EQ(o.lines[2], " Channel 0 (before the first boundary): 0 counts");
  long long total = 0;
  for (std::int32_t k = 1; k <= nx_ntc; ++k) {
    const std::vector<std::string> w = words(o.lines[static_cast<std::size_t>(k) + 3]);
    ASSERT_EQ(w.size(), 4u) << o.lines[static_cast<std::size_t>(k) + 3];
    EXPECT_EQ(w[0], std::to_string(k));
    // The table shows four decimals of the microseconds.
    EXPECT_NEAR(std::strtod(w[1].c_str(), nullptr), nx_real(nx_monitor_tof[k - 1], 1000.0), 1e-4) << k;
    EXPECT_NEAR(std::strtod(w[2].c_str(), nullptr), nx_real(nx_monitor_tof[k], 1000.0), 1e-4) << k;
    EXPECT_EQ(w[3], std::to_string(nx_count(2, 2, k))) << k;
    // The counts are 2021 to 2026, 12141 in all. They are found unchanged under the monitor's
    // boundaries, not rebinned onto the detectors'.
    total += nx_count(2, 2, k);
  }
  EXPECT_EQ(o.lines.back(), " Total counts in channels 1 to 6: " + std::to_string(total));
  // Its boundaries as an item, after those of the detectors' channels.
  const Output t = dump("run.nxs TCBS --real");
  ASSERT_EQ(t.status, 0) << t.err;
  const std::vector<std::string> w = words(t.out.substr(t.out.find('\n') + 1));
  ASSERT_EQ(w.size(), nx_monitor_tof.size());
  for (std::size_t i = 0; i < w.size(); ++i)
    EXPECT_EQ(std::strtof(w[i].c_str(), nullptr), nx_real(nx_monitor_tof[i], 1000.0)) << i;
  // Without --real the same item code gives a single integer, so the option decides what is shown
  // here and not just how it is printed.
  EXPECT_EQ(dump("run.nxs TCBS").lines, (std::vector<std::string>{" TCBS: 1 integer value", " 2"}));
}

// The lines of the spectrum table after its three heading lines, split into
// words.
std::vector<std::vector<std::string>> table_rows(const Output& o) {
  // Takes every line from the fourth on, so a closing line about spare detectors counts as a row
  // too.
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 3; i < o.lines.size(); ++i) rows.push_back(words(o.lines[i]));
  return rows;
}

TEST_F(RawdumpTest, NexusSpectraTableGivesGroupRowDetectorsAndGeometry) {
  write_nexus("run.nxs");
  const Output o = dump("run.nxs --spectra");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  ASSERT_GE(o.lines.size(), 3u);
  EXPECT_EQ(o.lines[0], " Spectra of run.nxs: 7 spectra (NSP1), 9 detectors (NDET)");
  EXPECT_EQ(words(o.lines[2]), (std::vector<std::string>{"spectrum", "2theta", "(deg)", "distance", "(m)",
                                                         "group[row]", "detectors"}));
  struct Row {
    std::string source, detectors;
    double tthe, len2;  // of the spectrum's last detector
  };
  const double tthe2 = nx_real(nx_bank2_tthe, 180.0 / 3.14159265358979323846);
  // Rows are numbered from 0 within their group. The first bank1 row shows 145.125, the angle of
  // detector 102, and not 145.0 of 101. The row with the empty place lists 103 alone.
  const std::vector<Row> want = {
      {"/entry/monitor_1", "9001", 0.0, -1.5},
      {"/entry/monitor_2", "9002", 0.0, 2.5},
      {"/entry/instrument/bank1[0]", "101-102", 145.125, 1.0},
      {"/entry/instrument/bank1[1]", "103", 146.0, 1.1},
      {"/entry/instrument/bank1[2]", "105-106", 147.625, 1.25},
      {"/entry/instrument/bank2[0]", "201", tthe2, 2.0},
      {"/entry/instrument/bank2[1]", "202", tthe2, 2.0},
  };
  const auto rows = table_rows(o);
  ASSERT_EQ(rows.size(), want.size()) << o.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 5u) << o.lines[i + 3];
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    // 5e-5 is half a unit in the fourth decimal, the most that rounding to four decimals can
    // change a value.
    EXPECT_NEAR(std::strtod(rows[i][1].c_str(), nullptr), want[i].tthe, 5e-5) << i + 1;
    EXPECT_NEAR(std::strtod(rows[i][2].c_str(), nullptr), want[i].len2, 5e-5) << i + 1;
    EXPECT_EQ(rows[i][3], want[i].source) << i + 1;
    EXPECT_EQ(rows[i][4], want[i].detectors) << i + 1;
  }
}

TEST_F(RawdumpTest, RawSpectraTableFollowsTheDetectorTables) {
  const Output o = dump(file("MVD01005.raw") + " --spectra");
  ASSERT_EQ(o.status, 0) << o.err;
  // Each spectrum's detectors in detector order, the geometry of its last.
  const std::size_t nsp1 = 600;
  // Indexed by spectrum number, with entry 0 unused. last_det holds the detector's place counted
  // from 1, so that 0 can mean that none was found.
  std::vector<std::vector<std::int32_t>> dets(nsp1 + 1);
  std::vector<std::size_t> last_det(nsp1 + 1, 0);
  std::vector<std::string> spare;
  for (std::size_t d = 0; d < last->spec_of_det.size(); ++d) {
    const auto s = static_cast<std::size_t>(last->spec_of_det[d]);
    // Detectors wired to no spectrum from 1 to 600 do not enter the table; they are gathered in
    // the form rawdump's closing line uses.
    if (s < 1 || s > nsp1) {
      spare.push_back(std::to_string(last->udet[d]) + " (SPEC " + std::to_string(s) + ")");
      continue;
    }
    dets[s].push_back(last->udet[d]);
    last_det[s] = d + 1;
  }
  ASSERT_FALSE(spare.empty()) << "the example has spare detectors";
  const auto rows = table_rows(o);
  ASSERT_EQ(rows.size(), nsp1 + 1) << "a line per spectrum and one of the spare detectors";
  bool shared = false;
  for (std::size_t s = 1; s <= nsp1; ++s) {
    const std::vector<std::string>& w = rows[s - 1];
    // Four columns, against five for a NeXus run: a RAW file has no group and row to show.
    ASSERT_EQ(w.size(), 4u) << o.lines[s + 2];
    EXPECT_EQ(w[0], std::to_string(s));
    ASSERT_GT(last_det[s], 0u) << s;
    EXPECT_NEAR(std::strtod(w[1].c_str(), nullptr), last->tthe[last_det[s] - 1], 5e-5) << s;
    EXPECT_NEAR(std::strtod(w[2].c_str(), nullptr), last->len2[last_det[s] - 1], 5e-5) << s;
    // The numbers, with runs of consecutive ones as ranges.
    std::vector<std::int32_t> got;
    // Undoes the range notation: "101-103,107" becomes 101, 102, 103, 107. A part without a dash
    // is a range of one number.
    std::istringstream in(w[3]);
    for (std::string part; std::getline(in, part, ',');) {
      const std::size_t dash = part.find('-');
      const std::int32_t a = std::stoi(part.substr(0, dash));
      const std::int32_t b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
      for (std::int32_t x = a; x <= b; ++x) got.push_back(x);
    }
    EXPECT_EQ(got, dets[s]) << s;
    shared = shared || dets[s].size() > 1;
  }
  // Makes sure the example really has spectra with several detectors; otherwise the rule that the
  // last one gives the geometry would go untested.
  EXPECT_TRUE(shared) << "the example wires two tubes to some spectra";
  std::string l;
  for (const std::string& x : spare) l += (l.empty() ? "" : ", ") + x;
  EXPECT_EQ(o.lines.back(), " Detectors of no spectrum 1 to 600: " + l);
}

// RAW and NeXus runs alike are opened by their whole name, up to the 256
// characters the job takes.
TEST_F(RawdumpTest, PathsUpTo256CharactersForEveryRun) {
  // The two directory names and the slash alone come to 121 characters, so the full path passes
  // 120 wherever the temporary directory lies.
  const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');
  fs::create_directories(deep);
  write_nexus(deep + "/run.nxs");
  write_raw(deep + "/run.raw", nx_twin());
  for (const char* leaf : {"/run.nxs", "/run.raw"}) {
    const std::string path = (tmp.path / deep).string() + leaf;
    ASSERT_GT(path.size(), 120u);
    // A longer path would be refused for its length, so this separates a long temporary directory
    // from a failure of rawdump.
    ASSERT_LE(path.size(), 256u);
    const Output x = dump(quoted(path) + " NSP1");
    EXPECT_EQ(x.status, 0) << leaf << x.err;
    EXPECT_EQ(x.lines, (std::vector<std::string>{" NSP1: 1 integer value", " 7"})) << leaf;
  }
}

TEST_F(RawdumpTest, NexusFilesThatCannotServeAsRunsAreRefused) {
  write_nexus("good.nxs");
  write_nexus("huge.nxs", {.huge_count = true});
  const std::string good = read_file("good.nxs");
  write_file("cut.nxs", good.substr(0, good.size() / 2));
  {
    const hid_t f = H5Fcreate("noentry.nxs", H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    // `g` is still open when H5Fclose is called. HDF5 then finishes closing the file when the
    // group is closed at the end of this block, which must come before rawdump reads it.
    NxGroup g(f, "stuff", "NXcollection");
    H5Fclose(f);
  }
  {
    const hid_t f = H5Fcreate("shorttof.nxs", H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    {
      NxGroup e(f, "entry", "NXentry");
      numbers(e.id, "pre_sample_flightpath", {}, {10.0});
      NxGroup i(e.id, "instrument", "NXinstrument");
      NxGroup b(i.id, "bank", "NXdetector");
      numbers(b.id, "data", {2, 6}, std::vector<double>(12, 1.0), H5T_STD_I32LE);
      // Six boundaries for six channels, one too few. The message is expected to name the dataset
      // and both numbers.
      numbers(b.id, "time_of_flight", {6}, {1, 2, 3, 4, 5, 6});
    }
    H5Fclose(f);
  }
  struct Case {
    std::string args;
    int status;
    std::string message;  // the start of standard error
  };
  // The 3e9 count sits in period 2, so the summary and spectrum 7 without --period succeed. Their
  // empty message matches any error text, which leaves the status as the check.
  const std::vector<Case> cases = {
      {"noentry.nxs", 2, "rawdump: noentry.nxs: / holds no group of class NXentry\n"},
      {"shorttof.nxs NSP1", 2,
       "rawdump: shorttof.nxs: /entry/instrument/bank/time_of_flight holds 6 values, 7 expected for 6 "
       "channels\n"},
      {"cut.nxs --spectrum 1", 2, "rawdump: cut.nxs: begins as an HDF5 file, but the HDF5 library cannot open it"},
      // The counts are checked when they are read: the summary shows the run.
      {"huge.nxs --spectrum 7 --period 2", 2, "rawdump: huge.nxs: /entry/data/counts holds a count beyond"},
      {"huge.nxs", 0, ""},
      {"huge.nxs --spectrum 7", 0, ""},
      // Items a NeXus run does not give.
      {"good.nxs VER1", 1, "rawdump: no such item VER1\n"},
      {"good.nxs NOTE", 1, "rawdump: no such item NOTE\n"},
      {"good.nxs --spectrum 8", 1, "rawdump: spectrum 8 is outside 0 to 7 (NSP1)\n"},
      {"good.nxs --spectra --spectrum 1", 2, "rawdump: --spectra goes alone"},
      {"good.nxs NDET --spectra", 2, "rawdump: --spectra goes alone"},
  };
  for (const Case& c : cases) {
    const Output o = dump(c.args);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.out << o.err;
    EXPECT_EQ(o.err.substr(0, c.message.size()), c.message) << c.args;
  }
}

// A damaged file on which the HDF5 library itself fails (a global-heap read
// past its object): status 2 with the file named, not a crash. A sanitizer
// build keeps the sanitizer's own report of the library's fault instead.
TEST_F(RawdumpTest, LibraryFailureOnADamagedNexusFileIsStatus2) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test, so nothing after it runs in such a build.
  GTEST_SKIP() << "the sanitizer reports the library's own fault";
#endif
  // Copied into the working directory, so the stored sample is left alone and the message carries
  // the short name.
  write_file("damaged.nxs", read_file(std::string(MV_TEST_DATA) + "/nexus/hdf5_vlen_heap_overlap.nxs"));
  for (const char* args : {"damaged.nxs", "damaged.nxs --spectra", "damaged.nxs --spectrum 1"}) {
    const Output o = dump(args);
    EXPECT_EQ(o.status, 2) << args << "\n" << o.err;
    // The whole of standard error is compared, so neither HDF5's own error trace nor any other
    // text may appear beside the one line, whichever way the file is read.
    EXPECT_EQ(o.err, "rawdump: damaged.nxs: the HDF5 library failed inside itself reading this damaged file\n")
        << args;
  }
}

}  // namespace
