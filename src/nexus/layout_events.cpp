// Detector groups and monitors holding their counts as events: the
// NXevent_data datasets checked, how they are read, and the channels the
// events are histogrammed into.
#include <algorithm>

#include "nexus/walk.h"

namespace nx {

namespace {

// A group of events without detector_number or pixel_id: the ids of its
// events name its detectors 0 ... N-1, N its declared size: the number of
// values of its geometry (distance, polar_angle or azimuthal_angle) when it
// gives more than one, else the highest id among its events + 1 (found in
// one pass over them). Said in a warning.
void number_by_event_ids(Walk& w, const Node& n, GroupTables& g) {
  const std::string& file = w.file;
  Node opened;
  // With own_events set, `opened` stays empty and `ev` is the detector group itself. Otherwise
  // `ev` refers to the local `opened`, so it must not outlive this function.
  if (!g.own_events) opened = open_node(file, n.group.id, n.path, g.events);
  const Node& ev = g.own_events ? n : opened;
  const std::string ids_path = join(ev.path, "event_id");
  if (!has_child(ev, "event_id", h5::ObjKind::dataset))
    refuse(file, n.path + " holds events (" + ev.path + ") but no detector_number, pixel_id or "
                     "event_id, which gives each event's row");
  // 0 means the geometry has not settled the number of detectors, and the ids are then scanned.
  // `dims` and `from` are set together with it, in whichever branch settles it.
  std::uint64_t declared = 0;
  std::vector<std::uint64_t> dims;
  std::string from;
  // The first of the three with more than one value decides, and the later ones are not compared
  // with it. A scalar, a single value, an empty dataset or one that cannot be opened leaves the
  // choice to the next name.
  for (const char* geometry : {"distance", "polar_angle", "azimuthal_angle"}) {
    if (!has_child(n, geometry, h5::ObjKind::dataset)) continue;
    const h5::Handle d = h5::open_dataset(n.group.id, geometry);
    h5::Shape s;
    if (!d.ok() || !h5::shape(d.id, s)) continue;
    std::uint64_t m = 1;
    // More than a run can hold is refused with the group's rows below.
    constexpr auto cap = static_cast<std::uint64_t>(max_count) + 1;
    // The product is held at `cap`, so huge dimensions cannot wrap round to a small count that
    // would pass the row check in event_group. Dimensions {4, 100} give 400; a dimension of 0
    // gives 0, which counts as no declaration.
    for (std::uint64_t x : s.dims) m = x != 0 && m > cap / x ? cap : m * x;
    if (m > 1) {
      declared = m;
      dims = s.dims;
      from = "the values of " + join(n.path, geometry);
      break;
    }
  }
  if (declared == 0) {
    const h5::Handle ids = h5::open_dataset(ev.group.id, "event_id");
    h5::Shape is;
    if (!ids.ok() || !h5::shape(ids.id, is))
      refuse(file, ids_path + " cannot be read (" + h5::error_detail() + ")");
    if (is.type_class != H5T_INTEGER || is.dims.size() != 1 || is.type_size > 8)
      refuse(file, ids_path + " has the shape " + dims_text(is.dims) + " of " + h5::type_name(is) +
                       ", integer detector numbers [events] expected");
    // Ids below 0 name no detector: they are counted apart, as unlisted.
    std::int64_t highest = -1;
    // Pieces of 2^20 ids keep memory at 8 MiB however many events there are. With 2,500,000 events
    // the reads take 1,048,576, 1,048,576 and 402,848 ids; `count` keeps the leftovers of the
    // earlier piece out of the last one.
    std::vector<std::int64_t> piece(std::size_t{1} << 20);
    const std::uint64_t total = is.dims[0];
    for (std::uint64_t at = 0; at < total; at += piece.size()) {
      const std::uint64_t count = std::min<std::uint64_t>(piece.size(), total - at);
      if (!h5::read_range(ids.id, at, count, H5T_NATIVE_INT64, piece.data()))
        refuse(file, ids_path + " cannot be read from event " + std::to_string(at + 1) + " (" +
                         h5::error_detail() + ")");
      for (std::uint64_t i = 0; i < count; ++i) highest = std::max(highest, piece[i]);
    }
    // `highest` is still -1 when the dataset is empty as well as when all its ids are negative, so
    // both cases end here and the + 1 below yields at least one row.
    if (highest < 0)
      refuse(file, n.path + " has no detector_number or pixel_id, and " + ids_path +
                       " names no detector (no id of 0 or above): its detectors cannot be known");
    // The highest id allowed is max_count - 1, which makes exactly max_count rows. The test also
    // comes before `numbers` is sized, so one stray large id cannot ask for a huge allocation.
    if (highest >= max_count)
      refuse(file, ids_path + " holds the id " + std::to_string(highest) + ", and " + n.path +
                       " has no detector_number or pixel_id: the ids would make too many detectors "
                       "for a run");
    // Ids 3, 7 and 7 give 8 rows, 0 to 7: ids that no event carries still get a row, so that row
    // and id stay equal.
    declared = static_cast<std::uint64_t>(highest) + 1;
    dims = {declared};
    from = "the highest id of its events + 1";
  }
  // One detector to a row, with row i listing detector i. From here on the group looks like one
  // that had detector_number, and the later steps need no case of their own.
  g.rows = static_cast<std::int64_t>(declared);
  g.k = 1;
  g.numbers.resize(declared);
  for (std::uint64_t i = 0; i < declared; ++i) g.numbers[i] = static_cast<std::int64_t>(i);
  g.numbers_dims = dims;
  g.numbers_name = "event_id";
  // The numbering starts at 0, so here 0 is a real detector and not a filler.
  g.zero_is_detector = true;
  g.has_numbers = true;
  w.warn.push_back(file + ": " + n.path + " has no detector_number or pixel_id: the ids of its "
                   "events name its detectors 0 to " + std::to_string(declared - 1) + " (" + from + ")");
}

}  // namespace

// Settles the rows of one event group and notes its time boundaries, if any. It must run before
// event_channels and check_numbers_once, which need the boundaries and numbers of all the groups
// kept.
void event_group(Walk& w, const Node& n, GroupTables& g) {
  const std::string& file = w.file;
  // Counts recorded as events: the rows are those of detector_number; the
  // channels are settled once every group is known.
  if (!g.has_numbers) number_by_event_ids(w, n, g);
  if (g.rows < 1) refuse(file, join(n.path, g.numbers_name) + " holds no row");
  // The rows are tested alone first, so the product is formed only from a row count already within
  // max_count.
  if (g.rows > max_count || g.rows * g.k > max_count)
    refuse(file, g.path + " has " + std::to_string(g.rows) + " rows of " +
                     std::to_string(g.k) + " detectors, too many for a run");
  // Without time_of_flight `g.tcb` stays unset, which is no error yet: another group, --tof-bins
  // or the reference run may still give the boundaries.
  if (has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
    g.tcb = boundaries(file, n, "time_of_flight", -1);
    g.tcb_path = join(n.path, "time_of_flight");
  }
}

// Chooses one set of boundaries for all event groups: --tof-bins first, then the file's own, then
// the reference run's. The file's own sets must agree with each other even when --tof-bins
// replaces them.
void event_channels(Walk& w, const std::vector<GroupTables>& dets, NexusRun& run) {
  const std::string& file = w.file;
  // The first group that has boundaries; the later ones are compared with it, and groups without
  // any are passed over.
  const GroupTables* own = nullptr;
  for (const GroupTables& g : dets) {
    if (!g.tcb) continue;
    if (own == nullptr) {
      own = &g;
      continue;
    }
    if (*g.tcb == *own->tcb) continue;
    if (g.tcb->size() != own->tcb->size())
      refuse(file, g.tcb_path + " holds " + std::to_string(g.tcb->size()) + " boundaries, " +
                       own->tcb_path + " " + std::to_string(own->tcb->size()) +
                       "; every detector group must have the same channels");
    // The search needs no end test: the sizes are equal and the vectors differ, so it stops inside
    // them. {0, 10, 25} against {0, 10, 20} stops at i = 2 and is reported as boundary 3.
    std::size_t i = 0;
    while ((*g.tcb)[i] == (*own->tcb)[i]) ++i;
    refuse(file, g.tcb_path + " differs from " + own->tcb_path + " at boundary " +
                     std::to_string(i + 1) + " (" + real_text((*g.tcb)[i]) + " against " +
                     real_text((*own->tcb)[i]) +
                     " microseconds); every detector group must have the same channels");
  }
  const State& st = state();
  if (!st.tof_bins.empty()) {
    run.tcb = st.tof_bins;
    run.tcb_from = "--tof-bins";
    if (own != nullptr)
      w.warn.push_back(file + ": --tof-bins replaces the boundaries of " + own->tcb_path +
                       " (" + std::to_string(own->tcb->size() - 1) + " channels) for its events");
  } else if (own != nullptr) {
    run.tcb = *own->tcb;
    run.tcb_from = own->tcb_path;
  } else if (!st.reference_tcb.empty()) {
    run.tcb = st.reference_tcb;
    run.tcb_from = "the reference run";
  } else {
    refuse(file, dets[0].path + " holds events but no time_of_flight, and no reference run "
                                "gives boundaries: give the time channels with --tof-bins "
                                "LOW,STEP,HIGH (microseconds)");
  }
  // Boundaries enclose channels, so 3 boundaries make 2 channels. read_run takes `run.ntc` from
  // this value after the call.
  w.ntc = static_cast<std::int64_t>(run.tcb.size()) - 1;
  w.ntc_from = "the channels of the events (" + run.tcb_from + ")";
  w.nper = 1;
  w.nper_from = dets[0].path + " (events)";
}

// Finds a detector listed by two different groups. A repeat inside one group is not refused here;
// build_event_map, called from read_event_group, reports those.
void check_numbers_once(Walk& w, const std::vector<GroupTables>& dets) {
  if (dets.size() < 2) return;
  // Pairs of detector number and group index. Numbers below the group's lowest_number are left
  // out, so they may recur in several groups without a refusal.
  std::vector<std::pair<std::int64_t, std::size_t>> all;
  for (std::size_t gi = 0; gi < dets.size(); ++gi)
    for (std::int64_t v : dets[gi].numbers)
      if (v >= lowest_number(dets[gi])) all.emplace_back(v, gi);
  // Sorting by number, then group, brings a clash between groups to neighbouring places, so
  // comparing neighbours is enough: (5, 0), (5, 0), (5, 1) is caught at the last pair.
  std::sort(all.begin(), all.end());
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i].first == all[i - 1].first && all[i].second != all[i - 1].second) {
      const GroupTables& a = dets[all[i - 1].second];
      const GroupTables& b = dets[all[i].second];
      refuse(w.file, join(a.path, a.numbers_name) + " and " + join(b.path, b.numbers_name) +
                         " both list detector " + std::to_string(all[i].first) +
                         ": its events would be counted in two spectra");
    }
}

