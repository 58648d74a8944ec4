// The walk of a NeXus file into one description of the run (NexusRun): the
// tree read once, the layout found, and each layout's groups mapped into
// the run's spectra, detectors and channels. layout.cpp finds the layout;
// one file per layout maps its groups (layout_*.cpp); the counts readers
// work from the description alone.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nexus/reader.h"

namespace nx {

// One detector group as the walk finds it, before it becomes spectra.
struct GroupTables {
  std::string path;
  std::int64_t rows = 0;
  std::int64_t k = 1;                  // detectors per row
  std::vector<std::int64_t> numbers;   // rows * k detector numbers (<= 0: empty)
  bool has_numbers = false;
  std::vector<std::uint64_t> numbers_dims;  // its shape: [rows] or [rows, k]
  h5::Shape data_shape;
  std::string data_path;
  bool data_from_nxdata = false;
  std::optional<std::vector<float>> tcb;
  std::string tcb_path;
  std::string events;  // the name of its NXevent_data group; "": a histogram
  bool own_events = false;   // the events are the group's own datasets
  std::string numbers_name;  // "detector_number" or "pixel_id"; "": none
  bool zero_is_detector = false;  // pixel_id: 0 is a detector, only numbers < 0 are empty
  std::vector<std::int64_t> spectrum_index;  // the spectrum numbers its file gives its rows
};

// What the walk carries from group to group.
struct Walk {
  std::string file;
  hid_t root_file = -1;
  Node entry;
  std::optional<Node> inst;  // absent in streamed files
  // The entry's NXdata signal, for detector groups without counts of their own.
  std::optional<Node> signal_group;
  std::string signal_name;
  bool signal_taken = false;
  // Channels and periods, from the first group with counts.
  std::int64_t ntc = -1, nper = -1;
  std::string ntc_from, nper_from;
  std::vector<std::string> warn;  // said once per file
  int index_past_said = 0;        // an event_index past the events, said
  // The spectrum numbers of the detector groups' rows (their spectrum_index).
  std::set<std::int64_t> row_spectra;
};

// Channels and periods of a counts dataset against the run's (the first
// sets them); true when it has a period dimension.
bool agree(Walk& w, const std::string& path, const h5::Shape& s, bool monitor);

// A per-detector table of `name`: the shape of the detector numbers, one
// value per row, or one for the whole group; `fallback` when absent.
std::vector<float> per_detector(const std::string& file, const Node& n, const GroupTables& g,
                                const std::string& name, Quantity q, bool converted,
                                float fallback);
// Time-of-flight boundaries of `name` in `n`, converted to microseconds
// (ntc < 0: as many channels as they give).
std::vector<float> boundaries(const std::string& file, const Node& n, const std::string& name,
                              std::int64_t ntc);
// The counts dataset of a group: integer, of rank `lo` or `lo + 1`.
h5::Shape count_shape(const std::string& file, hid_t loc, const std::string& name,
                      const std::string& path, bool monitor);
// The detector numbers of a group (detector_number, else pixel_id of any
// rank, flattened) into g.
void read_numbers(const std::string& file, const Node& n, GroupTables& g);
// The name of a group's counts dataset: "data", else "counts"; "" for none.
std::string counts_name(const Node& n);
// A group holding event_time_offset itself (the events as its own datasets).
bool holds_own_events(const Node& n);
// The lowest detector number of a group (0 with pixel_id, else 1).
inline std::int64_t lowest_number(const GroupTables& g) { return g.zero_is_detector ? 0 : 1; }

// ---- the layouts' groups ---------------------------------------------------------

// A detector group whose counts are a histogram: its counts, rows and
// boundaries.
void histogram_group(Walk& w, const Node& n, GroupTables& g);
// The boundaries of a dataset holding the channels' starts.
std::vector<float> channel_starts(Walk& w, const Node& n, const std::string& name,
                                  std::int64_t ntc);
// A detector group whose counts are events: its rows and own boundaries.
void event_group(Walk& w, const Node& n, GroupTables& g);
// The events' channels for the run's event groups: the option's, else the
// groups' own, else the reference run's.
void event_channels(Walk& w, const std::vector<GroupTables>& dets, NexusRun& run);

// A detector number listed by two event groups is refused: its events would
// be counted in both.
void check_numbers_once(Walk& w, const std::vector<GroupTables>& dets);
// The NXevent_data group of a group (a child, or a link to one elsewhere;
// the first in name order), "" when none.
std::string event_group_name(const Node& n);
// The events of group `owner` in its NXevent_data group `name` ("": its own
// datasets): their datasets checked and how they are read. The detector
// numbers select the rows through `numbers` (rows x k), or all go to row 0
// when `every`.
void read_event_group(Walk& w, const Node& owner, const std::string& name,
                      const std::vector<std::int64_t>& numbers, std::int64_t k, bool every,
                      NexusSource& src, std::int64_t lowest = 1,
                      const std::string& numbers_name = "detector_number");

// The monitors of the run, their spectra first, and their detectors.
void map_monitors(Walk& w, const std::vector<std::string>& names, NexusRun& run);
// The plain datasets of the instrument named monitor... (any case), in
// natural order: monitors of one total each, after the NXmonitor groups.
std::vector<std::string> plain_monitors(Walk& w);
void map_plain_monitors(Walk& w, const std::vector<std::string>& names, NexusRun& run);
// The detector groups' spectra and detectors, after the monitors'.
void map_detector_groups(Walk& w, std::vector<GroupTables>& dets, const std::vector<Node>& nodes,
                         NexusRun& run);
// One detector for spectrum s into the run's per-detector tables.
void add_detector(const std::string& file, NexusRun& run, std::int32_t s, std::int64_t number,
                  std::int32_t crate, std::int32_t mod, float len2, float tthe, float phi,
                  float delt);
// The incident flight path and the header.
void incident_path(Walk& w, NexusRun& run);
void run_header(Walk& w, NexusRun& run);

// The RAW header items of the entry's IXvms group, checked against the run.
void read_vms(Walk& w, NexusRun& run);

// The whole walk: the file's tree into `run`.
void read_run(const std::string& file, hid_t root_file, NexusRun& run);

}  // namespace nx
