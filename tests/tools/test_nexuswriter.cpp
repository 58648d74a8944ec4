// The NeXus writer: trees written as described (read back with the HDF5 C
// API), the histogram run layout, RAW runs converted through the RAW library
// with their calibration files, and raw2nexus.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nexus_read.h"
#include "nexuswriter/nexus_writer.h"
#include "rawfile/rawfile.h"
#include "rawwriter/raw_writer.h"
#include "support/support.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// The single quotes keep the tool's path one word for the shell even when it holds spaces.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The reading helper returns integers as 64-bit values whatever their size in the file, so 32-bit
// counts are widened before the two vectors can be compared. Values and signs stay as they are.
std::vector<std::int64_t> wide(const std::vector<std::int32_t>& v) { return {v.begin(), v.end()}; }

// ---- the tree ---------------------------------------------------------------

TEST(NexusTree, WritesEveryTypeShapeAttributeAndLinkAsDescribed) {
  // Declared first and so destroyed last: the H5File opened further down goes out of scope before
  // the directory object does.
  TempDir tmp;
  // One dataset to write and what must be read back. In each case exactly one of ints, reals and
  // strings holds values; the other two stay empty and are compared as empty, so values that come
  // back under the wrong kind also fail.
  struct Case {
    const char* name;
    NxValues values;
    H5T_class_t cls;
    // Bytes per element, or the string length for fixed strings. 0 means the size is not compared.
    std::size_t size;
    bool is_signed;
    std::vector<hsize_t> dims;
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string> strings;
  };
  // The width of 4 is wider than the longest text, so padding must appear: "c" is stored as "c"
  // and three spaces. The table expects the trimmed text, and a later check looks at the raw
  // bytes.
  NxValues spaced = nx_strings({"ab", "c"}, NxType::fixed_string);
  spaced.pad = NxPad::space_pad;
  spaced.string_size = 4;
  // Integer cases sit at the ends of their ranges, or past 32 bits for the 64-bit types. Without a
  // shape, a list becomes rank 1 with its own length, while nx_int and a single string become
  // scalars with no dimensions. The f32 case expects 0.1 rounded to a float, since the stored
  // value widened back to double is not 0.1. The order matters: f64 must stay at index 9.
  const std::vector<Case> cases = {
      {"i8", nx_ints({-128, 127}, NxType::int8), H5T_INTEGER, 1, true, {2}, {-128, 127}, {}, {}},
      {"i16",
       nx_ints({-32768, 5, 32767}, NxType::int16),
       H5T_INTEGER,
       2,
       true,
       {3},
       {-32768, 5, 32767},
       {},
       {}},
      {"i32",
       nx_ints({1, 2, 3, 4, 5, 6}, NxType::int32, {2, 3}),
       H5T_INTEGER,
       4,
       true,
       {2, 3},
       {1, 2, 3, 4, 5, 6},
       {},
       {}},
      {"i64",
       nx_int(-(std::int64_t{1} << 40), NxType::int64),
       H5T_INTEGER,
       8,
       true,
       {},
       {-(std::int64_t{1} << 40)},
       {},
       {}},
      {"u8", nx_ints({0, 255}, NxType::uint8), H5T_INTEGER, 1, false, {2}, {0, 255}, {}, {}},
      {"u16", nx_ints({65535}, NxType::uint16), H5T_INTEGER, 2, false, {1}, {65535}, {}, {}},
      {"u32",
       nx_ints({4294967295LL, 0}, NxType::uint32),
       H5T_INTEGER,
       4,
       false,
       {2},
       {4294967295LL, 0},
       {},
       {}},
      {"u64",
       nx_ints({std::int64_t{1} << 50}, NxType::uint64),
       H5T_INTEGER,
       8,
       false,
       {1},
       {std::int64_t{1} << 50},
       {},
       {}},
      {"f32",
       nx_reals({0.1, -2.5}, NxType::float32),
       H5T_FLOAT,
       4,
       false,
       {2},
       {},
       {static_cast<float>(0.1), -2.5},
       {}},
      {"f64",
       nx_reals({0.1, 0.2}, NxType::float64, {1, 2, 1}),
       H5T_FLOAT,
       8,
       false,
       {1, 2, 1},
       {},
       {0.1, 0.2},
       {}},
      {"f32_of_ints", nx_ints({3, -4}, NxType::float32), H5T_FLOAT, 4, false, {2}, {}, {3.0, -4.0}, {}},
      {"i32_of_reals", nx_reals({7.0, -2.0}, NxType::int32), H5T_INTEGER, 4, true, {2}, {7, -2}, {}, {}},
      {"fixed",
       nx_strings({"ab", "cdef"}, NxType::fixed_string),
       H5T_STRING,
       4,
       false,
       {2},
       {},
       {},
       {"ab", "cdef"}},
      {"spaced", spaced, H5T_STRING, 4, false, {2}, {}, {}, {"ab", "c"}},
      {"var", nx_string("\xC2\xB5s"), H5T_STRING, 0, false, {}, {}, {}, {"\xC2\xB5s"}},
      {"bytes", nx_byte_string("microseconds"), H5T_STRING, 12, false, {}, {}, {}, {"microseconds"}},
  };
  // The root is built without a class, and the test later checks that no NX_class attribute
  // appears on it.
  NxGroup root;
  root.attributes.push_back(nx_attr("creator", nx_string("test")));
  NxGroup entry = nx_group("entry", "NXentry");
  for (const Case& c : cases) entry.datasets.push_back(nx_dataset(c.name, c.values));
  // Index 9 is the f64 case, so a case inserted before it would move these attributes to another
  // dataset. The reference points into the vector and may dangle once the push_back calls below
  // reallocate it; it must not be used after them.
  NxDataset& f64 = entry.datasets[9];
  // Four attribute forms: a variable-length string, a list of reals, a one-byte integer scalar and
  // a null-padded byte string.
  f64.attributes = {nx_attr("units", nx_string("metre")), nx_attr("scale", nx_reals({1.5, 2.5})),
                    nx_attr("flag", nx_int(-3, NxType::int8)), nx_attr("unit_bytes", nx_byte_string("m"))};
  // 400 values in 4 rows of 100, cut into chunks of 2 rows, which gives two chunks. All values are
  // equal, so this checks storage and a round trip through deflate, not the order of values.
  NxDataset packed =
      nx_dataset("packed", nx_ints(std::vector<std::int64_t>(400, 7), NxType::int32, {4, 100}));
  packed.gzip = 5;
  packed.chunk = {2, 100};
  // Compression without a chunk shape. HDF5 filters need chunked storage, so the writer has to
  // choose a chunk itself: the whole 3 by 10 shape.
  NxDataset whole = nx_dataset("whole", nx_ints(std::vector<std::int64_t>(30, 1), NxType::uint32, {3, 10}));
  whole.gzip = 1;
  // The opposite case: chunks without compression, which must not bring in a deflate filter.
  NxDataset chunked = nx_dataset("chunked", nx_reals(std::vector<double>(10, 0.5), NxType::float64));
  chunked.chunk = {5};
  entry.datasets.push_back(packed);
  entry.datasets.push_back(whole);
  entry.datasets.push_back(chunked);
  NxGroup inner = nx_group("inner", "NXcollection");
  // Only the storage of this group's NX_class attribute changes: 12 characters of fixed length for
  // "NXcollection" instead of a variable-length string.
  inner.class_type = NxType::fixed_string;
  // A shape of {0} calls for zero values, so an empty list agrees with it and the dataset is still
  // created.
  inner.datasets.push_back(nx_dataset("empty", nx_ints({}, NxType::int32, {0})));
  // The last field selects a soft link when true and a hard link when false. A soft link is only a
  // stored path, so "nowhere" may point at nothing; the hard link needs /entry/f64 to exist when
  // it is made.
  inner.links = {NxLink{"alias", "/entry/i32", true}, NxLink{"again", "/entry/f64", false},
                 NxLink{"nowhere", "/entry/missing", true}};
  // push_back copies, so inner must be complete here, and entry must be complete before the next
  // line. Later changes to either variable would not reach the file.
  entry.groups.push_back(inner);
  root.groups.push_back(entry);
  NxFileOptions options;
  // 512 is the smallest user block HDF5 allows. It moves the file's signature from byte 0 to byte
  // 512.
  options.user_block = 512;
  write_nexus("tree.nxs", root, options);

  // The user block comes first, the HDF5 signature after it.
  const std::string bytes = read_file("tree.nxs");
  // The two substr calls below reach up to byte 520. A shorter file stops the test here, before
  // substr could throw or compare a cut piece.
  ASSERT_GT(bytes.size(), 520u);
  EXPECT_EQ(bytes.substr(0, 512), std::string(512, '\0'));
  EXPECT_EQ(bytes.substr(512, 8), std::string("\x89HDF\r\n\x1a\n", 8));

  H5File file = h5_open("tree.nxs");
  ASSERT_TRUE(file.ok());
  for (const Case& c : cases) {
    const H5Seen s = h5_dataset(file.id, std::string("/entry/") + c.name);
    ASSERT_TRUE(s.found) << c.name;
    EXPECT_EQ(s.cls, c.cls) << c.name;
    // Skipped for the variable-length string, whose in-memory element size belongs to the library
    // and the platform, not to the text.
    if (c.size > 0) {
      EXPECT_EQ(s.size, c.size) << c.name;
    }
    // Signedness is a property of integer types only; for the float and string cases the table's
    // false is just a filler.
    if (c.cls == H5T_INTEGER) {
      EXPECT_EQ(s.is_signed, c.is_signed) << c.name;
    }
    EXPECT_EQ(s.dims, c.dims) << c.name;
    EXPECT_EQ(s.ints, c.ints) << c.name;
    EXPECT_EQ(s.reals, c.reals) << c.name;
    std::vector<std::string> texts;
    // h5_text gives the text without its padding, so "spaced" compares as "c" here although four
    // characters are stored.
    for (std::size_t i = 0; i < s.strings.size(); ++i) texts.push_back(h5_text(s, i));
    EXPECT_EQ(texts, c.strings) << c.name;
  }
  // String forms: variable-length UTF-8; fixed-length ASCII, null-terminated
  // or as asked; byte strings null-padded.
  EXPECT_TRUE(h5_dataset(file.id, "/entry/var").var_string);
  EXPECT_EQ(h5_dataset(file.id, "/entry/var").cset, H5T_CSET_UTF8);
  EXPECT_EQ(h5_dataset(file.id, "/entry/fixed").pad, H5T_STR_NULLTERM);
  EXPECT_EQ(h5_dataset(file.id, "/entry/fixed").cset, H5T_CSET_ASCII);
  // The raw element, padding included. This shows that both the requested width of 4 and the space
  // padding reached the file.
  EXPECT_EQ(h5_dataset(file.id, "/entry/spaced").strings[1], "c   ");
  EXPECT_EQ(h5_dataset(file.id, "/entry/bytes").pad, H5T_STR_NULLPAD);

  // Attributes and NX_class.
  EXPECT_EQ(h5_text(h5_attribute(file.id, "/", "creator")), "test");
  const H5Seen cls = h5_attribute(file.id, "/entry", "NX_class");
  EXPECT_TRUE(cls.var_string);
  EXPECT_EQ(h5_text(cls), "NXentry");
  const H5Seen inner_cls = h5_attribute(file.id, "/entry/inner", "NX_class");
  EXPECT_FALSE(inner_cls.var_string);
  EXPECT_EQ(inner_cls.size, 12u);
  EXPECT_EQ(h5_text(inner_cls), "NXcollection");
  // A group without a class gets no NX_class attribute at all, not an empty one.
  EXPECT_FALSE(h5_attribute(file.id, "/", "NX_class").found);
  EXPECT_EQ(h5_text(h5_attribute(file.id, "/entry/f64", "units")), "metre");
  EXPECT_EQ(h5_attribute(file.id, "/entry/f64", "scale").reals, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(h5_attribute(file.id, "/entry/f64", "scale").dims, (std::vector<hsize_t>{2}));
  const H5Seen flag = h5_attribute(file.id, "/entry/f64", "flag");
  EXPECT_EQ(flag.ints, (std::vector<std::int64_t>{-3}));
  // One byte shows that the attribute kept its int8 type and was not widened to a default integer.
  EXPECT_EQ(flag.size, 1u);
  EXPECT_TRUE(flag.dims.empty());
  EXPECT_EQ(h5_attribute(file.id, "/entry/f64", "unit_bytes").pad, H5T_STR_NULLPAD);

  // Storage: chunks as given, one chunk of the whole shape when only gzip is
  // given, contiguous otherwise; the deflate filter where asked.
  const H5Storage p = h5_storage(file.id, "/entry/packed");
  EXPECT_EQ(p.layout, H5D_CHUNKED);
  EXPECT_EQ(p.chunk, (std::vector<hsize_t>{2, 100}));
  EXPECT_EQ(p.deflate, 5);
  EXPECT_EQ(h5_dataset(file.id, "/entry/packed").ints, std::vector<std::int64_t>(400, 7));
  EXPECT_EQ(h5_storage(file.id, "/entry/whole").chunk, (std::vector<hsize_t>{3, 10}));
  EXPECT_EQ(h5_storage(file.id, "/entry/whole").deflate, 1);
  EXPECT_EQ(h5_storage(file.id, "/entry/chunked").chunk, (std::vector<hsize_t>{5}));
  // -1 is what the helper reports when the dataset has no deflate filter.
  EXPECT_EQ(h5_storage(file.id, "/entry/chunked").deflate, -1);
  EXPECT_EQ(h5_storage(file.id, "/entry/i32").layout, H5D_CONTIGUOUS);
  EXPECT_EQ(h5_storage(file.id, "/entry/i32").deflate, -1);
  EXPECT_EQ(h5_dataset(file.id, "/entry/inner/empty").dims, (std::vector<hsize_t>{0}));

  // Links: soft (dangling allowed) and hard.
  H5L_info_t info;
  // H5Lget_info describes the link itself and does not follow it. That is why the same call also
  // works on the dangling link further down.
  ASSERT_GE(H5Lget_info(file.id, "/entry/inner/alias", &info, H5P_DEFAULT), 0);
  EXPECT_EQ(info.type, H5L_TYPE_SOFT);
  // Zero-filled, so that the target reads as a terminated string in the comparison.
  char target[64] = {};
  ASSERT_GE(H5Lget_val(file.id, "/entry/inner/alias", target, sizeof target, H5P_DEFAULT), 0);
  EXPECT_STREQ(target, "/entry/i32");
  EXPECT_EQ(h5_dataset(file.id, "/entry/inner/alias").ints, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_GE(H5Lget_info(file.id, "/entry/inner/again", &info, H5P_DEFAULT), 0);
  EXPECT_EQ(info.type, H5L_TYPE_HARD);
  EXPECT_EQ(h5_dataset(file.id, "/entry/inner/again").reals, (std::vector<double>{0.1, 0.2}));
  ASSERT_GE(H5Lget_info(file.id, "/entry/inner/nowhere", &info, H5P_DEFAULT), 0);
  EXPECT_EQ(info.type, H5L_TYPE_SOFT);
}

// Writes one tree twice and compares whole files, so anything that varies between runs, such as a
// timestamp in an object header, makes it fail.
TEST(NexusTree, SameTreeSameBytes) {
  TempDir tmp;
  NxGroup root;
  NxGroup entry = nx_group("entry", "NXentry");
  entry.datasets.push_back(nx_dataset("title", nx_string("t")));
  root.groups.push_back(entry);
  write_nexus("a.nxs", root);
  // Object headers carry no times: a second later, the same bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_nexus("b.nxs", root);
  EXPECT_EQ(read_file("a.nxs"), read_file("b.nxs"));
}

// Each case breaks one rule of the tree. The writer must throw a runtime_error that names the
// file, the path of the object and the reason, and must leave no file behind.
TEST(NexusTree, RefusesWhatItCannotWriteNamingTheFileAndTheObject) {
  TempDir tmp;
  // nx_int makes a scalar, which has no dimensions to cut into chunks, and compression needs
  // chunks.
  NxDataset scalar_gzip = nx_dataset("bad", nx_int(1));
  scalar_gzip.gzip = 3;
  // The values fit the 2 by 2 shape, so the only thing wrong is a chunk of rank 1 for data of rank
  // 2.
  NxDataset chunk_rank = nx_dataset("bad", nx_ints({1, 2, 3, 4}, NxType::int32, {2, 2}));
  chunk_rank.chunk = {2};
  // Filling the second list by hand leaves it undecided which values are meant, and the writer
  // refuses rather than choosing one.
  NxDataset both = nx_dataset("bad", nx_ints({1}));
  both.values.reals = {1.0};
  // Deflate levels run from 0 to 9. The dataset has a dimension, so the scalar rule cannot be the
  // one that answers.
  NxDataset level = nx_dataset("bad", nx_ints({1, 2}));
  level.gzip = 12;
  struct Case {
    const char* what;
    std::vector<NxDataset> datasets;
    const char* fragment;
  };
  // All the datasets are called "bad", so one path check serves the whole table. A 2 by 2 shape
  // needs 4 values and gets 3; 256 and 2147483648 each lie one past the top of their type. The
  // last case passes the checks on values and fails when the second dataset of the same name is
  // created.
  const std::vector<Case> cases = {
      {"too few values",
       {nx_dataset("bad", nx_ints({1, 2, 3}, NxType::int32, {2, 2}))},
       "3 values, 4 expected"},
      {"too many strings",
       {nx_dataset("bad", nx_strings({"a", "b"}, NxType::var_string, {1}))},
       "2 strings, 1 expected"},
      {"beyond uint8", {nx_dataset("bad", nx_ints({256}, NxType::uint8))}, "the value 256 lies outside"},
      {"negative uint32", {nx_dataset("bad", nx_ints({-1}, NxType::uint32))}, "the value -1 lies outside"},
      {"beyond int32",
       {nx_dataset("bad", nx_ints({2147483648LL}, NxType::int32))},
       "the value 2147483648 lies outside"},
      {"a fraction as an integer", {nx_dataset("bad", nx_reals({1.5}, NxType::int16))}, "no whole number"},
      {"a scalar compressed", {scalar_gzip}, "scalar, which cannot be chunked"},
      {"chunks of another rank", {chunk_rank}, "chunks of rank 1"},
      {"integers and reals", {both}, "both integers and reals"},
      {"gzip level 12", {level}, "gzip level 12"},
      {"two datasets of one name",
       {nx_dataset("bad", nx_int(1)), nx_dataset("bad", nx_int(2))},
       "cannot create the dataset"},
  };
  for (const Case& c : cases) {
    NxGroup root;
    NxGroup entry = nx_group("entry", "NXentry");
    entry.datasets = c.datasets;
    root.groups.push_back(entry);
    try {
      write_nexus("bad.nxs", root);
      // Reached only if nothing was thrown. ADD_FAILURE records the failure and goes on, so the
      // remaining cases still run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("bad.nxs"), std::string::npos) << c.what << ": " << m;
      EXPECT_NE(m.find("/entry/bad"), std::string::npos) << c.what << ": " << m;
      EXPECT_NE(m.find(c.fragment), std::string::npos) << c.what << ": " << m;
    }
    // Covers errors found after the file has been created as well. It also means that a passing
    // case leaves no bad.nxs for the next one to find.
    EXPECT_FALSE(fs::exists("bad.nxs")) << c.what << ": the half-written file is left";
  }
  NxGroup root;
  // Unlike a soft link, a hard link needs an existing object. The message has to give both the
  // link's own path and its target.
  root.links.push_back(NxLink{"x", "/nothing", false});
  try {
    write_nexus("link.nxs", root);
    ADD_FAILURE() << "a hard link to nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("hard link /x to /nothing"), std::string::npos) << e.what();
  }
  try {
    // The tree is empty and valid, so creating the file is the only step that can fail.
    write_nexus("no/such/dir/x.nxs", NxGroup{});
    ADD_FAILURE() << "a file in a missing directory";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no/such/dir/x.nxs: cannot create the file"), std::string::npos)
        << e.what();
  }
}

// ---- the histogram run ----------------------------------------------------

// Two monitors (the second with boundaries of its own and two detectors),
// a bank of one detector per row and a bank of two columns with an empty
// place; two periods of four channels.
NxRun small_run() {
  NxRun r;
  r.title = "Small run";
  r.start_time = "2024-03-01T10:00:00";
  r.user_name = "A. Tester";
  r.instrument_name = "SMALL";
  r.run_number = 42;
  // Both distances are measured from the sample and describe the same 10 metres; the source lies
  // upstream and so gets the negative sign.
  r.pre_sample_flightpath = 10.0;
  r.source_distance = -10.0;
  r.nper = 2;
  r.ntc = 4;
  // Counts rise by one from a base of their own: 100 to 107, 200 to 207, 1000 to 1023 and 2000 to
  // 2015. No count occurs twice in the run, so a value from the wrong place, period or group shows
  // in the comparison.
  auto counts = [](std::int32_t base, std::size_t n) {
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<std::int32_t>(i);
    return v;
  };
  NxMonitor m1;
  m1.name = "monitor_1";
  // 8 counts are 2 periods times 4 channels. This monitor gets no boundaries, and the layout test
  // expects no time_of_flight dataset for it.
  m1.counts = counts(100, 8);
  m1.detector_number = {1};
  m1.distance = -1.5;
  m1.crate = {1};
  m1.slot = {0};
  NxMonitor m2;
  m2.name = "monitor_2";
  m2.counts = counts(200, 8);
  // Five boundaries enclose four channels. They differ from the banks' boundaries, so a mix-up
  // would be seen.
  m2.time_of_flight = {0.0, 5.0, 10.0, 15.0, 20.0};
  m2.detector_number = {2, 3};
  NxBank b1;
  b1.name = "bank1";
  // columns is left alone, which stands for one detector per row and gives tables of rank 1. The
  // 24 counts below are 2 periods times 3 rows times 4 channels.
  b1.rows = 3;
  b1.detector_number = {11, 12, 13};
  b1.counts = counts(1000, 24);
  b1.time_of_flight = {0.0, 10.0, 20.0, 30.0, 40.0};
  b1.distance = {1.0, 1.1, 1.2};
  b1.polar_angle = {30.0, 31.0, 32.0};
  // One value for the whole bank, written as a scalar, whereas the other tables here give one
  // value per row.
  b1.azimuthal_angle = {0.0};
  b1.dead_time = {0.5, 0.5, 0.5};
  b1.crate = {1, 1, 1};
  b1.slot = {1, 1, 2};
  NxBank b2;
  b2.name = "bank2";
  b2.rows = 2;
  b2.columns = 2;
  // Two rows of two places, row by row; the 0 marks the empty place. Counts belong to rows and not
  // to detectors, so this bank has 2 * 2 * 4 = 16 of them and not 32.
  b2.detector_number = {21, 22, 23, 0};
  b2.counts = counts(2000, 16);
  b2.time_of_flight = b1.time_of_flight;
  // Two values for two rows make a rank-1 table, while the four polar angles below take the 2 by 2
  // shape of the detector numbers.
  b2.distance = {2.0, 2.5};
  b2.polar_angle = {90.0, 91.0, 92.0, 0.0};
  r.monitors = {m1, m2};
  r.banks = {b1, b2};
  return r;
}

TEST(NexusRun, WritesTheDocumentedLayout) {
  TempDir tmp;
  NxRun run = small_run();
  // Level 3 and chunks of 2 rows are chosen to be recognisable. Bank 1 has 3 rows, so the chunk
  // {1, 2, 4} checked below cannot be confused with the whole shape.
  run.gzip = 3;
  run.chunk_rows = 2;
  write_nexus_run("run.nxs", run);
  H5File f = h5_open("run.nxs");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(h5_groups_of_class(f.id, "/", "NXentry"), (std::vector<std::string>{"entry"}));
  EXPECT_EQ(h5_groups_of_class(f.id, "/entry", "NXinstrument"), (std::vector<std::string>{"instrument"}));
  EXPECT_EQ(h5_groups_of_class(f.id, "/entry", "NXmonitor"),
            (std::vector<std::string>{"monitor_1", "monitor_2"}));
  EXPECT_EQ(h5_groups_of_class(f.id, "/entry", "NXuser"), (std::vector<std::string>{"user"}));
  EXPECT_EQ(h5_groups_of_class(f.id, "/entry/instrument", "NXdetector"),
            (std::vector<std::string>{"bank1", "bank2"}));
  EXPECT_EQ(h5_groups_of_class(f.id, "/entry/instrument", "NXsource"), (std::vector<std::string>{"source"}));
  // The NXdata group appears only when the older layout or the link is asked for.
  EXPECT_FALSE(h5_dataset(f.id, "/entry/data").found);

  EXPECT_EQ(h5_text(h5_dataset(f.id, "/entry/title")), "Small run");
  EXPECT_EQ(h5_text(h5_dataset(f.id, "/entry/start_time")), "2024-03-01T10:00:00");
  // By default the run number is stored as text under entry_identifier, and run_number is then
  // absent.
  EXPECT_EQ(h5_text(h5_dataset(f.id, "/entry/entry_identifier")), "42");
  EXPECT_FALSE(h5_dataset(f.id, "/entry/run_number").found);
  EXPECT_EQ(h5_text(h5_dataset(f.id, "/entry/user/name")), "A. Tester");
  EXPECT_EQ(h5_text(h5_dataset(f.id, "/entry/instrument/name")), "SMALL");
  EXPECT_EQ(h5_dataset(f.id, "/entry/pre_sample_flightpath").reals, (std::vector<double>{10.0}));
  EXPECT_TRUE(h5_dataset(f.id, "/entry/pre_sample_flightpath").dims.empty());
  EXPECT_EQ(h5_text(h5_attribute(f.id, "/entry/pre_sample_flightpath", "units")), "metre");
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/source/distance").reals, (std::vector<double>{-10.0}));

  // Counts: [nper, rows, ntc] in chunks of whole rows, deflated.
  const H5Seen d1 = h5_dataset(f.id, "/entry/instrument/bank1/data");
  EXPECT_EQ(d1.dims, (std::vector<hsize_t>{2, 3, 4}));
  EXPECT_EQ(d1.size, 4u);
  EXPECT_TRUE(d1.is_signed);
  // The flat order of the counts is the file's row-major order: period slowest, then row, then
  // channel.
  EXPECT_EQ(d1.ints, wide(run.banks[0].counts));
  EXPECT_EQ(h5_text(h5_attribute(f.id, "/entry/instrument/bank1/data", "units")), "counts");
  const H5Storage s1 = h5_storage(f.id, "/entry/instrument/bank1/data");
  EXPECT_EQ(s1.chunk, (std::vector<hsize_t>{1, 2, 4}));
  EXPECT_EQ(s1.deflate, 3);
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank2/data").ints, wide(run.banks[1].counts));
  EXPECT_EQ(h5_storage(f.id, "/entry/instrument/bank2/data").chunk, (std::vector<hsize_t>{1, 2, 4}));
  const H5Seen tof = h5_dataset(f.id, "/entry/instrument/bank1/time_of_flight");
  EXPECT_EQ(tof.cls, H5T_FLOAT);
  EXPECT_EQ(tof.size, 8u);
  EXPECT_EQ(tof.reals, run.banks[0].time_of_flight);
  EXPECT_EQ(h5_text(h5_attribute(f.id, "/entry/instrument/bank1/time_of_flight", "units")), "microseconds");
  // Compression applies to the counts; a small table such as this one stays contiguous even when
  // gzip is set.
  EXPECT_EQ(h5_storage(f.id, "/entry/instrument/bank1/time_of_flight").layout, H5D_CONTIGUOUS);

  // Detector tables: in the shape of detector_number, one per row, or one
  // for the group.
  const H5Seen n1 = h5_dataset(f.id, "/entry/instrument/bank1/detector_number");
  EXPECT_EQ(n1.dims, (std::vector<hsize_t>{3}));
  EXPECT_EQ(n1.ints, (std::vector<std::int64_t>{11, 12, 13}));
  const H5Seen n2 = h5_dataset(f.id, "/entry/instrument/bank2/detector_number");
  EXPECT_EQ(n2.dims, (std::vector<hsize_t>{2, 2}));
  EXPECT_EQ(n2.ints, (std::vector<std::int64_t>{21, 22, 23, 0}));
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank2/polar_angle").dims, (std::vector<hsize_t>{2, 2}));
  EXPECT_EQ(h5_text(h5_attribute(f.id, "/entry/instrument/bank2/polar_angle", "units")), "degree");
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank2/distance").dims, (std::vector<hsize_t>{2}));
  EXPECT_TRUE(h5_dataset(f.id, "/entry/instrument/bank1/azimuthal_angle").dims.empty());
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank1/dead_time").reals,
            (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(h5_text(h5_attribute(f.id, "/entry/instrument/bank1/dead_time", "units")), "microseconds");
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank1/slot").ints, (std::vector<std::int64_t>{1, 1, 2}));
  // A table left empty in the run is left out of the file, not written with zero length.
  EXPECT_FALSE(h5_dataset(f.id, "/entry/instrument/bank2/crate").found);

  // Monitors: [nper, ntc]; one detector as a scalar, several as a list.
  const H5Seen m1 = h5_dataset(f.id, "/entry/monitor_1/data");
  EXPECT_EQ(m1.dims, (std::vector<hsize_t>{2, 4}));
  EXPECT_EQ(m1.ints, wide(run.monitors[0].counts));
  EXPECT_EQ(h5_storage(f.id, "/entry/monitor_1/data").deflate, 3);
  // The single detector number became a scalar, so it has no dimensions. Monitor 2 has two and
  // keeps a list.
  EXPECT_TRUE(h5_dataset(f.id, "/entry/monitor_1/detector_number").dims.empty());
  EXPECT_EQ(h5_dataset(f.id, "/entry/monitor_1/distance").reals, (std::vector<double>{-1.5}));
  EXPECT_FALSE(h5_dataset(f.id, "/entry/monitor_1/time_of_flight").found);
  EXPECT_EQ(h5_dataset(f.id, "/entry/monitor_2/time_of_flight").reals, run.monitors[1].time_of_flight);
  EXPECT_EQ(h5_dataset(f.id, "/entry/monitor_2/detector_number").ints, (std::vector<std::int64_t>{2, 3}));
  EXPECT_FALSE(h5_dataset(f.id, "/entry/monitor_2/distance").found);
}

// Changes the options of one run and checks both the dataset that an option names and its
// neighbours, such as the run number that was not selected.
TEST(NexusRun, OptionsChangeWhatTheyName) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::int32_t nper;
    bool period_axis;
    NxRunId run_id;
    NxType counts_type;
    NxType string_type;
    int gzip;
    std::vector<hsize_t> bank_dims, monitor_dims;
  };
  // With one period the leading axis disappears, [3, 4] instead of [2, 3, 4], unless period_axis
  // keeps it as [1, 3, 4]. The last case sets gzip without chunk_rows, so the writer picks the
  // chunk.
  const std::vector<Case> cases = {
      {"one period", 1, false, NxRunId::entry_identifier, NxType::int32, NxType::var_string, 0, {3, 4}, {4}},
      {"one period with its axis",
       1,
       true,
       NxRunId::entry_identifier,
       NxType::int32,
       NxType::var_string,
       0,
       {1, 3, 4},
       {1, 4}},
      {"run_number, uint32, fixed strings",
       2,
       false,
       NxRunId::run_number,
       NxType::uint32,
       NxType::fixed_string,
       0,
       {2, 3, 4},
       {2, 4}},
      {"no run number, default chunks",
       2,
       false,
       NxRunId::none,
       NxType::int32,
       NxType::var_string,
       1,
       {2, 3, 4},
       {2, 4}},
  };
  for (const Case& c : cases) {
    // A fresh run for each case, so that no option carries over from the case before.
    NxRun run = small_run();
    run.nper = c.nper;
    // The run is built for two periods. For one period the vectors shrink to the first period's
    // counts, 8 to 4 for a monitor and 24 to 12 for bank 1, because the writer refuses counts that
    // do not match nper. For two periods nothing changes.
    for (NxMonitor& m : run.monitors) m.counts.resize(static_cast<std::size_t>(4 * c.nper));
    for (NxBank& b : run.banks) b.counts.resize(static_cast<std::size_t>(4 * b.rows * c.nper));
    run.period_axis = c.period_axis;
    run.run_id = c.run_id;
    run.counts_type = c.counts_type;
    run.string_type = c.string_type;
    run.gzip = c.gzip;
    write_nexus_run("run.nxs", run);
    // f goes out of scope at the end of each pass, before the next pass writes run.nxs again.
    H5File f = h5_open("run.nxs");
    ASSERT_TRUE(f.ok()) << c.what;
    const H5Seen data = h5_dataset(f.id, "/entry/instrument/bank1/data");
    EXPECT_EQ(data.dims, c.bank_dims) << c.what;
    EXPECT_EQ(data.ints, wide(run.banks[0].counts)) << c.what;
    EXPECT_EQ(data.is_signed, c.counts_type == NxType::int32) << c.what;
    EXPECT_EQ(h5_dataset(f.id, "/entry/monitor_1/data").dims, c.monitor_dims) << c.what;
    // The one string type governs datasets, class attributes and units attributes alike; each is
    // checked below.
    const bool fixed = c.string_type == NxType::fixed_string;
    EXPECT_EQ(h5_dataset(f.id, "/entry/title").var_string, !fixed) << c.what;
    EXPECT_EQ(h5_attribute(f.id, "/entry/instrument/bank1", "NX_class").var_string, !fixed) << c.what;
    EXPECT_EQ(h5_attribute(f.id, "/entry/instrument/bank1/time_of_flight", "units").var_string, !fixed)
        << c.what;
    EXPECT_EQ(h5_text(h5_attribute(f.id, "/entry/instrument/bank1", "NX_class")), "NXdetector") << c.what;
    EXPECT_EQ(h5_dataset(f.id, "/entry/entry_identifier").found, c.run_id == NxRunId::entry_identifier)
        << c.what;
    // A dataset that was not found gives an empty list, so this one comparison covers both the
    // value 42 and the absence of the dataset.
    EXPECT_EQ(h5_dataset(f.id, "/entry/run_number").ints,
              c.run_id == NxRunId::run_number ? std::vector<std::int64_t>{42} : std::vector<std::int64_t>{})
        << c.what;
    const H5Storage st = h5_storage(f.id, "/entry/instrument/bank1/data");
    EXPECT_EQ(st.layout, c.gzip > 0 ? H5D_CHUNKED : H5D_CONTIGUOUS) << c.what;
    EXPECT_EQ(st.deflate, c.gzip > 0 ? c.gzip : -1) << c.what;
    // Default chunks: whole rows, as many as fit 256 KiB (here every row).
    if (c.gzip > 0) {
      // Only the two-period case has gzip set. Its chunk spans one period and all three rows; a
      // row is 4 channels of 4 bytes, 16 bytes, far below the limit.
      EXPECT_EQ(st.chunk, (std::vector<hsize_t>{1, 3, 4})) << c.what;
    }
  }
}

TEST(NexusRun, OlderLayoutKeepsTheFirstBanksCountsInTheEntrysNxdata) {
  TempDir tmp;
  NxRun run = small_run();
  // The same run is written twice: first with the counts moved into the entry's data group, then
  // with the counts left in the bank and a link to them. The first flag is cleared so that the
  // second file shows the link alone.
  run.old_layout = true;
  write_nexus_run("old.nxs", run);
  run.old_layout = false;
  run.nxdata_link = true;
  write_nexus_run("linked.nxs", run);

  H5File f = h5_open("old.nxs");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(h5_groups_of_class(f.id, "/entry", "NXdata"), (std::vector<std::string>{"data"}));
  // The signal is marked in two ways: the group's attribute names the dataset, and the dataset
  // carries the integer 1 in an attribute of its own, checked below.
  EXPECT_EQ(h5_text(h5_attribute(f.id, "/entry/data", "signal")), "data");
  const H5Seen data = h5_dataset(f.id, "/entry/data/data");
  EXPECT_EQ(data.dims, (std::vector<hsize_t>{2, 3, 4}));
  EXPECT_EQ(data.ints, wide(run.banks[0].counts));
  EXPECT_EQ(h5_attribute(f.id, "/entry/data/data", "signal").ints, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(h5_dataset(f.id, "/entry/data/time_of_flight").reals, run.banks[0].time_of_flight);
  for (const char* gone : {"data", "time_of_flight", "detector_number"})
    EXPECT_FALSE(h5_dataset(f.id, std::string("/entry/instrument/bank1/") + gone).found) << gone;
  // The bank's geometry stays where it was; only the three datasets above leave it.
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank1/polar_angle").reals, run.banks[0].polar_angle);
  // The move affects the first bank only; the second keeps its counts and detector numbers.
  EXPECT_TRUE(h5_dataset(f.id, "/entry/instrument/bank2/data").found);
  EXPECT_TRUE(h5_dataset(f.id, "/entry/instrument/bank2/detector_number").found);

  H5File g = h5_open("linked.nxs");
  ASSERT_TRUE(g.ok());
  H5L_info_t info;
  ASSERT_GE(H5Lget_info(g.id, "/entry/data/data", &info, H5P_DEFAULT), 0);
  EXPECT_EQ(info.type, H5L_TYPE_SOFT);
  char target[64] = {};
  H5Lget_val(g.id, "/entry/data/data", target, sizeof target, H5P_DEFAULT);
  EXPECT_STREQ(target, "/entry/instrument/bank1/data");
  EXPECT_EQ(h5_dataset(g.id, "/entry/data/time_of_flight").reals, run.banks[0].time_of_flight);
  // The link adds a second way to reach the counts; they remain in the bank.
  EXPECT_TRUE(h5_dataset(g.id, "/entry/instrument/bank1/data").found);
}

// The size checks belong to nexus_tree, which runs before anything is written, so the test names
// no file. These errors are invalid_argument, unlike the writer's runtime_error.
TEST(NexusRun, RefusesCountsAndDetectorNumbersOfTheWrongSize) {
  struct Case {
    const char* what;
    std::size_t bank;
    std::size_t counts, numbers;  // sizes given
    const char* fragment;
  };
  // Each case breaks one size. 12 counts are one period of 3 rows by 4 channels where two periods
  // need 24. In the second case the 16 counts are right, so the check of the detector numbers is
  // the one that answers: 2 given, 2 rows by 2 columns expected.
  for (const Case& c :
       {Case{"counts of one period", 0, 12, 3, "bank bank1 holds 12 counts, 24 expected"},
        Case{"numbers of one column", 1, 16, 2, "bank bank2 holds 2 detector numbers, 4 expected"}}) {
    NxRun run = small_run();
    run.banks[c.bank].counts.resize(c.counts);
    run.banks[c.bank].detector_number.resize(c.numbers);
    try {
      nexus_tree(run);
      ADD_FAILURE() << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.what << ": " << e.what();
    }
  }
  NxRun run = small_run();
  // Seven counts instead of 2 periods times 4 channels: monitors are held to the same rule as
  // banks.
  run.monitors[1].counts.pop_back();
  EXPECT_THROW(nexus_tree(run), std::invalid_argument);
}

// Odd and broken files are made by changing the tree of a sound run; the
// writer keeps every change as it is.
TEST(NexusRun, TreeEditsMakeOddFiles) {
  TempDir tmp;
  NxGroup tree = nexus_tree(small_run());
  const std::string bank1 = "/entry/instrument/bank1";
  // find_dataset returns null for an unknown path. Stopping here keeps the lines below from using
  // a null pointer.
  ASSERT_NE(find_dataset(tree, bank1 + "/data"), nullptr);
  // Only the type on disk changes; the values stay in the integer list and are converted when
  // written, so the first count reads back as 1000.0.
  find_dataset(tree, bank1 + "/data")->values.type = NxType::float32;       // real counts
  find_dataset(tree, "/entry/instrument/bank2/data")->values.ints[0] = -5;  // a negative count
  // 16 is the product of 2, 2 and 4, so the values still fill the shape and the writer accepts the
  // lower rank.
  find_dataset(tree, "/entry/instrument/bank2/data")->values.shape = {16};  // rank-1 counts
  NxDataset* tof = find_dataset(tree, bank1 + "/time_of_flight");
  // The value and the shape have to change together: four values under the old shape of 5 would be
  // refused.
  tof->values.reals.pop_back();
  tof->values.shape = {4};  // one boundary short
  // Replaces the existing units attribute. The text stays the same and only its storage changes,
  // to a null-padded byte string.
  set_attribute(tof->attributes, nx_attr("units", nx_byte_string("microseconds")));
  set_attribute(find_dataset(tree, bank1 + "/distance")->attributes, nx_attr("units", nx_string("furlong")));
  find_dataset(tree, "/entry/pre_sample_flightpath")->values.shape = {1};  // a scalar as a one-element array
  *find_dataset(tree, "/entry/title") = nx_dataset("title", nx_string("Small run", NxType::fixed_string));
  // The second call finds nothing left to remove and answers false, as does a path that never
  // existed. Neither is an error.
  EXPECT_TRUE(remove_node(tree, "/entry/instrument/source"));
  EXPECT_FALSE(remove_node(tree, "/entry/instrument/source"));
  EXPECT_FALSE(remove_node(tree, "/entry/nothing/here"));
  EXPECT_EQ(find_group(tree, "/entry/instrument/source"), nullptr);
  // This soft link to a bank is listed as a third NXdetector below, which means the search by
  // class follows links. A count of detector groups in such a file includes the bank twice.
  find_group(tree, "/entry/instrument")->links.push_back(NxLink{"detector", bank1, true});
  write_nexus("odd.nxs", tree);

  H5File f = h5_open("odd.nxs");
  ASSERT_TRUE(f.ok());
  const H5Seen data = h5_dataset(f.id, bank1 + "/data");
  EXPECT_EQ(data.cls, H5T_FLOAT);
  EXPECT_EQ(data.reals.front(), 1000.0);
  const H5Seen d2 = h5_dataset(f.id, "/entry/instrument/bank2/data");
  EXPECT_EQ(d2.dims, (std::vector<hsize_t>{16}));
  EXPECT_EQ(d2.ints.front(), -5);
  EXPECT_EQ(h5_dataset(f.id, bank1 + "/time_of_flight").dims, (std::vector<hsize_t>{4}));
  const H5Seen units = h5_attribute(f.id, bank1 + "/time_of_flight", "units");
  EXPECT_FALSE(units.var_string);
  EXPECT_EQ(units.pad, H5T_STR_NULLPAD);
  EXPECT_EQ(h5_text(units), "microseconds");
  EXPECT_EQ(h5_text(h5_attribute(f.id, bank1 + "/distance", "units")), "furlong");
  EXPECT_EQ(h5_dataset(f.id, "/entry/pre_sample_flightpath").dims, (std::vector<hsize_t>{1}));
  EXPECT_FALSE(h5_dataset(f.id, "/entry/title").var_string);
  EXPECT_EQ(h5_text(h5_dataset(f.id, "/entry/title")), "Small run");
  EXPECT_TRUE(h5_groups_of_class(f.id, "/entry/instrument", "NXsource").empty());
  EXPECT_EQ(h5_groups_of_class(f.id, "/entry/instrument", "NXdetector"),
            (std::vector<std::string>{"bank1", "bank2", "detector"}));
}

// ---- RAW runs converted ------------------------------------------------------

std::string pad(const std::string& s, std::size_t n) {
  // Cuts a long text and fills a short one, so the result is exactly n characters: "Fixture run"
  // has 11 and gets 13 spaces for a field of 24.
  std::string t = s.substr(0, std::min(s.size(), n));
  t.resize(n, ' ');
  return t;
}

// Eight spectra: monitors 1 and 2 (detectors 1 and 2), spectra 3 to 5 on
// crate 1 (detectors 3 to 5), spectra 6 to 8 on crate 2 with spectrum 6 fed
// by detectors 6 and 10 and spectrum 8 by 8 and 9; detector 11 a spare. User
// number of detector d: 100 + d. Two periods of five channels; the counts
// of file spectrum i, channel c: 1000 i + c, channel 0 empty.
RawRun fixture_run() {
  // The arguments are detectors, spectra, channels and periods. The lines below replace what the
  // tests depend on.
  RawRun r = sample_run(11, 8, 5, 2);
  // The pieces have fixed widths, 8 + 20 + 24 + 20 + 8, and add up to 80 characters; changing the
  // width of one would shift those after it.
  r.header = pad("TESTINST", 8) + pad("J. Tester", 20) + pad("Fixture run", 24) + "07-JUN-2023 09:15:42" +
             "   100.0";
  r.title = "Fixture run";
  r.user = pad("J. Tester", 20) + pad("Test Lab", 20);
  r.run_number = 4711;
  // The conversion is expected to report this as the flight path before the sample, and its
  // negative as the source distance.
  r.rvpb[23] = 12.5f;
  r.nmon = 2;
  r.mdet = {1, 2};
  r.monp = {1, 1};
  // Entry d - 1 is the spectrum of detector d. The value 8 stands twice in a row, 6 returns at
  // detector 10, and the 0 leaves detector 11 without a spectrum.
  r.spec_of_det = {1, 2, 3, 4, 5, 6, 7, 8, 8, 6, 0};
  // With no ranges given, the crates decide the banks: the change from 1 to 2 after detector 5
  // separates spectra 3 to 5 from 6 to 8.
  r.crat = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  r.modn = {1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 4};
  // Geometry follows from the detector number, so a misplaced value can be traced to its detector:
  // detector 6 has L2 2.5, angle 60 and dead time 3. These fractions are exact in a float, so the
  // tests can compare them with double literals.
  for (std::size_t d = 0; d < 11; ++d) {
    const auto n = static_cast<float>(d + 1);
    r.udet[d] = static_cast<std::int32_t>(101 + d);
    r.len2[d] = 1.0f + 0.25f * n;
    r.tthe[d] = 10.0f * n;
    r.delt[d] = 0.5f * n;
  }
  // Boundaries are in clock ticks of 1/32 microsecond times the prescale, here 2, so 1000 becomes
  // 62.5 microseconds.
  r.pre1 = 2;
  r.tcb = {1000, 3201, 6403, 9999, 12800, 16000};
  // Counts in channel 0 cause a warning of their own; clearing them leaves the spare detector as
  // the only thing the sound fixture warns about.
  for (auto& c : r.counts) c[0] = 0;
  return r;
}

// 0.0625 is 0.03125 times the fixture's prescale of 2. These results need few bits, such as 3201 *
// 0.0625 = 200.0625, so the converter's rounding to 32 bits leaves them unchanged.
std::vector<double> fixture_boundaries() {
  std::vector<double> b;
  for (std::int32_t t : {1000, 3201, 6403, 9999, 12800, 16000}) b.push_back(t * 0.0625);
  return b;
}

// Counts of file spectrum i (period p, spectrum s: i = 9 (p - 1) + s), channels 1 to 5.
std::vector<std::int32_t> fixture_counts(std::initializer_list<std::int32_t> spectra) {
  // Each period holds nine file spectra because spectrum 0 is stored too, so {1, 10} is spectrum 1
  // in both periods: 1001 to 1005, then 10001 to 10005. Channel 0 is skipped.
  std::vector<std::int32_t> v;
  for (std::int32_t i : spectra)
    for (std::int32_t c = 1; c <= 5; ++c) v.push_back(1000 * i + c);
  return v;
}

class ConvertRaw : public ::testing::Test {
 protected:
  // The RAW library's state is reset before each test and again after it, so an open run neither
  // reaches a test nor outlives it. The directory object exists before this call and until after
  // TearDown.
  void SetUp() override { reset_rawfile(); }
  void TearDown() override { reset_rawfile(); }
  TempDir tmp;
};

TEST_F(ConvertRaw, KeepsSpectraDetectorsGeometryBoundariesAndCounts) {
  write_raw("run.raw", fixture_run());
  const RawConversion c = convert_raw("run.raw");
  const NxRun& r = c.run;
  EXPECT_EQ(r.title, "Fixture run");
  EXPECT_EQ(r.user_name, "J. Tester");
  EXPECT_EQ(r.instrument_name, "TESTINST");
  EXPECT_EQ(r.start_time, "2023-06-07T09:15:42");
  EXPECT_EQ(r.run_number, 4711);
  EXPECT_EQ(r.pre_sample_flightpath, 12.5);
  EXPECT_EQ(r.source_distance, -12.5);
  EXPECT_EQ(r.nper, 2);
  EXPECT_EQ(r.ntc, 5);

  // Monitors first: spectrum m is monitor m.
  ASSERT_EQ(r.monitors.size(), 2u);
  EXPECT_EQ(r.monitors[0].name, "monitor_1");
  EXPECT_EQ(r.monitors[1].name, "monitor_2");
  EXPECT_EQ(r.monitors[0].counts, fixture_counts({1, 10}));
  EXPECT_EQ(r.monitors[1].counts, fixture_counts({2, 11}));
  EXPECT_EQ(r.monitors[1].detector_number, (std::vector<std::int32_t>{102}));
  // Detector 2 has L2 = 1 + 0.25 * 2.
  EXPECT_EQ(r.monitors[1].distance, 1.5);
  EXPECT_EQ(r.monitors[1].crate, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(r.monitors[1].slot, (std::vector<std::int32_t>{1}));
  // Empty because the monitor has no boundaries of its own; the banks carry them, as checked
  // below.
  EXPECT_TRUE(r.monitors[1].time_of_flight.empty());

  // Banks by crate; a spectrum of two detectors makes a row of two, in
  // ascending RAW index, and the row of one padded.
  ASSERT_EQ(r.banks.size(), 2u);
  const NxBank& b1 = r.banks[0];
  EXPECT_EQ(b1.name, "bank1");
  EXPECT_EQ(b1.rows, 3);
  // 0 columns means one detector in each row, and the tables are then one-dimensional.
  EXPECT_EQ(b1.columns, 0);
  EXPECT_EQ(b1.detector_number, (std::vector<std::int32_t>{103, 104, 105}));
  // The order is period first, then spectrum: 3, 4 and 5 in period 1 and the same spectra as 12,
  // 13 and 14 in period 2.
  EXPECT_EQ(b1.counts, fixture_counts({3, 4, 5, 12, 13, 14}));
  EXPECT_EQ(b1.polar_angle, (std::vector<double>{30, 40, 50}));
  EXPECT_EQ(b1.slot, (std::vector<std::int32_t>{2, 2, 2}));
  const NxBank& b2 = r.banks[1];
  EXPECT_EQ(b2.name, "bank2");
  EXPECT_EQ(b2.rows, 3);
  EXPECT_EQ(b2.columns, 2);
  // Rows are spectra 6, 7 and 8. Spectrum 7 has only detector 107, so its second place is 0, and
  // the other tables carry a 0 in that same place.
  EXPECT_EQ(b2.detector_number, (std::vector<std::int32_t>{106, 110, 107, 0, 108, 109}));
  EXPECT_EQ(b2.distance, (std::vector<double>{2.5, 3.5, 2.75, 0, 3.0, 3.25}));
  EXPECT_EQ(b2.polar_angle, (std::vector<double>{60, 100, 70, 0, 80, 90}));
  EXPECT_EQ(b2.dead_time, (std::vector<double>{3, 5, 3.5, 0, 4, 4.5}));
  EXPECT_EQ(b2.azimuthal_angle, std::vector<double>(6, 0.0));
  EXPECT_EQ(b2.crate, (std::vector<std::int32_t>{2, 2, 2, 0, 2, 2}));
  EXPECT_EQ(b2.slot, (std::vector<std::int32_t>{3, 3, 3, 0, 3, 3}));
  // Three rows of counts in each period although the bank names five detectors: counts are kept
  // per spectrum, and detectors sharing one are not split.
  EXPECT_EQ(b2.counts, fixture_counts({6, 7, 8, 15, 16, 17}));
  EXPECT_EQ(b1.time_of_flight, fixture_boundaries());
  EXPECT_EQ(b2.time_of_flight, fixture_boundaries());

  // NeXus detector order: the monitors' detectors, then row by row, column by column.
  EXPECT_EQ(c.order, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 10, 7, 8, 9}));
  // The detector list keeps all eleven, the spare included, while the order above names only those
  // that feed a spectrum.
  ASSERT_EQ(c.detectors.size(), 11u);
  EXPECT_EQ(c.detectors[10].udet, 111);
  EXPECT_EQ(c.detectors[10].spectrum, 0);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_NE(c.warnings[0].find("1 detectors feed no spectrum and are left out (user numbers 111)"),
            std::string::npos)
      << c.warnings[0];
}

TEST_F(ConvertRaw, BanksAsGiven) {
  write_raw("run.raw", fixture_run());
  std::vector<BankRange> banks = parse_bank_ranges("3-4,5-8");
  // A name set on a range replaces the default; the other bank still gets its numbered name.
  banks[1].name = "wide";
  const RawConversion c = convert_raw("run.raw", banks);
  ASSERT_EQ(c.run.banks.size(), 2u);
  EXPECT_EQ(c.run.banks[0].name, "bank1");
  EXPECT_EQ(c.run.banks[0].detector_number, (std::vector<std::int32_t>{103, 104}));
  EXPECT_EQ(c.run.banks[0].counts, fixture_counts({3, 4, 12, 13}));
  EXPECT_EQ(c.run.banks[1].name, "wide");
  EXPECT_EQ(c.run.banks[1].rows, 4);
  // Given ranges take precedence over the crates: spectrum 5 from crate 1 shares this bank with
  // crate 2. Its single detector is padded, since the widest row sets the columns for the whole
  // bank.
  EXPECT_EQ(c.run.banks[1].detector_number, (std::vector<std::int32_t>{105, 0, 106, 110, 107, 0, 108, 109}));
  EXPECT_EQ(c.run.banks[1].counts, fixture_counts({5, 6, 7, 8, 14, 15, 16, 17}));
  // The same order as with the default banks, because the spectra follow one another in both
  // divisions.
  EXPECT_EQ(c.order, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 10, 7, 8, 9}));

  // One bank per spectrum: names padded so that they sort in order.
  const RawConversion each = convert_raw("run.raw", parse_bank_ranges("3,4,5,6,7,8"));
  ASSERT_EQ(each.run.banks.size(), 6u);
  EXPECT_EQ(each.run.banks[5].name, "bank6");
  // Ten or more banks get two digits.
  RawRun wide = fixture_run();
  // Twelve spectra plus spectrum 0 in two periods make the 26 file spectra of the next line, each
  // with 5 channels plus channel 0. No detectors are added, so spectra 9 to 12 have none.
  wide.nsp1 = 12;
  wide.counts.assign(26, std::vector<std::int32_t>(6, 0));
  write_raw("wide.raw", wide);
  const RawConversion ten = convert_raw("wide.raw", parse_bank_ranges("3,4,5,6,7,8,9,10,11,12"));
  ASSERT_EQ(ten.run.banks.size(), 10u);
  EXPECT_EQ(ten.run.banks[0].name, "bank01");
  EXPECT_EQ(ten.run.banks[9].name, "bank10");
  // A spectrum without detectors still gets its row. The place holds the number 0, and columns is
  // 1 and not the 0 that stands for one detector per row.
  EXPECT_EQ(ten.run.banks[9].detector_number, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(ten.run.banks[9].columns, 1);
}

