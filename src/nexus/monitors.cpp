// The run's monitors: the entry's NXmonitor groups, one spectrum each, in
// name order before the detector groups' spectra.
#include <algorithm>

#include "nexus/walk.h"

namespace nx {

void map_monitors(Walk& w, const std::vector<std::string>& monitors, NexusRun& run) {
  const std::string& file = w.file;
  std::int32_t spectra = 0;
  for (const std::string& name : monitors) {
    Node n = open_node(file, w.entry.group.id, w.entry.path, name);
    NexusSource src;
    src.group = n.path;
    src.monitor = true;
    src.first = ++spectra;
    src.rows = 1;
    const std::string events = has_child(n, "data", h5::ObjKind::dataset)
                                   ? std::string() : event_group_name(n);
    if (!events.empty()) {
      src.events = true;
      src.data = join(n.path, events);
    } else {
      if (!has_child(n, "data", h5::ObjKind::dataset))
        refuse(file, n.path + " holds no data and no NXevent_data group");
      src.data = join(n.path, "data");
      const h5::Shape s = count_shape(file, n.group.id, "data", src.data, true);
      src.has_periods = agree(w, src.data, s, true);
      src.is_signed = s.is_signed;
      h5::Handle ds = h5::open_dataset(n.group.id, "data");
      src.direct_offset = h5::contiguous_int32_offset(ds.id, 4 * s.elements());
      if (src.direct_offset < 0)
        src.chunk_rows = static_cast<std::int64_t>(h5::deflate_chunk_rows(ds.id, s.dims.size(), true));
    }
    if (has_child(n, "time_of_flight", h5::ObjKind::dataset)) {
      std::vector<float> own = boundaries(file, n, "time_of_flight", w.ntc);
      if (own != run.tcb) {
        if (static_cast<std::int32_t>(run.own_spec.size()) == nexus_max_own_channels)
          refuse(file, n.path + "/time_of_flight: more than " +
                           std::to_string(nexus_max_own_channels) +
                           " monitors with channels of their own");
        run.own_spec.push_back(src.first);
        run.own_tcb.insert(run.own_tcb.end(), own.begin(), own.end());
      }
    }
    GroupTables g;
    g.rows = 1;
    const std::optional<double> dist = scalar(file, n, "distance", Quantity::length);
    const std::optional<Table> num = has_child(n, "detector_number", h5::ObjKind::dataset)
                                         ? numeric(file, n, "detector_number")
                                         : std::nullopt;
    const std::optional<double> crate = scalar(file, n, "crate", Quantity::length, false);
    const std::optional<double> slot = scalar(file, n, "slot", Quantity::length, false);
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
    run.sources.push_back(src);
    std::int32_t first_det = 0;
    if (num) {
      if (num->shape.type_class != H5T_INTEGER || num->shape.dims.size() > 1)
        refuse(file, num->path + " has the shape " + dims_text(num->shape.dims) + " of " +
                         h5::type_name(num->shape) +
                         ", integer detector numbers of one spectrum expected");
      for (double v : num->values) {
        if (v <= 0) continue;
        add_detector(file, run, src.first, whole64(v), crate ? whole32(*crate) : 1, slot ? whole32(*slot) : 0, dist ? to_float(*dist) : 0.0f,
                     0.0f, 0.0f, 0.0f);
        if (first_det == 0) first_det = static_cast<std::int32_t>(run.udet.size());
      }
    }
    run.mdet.push_back(first_det);
  }
  run.nmon = spectra;
}

}  // namespace nx
