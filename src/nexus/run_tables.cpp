// The run's detector tables, incident flight path and header, as the RAW
// items give them.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "nexus/walk.h"
#include "text/text.h"

namespace nx {

namespace {

// The run number in a file name: the last digits of its base name before
// its first "." (GEM12345.nxs, poldi2013n006903.hdf, REF_L_70977_event.nxs).
std::string digits_of_name(const std::string& path) {
  // With no slash the whole path is the base name. REF_L_70977_event.nxs is cut to
  // REF_L_70977_event, the scan from the end steps back over "_event", and the digits before it
  // give 70977. A name without digits gives an empty string.
  const std::size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  base = base.substr(0, base.find('.'));
  std::size_t end = base.size();
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(base[end - 1]))) --end;
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(base[begin - 1]))) --begin;
  std::string d = base.substr(begin, end - begin);
  return d;
}

// Longer text loses its tail here, before fixed_text sees it.
std::string field(std::string_view s, std::size_t width) {
  return fixed_text(s.substr(0, std::min(s.size(), width)), width);
}

// "2024-03-01T10:00:00..." as "01-MAR-2024" and "10:00:00".
void date_and_time(const std::string& iso, std::string& date, std::string& time) {
  static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  date.clear();
  time.clear();
  // Both outputs are already cleared, so a text that is too short, or has no dashes at positions 4
  // and 7, leaves them empty.
  if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-') return;
  const int month = std::atoi(iso.substr(5, 2).c_str());
  if (month < 1 || month > 12) return;
  date = iso.substr(8, 2) + "-" + months[month - 1] + "-" + iso.substr(0, 4);
  // The time needs all 19 characters up to the seconds; fractions or a zone after them are
  // dropped. A date alone still sets the date.
  if (iso.size() >= 19 && (iso[10] == 'T' || iso[10] == ' ')) time = iso.substr(11, 8);
}

}  // namespace

// The run's detector tables are parallel: each call appends one entry to each of the eight, so one
// index means the same detector in them all.
void add_detector(const std::string& file, NexusRun& run, std::int32_t s, std::int64_t number,
                  std::int32_t crate, std::int32_t mod, float len2, float tthe, float phi,
                  float delt) {
  // Checked before the first push_back, so a refusal leaves the tables equally long.
  if (static_cast<std::int64_t>(run.udet.size()) >= max_count)
    refuse(file, "more than " + std::to_string(max_count) + " detectors");
  run.spec_of_det.push_back(s);
  // A number beyond 32 bits is held at the nearest limit instead of wrapping round to another
  // detector's number.
  run.udet.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(number, INT32_MIN, INT32_MAX)));
  run.crat.push_back(crate);
  run.modn.push_back(mod);
  run.len2.push_back(len2);
  run.tthe.push_back(tthe);
  run.phi.push_back(phi);
  run.delt.push_back(delt);
}

