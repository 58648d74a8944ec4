// The IXvms group of a pulsed-source histogram file: the run's RAW header
// items under their RAW names. The items the stages ask for are answered
// from it, item by item, as the RAW file would answer them; the counts'
// own layout (spectra, channels, periods, boundaries) comes from the NeXus
// datasets, which win where the two disagree (said in a warning).
#include <algorithm>
#include <cctype>

#include "nexus/walk.h"

namespace nx {

namespace {

bool item_name(const std::string& s) {
  if (s.size() < 2 || s.size() > 4) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The detector items, answered together from the group or not at all.
const char* const detector_items[] = {"NDET", "NMON", "UDET", "SPEC", "MDET", "TTHE",
                                      "LEN2", "DELT", "CRAT", "MODN", "CODE"};

}  // namespace

void read_vms(Walk& w, NexusRun& run) {
  const std::string& file = w.file;
  std::vector<std::string> groups = groups_of_class(w.entry, "IXvms");
  if (groups.empty()) return;
  Node g = open_node(file, w.entry.group.id, w.entry.path, groups[0]);
  run.vms_path = g.path;
  for (const h5::Child& c : g.kids) {
    if (c.kind != h5::ObjKind::dataset || !item_name(c.name)) continue;
    const std::string path = join(g.path, c.name);
    h5::Handle ds = h5::open_dataset(g.group.id, c.name);
    h5::Shape s;
    if (!ds.ok() || !h5::shape(ds.id, s))
      refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
    NexusRun::VmsItem item;
    if (s.type_class == H5T_STRING) {
      std::string t;
      if (!h5::read_text(ds.id, t)) refuse(file, path + " cannot be read (" + h5::error_detail() + ")");
      item.kind = NexusRun::VmsItem::text;
      item.t = {t};
    } else {
      const std::optional<Table> t = numeric(file, g, c.name);
      if (s.type_class == H5T_INTEGER) {
        item.kind = NexusRun::VmsItem::ints;
        for (double v : t->values) item.i.push_back(whole32(v));
      } else {
        item.kind = NexusRun::VmsItem::reals;
        for (double v : t->values) item.r.push_back(to_float(v));
      }
    }
    run.vms[c.name] = std::move(item);
  }
  auto one_int = [&](const char* code) -> std::optional<std::int32_t> {
    const auto it = run.vms.find(code);
    if (it == run.vms.end() || it->second.kind != NexusRun::VmsItem::ints || it->second.i.size() != 1)
      return std::nullopt;
    return it->second.i[0];
  };
  // The counts' layout from the data, said where the group differs.
  for (const auto& [code, value] : {std::pair{"NSP1", run.nspec}, std::pair{"NTC1", run.ntc},
                                     std::pair{"NPER", run.nper}}) {
    const std::optional<std::int32_t> v = one_int(code);
    if (v && *v != value)
      w.warn.push_back(file + ": " + join(g.path, code) + " is " + std::to_string(*v) +
                       ", the counts give " + std::to_string(value) + ": " +
                       std::to_string(value) + " is used");
    run.vms.erase(code);
  }
  run.vms.erase("TCB1");  // the boundaries are time_of_flight's
  // The detector tables: the group's when it holds NDET and, for NDET
  // detectors, UDET and SPEC within the spectra; else the NeXus groups'.
  const std::optional<std::int32_t> ndet = one_int("NDET");
  auto per_det = [&](const char* code) {
    const auto it = run.vms.find(code);
    return it != run.vms.end() && ndet &&
           (it->second.kind == NexusRun::VmsItem::ints ? it->second.i.size()
                                                       : it->second.r.size()) ==
               static_cast<std::size_t>(*ndet);
  };
  bool whole = ndet && *ndet >= 0 && per_det("UDET") && per_det("SPEC");
  if (whole)
    for (std::int32_t s : run.vms["SPEC"].i)
      if (s < 0 || s > run.nspec)
        refuse(file, join(g.path, "SPEC") + " holds the spectrum " + std::to_string(s) +
                         ", spectra 0 to " + std::to_string(run.nspec) + " expected (NSP1 of the counts)");
  for (const char* code : {"TTHE", "LEN2", "DELT", "CRAT", "MODN", "CODE"})
    if (whole && run.vms.count(code) && !per_det(code))
      refuse(file, join(g.path, code) + " does not hold one value for each of the " +
                       std::to_string(*ndet) + " detectors of NDET");
  if (!whole) {
    bool any = false;
    for (const char* code : detector_items) any = run.vms.erase(code) > 0 || any;
    if (any)
      w.warn.push_back(file + ": " + g.path + " holds no NDET with UDET and SPEC for each "
                       "detector; the detector tables are taken from the NeXus groups");
    return;
  }
  if (*ndet != run.ndet)
    w.warn.push_back(file + ": " + g.path + " gives " + std::to_string(*ndet) +
                     " detectors, the NeXus groups " + std::to_string(run.ndet) + ": the " +
                     g.path + " tables are used");
  run.vms_detectors = true;
  // The detectors are numbered by the group: the rows were not made up.
  if (run.numbered) {
    run.numbered = false;
    std::erase_if(w.warn, [](const std::string& t) {
      return t.find(": a detector group has no detector_number;") != std::string::npos;
    });
  }
}

}  // namespace nx