TEST_F(ConvertRaw, WarnsOfWhatTheNexusFileLosesOrChanges) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> tcb;
    std::int32_t pre1, delay;     // prescale, DAE parameter 24
    bool channel0, monitor_pair;  // counts in channel 0; spectrum 1 fed by detectors 1 and 11
    const char* warning;          // "" none but the spare's
  };
  // Each case changes one thing from the sound run. The delay is reported at prescale 2 but not at
  // prescale 1. In the channel 0 case the report speaks of 16 spectra, 8 in each of two periods,
  // although spectrum 0 is filled as well.
  const std::vector<Case> cases = {
      {"sound", {1000, 3201, 6403, 9999, 12800, 16000}, 2, 0, false, false, ""},
      {"a delay at prescale 1", {1000, 3201, 6403, 9999, 12800, 16000}, 1, 3, false, false, ""},
      {"a delay at prescale 2", {1000, 3201, 6403, 9999, 12800, 16000}, 2, 3, false, false, "boundary 0"},
      {"boundaries beyond 32-bit precision",
       {1000, 3201, 6403, 9999, 20000001, 20000003},
       1,
       0,
       false,
       false,
       "differs from what morlavine_new computes"},
      {"counts in channel 0",
       {1000, 3201, 6403, 9999, 12800, 16000},
       2,
       0,
       true,
       false,
       "16 spectra hold counts in channel 0"},
      {"a monitor of two flight paths",
       {1000, 3201, 6403, 9999, 12800, 16000},
       2,
       0,
       false,
       true,
       "monitor spectrum 1 have different flight paths"},
  };
  for (const Case& c : cases) {
    RawRun run = fixture_run();
    run.tcb = c.tcb;
    run.pre1 = c.pre1;
    run.daep[24] = c.delay;
    if (c.channel0)
      for (auto& counts : run.counts) counts[0] = 9;
    // Gives the spare detector to spectrum 1. The two flight paths are then 1.25 and 3.75, and the
    // monitor has room for only one distance.
    if (c.monitor_pair) run.spec_of_det[10] = 1;
    write_raw("run.raw", run);
    const RawConversion conv = convert_raw("run.raw");
    std::string all;
    // The warning about the spare detector appears in most of these cases and is not the subject
    // here, so it is left out before comparing.
    for (const std::string& w : conv.warnings)
      if (w.find("feed no spectrum") == std::string::npos) all += w + "\n";
    if (*c.warning == '\0')
      EXPECT_EQ(all, "") << c.what;
    else
      EXPECT_NE(all.find(c.warning), std::string::npos) << c.what << ": " << all;
    // The boundaries are TCB1 as 32-bit reals, whatever their precision.
    for (std::size_t k = 0; k < c.tcb.size(); ++k) {
      // A tick is 1/32 microsecond and a unit of delay adds 4 microseconds: 1000 ticks at prescale
      // 2 with delay 3 give 62.5 + 12 = 74.5. The sum is formed in double and rounded once at the
      // end, as the expected values require.
      const float us = static_cast<float>(0.03125 * c.tcb[k] * c.pre1 + 4.0 * c.delay);
      EXPECT_EQ(conv.run.banks[0].time_of_flight[k], static_cast<double>(us)) << c.what << ", boundary " << k;
    }
    if (c.monitor_pair) {
      EXPECT_EQ(conv.run.monitors[0].detector_number, (std::vector<std::int32_t>{101, 111}));
      // Of the two paths the conversion keeps that of detector 11, 3.75, and not the 1.25 of
      // detector 1.
      EXPECT_EQ(conv.run.monitors[0].distance, 1.0 + 0.25 * 11);
      EXPECT_EQ(conv.order.front(), 1);
      // Both detectors of the monitor come before those of the next spectrum, so 11 is second in
      // the order, ahead of 2.
      EXPECT_EQ(conv.order[1], 11);
    }
  }
  // Beyond 32-bit precision: 625000.03125 rounds to 625000 as a 32-bit real.
  RawRun run = fixture_run();
  run.tcb = {1000, 3201, 6403, 9999, 20000001, 20000003};
  run.pre1 = 1;
  write_raw("run.raw", run);
  // Near 625000 neighbouring 32-bit reals lie 0.0625 apart. The exact value falls midway between
  // two of them, and the tie goes to the even one, 625000.
  EXPECT_EQ(convert_raw("run.raw").run.banks[0].time_of_flight[4], 625000.0);
}

