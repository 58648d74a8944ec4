// The walk of a NeXus file: its entry, instrument and groups found, each
// group handed to its layout's mapping, and the run described in the RAW
// items' terms.
#include "nexus/walk.h"
#include "text/diagnostics.h"

namespace nx {

void read_run(const std::string& file, hid_t root_file, NexusRun& run) {
  run = NexusRun();
  run.file = file;
  Walk w;
  w.file = file;
  w.root_file = root_file;
  Node root;
  root.path = "/";
  root.group = h5::open_group(root_file, "/");
  if (!root.group.ok() || !h5::children(root.group.id, root.kids))
    refuse(file, "/ cannot be read (" + h5::error_detail() + ")");
  read_classes(file, root);

  // The entry.
  const std::vector<std::string> entries = groups_of_class(root, "NXentry");
  if (entries.empty()) refuse(file, "/ holds no group of class NXentry");
  if (entries.size() > 1) {
    std::string others;
    for (std::size_t i = 1; i < entries.size(); ++i) others += (i > 1 ? ", /" : "/") + entries[i];
    w.warn.push_back(file + ": several NXentry groups; /" + entries[0] + " is read, not " + others);
  }
  w.entry = open_node(file, root.group.id, "/", entries[0]);
  const Node& entry = w.entry;
  run.entry = entry.path;

  // The instrument and its detector groups; a streamed file has none, its
  // NXevent_data groups in the entry are its detector groups. (Beside an
  // instrument, such groups hold again the events the banks hold: not read.)
  const std::vector<std::string> instruments = groups_of_class(entry, "NXinstrument");
  const std::vector<std::string> streamed = groups_of_class(entry, "NXevent_data");
  if (instruments.empty() && streamed.empty())
    refuse(file, entry.path + " holds no group of class NXinstrument (nor NXevent_data)");
  if (!instruments.empty()) w.inst = open_node(file, entry.group.id, entry.path, instruments[0]);
  const Node& holder = w.inst ? *w.inst : entry;
  const std::vector<std::string> detectors =
      w.inst ? groups_of_class(*w.inst, "NXdetector") : streamed;
  if (detectors.empty()) refuse(file, holder.path + " holds no group of class NXdetector");
  const std::vector<std::string> monitors = groups_of_class(entry, "NXmonitor");
  const std::vector<std::string> nxdata = groups_of_class(entry, "NXdata");

  // The entry's NXdata signal, for detector groups without data of their
  // own: the dataset the group's `signal` attribute names, else the one
  // whose own `signal` attribute is 1 (the older convention), else `data`.
  if (!nxdata.empty()) {
    w.signal_group = open_node(file, entry.group.id, entry.path, nxdata[0]);
    const Node& sg = *w.signal_group;
    const std::optional<std::string> sig = h5::attr_text(sg.group.id, "signal");
    if (sig && has_child(sg, *sig, h5::ObjKind::dataset)) w.signal_name = *sig;
    for (std::size_t i = 0; i < sg.kids.size() && w.signal_name.empty(); ++i) {
      if (sg.kids[i].kind != h5::ObjKind::dataset) continue;
      h5::Handle ds = h5::open_dataset(sg.group.id, sg.kids[i].name);
      if (ds.ok() && h5::attr_is_one(ds.id, "signal")) w.signal_name = sg.kids[i].name;
    }
    h5::error_detail();
    if (w.signal_name.empty() && has_child(sg, "data", h5::ObjKind::dataset)) w.signal_name = "data";
  }

  // Detector groups first, for the channels; the spectra put monitors first.
  std::vector<GroupTables> dets;
  std::vector<Node> det_nodes;
  for (const std::string& name : detectors) {
    Node n = open_node(file, holder.group.id, holder.path, name);
    GroupTables g;
    g.path = n.path;
    read_numbers(file, n, g);
    const std::string counts = counts_name(n);
    g.events = counts.empty() ? event_group_name(n) : std::string();
    g.own_events = counts.empty() && g.events.empty() && holds_own_events(n);
    const bool events = !g.events.empty() || g.own_events;
    // A group of no counts beside others that have some, or of other
    // channels than the first: passed over, said.
    const bool signal_left = !w.signal_name.empty() && !w.signal_taken;
    if (!events && counts.empty() && !signal_left && detectors.size() > 1) {
      w.warn.push_back(file + ": " + n.path + " holds no counts (no data, counts or events); "
                       "it is passed over");
      continue;
    }
    if (events) event_group(w, n, g);
    const bool first_events = !dets.empty() && (!dets[0].events.empty() || dets[0].own_events);
    if (!dets.empty() && first_events != events)
      refuse(file, n.path + (events ? " holds events, " : " holds a histogram, ") +
                       dets[0].path + (events ? " a histogram" : " events") +
                       ": every detector group of a run must hold its counts in the same form");
    if (!events) {
      if (!dets.empty()) {
        const std::string cn = counts.empty() ? w.signal_name : counts;
        const Node& holder = counts.empty() ? *w.signal_group : n;
        h5::Handle ds = h5::open_dataset(holder.group.id, cn);
        h5::Shape sh;
        if (ds.ok() && h5::shape(ds.id, sh) && !sh.dims.empty() &&
            static_cast<std::int64_t>(sh.dims.back()) != w.ntc) {
          w.warn.push_back(file + ": " + join(holder.path, cn) + " holds " +
                           std::to_string(sh.dims.back()) +
                           (sh.dims.back() == 1 ? " channel" : " channels") + ", not the " +
                           std::to_string(w.ntc) + " of " + w.ntc_from + "; " + n.path +
                           " is passed over");
          continue;
        }
        h5::error_detail();
      }
      histogram_group(w, n, g);
      if (!dets.empty() && *g.tcb != *dets[0].tcb) {
        std::size_t i = 0;
        while ((*g.tcb)[i] == (*dets[0].tcb)[i]) ++i;
        refuse(file, g.tcb_path + " differs from " + dets[0].tcb_path + " at boundary " +
                         std::to_string(i + 1) + " (" + real_text((*g.tcb)[i]) + " against " +
                         real_text((*dets[0].tcb)[i]) +
                         " microseconds); every detector group must have the same channels");
      }
    }
    if (const std::optional<Table> index = numeric(file, n, "spectrum_index"))
      for (double v : index->values) {
        w.row_spectra.insert(whole64(v));
        g.spectrum_index.push_back(whole64(v));
      }
    dets.push_back(std::move(g));
    det_nodes.push_back(std::move(n));
  }
  if (dets.empty()) refuse(file, holder.path + " holds no detector group with counts");
  const bool event_run = !dets[0].events.empty() || dets[0].own_events;
  if (event_run) {
    event_channels(w, dets, run);
    check_numbers_once(w, dets);
  }
  else run.tcb = *dets[0].tcb;
  run.ntc = static_cast<std::int32_t>(std::min<std::int64_t>(w.ntc, INT32_MAX));

  map_monitors(w, monitors, run);
  map_plain_monitors(w, plain_monitors(w), run);
  map_detector_groups(w, dets, det_nodes, run);
  read_vms(w, run);
  incident_path(w, run);
  run_header(w, run);

  State& st = state();
  if (st.warned.insert(file).second)
    for (const std::string& text : w.warn) warning(text);
}

}  // namespace nx
