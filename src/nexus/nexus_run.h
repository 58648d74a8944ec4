// NeXus run files (HDF5): the spectra, detectors, geometry, time channels and
// counts of a histogram run, laid out as the RAW library lays out a RAW
// run's items, so that the item operations hand them to the stages
// unchanged. One NeXus file is open at a time. A file that lacks what the
// stages need, or holds it in the wrong shape or type, is refused: the open
// or the read throws FatalError with one line naming the file, the HDF5 path
// and what was expected.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nexus/events.h"

// True when the file at `path` begins with the HDF5 signature, at byte 0 or
// at 512, 1024, 2048, ... (a user block before it).
bool is_hdf5_file(const std::string& path);

// A group of the file that gives spectra: a monitor (one spectrum) or a
// detector group (one spectrum per row).
struct NexusSource {
  std::string group;         // HDF5 path of the group
  std::string data;          // HDF5 path of the dataset holding its counts
  bool monitor = false;
  std::int32_t first = 0;    // its first spectrum (1-based)
  std::int32_t rows = 0;     // its spectra
  bool has_periods = false;  // the counts have a leading period dimension
  bool row_dim = false;      // ... and a row dimension (detector groups; monitors [periods, 1, channels])
  bool total_only = false;   // a monitor of one total: it is channel 1, the other channels 0
  // A monitor binned unlike the detectors with a channel count of its own
  // (0: the detectors'): its row of a block is zeros, its counts are read
  // by nexus_own_counts.
  std::int32_t own_ntc = 0;
  bool data_from_nxdata = false;
  // Counts stored contiguous, unfiltered, as 32-bit little-endian integers,
  // whose bytes were found where the file says they are: read straight
  // from the file at this byte offset (-1: through the HDF5 library).
  std::int64_t direct_offset = -1;
  // Counts stored in deflated chunks of whole rows of 32-bit little-endian
  // integers: the rows of a chunk, decompressed by all threads (0: through
  // the HDF5 library).
  std::int64_t chunk_rows = 0;
  // ... and those chunks lie where the library says they do (the first one
  // read straight from the file is what the library reads as stored): the
  // threads read them straight from the file and decompress them there.
  bool chunks_straight = false;
  bool is_signed = true;

  // Counts recorded as events (an NXevent_data group), histogrammed into
  // the channels as they are read.
  bool events = false;
  std::string event_group;           // HDF5 path of the NXevent_data group
  std::string event_id, event_tof;   // of its event_id and event_time_offset
  bool no_ids = false;               // a monitor's events without event_id: all its own
  std::uint64_t nevents = 0;
  std::int64_t pulses = -1;          // length of event_time_zero (or event_index); -1: neither
  // The detector numbers read as int32, uint32, int64 or uint64 (the
  // file's own type where it is one of them); the times as 32- or 64-bit
  // reals, multiplied by tof_factor (to microseconds) unless it is 1.
  enum IdKind : std::uint8_t { id_int32, id_uint32, id_int64, id_uint64 };
  IdKind id_kind = id_int32;
  bool tof_double = false;
  double tof_factor = 1.0;
  // Stored contiguous, unfiltered, in that type: read straight from the
  // file at these byte offsets (-1: otherwise).
  std::int64_t id_offset = -1, tof_offset = -1;
  // Stored in deflated chunks of that many events (0: otherwise).
  std::uint64_t id_chunk = 0, tof_chunk = 0;
  EventMap map;
  ChannelTable channels;
};

// What the open NeXus file gives, in the RAW items' terms. Tables indexed
// from 0 (detector index d is element d - 1).
struct NexusRun {
  std::string file;   // the path as given, without trailing blanks
  std::string entry;  // "/entry"
  std::int32_t nspec = 0, ntc = 0, nper = 1, nmon = 0, ndet = 0;
  std::vector<NexusSource> sources;  // in spectrum order
  // Per detector: spectrum, user detector number, crate, module, geometry.
  std::vector<std::int32_t> spec_of_det, udet, crat, modn;
  std::vector<float> len2, tthe, phi, delt;
  bool numbered = false;           // no detector_number: the rows were numbered 1, 2, ...
  bool pixel_ids = false;          // some detector numbers are pixel_id's (0 a detector)
  std::vector<std::int32_t> mdet;  // the monitors' detector indices (0 for a monitor without)
  std::vector<float> tcb;          // ntc + 1 boundaries of the detectors (microseconds)
  // Monitors binned unlike the detectors: their spectra, their channel
  // counts (item NTCS), and their boundaries (own_ntc + 1 each, one after
  // the other).
  std::vector<std::int32_t> own_spec, own_ntc;
  std::vector<float> own_tcb;
  float l1 = 0.0f;
  std::string l1_missing;  // why the file gives no incident flight path ("": it gives one)
  std::int32_t run_number = 0;
  std::string header;  // 80 characters, as a RAW header
  std::string title, user, inst_name, start_time;
  // The RAW header items of an IXvms group, by code (its path, "" for
  // none): answered before the NeXus groups' own.
  struct VmsItem {
    enum Kind : std::uint8_t { ints, reals, text } kind = ints;
    std::vector<std::int32_t> i;
    std::vector<float> r;
    std::vector<std::string> t;
  };
  std::map<std::string, VmsItem> vms;
  std::string vms_path;
  bool vms_detectors = false;  // the detector tables are the IXvms group's
  bool events = false;   // some spectra are recorded as events
  std::string tcb_from;  // where the events' boundaries come from (a path, or the option)
};