// Each case spoils one field of a sound run or gives unsuitable banks. The error must begin with
// the file's name and contain the reason.
TEST_F(ConvertRaw, RefusesWhatNexusCannotCarryNamingTheFile) {
  struct Case {
    const char* what;
    RawRun run;
    const char* banks;
    const char* fragment;
  };
  std::vector<Case> cases;
  // Adds a sound run and returns a pointer to it, so that the caller can spoil one field in the
  // same statement. The pointer holds only until the next call, since a growing vector may move
  // its elements.
  auto add = [&](const char* what, const char* banks, const char* fragment) {
    cases.push_back(Case{what, fixture_run(), banks, fragment});
    return &cases.back().run;
  };
  // Monitors must be the first spectra, 1 to nmon. Detectors 1 and 3 feed spectra 1 and 3, which
  // leaves spectrum 2 between them without a monitor.
  add("monitor detectors feeding spectra 1 and 3", "", "feed spectra 1 3, not spectra 1 to 2")->mdet = {1, 3};
  add("two monitor detectors of one spectrum", "", "not spectra 1 to 2")->mdet = {1, 1};
  add("a monitor detector beyond NDET", "", "monitor detector 12 is no detector")->mdet = {1, 12};
  // 0 marks an empty place in a bank's table, so a real detector with that number could not be
  // told from padding.
  add("a detector numbered 0", "", "user number 0")->udet[3] = 0;
  // The first index is the file spectrum, so this is spectrum 3 of period 1, and the second is the
  // channel.
  add("a negative count", "", "spectrum 3 of period 1 holds the count -7 in channel 2")->counts[3][2] = -7;
  // Banks must cover the spectra after the monitors without a gap: the first starts at spectrum 3,
  // each next one right after the last, and the final one ends at spectrum 8. The four cases here
  // break these rules one by one.
  add("a gap between banks", "3-4,6-8", "the range 6-8 does not follow on spectrum 4");
  add("banks from a monitor", "2-8", "the range 2-8 does not follow on spectrum 2");
  add("banks short of the end", "3-7", "the banks end at spectrum 7, the run has 8 spectra");
  add("banks beyond the end", "3-9", "the banks end at spectrum 9, the run has 8 spectra");
  // The fixture is replaced as a whole by a run of two spectra, both monitors. This is the last
  // add, so the pointer stays good for the lines that follow.
  RawRun* all_monitors = add("only monitors", "", "all its 2 spectra are monitors");
  *all_monitors = sample_run(2, 2, 5);
  all_monitors->nmon = 2;
  all_monitors->mdet = {1, 2};
  all_monitors->monp = {1, 1};
  for (const Case& c : cases) {
    write_raw("bad.raw", c.run);
    CaptureStdout cap;  // the RAW library's own reports
    try {
      // The ranges in this table are well formed, so parse_bank_ranges accepts them; whether they
      // fit the run is judged in the conversion. The two raise different exception types, and only
      // the conversion's is caught here.
      convert_raw("bad.raw", *c.banks ? parse_bank_ranges(c.banks) : std::vector<BankRange>{});
      ADD_FAILURE() << c.what << ": converted";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      // Finding the text at position 0 means that the message starts with the file name.
      EXPECT_EQ(m.rfind("bad.raw: ", 0), 0u) << c.what << ": " << m;
      EXPECT_NE(m.find(c.fragment), std::string::npos) << c.what << ": " << m;
    }
  }
  // A file that exists but has the wrong content, as opposed to the missing file in the same loop.
  write_file("text.raw", "this is no RAW file at all, but it is long enough to be read as one\n");
  for (const auto& [file, fragment] :
       {std::pair{"text.raw", "cannot be opened as a RAW file"}, std::pair{"missing.raw", "no such file"}}) {
    CaptureStdout cap;
    try {
      convert_raw(file);
      ADD_FAILURE() << file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(file) + ": " + fragment, 0), 0u) << e.what();
    }
  }
}