// With several NXevent_data groups the first one listed is taken. An empty name makes read_run
// look for events held directly in the detector group.
std::string event_group_name(const Node& n) {
  const std::vector<std::string> names = groups_of_class(n, "NXevent_data");
  return names.empty() ? std::string() : names[0];
}

namespace {

// The pulses of an event group: event_index non-decreasing, read in
// pieces; its length (or event_time_zero's), -1 for neither.
std::int64_t check_pulses(Walk& w, const Node& ev, std::uint64_t nevents) {
  const std::string& file = w.file;
  std::int64_t pulses = -1;
  std::string pulses_from;
  if (has_child(ev, "event_time_zero", h5::ObjKind::dataset)) {
    h5::Handle ds = h5::open_dataset(ev.group.id, "event_time_zero");
    h5::Shape sh;
    const std::string path = join(ev.path, "event_time_zero");
    if (!ds.ok() || !h5::shape(ds.id, sh))
      refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
    if (sh.dims.size() != 1)
      refuse(file, path + " has the shape " + dims_text(sh.dims) + ", [pulses] expected");
    pulses = static_cast<std::int64_t>(sh.dims[0]);
    pulses_from = path;
  }
  // event_index is optional: without it the length of event_time_zero stands, or -1 when that is
  // absent too.
  if (!has_child(ev, "event_index", h5::ObjKind::dataset)) return pulses;
  const std::string path = join(ev.path, "event_index");
  h5::Handle ds = h5::open_dataset(ev.group.id, "event_index");
  h5::Shape sh;
  if (!ds.ok() || !h5::shape(ds.id, sh))
    refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
  if (sh.type_class != H5T_INTEGER || sh.dims.size() != 1)
    refuse(file, path + " has the shape " + dims_text(sh.dims) + " of " + h5::type_name(sh) +
                     ", integer [pulses] expected");
  const std::uint64_t n = sh.dims[0];
  if (pulses >= 0 && static_cast<std::uint64_t>(pulses) != n)
    refuse(file, path + " holds " + std::to_string(n) + " pulses, " + std::to_string(pulses) +
                     " expected (as " + pulses_from + ")");
  // Read as stored, signed or unsigned, and said as stored. A first event
  // past the events (2^64 - 1 is written as an end marker) gives a pulse
  // of no events here: passed over, with one warning per file.
  const bool is_signed = sh.is_signed;
  // Signed values are kept here as their 64-bit pattern, so a stored -1 sits in `v` as 2^64 - 1.
  // `text` and the sign test below cast back before they use it.
  std::vector<std::uint64_t> v;
  // `before` lives outside the loop over pieces, so a decrease between the last pulse of one piece
  // and the first of the next is noticed.
  std::uint64_t before = 0, past = 0, first_past = 0, past_pulse = 0;
  auto text = [&](std::uint64_t x) {
    return is_signed ? std::to_string(static_cast<std::int64_t>(x)) : std::to_string(x);
  };
  for (std::uint64_t at = 0; at < n; at += v.size()) {
    v.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n - at, 1u << 20)));
    if (!h5::read_range(ds.id, at, v.size(), is_signed ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64,
                        v.data()))
      refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::uint64_t pulse = at + i + 1;
      // The sign is tested before the comparison with `nevents`; the other way round, a negative
      // value would look like a huge one and be passed over as an end marker.
      if (is_signed && static_cast<std::int64_t>(v[i]) < 0)
        refuse(file, path + " holds " + text(v[i]) + " at pulse " + std::to_string(pulse) +
                         "; the first event of each pulse, 0 or more, expected");
      // A value equal to `nevents` is in range: it is a last pulse without events. Larger ones
      // skip the update of `before`, so with 100 events the indices 0, 40, 2^64 - 1, 60 pass, 60
      // being compared with 40.
      if (v[i] > nevents) {
        if (past++ == 0) {
          first_past = v[i];
          past_pulse = pulse;
        }
        continue;
      }
      if (v[i] < before)
        refuse(file, path + " decreases at pulse " + std::to_string(pulse) + " (" +
                         text(before) + " then " + text(v[i]) +
                         "); the first event of each pulse, non-decreasing, expected");
      before = v[i];
    }
  }
  if (past > 0 && !w.index_past_said++)
    w.warn.push_back(file + ": " + path + " holds " + text(first_past) + " at pulse " +
                     std::to_string(past_pulse) + ", past the " + std::to_string(nevents) +
                     " events" + (past > 1 ? " (and " + std::to_string(past - 1) + " more pulses)" : "") +
                     "; those pulses are taken as empty, every event is still counted");
  return static_cast<std::int64_t>(n);
}

}  // namespace

