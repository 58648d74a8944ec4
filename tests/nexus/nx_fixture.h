// Small NeXus files written by the tests themselves with the HDF5 C API: a
// run of two monitors and two detector banks in the usual layout, and the
// means to leave things out or spoil them, one at a time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <hdf5.h>

// An open file or group written to; closes itself.
struct NxOut {
  hid_t id = -1;
  bool is_file = false;
  explicit NxOut(hid_t i, bool file = false) : id(i), is_file(file) {}
  NxOut(const NxOut&) = delete;
  NxOut& operator=(const NxOut&) = delete;
  ~NxOut();
};

NxOut nx_create(const std::string& path);
NxOut nx_group(hid_t parent, const std::string& name, const std::string& nx_class);
// A dataset of `type` (a native or standard HDF5 type) and shape `dims`
// (empty: a scalar), from 64-bit reals converted by the library; `chunk_gzip`
// > 0 stores it chunked by its last dimension and deflated at that level,
// `chunk_rows` of the dimension before the last to a chunk.
void nx_numbers(hid_t g, const std::string& name, hid_t type, const std::vector<hsize_t>& dims,
                const std::vector<double>& values, const std::string& units = "",
                int chunk_gzip = 0, bool fixed_units = false, hsize_t chunk_rows = 1);
// A text dataset, fixed-length or variable-length.
void nx_text(hid_t g, const std::string& name, const std::string& text, bool fixed = false);
// A string attribute.
void nx_attr(hid_t obj, const std::string& name, const std::string& text, bool fixed = false);

// The test run: spectra 1 and 2 are monitors, 3 .. 3 + bank1_rows - 1 the
// rows of bank1 (one detector each), then bank2 (two detectors per row).
struct NxRunPlan {
  std::int32_t ntc = 6;
  std::int32_t nper = 1;
  std::int32_t bank1_rows = 4;
  std::int32_t bank2_rows = 3;
  double tof0 = 1000.0, tof_step = 100.0;  // detector boundaries (microseconds)
  bool monitor2_own_tof = true;            // monitor 2 binned unlike the detectors:
                                           // boundaries 500 * 1.05^k microseconds
  bool gzip_bank2 = true;
  bool gzip_bank1 = false;     // bank1's counts deflated too
  bool gzip_monitor1 = false;  // and monitor 1's
  std::int32_t chunk_rows = 1;  // rows of the banks' deflated chunks
  bool uint32_bank1 = true;
  // Counts: spectrum s, channel c (1-based), period p (1-based).
  double scale = 1.0;                 // every count times this
  std::int32_t run = 1;               // runs after the first scatter a little: each
                                      // detector spectrum by up to 1 %, monitor 2
                                      // channel by channel
  std::int32_t dead_spectrum = 0;     // counts 0 in this spectrum
  std::int32_t hot_spectrum = 0;      // counts x1000 in this spectrum
  // Counts written as events (one period): every count of a spectrum one
  // event inside its channel, in an NXevent_data group `events` of each
  // group (monitor_1 by its detector number, monitor_2 without one; bank1
  // uint32 numbers and 32-bit microseconds stored plainly, bank2 int64
  // numbers and 64-bit milliseconds deflated in chunks of 10000 events).
  bool events = false;
  // What the refusal tests change (none by default). For the deflated
  // counts: "bad_chunk" (bank2's first chunk bytes that do not inflate),
  // "bad_last_chunk" (its last), "long_chunk" (its last inflates to more
  // than a chunk), "short_chunk" (to less), "unwritten_chunks" (none
  // written).
  std::string spoil;
};
std::int32_t nx_count(const NxRunPlan& s, std::int32_t spectrum, std::int32_t channel,
                      std::int32_t period);
void write_nx_run(const std::string& path, const NxRunPlan& plan);
// The same run in the older layout: counts in the entry's NXdata only, no
// detector_number, scalars as one-element arrays, fixed-length strings,
// byte-string units, monitor 2 binned unlike the detectors.
void write_nx_old_layout(const std::string& path, const NxRunPlan& plan);
// Monitor 2's own boundaries, as written.
std::vector<double> nx_monitor2_tof(const NxRunPlan& plan);
