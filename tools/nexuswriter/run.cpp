// A histogram run in the NeXus layout that morlavine_new reads, as a tree.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "nexuswriter/h5id.h"
#include "nexuswriter/nexus_writer.h"
#include "rawwriter/file_in_place.h"

namespace {

using Shape = std::vector<std::uint64_t>;

// Counts and detector numbers are 32-bit in NxRun, while nx_ints takes 64-bit values. The copy
// leaves them unchanged, and the type in the file is chosen separately.
std::vector<std::int64_t> widened(const std::vector<std::int32_t>& v) {
  return std::vector<std::int64_t>(v.begin(), v.end());
}

// The unit text is stored in the string type of the run, so that its attributes and its text
// datasets agree.
NxAttribute units(const std::string& u, NxType string_type) {
  return nx_attr("units", nx_string(u, string_type));
}

// A real dataset with its units attribute (none when `u` is "").
NxDataset real_dataset(const std::string& name, NxValues v, const std::string& u, NxType string_type) {
  // `v` is moved into the dataset, values and shape together, so a shape set by the caller
  // beforehand is kept.
  NxDataset d = nx_dataset(name, std::move(v));
  if (!u.empty()) d.attributes.push_back(units(u, string_type));
  return d;
}

// nx_group does not set class_type. It is set here because write_group uses it to store the
// NX_class attribute in the run's string type.
NxGroup group(const std::string& name, const std::string& nx_class, NxType string_type) {
  NxGroup g = nx_group(name, nx_class);
  g.class_type = string_type;
  return g;
}

// The shape of a per-detector table of `n` values: that of detector_number
// (`full`), one per row, a scalar, or one dimension of its own length.
Shape table_shape(std::size_t n, const Shape& full, std::uint64_t rows) {
  // The product of an empty shape is 1. With 3 rows of 4 columns, 12 values take [3, 4], 3 values
  // [3], a single value a scalar and 5 values [5]. The order of the tests matters: when full_n,
  // rows and n coincide, the full shape wins.
  std::uint64_t full_n = 1;
  for (std::uint64_t d : full) full_n *= d;
  if (n == full_n) return full;
  if (n == rows) return {rows};
  if (n == 1) return {};
  return {n};
}

// The counts dataset: [ntc], [nper, ntc], [rows, ntc] or [nper, rows, ntc].
NxDataset counts_dataset(const NxRun& run, const std::vector<std::int32_t>& counts, bool has_rows,
                         std::uint64_t rows, const std::string& what, std::int32_t own_ntc = 0) {
  // Negative numbers are clamped to 0 before the cast, which would otherwise turn them into huge
  // unsigned sizes.
  const auto nper = static_cast<std::uint64_t>(std::max(run.nper, 0));
  // A monitor may have its own number of channels. 0 or less means that of the run.
  const auto ntc = static_cast<std::uint64_t>(std::max(own_ntc > 0 ? own_ntc : run.ntc, 0));
  // The counts lie flat, channel fastest, then row, then period: 2 periods of 3 rows of 100
  // channels need 600 values. Checking this here gives a message that names the monitor or bank.
  const std::uint64_t want = nper * (has_rows ? rows : 1) * ntc;
  if (counts.size() != want)
    throw std::invalid_argument(what + " holds " + std::to_string(counts.size()) + " counts, " +
                                std::to_string(want) + " expected (" + std::to_string(nper) + " periods" +
                                (has_rows ? " x " + std::to_string(rows) + " rows" : "") + " x " +
                                std::to_string(ntc) + " channels)");
  Shape shape;
  // A single period gets no axis of its own unless period_axis asks for one. The order of the
  // pushes is the order of the axes in the file.
  if (run.nper != 1 || run.period_axis) shape.push_back(nper);
  if (has_rows) shape.push_back(rows);
  shape.push_back(ntc);
  NxDataset d = nx_dataset("data", nx_ints(widened(counts), run.counts_type, shape));
  d.attributes.push_back(units("counts", run.string_type));
  if (run.gzip > 0) {
    d.gzip = run.gzip;
    Shape chunk = shape;
    // A chunk spans one period and all the channels of a group of rows, so a spectrum is never
    // split between chunks.
    std::fill(chunk.begin(), chunk.end(), 1);
    chunk.back() = std::max<std::uint64_t>(ntc, 1);
    if (has_rows) {
      // Unless chunk_rows is given, a chunk holds about 256 KiB, reckoned at 4 bytes a count
      // whatever counts_type is. With 1000 channels that is 262144 / 4000 = 65 rows.
      std::uint64_t r = run.chunk_rows > 0 ? static_cast<std::uint64_t>(run.chunk_rows)
                                           : (256u * 1024u) / (4 * std::max<std::uint64_t>(ntc, 1));
      // The second axis from the end is that of the rows, with or without a period axis before it.
      // The clamp keeps the chunk at one row at least and no longer than the dataset.
      chunk[chunk.size() - 2] = std::clamp<std::uint64_t>(r, 1, std::max<std::uint64_t>(rows, 1));
    }
    d.chunk = chunk;
  }
  return d;
}

// The events of one group, in the order they are written: pulse by pulse,
// within a pulse channel by channel, and within a channel the rows that
// have events left in turn, one event each (as a detector bank delivers
// them: in time order, from detectors all over). Count c of a row and
// channel gives events 0 .. c - 1, event e in pulse e mod P, at a time
// spread over the channel, for the row's detectors in turn.
struct EventCursor {
  // Borrowed from the counts in the NxRun, which must outlive the cursor unchanged. A copied
  // cursor reads the same counts but has a position of its own.
  const std::int32_t* counts = nullptr;  // rows x ntc, one period
  std::uint64_t rows = 0, ntc = 0, pulses = 1;
  std::vector<float> tof;                         // ntc + 1
  std::vector<std::vector<std::int64_t>> row_ids;  // the detectors of each row
  // p, ch, at and e together are the position, so next_events can stop after any event and go on
  // from there in its next call.
  std::uint64_t p = 0, ch = 0;                    // the pulse and channel at hand
  bool begun = false;                             // its rows gathered
  // Holds row indices, in rising order. It is refilled for each channel of each pulse and shrinks
  // from round to round.
  std::vector<std::uint32_t> active;              // the rows with events left in it
  std::size_t at = 0;                             // the next of them
  std::int64_t e = 0;                             // the event of each in this round
  bool done() const { return p >= pulses; }
};

// Checks all that next_events relies on without testing it again: the number of counts, the
// boundaries, the period and a detector for each row that has counts. The cursor returned stands
// at the first pulse and channel.
EventCursor event_cursor(const NxRun& run, const std::vector<std::int32_t>& counts, std::uint64_t rows,
                         const std::vector<std::int32_t>& numbers, std::uint64_t k,
                         const std::vector<double>& tof, const std::string& what) {
  const auto ntc = static_cast<std::uint64_t>(std::max(run.ntc, 0));
  const auto nper = static_cast<std::uint64_t>(std::max(run.nper, 0));
  // The whole run must be there, not just the period whose events are made, since the offset below
  // steps over the earlier periods.
  if (counts.size() != nper * rows * ntc)
    throw std::invalid_argument(what + " holds " + std::to_string(counts.size()) + " counts, " +
                                std::to_string(nper * rows * ntc) + " expected");
  if (tof.size() != ntc + 1)
    throw std::invalid_argument(what + ": events need " + std::to_string(ntc + 1) + " boundaries");
  // events_period counts from 1.
  if (run.events_period < 1 || static_cast<std::uint64_t>(run.events_period) > nper)
    throw std::invalid_argument(what + ": no period " + std::to_string(run.events_period));
  EventCursor c;
  // With 3 rows of 4 channels, period 2 starts 12 counts in.
  c.counts = counts.data() + static_cast<std::uint64_t>(run.events_period - 1) * rows * ntc;
  c.rows = rows;
  c.ntc = ntc;
  // At least one pulse, because event numbers are taken modulo the pulses and divided by them.
  c.pulses = static_cast<std::uint64_t>(std::max(run.event_pulses, 1));
  // The boundaries are narrowed to 32 bits first, so that each event time is compared with the
  // limits as a 32-bit reader sees them.
  for (double t : tof) c.tof.push_back(static_cast<float>(t));
  c.row_ids.resize(rows);
  // A row covers `k` consecutive detector numbers. Those of 0 or less are passed over, so the
  // lists may differ in length. A row may end up with none only if all its counts are 0, since
  // next_events takes a remainder by the length of the list.
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t j = 0; j < k; ++j)
      if (numbers[r * k + j] > 0) c.row_ids[r].push_back(numbers[r * k + j]);
    for (std::uint64_t ch = 0; ch < ntc; ++ch)
      if (c.counts[r * ntc + ch] > 0 && c.row_ids[r].empty())
        throw std::invalid_argument(what + ": row " + std::to_string(r + 1) +
                                    " has counts but no detector to give its events");
  }
  return c;
}