void map_detector_groups(Walk& w, std::vector<GroupTables>& dets, const std::vector<Node>& det_nodes,
                         NexusRun& run) {
  const std::string& file = w.file;
  std::int32_t spectra = run.nmon;
  std::int32_t module = 0;
  // Rows without detector numbers are numbered by their place among all
  // the detector rows.
  std::int64_t row_number = 0;
  for (std::size_t gi = 0; gi < dets.size(); ++gi) {
    GroupTables& g = dets[gi];
    const Node& n = det_nodes[gi];
    NexusSource src;
    src.group = g.path;
    src.data = g.data_path;
    // Spectra count from 1 with the monitors first: after 2 monitors the first group starts at 3,
    // and if it has 100 rows the next starts at 103.
    src.first = spectra + 1;
    src.rows = static_cast<std::int32_t>(g.rows);
    src.has_periods = g.data_shape.dims.size() == 3;
    src.row_dim = true;
    src.data_from_nxdata = g.data_from_nxdata;
    src.is_signed = g.data_shape.is_signed;
    if (!g.events.empty() || g.own_events) {
      read_event_group(w, n, g.events, g.numbers, g.k, false, src, lowest_number(g),
                       g.numbers_name);
      // For events the source names the event group that read_event_group found, not a counts
      // dataset.
      src.data = src.event_group;
    } else {
      h5::Handle ds = h5::open_dataset(w.root_file, g.data_path);
      // A negative offset means the counts cannot be read straight from one block of the file; the
      // rows per deflate chunk are then looked up instead.
      src.direct_offset = h5::contiguous_int32_offset(ds.id, 4 * g.data_shape.elements());
      if (src.direct_offset < 0)
        src.chunk_rows = static_cast<std::int64_t>(
            h5::deflate_chunk_rows(ds.id, g.data_shape.dims.size(), false));
    }
    // Spectra are numbered in order; say where the file numbers them otherwise.
    for (std::size_t r = 0; r < g.spectrum_index.size(); ++r)
      if (g.spectrum_index[r] != src.first + static_cast<std::int64_t>(r)) {
        // Only the first row that differs is reported, so a file with its own numbering gives one
        // warning per group, not one per row.
        w.warn.push_back(file + ": " + join(g.path, "spectrum_index") + " gives row " +
                         std::to_string(r + 1) + " the spectrum number " +
                         std::to_string(g.spectrum_index[r]) + "; spectra are numbered in "
                         "order here: it is spectrum " + std::to_string(src.first + static_cast<std::int64_t>(r)));
        break;
      }
    // Summed in 64 bits before the 32-bit counter is advanced, so the counter cannot overflow.
    if (static_cast<std::int64_t>(spectra) + g.rows > max_count)
      refuse(file, "more than " + std::to_string(max_count) + " spectra");
    spectra += src.rows;
    run.sources.push_back(src);
    ++module;
    const std::vector<float> len2 = per_detector(file, n, g, "distance", Quantity::length, true, 0.0f);
    // The scattering angle: polar_angle, else 2theta or theta (chopper files).
    std::string angle = "polar_angle";
    // polar_angle wins if present, then 2theta: once angle names a dataset that exists, theta is
    // not taken. If none exists, the name stays polar_angle and the fallback of 0 applies.
    for (const char* other : {"2theta", "theta"})
      if (!has_child(n, angle, h5::ObjKind::dataset) && has_child(n, other, h5::ObjKind::dataset))
        angle = other;
    const std::vector<float> tthe = per_detector(file, n, g, angle, Quantity::angle, true, 0.0f);
    const std::vector<float> phi = per_detector(file, n, g, "azimuthal_angle", Quantity::angle, true, 0.0f);
    const std::vector<float> delt = per_detector(file, n, g, "dead_time", Quantity::time, true, 0.0f);
    // Crate and slot are plain numbers, so they are asked for without unit conversion.
    const std::vector<float> crate = per_detector(file, n, g, "crate", Quantity::length, false, 1.0f);
    const bool has_slot = has_child(n, "slot", h5::ObjKind::dataset);
    const std::vector<float> slot = per_detector(file, n, g, "slot", Quantity::length, false,
                                                 static_cast<float>(module));
    for (std::int64_t r = 0; r < g.rows; ++r) {
      for (std::int64_t c = 0; c < g.k; ++c) {
        // The tables are flat, row by row: with k = 4, row 2 and column 1 are at index 9.
        const std::size_t i = static_cast<std::size_t>(r * g.k + c);
        // If a group of 100 rows came before, the first row of an unnumbered group becomes
        // detector 101.
        const std::int64_t number = g.has_numbers ? g.numbers[i] : row_number + r + 1;
        // An empty place adds no detector, but its row keeps its spectrum, so a spectrum may have
        // no detectors at all.
        if (number < lowest_number(g)) continue;
        add_detector(file, run, src.first + static_cast<std::int32_t>(r), number,
                     whole32(crate[i]), has_slot ? whole32(slot[i]) : module, len2[i], tthe[i],
                     phi[i], delt[i]);
      }
    }
    if (!g.has_numbers) run.numbered = true;
    if (g.zero_is_detector) run.pixel_ids = true;
    // Advanced for numbered groups too, since the place counts among all detector rows.
    row_number += g.rows;
  }
  run.nspec = spectra;
  run.ndet = static_cast<std::int32_t>(run.udet.size());
  // Each event source's channels: the run's, or a monitor's own.
  for (NexusSource& src : run.sources) {
    if (!src.events) continue;
    run.events = true;
    std::vector<float> b = run.tcb;
    // own_tcb holds the monitors' boundaries end to end, one more than the channels of each. With
    // 100 and 50 channels the second set starts at 101, so `at` must advance whether or not the
    // spectrum matches.
    std::size_t at = 0;
    for (std::size_t m = 0; m < run.own_spec.size(); ++m) {
      const std::size_t nb = static_cast<std::size_t>(run.own_ntc[m]) + 1;
      if (run.own_spec[m] == src.first)
        b.assign(run.own_tcb.begin() + static_cast<std::ptrdiff_t>(at),
                 run.own_tcb.begin() + static_cast<std::ptrdiff_t>(at + nb));
      at += nb;
    }
    build_channel_table(b, src.channels);
  }
  run.nper = static_cast<std::int32_t>(std::min<std::int64_t>(w.nper, INT32_MAX));
  if (run.numbered)
    w.warn.push_back(file + ": a detector group has no detector_number; its rows are numbered "
                          "by their place among all detector rows (1, 2, ...)");
}