TEST(BankRanges, ReadsRangesAndSingleSpectraAndRefusesTheRest) {
  const std::vector<BankRange> b = parse_bank_ranges("3-100,101-250,251");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].first, 3);
  EXPECT_EQ(b[0].last, 100);
  EXPECT_EQ(b[1].first, 101);
  EXPECT_EQ(b[2].first, 251);
  // A single spectrum becomes a range that begins and ends at the same number.
  EXPECT_EQ(b[2].last, 251);
  // Among the refused texts are empty parts, a range running backwards, spectrum 0 and blanks
  // around the hyphen. One bad part spoils the whole list.
  for (const char* bad : {"", "3-", "-4", "a-b", "5-3", "0-4", "3-4,,5", "3-4,", "3 - 4", "3-4-5"}) {
    try {
      parse_bank_ranges(bad);
      ADD_FAILURE() << "\"" << bad << "\" read";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("is not a spectrum or a range"), std::string::npos) << bad;
    }
  }
}

// ---- calibration files -----------------------------------------------------

std::string entry_line(std::int32_t udet) {
  // The columns follow from the detector number, so each entry can be recognised: 106 gives 0.6,
  // 1.6 and 16.5. An entry in the wrong place therefore shows in the comparison.
  const std::int32_t d = udet - 100;
  return "  " + std::to_string(udet) + "  0." + std::to_string(d) + "  1." + std::to_string(d) + "  3  " +
         std::to_string(10 + d) + ".5  7  8";
}