// The number of events of each pulse.
std::vector<std::int64_t> pulse_events(const EventCursor& c) {
  // Works out by arithmetic what next_events will produce, so that the datasets can be given their
  // size before any event exists. The two must share the same rule, event e in pulse e mod P.
  std::vector<std::int64_t> n(c.pulses, 0);
  for (std::uint64_t i = 0; i < c.rows * c.ntc; ++i) {
    // A count c gives pulse p the events p, p + P, p + 2P and so on below c, which is (c - p) / P
    // rounded up. A count of 5 over 3 pulses gives 2, 2 and 1. Counts of 0 or less give nothing.
    const std::int64_t count = c.counts[i];
    for (std::uint64_t p = 0; p < c.pulses; ++p)
      if (count > static_cast<std::int64_t>(p))
        n[p] += (count - static_cast<std::int64_t>(p) + static_cast<std::int64_t>(c.pulses) - 1) /
                static_cast<std::int64_t>(c.pulses);
  }
  return n;
}

// The next events, at most `most` of them, appended.
void next_events(EventCursor& c, std::size_t most, std::vector<std::int64_t>& ids,
                 std::vector<double>& times) {
  // Signed, to match the event numbers and counts it is added to and compared with.
  const auto P = static_cast<std::int64_t>(c.pulses);
  // Each turn of the loop does one round over the active rows, or what is left of it. The call
  // ends with fewer than `most` events only when the cursor is done, and fill_events depends on
  // that to keep its slabs whole.
  while (most > 0 && !c.done()) {
    if (!c.begun) {
      // A row takes part in pulse p only if its count exceeds p, as its first event there is event
      // p itself.
      c.active.clear();
      for (std::uint64_t r = 0; r < c.rows; ++r)
        if (c.counts[r * c.ntc + c.ch] > static_cast<std::int64_t>(c.p))
          c.active.push_back(static_cast<std::uint32_t>(r));
      c.at = 0;
      c.e = static_cast<std::int64_t>(c.p);
      c.begun = true;
    }
    const float lo = c.tof[c.ch], hi = c.tof[c.ch + 1];
    // Both the place in the round and the room left are advanced per event, so a full output stops
    // exactly after the last event appended.
    for (; c.at < c.active.size() && most > 0; ++c.at, --most) {
      const std::uint32_t r = c.active[c.at];
      // The full count of the channel, not the share of this pulse: the spacing is the same
      // whichever pulse an event falls in. For a count of 5 between 100 and 200, event 0 lies at
      // 110 and event 3 at 170.
      const std::int64_t n = c.counts[r * c.ntc + c.ch];
      // Spread over the channel, each time inside it as a 32-bit real.
      float t = static_cast<float>(static_cast<double>(lo) +
                                   (static_cast<double>(c.e) + 0.5) / static_cast<double>(n) *
                                       (static_cast<double>(hi) - static_cast<double>(lo)));
      // Rounding to 32 bits can land on the upper boundary, which belongs to the next channel.
      // Such a time, or one in a channel without width, becomes the lower boundary.
      if (!(t >= lo && t < hi)) t = lo;
      const std::vector<std::int64_t>& det = c.row_ids[r];
      // Event e goes to detector e modulo the number in the row: with 2 detectors, events 0, 2 and
      // 4 go to the first.
      ids.push_back(det[static_cast<std::size_t>(c.e) % det.size()]);
      times.push_back(t);
    }
    // The output filled up in the middle of a round. `at` points to the next row, and the next
    // call takes up from it.
    if (c.at < c.active.size()) return;
    // The round done: the rows with events left go round again.
    c.e += P;
    // The rows still having events are moved to the front in place, which keeps their order.
    std::size_t kept = 0;
    for (std::uint32_t r : c.active)
      if (c.counts[r * c.ntc + c.ch] > c.e) c.active[kept++] = r;
    c.active.resize(kept);
    c.at = 0;
    if (kept > 0) continue;
    // Channel exhausted: the next one gathers its rows afresh. After the last channel the next
    // pulse starts again at channel 0, and done() holds once the last pulse is over.
    c.begun = false;
    if (++c.ch < c.ntc) continue;
    c.ch = 0;
    ++c.p;
  }
}

