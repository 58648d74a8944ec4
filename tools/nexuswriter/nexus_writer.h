// Writer of NeXus (HDF5) run files, for tests, fixtures and the example data.
//
// Three parts, each usable alone:
//  - a plain description of an HDF5 tree (groups with their NX_class,
//    attributes, datasets, links) and write_nexus(), which writes it exactly
//    as described, however odd or broken a test wants it;
//  - a histogram run in the layout morlavine_new reads (NxRun), turned into
//    such a tree by nexus_tree(): tests build a sound run, then change,
//    add or remove what they need in the tree before writing it;
//  - the conversion of a RAW run file, read through the RAW library, into an
//    NxRun (convert_raw), and of a detector calibration file to the NeXus
//    detector order (convert_calibration).
//
// Paths inside a file are absolute HDF5 paths: "/entry/instrument/bank1".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- the tree --------------------------------------------------------------

enum class NxType {
  int8,
  int16,
  int32,
  int64,
  uint8,
  uint16,
  uint32,
  uint64,
  float32,
  float64,
  fixed_string,
  var_string
};
enum class NxPad { null_term, null_pad, space_pad };  // of fixed-length strings
enum class NxCharset { ascii, utf8 };

// The values of a dataset or an attribute, with their type in the file and
// their shape. Numbers are given either as integers (`ints`; uint64 values as
// their bit pattern) or as reals (`reals`), whatever the file type: integers
// written as a real type are converted, reals written as an integer type
// must be whole and in its range, and integers must lie in its range. Strings
// go in `strings`. The number of values must be the product of the shape (1
// for a scalar).
struct NxValues {
  NxType type = NxType::int32;
  std::vector<std::uint64_t> shape;  // empty: a scalar (rank 0)
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::vector<std::string> strings;
  // fixed_string: bytes per value (longer values are cut); 0: the longest value, at least 1.
  std::uint64_t string_size = 0;
  NxPad pad = NxPad::null_term;  // fixed_string
  NxCharset charset = NxCharset::utf8;
};

struct NxAttribute {
  std::string name;
  NxValues values;
};

struct NxDataset {
  std::string name;
  NxValues values;
  std::vector<NxAttribute> attributes;
  // Chunk dimensions (of the rank of the shape); empty: contiguous, or one
  // chunk of the whole shape when gzip > 0. A shape with a zero dimension is
  // always written contiguous, without a filter.
  std::vector<std::uint64_t> chunk;
  int gzip = 0;  // deflate level 1 to 9; 0: no filter
  // Created with its shape and type but no values (the values are ignored),
  // to be written afterwards.
  bool unwritten = false;
};

// A link named `name` in its group to the object at the absolute `target`
// path: a soft link (the target need not exist), or a hard one.
struct NxLink {
  std::string name;
  std::string target;
  bool soft = true;
};

struct NxGroup {
  std::string name;                        // ignored for the root
  std::string nx_class;                    // the NX_class attribute; "" writes none
  NxType class_type = NxType::var_string;  // NX_class as var_string or fixed_string
  std::vector<NxAttribute> attributes;
  std::vector<NxGroup> groups;
  std::vector<NxDataset> datasets;
  std::vector<NxLink> links;  // made after every group and dataset of the file
};

struct NxFileOptions {
  std::uint64_t user_block = 0;  // bytes (zeros) before the HDF5 signature: 0, or 512, 1024, 2048, ...
};

// Writes the tree to `path` (created or replaced) with the HDF5 C library,
// its automatic error printing turned off. Throws std::runtime_error naming
// the file and the object on any failure, and removes the half-written file.
void write_nexus(const std::string& path, const NxGroup& root, const NxFileOptions& options = {});

// Values: a scalar, or one dimension of the values' length unless a shape is
// given. Strings: variable-length UTF-8, or fixed-length ASCII as long as the
// string, null-terminated; a byte string is fixed-length ASCII, null-padded.
NxValues nx_int(std::int64_t v, NxType type = NxType::int32);
NxValues nx_ints(std::vector<std::int64_t> v, NxType type = NxType::int32,
                 std::vector<std::uint64_t> shape = {});