// The fixture's calibration file: title, "n 2", heading, then the entries
// of the detectors of `udets` in that order.
std::string calibration_text(std::int32_t n, const std::vector<std::int32_t>& udets) {
  // The stated count is a separate argument, so that a test can let it disagree with the number of
  // entries.
  std::string t =
      " Fixture calibration\n " + std::to_string(n) + " 2\n   det  delta_t  L2  code  2theta  a  b\n";
  for (std::int32_t u : udets) t += entry_line(u) + "\n";
  return t;
}

TEST_F(ConvertRaw, CalibrationEntriesInNexusDetectorOrder) {
  write_raw("run.raw", fixture_run());
  const RawConversion c = convert_raw("run.raw");
  // The count line is written anew: 10 detectors in the NeXus order instead of the RAW run's 11,
  // and still 2 in the second place.
  const std::string count = free_record(Values{vi(10), vi(2)});
  auto expected = [&](const std::vector<std::string>& entries) {
    std::string t = " Fixture calibration\n" + count + "\n   det  delta_t  L2  code  2theta  a  b";
    for (const std::string& e : entries) t += "\n" + e;
    return crlf(t);
  };
  std::vector<std::string> in_order;
  // The order holds RAW indices, and the fixture's user numbers are 100 more.
  for (std::int32_t d : c.order) in_order.push_back(entry_line(100 + d));

  struct Case {
    const char* what;
    std::vector<std::int32_t> entries;  // user numbers of the entries, in file order
    std::vector<std::string> want;      // the entries written
    const char* warning;
  };
  std::vector<std::string> dup = in_order;
  dup[4] = "  105  0.5  1.5  3  15.5  7  8";  // the later of two entries for 105
  // Place 7 in the order is detector 7, since 10 comes before it. The line is built from the run:
  // dead time 3.5, L2 2.75, angle 70, and zeros for the rest.
  dup[7] = " 107 3.5 2.75 0 70 0 0";          // none for 107: its header geometry
  // Entries are matched by user number and not by position, so the swapped file gives the same
  // output. The entry for the spare 111 is dropped without a warning. In the last case 999 stands
  // in its place, so no detector in the order lacks an entry and the only complaint is about 999.
  const std::vector<Case> cases = {
      {"in detector order", {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}, in_order, ""},
      {"swapped pairs, found by number",
       {102, 101, 103, 104, 105, 106, 108, 107, 109, 111, 110},
       in_order,
       ""},
      {"an entry for a detector that is not there",
       {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 999},
       in_order,
       "1 entries name no detector"},
  };
  for (const Case& k : cases) {
    write_file("in.cal", calibration_text(11, k.entries));
    const std::vector<std::string> warnings = convert_calibration("in.cal", "out.cal", c);
    EXPECT_EQ(read_file("out.cal"), expected(k.want)) << k.what;
    std::string all;
    for (const std::string& w : warnings) all += w + "\n";
    if (*k.warning == '\0')
      EXPECT_EQ(all, "") << k.what;
    else
      EXPECT_NE(all.find(k.warning), std::string::npos) << k.what << ": " << all;
  }
  // Two entries for 105 (the later one counts, as in the RAW run's job), none for 107.
  std::string text = calibration_text(11, {101, 102, 103, 104, 105, 106, 105, 108, 109, 110, 111});
  const std::string first105 = entry_line(105), second105 = "  105  0.5  1.5  3  15.5  7  8";
  text.replace(text.rfind(first105), first105.size(), second105);
  write_file("in.cal", text);
  const std::vector<std::string> warnings = convert_calibration("in.cal", "out.cal", c);
  EXPECT_EQ(read_file("out.cal"), expected(dup));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("1 detectors have no entry that applies to them"), std::string::npos)
      << warnings[0];

  // A count that is not the RAW run's detectors, and unreadable entries.
  write_file("in.cal", calibration_text(10, {101, 102, 103, 104, 105, 106, 107, 108, 109, 110}));
  try {
    convert_calibration("in.cal", "out.cal", c);
    ADD_FAILURE() << "10 entries for 11 detectors";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in.cal describes 10 detectors, the RAW run has 11"),
              std::string::npos)
        << e.what();
  }
  // The heading promises eleven entries and only three follow, so reading runs out.
  write_file("in.cal", calibration_text(11, {101, 102, 103}));
  EXPECT_THROW(convert_calibration("in.cal", "out.cal", c), std::runtime_error);
  EXPECT_THROW(convert_calibration("missing.cal", "out.cal", c), std::runtime_error);

  // A spectrum file describes spectra, which the conversion keeps: copied.
  write_file("in.calib", "anything\r\n 8 0\r\n");
  EXPECT_TRUE(convert_calibration("in.calib", "out.calib", c).empty());
  EXPECT_EQ(read_file("out.calib"), "anything\r\n 8 0\r\n");
}