// The NXevent_data group of such events: with their values, or (`deferred`)
// with event_id and event_time_offset created empty for fill_events.
NxGroup event_group(const NxRun& run, EventCursor c, bool deferred) {
  // The cursor is taken by value, so generating events here does not move that of the caller. The
  // sizes are needed in both modes, as a deferred dataset is created at its final length.
  const std::vector<std::int64_t> per_pulse = pulse_events(c);
  std::vector<std::int64_t> index;
  std::uint64_t n = 0;
  for (std::int64_t k : per_pulse) {
    // The index is where each pulse starts, the sum before its own events are added: 2, 2 and 1
    // events give 0, 2 and 4, and n ends as 5.
    index.push_back(static_cast<std::int64_t>(n));
    n += static_cast<std::uint64_t>(k);
  }
  std::vector<std::int64_t> ids;
  std::vector<double> times;
  if (!deferred) next_events(c, static_cast<std::size_t>(n), ids, times);
  NxGroup g = group("events", "NXevent_data", run.string_type);
  // The shape is given explicitly, because in the deferred case the vectors are empty while the
  // datasets must have n elements.
  NxValues idv = nx_ints(std::move(ids), run.event_id_type, {n});
  NxValues tv = nx_reals(std::move(times), run.event_tof_type, {n});
  NxDataset id = nx_dataset("event_id", std::move(idv));
  NxDataset t = real_dataset("event_time_offset", std::move(tv), run.tof_units, run.string_type);
  // Tells write_dataset to create the dataset without checking or writing values, which would fail
  // here for n above 0.
  id.unwritten = t.unwritten = deferred;
  // Without events there is nothing to chunk, and a chunk length of 0 is not allowed. Otherwise
  // the chunk is never longer than the dataset.
  if (run.gzip > 0 && n > 0)
    for (NxDataset* d : {&id, &t}) {
      d->gzip = run.gzip;
      d->chunk = {std::min<std::uint64_t>(n, std::max<std::uint64_t>(run.event_chunk, 1))};
    }
  g.datasets.push_back(std::move(id));
  g.datasets.push_back(std::move(t));
  g.datasets.push_back(nx_dataset("event_index", nx_ints(std::move(index), NxType::int64, {c.pulses})));
  std::vector<double> zero;
  // The pulses are set 0.1 s apart from 0, so 3 pulses start at 0, 0.1 and 0.2.
  for (std::uint64_t p = 0; p < c.pulses; ++p) zero.push_back(0.1 * static_cast<double>(p));
  g.datasets.push_back(real_dataset("event_time_zero", nx_reals(std::move(zero), NxType::float64, {c.pulses}),
                                    "second", run.string_type));
  return g;
}