// Checks one event group and records in `src` where its events lie and how they are stored; the
// ids and times themselves are not read here. With `every` set, all events belong to the owner,
// and `numbers`, `k` and `lowest` go unused.
void read_event_group(Walk& w, const Node& owner, const std::string& name,
                      const std::vector<std::int64_t>& numbers, std::int64_t k, bool every,
                      NexusSource& src, std::int64_t lowest, const std::string& numbers_name) {
  const std::string& file = w.file;
  // The events in an NXevent_data group, or the group's own datasets.
  Node opened;
  if (!name.empty()) opened = open_node(file, owner.group.id, owner.path, name);
  const Node& ev = name.empty() ? owner : opened;
  src.events = true;
  src.event_group = ev.path;
  // A monitor's events may come without detector numbers: all are its own.
  src.no_ids = every && !has_child(ev, "event_id", h5::ObjKind::dataset);
  // need[6] is the 'i' of event_id and the 't' of event_time_offset, so only a missing event_id is
  // excused, and only under no_ids.
  for (const char* need : {"event_id", "event_time_offset"})
    if (!has_child(ev, need, h5::ObjKind::dataset) && !(src.no_ids && need[6] == 'i'))
      refuse(file, ev.path + " holds no " + need +
                       (std::string(need) == "event_id" ? " (the detector number of each event)"
                                                        : " (the time of flight of each event)"));
  src.event_id = src.no_ids ? std::string() : join(ev.path, "event_id");
  src.event_tof = join(ev.path, "event_time_offset");
  h5::Handle tofs = h5::open_dataset(ev.group.id, "event_time_offset");
  h5::Handle ids = src.no_ids ? h5::Handle() : h5::open_dataset(ev.group.id, "event_id");
  h5::Shape is, ts;
  if (!tofs.ok() || !h5::shape(tofs.id, ts))
    refuse(file, src.event_tof + " cannot be read (" + h5::error_detail() + ")");
  if (src.no_ids) {
    is = ts;
    // Without ids, the times' shape serves for them with a 32-bit signed type. The event count
    // then comes from the times, the length comparison holds by itself, and id_kind becomes
    // id_int32.
    is.type_class = H5T_INTEGER;
    is.type_size = 4;
    is.is_signed = true;
  } else if (!ids.ok() || !h5::shape(ids.id, is)) {
    refuse(file, src.event_id + " cannot be read (" + h5::error_detail() + ")");
  }
  if (is.type_class != H5T_INTEGER || is.dims.size() != 1 || is.type_size > 8)
    refuse(file, src.event_id + " has the shape " + dims_text(is.dims) + " of " +
                     h5::type_name(is) + ", integer detector numbers [events] expected");
  if (ts.type_class != H5T_FLOAT || ts.dims.size() != 1 ||
      (ts.type_size != 4 && ts.type_size != 8))
    refuse(file, src.event_tof + " has the shape " + dims_text(ts.dims) + " of " +
                     h5::type_name(ts) + ", 32- or 64-bit real times [events] expected");
  // The rank checks above must come first: they make dims[0] valid for both datasets.
  if (ts.dims[0] != is.dims[0])
    refuse(file, src.event_tof + " holds " + std::to_string(ts.dims[0]) + " values, " +
                     std::to_string(is.dims[0]) + " expected (one per event, as " +
                     src.event_id + ")");
  src.nevents = is.dims[0];
  src.tof_double = ts.type_size == 8;
  // This table carries only the path and the units text into units_of; it holds no values. A
  // missing units attribute is passed on as empty text.
  Table units;
  units.path = src.event_tof;
  units.units = h5::attr_text(tofs.id, "units").value_or("");
  src.tof_factor = units_of(file, units, Quantity::time);
  if (is.type_size == 8) src.id_kind = is.is_signed ? NexusSource::id_int64 : NexusSource::id_uint64;
  else if (is.type_size == 4 && !is.is_signed) src.id_kind = NexusSource::id_uint32;
  else src.id_kind = NexusSource::id_int32;  // narrower ones widened by the library
  // Raw bytes can be used only where the stored width is that of id_kind. Ids of 2 bytes, say,
  // have to be widened, so neither an offset nor a chunk size is looked up for them.
  const bool id_as_stored = !src.no_ids && (is.type_size == 4 || is.type_size == 8);
  if (id_as_stored) {
    // Contiguous storage is tried first, and chunks only when that gives -1. The byte count must
    // match the whole dataset: 1000 ids of 4 bytes are looked up as 4000 bytes.
    src.id_offset = h5::contiguous_le_offset(ids.id, src.nevents * is.type_size);
    if (src.id_offset < 0) src.id_chunk = h5::deflate_chunk_elements(ids.id);
  }
  // No width test is needed as for the ids, since times of other than 4 or 8 bytes were refused
  // above.
  src.tof_offset = h5::contiguous_le_offset(tofs.id, src.nevents * ts.type_size);
  if (src.tof_offset < 0) src.tof_chunk = h5::deflate_chunk_elements(tofs.id);
  // Clears what the storage lookups may have left on the error stack, so that a refusal in
  // check_pulses does not quote an old message.
  h5::error_detail();
  src.pulses = check_pulses(w, ev, src.nevents);
  // No detector numbers are mapped in this case, so the return comes before build_event_map and
  // its check for detectors listed twice.
  if (every) {
    src.map = EventMap();
    src.map.every = true;
    return;
  }
  // Filled by build_event_map when it fails: the repeated detector and its two rows, counted from
  // 0 and reported from 1.
  std::int64_t twice = 0, a = 0, b = 0;
  if (!build_event_map(numbers, k, src.map, twice, a, b, lowest))
    refuse(file, owner.path + "/" + numbers_name + " lists detector " + std::to_string(twice) +
                     " in rows " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                     ": its events would belong to two spectra");
}

}  // namespace nx
