// The run's monitors: the entry's NXmonitor groups, one spectrum each, in
// natural order before the detector groups' spectra. Counts in `data` (or
// `counts`) [channels], [periods, channels] or [periods, 1, channels], or
// one total; or events (an NXevent_data group, or the group's own event
// datasets, with or without event_id). Then the instrument's plain
// datasets named monitor..., one total each.
#include <algorithm>
#include <cctype>

#include "nexus/walk.h"

namespace nx {

namespace {

// A monitor's counts dataset: its shape checked, how it is read.
void monitor_counts(Walk& w, const Node& n, const std::string& name, NexusSource& src) {
  const std::string& file = w.file;
  src.data = join(n.path, name);
  h5::Handle ds = h5::open_dataset(n.group.id, name);
  h5::Shape s;
  if (!ds.ok() || !h5::shape(ds.id, s))
    refuse(file, src.data + " cannot be read (" + h5::error_detail() + ")");
  if (s.type_class != H5T_INTEGER)
    refuse(file, src.data + " holds " + h5::type_name(s) + " values, integer counts expected");
  if (s.type_size > 8)
    refuse(file, src.data + " holds integers of " + std::to_string(8 * s.type_size) +
                     " bits, counts of at most 64 expected");
  // Later picks the signed or unsigned memory type when the counts are read through the library.
  src.is_signed = s.is_signed;
  // One value where the detectors have several channels: the monitor's
  // total, which is all the monitor normalisation takes of it.
  if (s.elements() == 1 && s.dims.size() <= 1 && w.ntc > 1) {
    // A single total cannot be shared out among periods, so it is accepted for a run of one period
    // only.
    if (w.nper > 1)
      refuse(file, src.data + " holds one total, counts of " + std::to_string(w.nper) +
                       " periods expected (as " + w.nper_from + ")");
    // Leaves before has_periods, direct_offset and chunk_rows are set: they keep their initial
    // values, and the shape is not held against the run's channels.
    src.total_only = true;
    w.warn.push_back(file + ": " + src.data + " holds the monitor's total only; it is read as "
                     "channel 1 of " + std::to_string(w.ntc) + ", the other channels 0");
    return;
  }
  // `as` is the shape without the middle dimension of 1, so [2, 1, 500] is checked as [2, 500].
  // `s` keeps the dataset's real rank, which the chunk query below needs.
  h5::Shape as = s;
  if (s.dims.size() == 3) {
    if (s.dims[1] != 1)
      refuse(file, src.data + " has the shape " + dims_text(s.dims) +
                       ", [channels], [periods, channels] or [periods, 1, channels] expected");
    as.dims = {s.dims[0], s.dims[2]};
    src.row_dim = true;
  } else if (s.dims.size() != 1 && s.dims.size() != 2) {
    refuse(file, src.data + " has rank " + std::to_string(s.dims.size()) + " " +
                     dims_text(s.dims) +
                     ", [channels], [periods, channels] or [periods, 1, channels] expected");
  }
  // Channels of its own, with boundaries of its own to match: read as
  // they are (the block holds zeros for it, its counts are read alone).
  const std::int64_t c = static_cast<std::int64_t>(as.dims.back());
  // Needs the monitor's own time_of_flight; without it a differing channel count goes to agree
  // unchanged. A negative w.ntc also skips this branch.
  if (w.ntc >= 0 && c != w.ntc && c >= 1 && has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
    // c channels have c + 1 boundaries, so the limit on boundaries allows one channel fewer.
    if (c + 1 > nexus_max_own_boundaries)
      refuse(file, src.data + " holds " + std::to_string(c) + " channels, at most " +
                       std::to_string(nexus_max_own_boundaries - 1) +
                       " expected for a monitor binned unlike the detectors");
    // w.ntc is lent to the monitor for one call, so that agree checks the shape against the
    // monitor's own channel count. It has to be put back, or the monitors after this one would be
    // held to these channels.
    const std::int64_t keep = w.ntc;
    w.ntc = c;
    src.has_periods = agree(w, src.data, as, true);
    w.ntc = keep;
    src.own_ntc = static_cast<std::int32_t>(c);
  } else {
    src.has_periods = agree(w, src.data, as, true);
  }
  // The size passed is that of 4-byte counts. A negative offset means that the counts cannot be
  // taken straight from one stretch of the file; a found offset is still compared with a library
  // read before use.
  src.direct_offset = h5::contiguous_int32_offset(ds.id, 4 * s.elements());
  // Chunks are looked at only when there is no direct offset and the monitor shares the run's
  // channels.
  if (src.direct_offset < 0 && src.own_ntc == 0)
    src.chunk_rows = static_cast<std::int64_t>(
        h5::deflate_chunk_rows(ds.id, s.dims.size(), !src.row_dim));
}

// A monitor's per-detector value of `name`: one for all its detectors or one
// for each of its `count` detector numbers; nullopt when absent.
std::optional<std::vector<double>> monitor_table(const std::string& file, const Node& n,
                                                 const std::string& name, std::size_t count,
                                                 std::optional<Quantity> q) {
  // A single value is repeated for the whole count: distance 5 with three detector numbers gives
  // 5, 5, 5. Three values are taken in the order of the numbers, and two are refused.
  std::optional<Table> t = numeric(file, n, name);
  if (!t) return std::nullopt;
  const std::size_t nv = t->values.size();
  if (nv != 1 && nv != count)
    refuse(file, t->path + " holds " + std::to_string(nv) + " values, one" +
                     (count > 1 ? " or " + std::to_string(count) + " (as detector_number)" : "") +
                     " expected");
  // Without a quantity, as for crate and slot, the values are taken unscaled.
  const double f = q ? units_of(file, *t, *q) : 1.0;
  std::vector<double> v(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = t->values[nv == 1 ? 0 : i] * f;
  return v;
}

}  // namespace

// Gives each monitor it keeps the next spectrum number, one source and one mdet entry.
// w.row_spectra, w.ntc and run.tcb must be settled before the call, as monitors are compared with
// them.
void map_monitors(Walk& w, const std::vector<std::string>& monitors, NexusRun& run) {
  const std::string& file = w.file;
  std::int32_t spectra = 0;
  for (const std::string& name : monitors) {
    Node n = open_node(file, w.entry.group.id, w.entry.path, name);
    // A monitor whose spectrum_index is a detector group's row is that
    // row's spectrum (pulsed-source files write it twice): read once, there.
    if (const std::optional<Table> index = numeric(file, n, "spectrum_index")) {
      if (index->values.size() == 1 && w.row_spectra.count(whole64(index->values[0]))) {
        w.warn.push_back(file + ": " + n.path + " is spectrum " +
                         std::to_string(whole64(index->values[0])) +
                         " of a detector group (spectrum_index): its counts are read there, "
                         "not twice");
        // Skipped before a number is given out, so the spectra stay without gaps: of three
        // monitors with the second skipped, the first and third become spectra 1 and 2.
        continue;
      }
    }
    NexusSource src;
    src.group = n.path;
    src.monitor = true;
    src.first = spectra + 1;
    ++spectra;
    src.rows = 1;
    const std::string counts = counts_name(n);
    // Counts win over events, and a separate event group wins over event datasets in the monitor
    // itself; each is looked for only when the one before is absent.
    const std::string events = counts.empty() ? event_group_name(n) : std::string();
    const bool own_events = counts.empty() && events.empty() && holds_own_events(n);
    if (!events.empty() || own_events) {
      src.events = true;
    } else {
      if (counts.empty())
        refuse(file, n.path + " holds no data (nor counts) and no NXevent_data group");
      monitor_counts(w, n, counts, src);
    }
    // A total has no channels to bound, so its time_of_flight is not read.
    if (has_child(n, "time_of_flight", h5::ObjKind::dataset) && !src.total_only) {
      const std::int64_t ntc = src.own_ntc > 0 ? src.own_ntc : w.ntc;
      std::vector<float> own = boundaries(file, n, "time_of_flight", ntc);
      // An exact comparison, in length and values: a monitor with as many channels as the
      // detectors but other times is recorded as well.
      if (own != run.tcb) {
        if (static_cast<std::int32_t>(run.own_spec.size()) == nexus_max_own_channels)
          refuse(file, n.path + "/time_of_flight: more than " +
                           std::to_string(nexus_max_own_channels) +
                           " monitors with channels of their own");
        // The three lists run in step, with the boundaries laid end to end. Monitors of 100 and 50
        // channels add 101 and 51 values, so the second one's boundaries begin at index 101.
        run.own_spec.push_back(src.first);
        run.own_ntc.push_back(static_cast<std::int32_t>(ntc));
        run.own_tcb.insert(run.own_tcb.end(), own.begin(), own.end());
      }
    }
    const std::optional<Table> num = has_child(n, "detector_number", h5::ObjKind::dataset)
                                         ? numeric(file, n, "detector_number")
                                         : std::nullopt;
    if (num && (num->shape.type_class != H5T_INTEGER || num->shape.dims.size() > 1))
      refuse(file, num->path + " has the shape " + dims_text(num->shape.dims) + " of " +
                       h5::type_name(num->shape) +
                       ", integer detector numbers of one spectrum expected");
    // Without detector numbers the per-detector tables may hold one value only.
    const std::size_t count = num ? num->values.size() : 1;
    const auto dist = monitor_table(file, n, "distance", count, Quantity::length);
    const auto crate = monitor_table(file, n, "crate", count, std::nullopt);
    const auto slot = monitor_table(file, n, "slot", count, std::nullopt);
    if (src.events) {
      // A monitor's events are all its own, or those of its detector numbers.
      std::vector<std::int64_t> numbers;
      if (num)
        for (double v : num->values) numbers.push_back(whole64(v));
      read_event_group(w, n, events, numbers,
                       std::max<std::int64_t>(1, static_cast<std::int64_t>(numbers.size())),
                       !num, src);
      src.data = src.event_group;
    }
    // A copy goes into the list, so src has to be complete by now, event fields included.
    run.sources.push_back(src);
    std::int32_t first_det = 0;
    if (num) {
      for (std::size_t i = 0; i < num->values.size(); ++i) {
        const double v = num->values[i];
        // Numbers of 0 or less stand for no detector. The index still moves on, so crate, slot and
        // distance stay with their own number.
        if (v <= 0) continue;
        add_detector(file, run, src.first, whole64(v), crate ? whole32((*crate)[i]) : 1,
                     slot ? whole32((*slot)[i]) : 0, dist ? to_float((*dist)[i]) : 0.0f, 0.0f,
                     0.0f, 0.0f);
        // The position in the detector table counted from 1, taken after the detector was added:
        // with two detectors there before, this one is 3. It stays 0 when the monitor has no
        // detector.
        if (first_det == 0) first_det = static_cast<std::int32_t>(run.udet.size());
      }
    }
    run.mdet.push_back(first_det);
  }
  run.nmon = spectra;
}

// Picks datasets by the first seven letters in either case, so "Monitor_2" counts too; what they
// hold is checked in map_plain_monitors.
std::vector<std::string> plain_monitors(Walk& w) {
  std::vector<std::string> names;
  if (!w.inst) return names;
  for (const h5::Child& c : w.inst->kids) {
    if (c.kind != h5::ObjKind::dataset || c.name.size() < 7) continue;
    std::string head = c.name.substr(0, 7);
    // The cast is needed because tolower is undefined for negative char values, which bytes beyond
    // ASCII can be.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head == "monitor") names.push_back(c.name);
  }
  std::stable_sort(names.begin(), names.end(), natural_less);
  return names;
}

// Carries on from run.nmon, so it must follow map_monitors, which sets that number outright.
// w.inst is used without a test: names are found only where the instrument exists.
void map_plain_monitors(Walk& w, const std::vector<std::string>& names, NexusRun& run) {
  const std::string& file = w.file;
  for (const std::string& name : names) {
    const std::string path = join(w.inst->path, name);
    h5::Handle ds = h5::open_dataset(w.inst->group.id, name);
    h5::Shape s;
    if (!ds.ok() || !h5::shape(ds.id, s))
      refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
    // The name alone made this a candidate, so other contents are passed over with a warning and
    // use up no spectrum number.
    if (s.type_class != H5T_INTEGER || s.elements() != 1 || s.dims.size() > 1) {
      w.warn.push_back(file + ": " + path + " holds " + h5::type_name(s) + " values of the shape " +
                       dims_text(s.dims) + ", not a monitor's one total; it is passed over");
      continue;
    }
    if (s.type_size > 8)
      refuse(file, path + " holds integers of " + std::to_string(8 * s.type_size) +
                       " bits, a count of at most 64 expected");
    if (w.nper > 1)
      refuse(file, path + " holds one total, counts of " + std::to_string(w.nper) +
                       " periods expected (as " + w.nper_from + ")");
    NexusSource src;
    src.group = w.inst->path;
    src.data = path;
    src.monitor = true;
    src.first = run.nmon + 1;
    src.rows = 1;
    src.is_signed = s.is_signed;
    src.total_only = true;
    w.warn.push_back(file + ": " + path + " is a monitor of one total; it is read as channel 1 of " +
                     std::to_string(w.ntc) + ", the other channels 0");
    run.sources.push_back(src);
    // No detector belongs to it; the 0 keeps mdet at one entry for each monitor.
    run.mdet.push_back(0);
    ++run.nmon;
  }
}

}  // namespace nx