// The event groups of a run, with their cursors, in the order of the tree.
struct RunEvents {
  std::vector<std::string> paths;  // of each NXevent_data group
  std::vector<EventCursor> cursors;
};

// A monitor is treated as one row whose detectors are all those it lists, so its events are shared
// among them in turn.
EventCursor monitor_cursor(const NxRun& run, const NxMonitor& m) {
  if (m.detector_number.empty())
    throw std::invalid_argument("monitor " + m.name + ": events need its detector_number");
  // A monitor without boundaries borrows those of the first bank. event_cursor still checks that
  // they fit the channels.
  const std::vector<double>& tof =
      m.time_of_flight.empty() && !run.banks.empty() ? run.banks[0].time_of_flight : m.time_of_flight;
  return event_cursor(run, m.counts, 1, m.detector_number, m.detector_number.size(), tof,
                      "monitor " + m.name);
}

// A bank without columns has one detector per row. Its numbers are laid out row by row, as
// event_cursor reads them.
EventCursor bank_cursor(const NxRun& run, const NxBank& b) {
  const auto rows = static_cast<std::uint64_t>(std::max(b.rows, 0));
  const std::uint64_t k = static_cast<std::uint64_t>(std::max(b.columns, 1));
  if (b.detector_number.size() != rows * k)
    throw std::invalid_argument("bank " + b.name + ": events need its detector_number");
  return event_cursor(run, b.counts, rows, b.detector_number, k, b.time_of_flight, "bank " + b.name);
}