NxValues nx_real(double v, NxType type = NxType::float64);
NxValues nx_reals(std::vector<double> v, NxType type = NxType::float64,
                  std::vector<std::uint64_t> shape = {});
NxValues nx_string(std::string s, NxType type = NxType::var_string);
NxValues nx_strings(std::vector<std::string> s, NxType type = NxType::var_string,
                    std::vector<std::uint64_t> shape = {});
NxValues nx_byte_string(std::string s);
NxAttribute nx_attr(std::string name, NxValues v);
NxDataset nx_dataset(std::string name, NxValues v, std::vector<NxAttribute> attributes = {});
NxGroup nx_group(std::string name, std::string nx_class);

// Finding and changing parts of a tree by path ("/" is the root itself):
// null, or false, when there is no such object.
NxGroup* find_group(NxGroup& root, std::string_view path);
NxDataset* find_dataset(NxGroup& root, std::string_view path);
NxAttribute* find_attribute(std::vector<NxAttribute>& attributes, std::string_view name);
// Replaces the attribute of the same name, or adds it.
void set_attribute(std::vector<NxAttribute>& attributes, NxAttribute a);
// Removes the group, dataset or link at `path`.
bool remove_node(NxGroup& root, std::string_view path);

// ---- a histogram run --------------------------------------------------------

// One monitor: one spectrum, an NXmonitor group of the entry.
struct NxMonitor {
  std::string name;                           // group name in the entry
  std::vector<std::int32_t> counts;           // nper x ntc (its own ntc when it has one)
  std::vector<double> time_of_flight;         // boundaries of its own; empty: none
  std::int32_t ntc = 0;                       // channels of its own (0: the run's)
  std::vector<std::int32_t> detector_number;  // one value (a scalar) or k; empty: none
  std::optional<double> distance;
  std::vector<std::int32_t> crate, slot;  // as detector_number; empty: none
};

// One detector bank: an NXdetector group of the instrument, one spectrum per row.
struct NxBank {
  std::string name;  // group name in the instrument
  std::int32_t rows = 0;
  std::int32_t columns = 0;                   // detector_number [rows] when 0, else [rows, columns]
  std::vector<std::int32_t> detector_number;  // 0 for an empty place; empty: none
  std::vector<std::int32_t> counts;           // nper x rows x ntc
  std::vector<double> time_of_flight;         // written as given (ntc + 1 values when sound); empty: none
  // Per-detector tables: rows x max(columns, 1) values are written in the
  // shape of detector_number, `rows` values as one per row, one value as a
  // scalar for the whole group, any other number as one dimension of that
  // length; empty: none.
  std::vector<double> distance, polar_angle, azimuthal_angle, dead_time;
  std::vector<std::int32_t> crate, slot;
};

enum class NxRunId { entry_identifier, run_number, none };