// Monitors that may have channels of their own, and the most boundaries
// such a monitor may have (those of the detectors' boundary tables).
constexpr std::int32_t nexus_max_own_channels = 8;
constexpr std::int32_t nexus_max_own_boundaries = 7500;

// Open `path` (already known to be an HDF5 file) as the NeXus run; throws
// FatalError when it cannot serve as a run. A file opened again unchanged
// (the same file, size and modification time) is not read again: what its
// counts need is kept for every file, its detector tables for the last one
// read, and read again when an item asks for them.
void nexus_open(const std::string& path);
void nexus_close();
bool nexus_is_open();
// The open run's table, detector tables included (valid while it is open).
const NexusRun& nexus_run();
// The same without reading the detector tables again: its counts, spectra,
// channels and periods (the detector tables may be empty).
const NexusRun& nexus_summary();
// Forget the open file and the kept table (tests start clean).
void reset_nexus();

// Boundaries (microseconds) for runs recorded as events: those of the
// --tof-bins option, which replace any a file holds, and the reference
// run's, for event runs that hold none; empty: none. Files walked before
// are walked again.
void nexus_set_tof_bins(const std::vector<float>& boundaries);
void nexus_set_reference_boundaries(const std::vector<float>& boundaries);
// The incident flight path of the --l1 option (metres), which replaces any
// a file gives; and whether a file that gives none is read all the same
// (for inspection: its RVPB then refuses). Files walked before are walked
// again.
void nexus_set_l1(std::optional<double> metres);
void nexus_allow_missing_l1(bool allow);

// The file whose HDF5 objects the HDF5 library is reading for the reader
// right now, or nullptr. Safe to call from a signal handler: the library can
// fail inside itself on a damaged file, and the program then names the file.
const char* nexus_file_in_library();
// A number for the reader's present call into the HDF5 library, different
// for every call, or 0 when none runs (for a watchdog: a call whose number
// stays the same for a long time is one the library does not come back from).
std::uint64_t nexus_library_call();

// An item of the open run: `known` false when the run has no item of that
// code; `failed` when it is longer than `room` (nothing is stored then).
struct NexusItem {
  bool known = false;
  bool failed = false;
  std::int64_t length = 0;
};
NexusItem nexus_ints(std::string_view item, std::int32_t* values, std::int32_t room);
NexusItem nexus_reals(std::string_view item, float* values, std::int32_t room);
// Texts: each element of `values` filled blank-padded or cut to its size().
NexusItem nexus_texts(std::string_view item, std::string* values, std::int32_t room);

// The counts of `n` file spectra from file spectrum `first` (0-based;
// nspec + 1 per period, spectrum 0 of a period all zeros), ntc + 1 words each
// with channel 0 zero, into `counts` of `room` words. False when the range
// lies outside the run or does not fit; a count that does not fit a
// non-negative 32-bit integer, or a read that fails, throws FatalError.
bool nexus_counts(std::int64_t first, std::int64_t n, std::int32_t* counts, std::int64_t room);

// Whether the counts of file spectra first .. first + n - 1 can be read
// piece by piece with nexus_counts_piece: each spectrum a period's
// spectrum 0, a row stored plainly in the file, or a row of deflated chunks
// that lie in the file (their places are taken now, through the library:
// on the main thread only).
bool nexus_counts_by_pieces(std::int64_t first, std::int64_t n);
// The counts of file spectra first .. first + n - 1 of such a range as
// nexus_counts lays them out, into `counts`; safe on several threads at
// once. False, with nothing reported, when they cannot be read or a count
// is not one nexus_counts takes (its reading in order then refuses it).
bool nexus_counts_piece(std::int64_t first, std::int64_t n, std::int32_t* counts);
// Where the range accepted last by nexus_counts_by_pieces (n spectra from
// `first`) is best cut into pieces: 0, cuts that are multiples of 4, and n.
// Every `piece` spectra, except over rows in deflated chunks, which are cut
// where their chunks begin (rounded up to a multiple of 4): each chunk is
// then decompressed by one piece, but for the few rows before that cut.
std::vector<std::int64_t> nexus_piece_cuts(std::int64_t first, std::int64_t n,
                                           std::int64_t piece);

// The counts of file spectrum `first` (0-based, as nexus_counts numbers
// them) when it is a monitor with a channel count of its own: its
// own_ntc + 1 words, channel 0 zero, into `counts` of `room` words. Returns
// the words given, or -1 when that spectrum has the detectors' channels or
// the room is too small; a read that fails throws FatalError.
std::int64_t nexus_own_counts(std::int64_t first, std::int32_t* counts, std::int64_t room);