NxGroup monitor_group(const NxRun& run, const NxMonitor& m, bool deferred) {
  const NxType st = run.string_type;
  NxGroup g = group(m.name, "NXmonitor", st);
  // An event run stores events in place of the counts, not beside them.
  if (run.events) {
    g.groups.push_back(event_group(run, monitor_cursor(run, m), deferred));
  } else {
    g.datasets.push_back(counts_dataset(run, m.counts, false, 0, "monitor " + m.name, m.ntc));
  }
  // Event times stand by themselves, so an event run writes the boundaries only if
  // event_boundaries asks for them.
  if (!m.time_of_flight.empty() && (!run.events || run.event_boundaries))
    g.datasets.push_back(real_dataset("time_of_flight", nx_reals(m.time_of_flight), run.tof_units, st));
  // A single number is stored as a scalar, several as one dimension.
  auto ints = [](const std::vector<std::int32_t>& v) {
    return v.size() == 1 ? nx_int(v[0]) : nx_ints(widened(v));
  };
  if (!m.detector_number.empty())
    g.datasets.push_back(nx_dataset("detector_number", ints(m.detector_number)));
  if (m.distance) g.datasets.push_back(real_dataset("distance", nx_real(*m.distance), run.length_units, st));
  if (!m.crate.empty()) g.datasets.push_back(nx_dataset("crate", ints(m.crate)));
  if (!m.slot.empty()) g.datasets.push_back(nx_dataset("slot", ints(m.slot)));
  return g;
}

// With `counts_elsewhere` the bank leaves out its counts, time_of_flight and detector_number. The
// tables of distances, angles, dead times and electronics are written in either case.
NxGroup bank_group(const NxRun& run, const NxBank& b, bool counts_elsewhere, bool deferred) {
  const NxType st = run.string_type;
  NxGroup g = group(b.name, "NXdetector", st);
  const auto rows = static_cast<std::uint64_t>(std::max(b.rows, 0));
  // The shape of detector_number, and the reference by which table_shape recognises a value per
  // detector.
  const Shape full = b.columns > 0 ? Shape{rows, static_cast<std::uint64_t>(b.columns)} : Shape{rows};
  if (run.events) g.groups.push_back(event_group(run, bank_cursor(run, b), deferred));
  if (!counts_elsewhere) {
    if (!run.events) g.datasets.push_back(counts_dataset(run, b.counts, true, rows, "bank " + b.name));
    if (!b.time_of_flight.empty() && (!run.events || run.event_boundaries))
      g.datasets.push_back(real_dataset("time_of_flight", nx_reals(b.time_of_flight), run.tof_units, st));
    if (!b.detector_number.empty()) {
      // Checked here so that the message names the bank. Otherwise the mismatch would surface only
      // when the dataset is written.
      const std::uint64_t want = rows * static_cast<std::uint64_t>(std::max(b.columns, 1));
      if (b.detector_number.size() != want)
        throw std::invalid_argument("bank " + b.name + " holds " + std::to_string(b.detector_number.size()) +
                                    " detector numbers, " + std::to_string(want) + " expected");
      g.datasets.push_back(
          nx_dataset("detector_number", nx_ints(widened(b.detector_number), NxType::int32, full)));
    }
  }
  // (The shape is set after the values: an empty shape given to nx_reals
  // would mean one dimension, not a scalar.)
  auto reals = [&](const char* name, const std::vector<double>& v, const std::string& u) {
    // A table that was not given is left out of the file rather than written empty.
    if (v.empty()) return;
    NxValues x = nx_reals(v);
    x.shape = table_shape(v.size(), full, rows);
    g.datasets.push_back(real_dataset(name, std::move(x), u, st));
  };
  auto ints = [&](const char* name, const std::vector<std::int32_t>& v) {
    if (v.empty()) return;
    NxValues x = nx_ints(widened(v));
    x.shape = table_shape(v.size(), full, rows);
    g.datasets.push_back(nx_dataset(name, std::move(x)));
  };
  reals("distance", b.distance, run.length_units);
  reals("polar_angle", b.polar_angle, run.angle_units);
  reals("azimuthal_angle", b.azimuthal_angle, run.angle_units);
  reals("dead_time", b.dead_time, run.dead_time_units);
  ints("crate", b.crate);
  ints("slot", b.slot);
  return g;
}

}  // namespace