// Tries the sources in a fixed order and stops at the first value found; --l1 then replaces
// whatever the file gave.
void incident_path(Walk& w, NexusRun& run) {
  const std::string& file = w.file;
  std::optional<double> l1 = scalar(file, w.entry, "pre_sample_flightpath", Quantity::length);
  std::string from = join(w.entry.path, "pre_sample_flightpath");
  double stored = l1.value_or(0.0);  // as the file gives it
  // Else minus the distance of the first NXsource that has one, else of
  // the first NXmoderator (negative upstream; metres without units).
  if (!l1 && w.inst) {
    // All NXsource groups are tried before any NXmoderator.
    for (const char* cls : {"NXsource", "NXmoderator"}) {
      for (const std::string& name : groups_of_class(*w.inst, cls)) {
        Node s = open_node(file, w.inst->group.id, w.inst->path, name);
        const std::optional<double> d = scalar(file, s, "distance", Quantity::length);
        if (!d) continue;
        from = join(s.path, "distance");
        stored = *d;
        // A distance of -10 m, upstream of the sample, gives a path of 10 m; `stored` keeps the
        // sign for the refusal's text.
        l1 = -*d;
        break;
      }
      if (l1) break;
    }
  }
  // Else the IXvms group's RVPB (its 23rd value, as in a RAW file).
  const auto rvpb = run.vms.find("RVPB");
  if (!l1 && rvpb != run.vms.end() && rvpb->second.kind == NexusRun::VmsItem::reals &&
      rvpb->second.r.size() >= 23) {
    from = run.vms_path + "/RVPB (value 23)";
    stored = rvpb->second.r[22];
    l1 = stored;
  }
  const State& st = state();
  // A zero from the file is refused only without --l1, which would replace it anyway.
  if (l1 && !(*l1 != 0.0) && !st.has_l1_option)
    refuse(file, from + " is " + real_text(stored) +
                     ", which is no incident flight path: give it with --l1 METRES");
  if (st.has_l1_option) {
    if (l1)
      w.warn.push_back(file + ": --l1 " + real_text(st.l1_option) +
                       " replaces the incident flight path of " + from + " (" +
                       real_text(*l1) + " m)");
    l1 = st.l1_option;
  }
  if (!l1) {
    // The text is kept in the run, so where l1_may_lack allows the gap, the reason is still at
    // hand.
    run.l1_missing = (w.inst ? w.entry.path + " holds no pre_sample_flightpath, and " +
                                   w.inst->path + " no NXsource or NXmoderator with a distance"
                             : w.entry.path + " holds no pre_sample_flightpath and no "
                                              "NXinstrument") +
                     ": give the incident flight path with --l1 METRES";
    if (!st.l1_may_lack) refuse(file, run.l1_missing);
    return;
  }
  run.l1 = to_float(*l1);
}

void run_header(Walk& w, NexusRun& run) {
  const std::string& file = w.file;
  run.title = text_of(w.entry, "title");
  run.start_time = text_of(w.entry, "start_time");
  if (w.inst) run.inst_name = text_of(*w.inst, "name");
  // Only the first NXuser in natural name order is used.
  const std::vector<std::string> users = groups_of_class(w.entry, "NXuser");
  if (!users.empty()) {
    Node u = open_node(file, w.entry.group.id, w.entry.path, users[0]);
    run.user = text_of(u, "name");
  }
  std::string number;
  for (const char* item : {"entry_identifier", "run_number"}) {
    if (!has_child(w.entry, item, h5::ObjKind::dataset)) continue;
    number = text_of(w.entry, item);
    if (number.empty()) {
      // An item without readable text may hold the run number as a single number.
      std::optional<Table> t = numeric(file, w.entry, item);
      if (t && t->values.size() == 1) number = std::to_string(whole64(t->values[0]));
    }
    if (!number.empty()) break;
  }
  if (number.empty()) number = digits_of_name(file);
  // strtoll stops at the first character that is no digit, so "006903" gives 6903, and text
  // without leading digits gives 0. The header below keeps the text itself.
  run.run_number = static_cast<std::int32_t>(std::clamp<long long>(std::strtoll(number.c_str(), nullptr, 10), 0, INT32_MAX));
  std::string date, time;
  date_and_time(run.start_time, date, time);
  // The widths add up to 80 characters, the last 8 blank.
  run.header = field(number, 8) + field(run.user, 20) + field(run.title, 24) + field(date, 12) +
               field(time, 8) + field("", 8);
}

}  // namespace nx