struct NxRun {
  std::string entry = "entry";
  std::string title, start_time, user_name;    // "": not written (no NXuser group without a name)
  std::string instrument_name;                 // the instrument's `name`; "": none
  NxRunId run_id = NxRunId::entry_identifier;  // a string dataset, or an int32 `run_number`
  std::int32_t run_number = 0;
  std::optional<double> pre_sample_flightpath;  // the entry's, metres
  std::optional<double> source_distance;        // the NXsource's (always written) distance
  std::int32_t nper = 1, ntc = 0;
  bool period_axis = false;         // a leading period dimension even for one period
  std::vector<NxMonitor> monitors;  // the first spectra, in order: name them so that they sort in order
  std::vector<NxBank> banks;        // the rows after them, in order: the same
  NxType counts_type = NxType::int32;
  int gzip = 0;                 // counts: 0 contiguous; 1 to 9 deflate, in chunks of whole rows
  std::int32_t chunk_rows = 0;  // rows of a chunk; 0: as many as fit 256 KiB, at least 1
  // The older layout: the first bank's counts and boundaries only in the
  // entry's NXdata group `data` (a `signal` attribute on the group and on
  // its `data`), and no detector_number.
  bool old_layout = false;
  // Otherwise, optionally: the NXdata group `data` holding soft links to the
  // first bank's `data` and `time_of_flight`.
  bool nxdata_link = false;
  NxType string_type = NxType::var_string;  // every string of the run, NX_class included
  // Counts written as events instead: every count of period events_period
  // (1-based) becomes one event of the spectrum's row at a time inside its
  // channel, the events of a group spread over event_pulses pulses (within a
  // pulse in channel order, the rows of a channel in turn), the detectors of
  // a row taking its events in turn. Each monitor and bank gets an
  // NXevent_data group `events` (event_id, event_time_offset, event_index,
  // event_time_zero) and no data; gzip > 0 deflates its event datasets in
  // chunks of event_chunk events. A monitor's or bank's own boundaries are
  // written only when event_boundaries.
  bool events = false;
  std::int32_t events_period = 1;
  std::int32_t event_pulses = 8;
  NxType event_id_type = NxType::int32, event_tof_type = NxType::float32;
  std::uint64_t event_chunk = 1u << 18;
  bool event_boundaries = true;
  // `units` attributes; "" writes none.
  std::string tof_units = "microseconds", length_units = "metre", angle_units = "degree",
              dead_time_units = "microseconds";
};

// The tree of the run. Throws std::invalid_argument when the counts of a
// monitor or bank do not hold nper x (rows x) ntc values, or a
// detector_number does not hold rows x max(columns, 1). The file of an
// event run is written with its events in slabs, never all in memory.
NxGroup nexus_tree(const NxRun& run);
void write_nexus_run(const std::string& path, const NxRun& run, const NxFileOptions& options = {});

// ---- a RAW run converted --------------------------------------------------

// Spectra first to last (inclusive) make one bank; "" names it bank<i>.
struct BankRange {
  std::int32_t first = 0, last = 0;
  std::string name;
};
// "3-100,101-250,251" (a single number is a bank of one spectrum). Throws
// std::invalid_argument saying what is wrong.
std::vector<BankRange> parse_bank_ranges(std::string_view text);

// A detector of the RAW file, as its header gives it.
struct RawDetector {
  std::int32_t spectrum = 0, udet = 0, crate = 0, modn = 0;  // modn: the module (MODN)
  float delt = 0.0f, len2 = 0.0f, tthe = 0.0f;
};

struct RawConversion {
  NxRun run;
  std::vector<RawDetector> detectors;  // every detector of the RAW file, index d at [d - 1]
  std::vector<std::int32_t> order;     // the RAW index of NeXus detector i at [i - 1]
  std::vector<std::string> warnings;   // what the NeXus file does not carry, one sentence each
};

// Reads the RAW run at `raw_path` through the RAW library. The spectra of the
// monitor detectors (MDET) must be spectra 1 to NMON: they become the
// NXmonitor groups monitor_1, ... in that order. The other spectra become
// the banks of `banks` (consecutive ranges from spectrum NMON + 1 to NSP1),
// or, when it is empty, banks of consecutive spectra whose detectors share a
// crate. A spectrum fed by several detectors gets a detector_number row of
// them in ascending RAW index, padded with 0, and every per-detector table
// the same shape; detectors that feed no spectrum are left out. The
// boundaries are TCB1 in microseconds, 32-bit reals held as float64. Throws
// std::runtime_error naming the file and what cannot be converted.
RawConversion convert_raw(const std::string& raw_path, const std::vector<BankRange>& banks = {});

// Rewrites the detector calibration file `in` (title, "n u", heading, one
// entry per detector of the RAW run: number, offset, flight path, unused,
// angle, u more values) for the converted run: one entry per NeXus detector,
// in NeXus detector order, each the entry that the RAW run's job applies to
// that detector (or its header geometry when none does). A spectrum
// calibration file (a name whose text after its first "." begins with
// CALIB or calib) is copied unchanged. Returns warnings; throws
// std::runtime_error naming the file when it cannot be read or written.
std::vector<std::string> convert_calibration(const std::string& in, const std::string& out,
                                             const RawConversion& c);