namespace {

// `deferred` matters only to the event groups. Everything is appended in the order it is to be
// written, and each group is completed before it is moved into its parent, since later changes to
// the local one would be lost.
NxGroup run_tree(const NxRun& run, bool deferred) {
  const NxType st = run.string_type;
  NxGroup root;
  NxGroup entry = group(run.entry, "NXentry", st);
  // An empty text writes no dataset.
  auto text = [&](NxGroup& g, const char* name, const std::string& value) {
    if (!value.empty()) g.datasets.push_back(nx_dataset(name, nx_string(value, st)));
  };
  text(entry, "title", run.title);
  text(entry, "start_time", run.start_time);
  // The same number goes in as text or as an integer depending on the layout. Any other run_id
  // writes neither.
  if (run.run_id == NxRunId::entry_identifier)
    text(entry, "entry_identifier", std::to_string(run.run_number));
  else if (run.run_id == NxRunId::run_number)
    entry.datasets.push_back(nx_dataset("run_number", nx_int(run.run_number)));
  if (run.pre_sample_flightpath)
    entry.datasets.push_back(
        real_dataset("pre_sample_flightpath", nx_real(*run.pre_sample_flightpath), run.length_units, st));
  if (!run.user_name.empty()) {
    NxGroup user = group("user", "NXuser", st);
    text(user, "name", run.user_name);
    entry.groups.push_back(std::move(user));
  }
  // Monitors sit directly under the entry and banks under the instrument. fill_events builds its
  // paths from this arrangement, so the two must change together.
  for (const NxMonitor& m : run.monitors) entry.groups.push_back(monitor_group(run, m, deferred));

  NxGroup inst = group("instrument", "NXinstrument", st);
  text(inst, "name", run.instrument_name);
  NxGroup source = group("source", "NXsource", st);
  // The source group is there even without a distance.
  if (run.source_distance)
    source.datasets.push_back(real_dataset("distance", nx_real(*run.source_distance), run.length_units, st));
  inst.groups.push_back(std::move(source));
  // In the old layout only the first bank hands its counts over to the NXdata group.
  for (std::size_t i = 0; i < run.banks.size(); ++i)
    inst.groups.push_back(bank_group(run, run.banks[i], run.old_layout && i == 0, deferred));
  entry.groups.push_back(std::move(inst));

  if (!run.banks.empty() && (run.old_layout || run.nxdata_link)) {
    const NxBank& first = run.banks[0];
    NxGroup data = group("data", "NXdata", st);
    data.attributes.push_back(nx_attr("signal", nx_string("data", st)));
    // The old layout holds the counts themselves here, the other one only soft links to the
    // datasets of the first bank.
    if (run.old_layout) {
      NxDataset counts = counts_dataset(
          run, first.counts, true, static_cast<std::uint64_t>(std::max(first.rows, 0)), "bank " + first.name);
      counts.attributes.push_back(nx_attr("signal", nx_int(1)));
      data.datasets.push_back(std::move(counts));
      if (!first.time_of_flight.empty())
        data.datasets.push_back(
            real_dataset("time_of_flight", nx_reals(first.time_of_flight), run.tof_units, st));
    } else {
      // The target is an absolute path, spelt from the same names as the groups above.
      const std::string bank = "/" + run.entry + "/instrument/" + first.name;
      data.links.push_back(NxLink{"data", bank + "/data", true});
      // The link is made only when the bank has boundaries to point to.
      if (!first.time_of_flight.empty())
        data.links.push_back(NxLink{"time_of_flight", bank + "/time_of_flight", true});
    }
    entry.groups.push_back(std::move(data));
  }
  root.groups.push_back(std::move(entry));
  return root;
}

// The events of every event group written into the datasets left empty, in
// slabs, the detector numbers and times converted by the library.
void fill_events(const std::string& path, const NxRun& run) {
  // Paths and cursors run in parallel by index. The cursors are built anew from the same run, so
  // they yield as many events as event_group sized the datasets for.
  std::vector<std::string> groups;
  std::vector<EventCursor> cursors;
  for (const NxMonitor& m : run.monitors) {
    groups.push_back("/" + run.entry + "/" + m.name + "/events");
    cursors.push_back(monitor_cursor(run, m));
  }
  for (const NxBank& b : run.banks) {
    groups.push_back("/" + run.entry + "/instrument/" + b.name + "/events");
    cursors.push_back(bank_cursor(run, b));
  }
  H5File file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  if (!file.ok()) throw std::runtime_error("cannot open " + path + " to write its events");
  // Slabs of whole chunks, so that no chunk is written twice.
  const std::uint64_t chunk = std::max<std::uint64_t>(run.event_chunk, 1);
  // About 8 million events at a time, to bound the memory: a chunk of 1000000 gives 8 chunks,
  // 8000000 events. A chunk above 2^23 is taken singly.
  const std::uint64_t slab = std::max<std::uint64_t>(1, (1u << 23) / chunk) * chunk;
  std::vector<std::int64_t> ids;
  std::vector<double> times;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    H5Dataset id(H5Dopen2(file.id, (groups[g] + "/event_id").c_str(), H5P_DEFAULT));
    H5Dataset tof(H5Dopen2(file.id, (groups[g] + "/event_time_offset").c_str(), H5P_DEFAULT));
    if (!id.ok() || !tof.ok()) throw std::runtime_error("cannot open the events of " + groups[g] + " in " + path);
    // `at` is the offset in both datasets. As only the last slab can be short, it stays a multiple
    // of the chunk length.
    for (hsize_t at = 0; !cursors[g].done();) {
      ids.clear();
      times.clear();
      next_events(cursors[g], static_cast<std::size_t>(slab), ids, times);
      const hsize_t n = ids.size();
      // A slab may end exactly with the last event while empty channels or pulses remain. The next
      // call then only runs through those and leaves the cursor done.
      if (n == 0) continue;
      H5Space mem(H5Screate_simple(1, &n, nullptr));
      for (auto [ds, type, data] : {std::tuple<hid_t, hid_t, const void*>{id.id, H5T_NATIVE_INT64, ids.data()},
                                    {tof.id, H5T_NATIVE_DOUBLE, times.data()}}) {
        // The dataset's own space is selected at [at, at + n), against a memory space of n values.
        // Identifiers and times use the same range, which keeps event i of one beside event i of
        // the other.
        H5Space fs(H5Dget_space(ds));
        if (!fs.ok() || H5Sselect_hyperslab(fs.id, H5S_SELECT_SET, &at, nullptr, &n, nullptr) < 0 ||
            H5Dwrite(ds, type, mem.id, fs.id, H5P_DEFAULT, data) < 0)
          throw std::runtime_error("cannot write the events of " + groups[g] + " in " + path);
      }
      at += n;
    }
  }
  // Closed explicitly, because buffered data may reach the disk only now and a destructor could
  // not report the failure.
  if (!file.close()) throw std::runtime_error("cannot close " + path);
}

}  // namespace

// The values of an event run are all in memory here, as a tree has no later step to fill them in.
NxGroup nexus_tree(const NxRun& run) { return run_tree(run, false); }

void write_nexus_run(const std::string& path, const NxRun& run, const NxFileOptions& options) {
  // A histogram run is complete in one go, and write_nexus has a temporary file of its own.
  if (!run.events) {
    write_nexus(path, run_tree(run, false), options);
    return;
  }
  // The tree and then its events under a temporary name, renamed when
  // complete; the messages name the file being written.
  const std::string tmp = temporary_beside(path);
  try {
    // write_nexus closes the file under this name before fill_events opens it again to write the
    // events.
    write_nexus(tmp, run_tree(run, true), options);
    fill_events(tmp, run);
  } catch (const std::runtime_error& e) {
    std::error_code ec;
    // The error code form does not throw, so a failed removal cannot hide the first error.
    std::filesystem::remove(tmp, ec);
    std::string what = e.what();
    // The search goes on behind the inserted path, so text just put in is not matched again.
    for (std::size_t at = what.find(tmp); at != std::string::npos; at = what.find(tmp, at + path.size()))
      what.replace(at, tmp.size(), path);
    throw std::runtime_error(what);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw;
  }
  put_in_place(tmp, path);
}