// ---- raw2nexus -----------------------------------------------------------------

TEST(Raw2Nexus, CommandLine) {
  TempDir tmp;
  write_raw("in.raw", fixture_run());
  write_file("in.cal", calibration_text(11, {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}));
  write_file("text.raw", "this is no RAW file at all, but it is long enough to be read as one\n");
  // The path of the tool is set at build time.
  const std::string tool = quoted(MV_RAW2NEXUS);
  // An empty err or out checks nothing, because an empty text is found at position 0 of any
  // output.
  struct Case {
    const char* args;
    int status;
    const char* err;  // in standard error
    const char* out;  // in standard output
  };
  // Errors end with status 2 and a message on standard error; help and success end with 0. The
  // successful conversion must stay last, because the checks after the loop read the out.nxs and
  // out.cal that it leaves.
  const std::vector<Case> cases = {
      {"", 2, "raw2nexus: give one RAW file and one NeXus file; see --help", ""},
      {"--help", 0, "", "usage: raw2nexus IN.raw OUT.nxs"},
      {"in.raw", 2, "give one RAW file and one NeXus file", ""},
      {"in.raw out.nxs more.nxs", 2, "give one RAW file and one NeXus file", ""},
      {"in.raw out.nxs --gzip 10", 2, "--gzip needs a level from 0 to 9, not 10", ""},
      {"in.raw out.nxs --gzip", 2, "--gzip needs a level", ""},
      {"in.raw out.nxs --banks 3-x", 2, "--banks: the bank range \"3-x\"", ""},
      {"in.raw out.nxs --calib in.cal", 2, "--calib needs two files", ""},
      {"in.raw out.nxs --bogus", 2, "unknown option --bogus", ""},
      {"missing.raw out.nxs", 2, "raw2nexus: missing.raw: no such file", ""},
      {"text.raw out.nxs", 2, "raw2nexus: text.raw: cannot be opened as a RAW file", ""},
      {"in.raw out.nxs --banks 3-4,6-8", 2, "raw2nexus: in.raw: the banks must be consecutive", ""},
      {"in.raw no/dir/out.nxs", 2, "no/dir/out.nxs: cannot create the file", ""},
      {"in.raw out.nxs --calib missing.cal out.cal", 2, "missing.cal", ""},
      {"in.raw out.nxs --gzip 5 --banks 3-4,5-8 --calib in.cal out.cal", 0,
       "raw2nexus: warning: in.raw: 1 detectors feed no spectrum",
       "Wrote out.nxs: 2 monitors and 6 spectra in 2 banks, 10 detectors, 2 periods of 5 channels; out.cal"},
  };
  for (const Case& c : cases) {
    // The redirections overwrite both text files on each pass, so each case sees only its own
    // output.
    const int status = run_command(tool + " " + c.args + " > out.txt 2> err.txt");
    EXPECT_EQ(status, c.status) << c.args;
    EXPECT_NE(read_file("err.txt").find(c.err), std::string::npos) << c.args << ": " << read_file("err.txt");
    EXPECT_NE(read_file("out.txt").find(c.out), std::string::npos) << c.args << ": " << read_file("out.txt");
  }
  H5File f = h5_open("out.nxs");
  ASSERT_TRUE(f.ok());
  // Bank 2 covers spectra 5 to 8, four rows, and two columns because spectra 6 and 8 each have two
  // detectors.
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank2/detector_number").dims, (std::vector<hsize_t>{4, 2}));
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank2/data").ints,
            wide(fixture_counts({5, 6, 7, 8, 14, 15, 16, 17})));
  EXPECT_EQ(h5_storage(f.id, "/entry/instrument/bank2/data").deflate, 5);
  EXPECT_EQ(h5_dataset(f.id, "/entry/monitor_2/data").ints, wide(fixture_counts({2, 11})));
  EXPECT_EQ(h5_dataset(f.id, "/entry/instrument/bank1/time_of_flight").reals, fixture_boundaries());
  // The calibration file was rewritten for the ten detectors of the NeXus file; its input said 11.
  EXPECT_NE(read_file("out.cal").find(" 10 2"), std::string::npos);
}

}  // namespace
