/*
 * Changes the layout of an existing NeXus file in place, by moving, linking, removing and adding
 * HDF5 objects. relayout opens the file, passes it in an Edit to the function for the chosen
 * layout, and closes it. That function takes names, shapes and geometry from the NxRun, so the run
 * must be the one the file holds. Order matters within a function: data is read or moved out
 * before its old place is removed, and a name is freed before it is written again. A step that
 * fails throws, and the edits made before it are not undone.
 */
#include "nexuswriter/layouts.h"

#include <hdf5.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "nexuswriter/h5id.h"

namespace {

// Holds the open file and its path, which leads every message. The helpers take absolute paths in
// the file and turn HDF5 failure codes into exceptions through fail.
struct Edit {
  std::string file;
  H5File f;
  void fail(const std::string& what) const {
    throw std::runtime_error(file + ": cannot " + what + " to change its layout");
  }
  // Only the link is renamed; the data is not copied, so this is cheap even for large counts.
  void move(const std::string& from, const std::string& to) {
    if (H5Lmove(f.id, from.c_str(), f.id, to.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
      fail("move " + from + " to " + to);
  }
  // A hard link is a second name for the same object. The data lasts until its last name is
  // removed.
  void link(const std::string& target, const std::string& at) {
    if (H5Lcreate_hard(f.id, target.c_str(), f.id, at.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
      fail("link " + target + " at " + at);
  }
  void remove(const std::string& path) {
    // A missing object is not an error, so the layouts can remove optional items without asking
    // first. A lookup that fails, as when the parent group is missing, is treated the same way.
    if (H5Lexists(f.id, path.c_str(), H5P_DEFAULT) <= 0) return;
    if (H5Ldelete(f.id, path.c_str(), H5P_DEFAULT) < 0) fail("remove " + path);
  }
  bool exists(const std::string& path) {
    return H5Lexists(f.id, path.c_str(), H5P_DEFAULT) > 0;
  }
  void text_attr(hid_t obj, const char* name, const std::string& value) {
    H5Type t(H5Tcopy(H5T_C_S1));
    // One more byte than the text leaves room for the terminating null.
    H5Tset_size(t.id, value.size() + 1);
    H5Space s(H5Screate(H5S_SCALAR));
    // HDF5 refuses to create an attribute whose name is taken, so an old one is deleted first.
    if (H5Aexists(obj, name) > 0) H5Adelete(obj, name);
    H5Attr a(H5Acreate2(obj, name, t.id, s.id, H5P_DEFAULT, H5P_DEFAULT));
    if (!a.ok() || H5Awrite(a.id, t.id, value.c_str()) < 0) fail(std::string("write @") + name);
  }
  void group(const std::string& path, const std::string& nx_class) {
    H5Group g(H5Gcreate2(f.id, path.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!g.ok()) fail("create " + path);
    text_attr(g.id, "NX_class", nx_class);
  }
  // A dataset of `values` (stored as `type`) of shape `dims` (empty: [n]).
  void numbers(const std::string& path, hid_t type, const std::vector<double>& values,
               std::vector<hsize_t> dims = {}, const std::string& units = "") {
    if (dims.empty()) dims = {values.size()};
    H5Space s(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
    H5Dataset d(H5Dcreate2(f.id, path.c_str(), type, s.id, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    // The values are handed over as doubles and HDF5 converts them to the stored type. A double
    // holds every 32-bit integer exactly, so counts lose nothing on the way.
    if (!d.ok() || H5Dwrite(d.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
      fail("write " + path);
    if (!units.empty()) text_attr(d.id, "units", units);
  }
  // Returns all elements as one flat list, whatever the stored type; a caller that needs the shape
  // has to get it separately.
  std::vector<double> read(const std::string& path) {
    H5Dataset d(H5Dopen2(f.id, path.c_str(), H5P_DEFAULT));
    if (!d.ok()) fail("open " + path);
    H5Space s(H5Dget_space(d.id));
    std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(s.id)));
    if (H5Dread(d.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
      fail("read " + path);
    return v;
  }
};

// Consecutive spectrum numbers, as doubles for Edit::numbers: first 3 and n 4 give 3, 4, 5, 6.
std::vector<double> spectra(std::int32_t first, std::int32_t n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), static_cast<double>(first));
  return v;
}

// The distance from source to sample as a positive length. The source distance is negative
// upstream, so its sign is turned; with neither value the result is 0.
double incident_path(const NxRun& run) {
  if (run.pre_sample_flightpath) return *run.pre_sample_flightpath;
  if (run.source_distance) return -*run.source_distance;
  return 0.0;
}

// Moves the incident path from the source to a moderator group, where it is negative again: a path
// of 10 is written as -10. The units attribute is left out when `units` is false.
void moderator(Edit& e, const std::string& inst, const NxRun& run, bool units) {
  e.remove(inst + "/source/distance");
  e.group(inst + "/moderator", "NXmoderator");
  e.numbers(inst + "/moderator/distance", H5T_IEEE_F64LE, {-incident_path(run)}, {},
            units ? "metre" : "");
}

void pulsed_histogram(Edit& e, const NxRun& run) {
  // The entry is renamed first, so every path below starts from the new name.
  e.move("/" + run.entry, "/raw_data_1");
  const std::string entry = "/raw_data_1", inst = entry + "/instrument";
  e.remove(entry + "/data");
  e.remove(entry + "/pre_sample_flightpath");
  moderator(e, inst, run, false);
  // Spectrum numbers run on from monitors to banks: after 2 monitors, a first bank of 4 rows gets
  // 3 to 6.
  std::int32_t s = 1;
  for (const NxMonitor& m : run.monitors) {
    const std::string g = entry + "/" + m.name;
    // The counts are read before the dataset is removed, because it is made anew with a spectrum
    // dimension of 1 between periods and channels.
    const std::vector<double> v = e.read(g + "/data");
    e.remove(g + "/data");
    e.numbers(g + "/data", H5T_STD_I32LE, v,
              {static_cast<hsize_t>(run.nper), 1, static_cast<hsize_t>(run.ntc)});
    e.numbers(g + "/spectrum_index", H5T_STD_I32LE, {static_cast<double>(s++)});
  }
  for (std::size_t i = 0; i < run.banks.size(); ++i) {
    const NxBank& b = run.banks[i];
    const std::string g = inst + "/" + b.name;
    e.move(g + "/data", g + "/counts");
    e.numbers(g + "/spectrum_index", H5T_STD_I32LE, spectra(s, b.rows));
    s += b.rows;
    if (i == 0) {
      // The entry's NXdata: the same counts, by the dataset's signal=1.
      e.group(entry + "/" + b.name + "_data", "NXdata");
      e.link(g + "/counts", entry + "/" + b.name + "_data/counts");
      // The attribute belongs to the dataset and not to a link, so it shows under both names.
      H5Dataset d(H5Dopen2(e.f.id, (g + "/counts").c_str(), H5P_DEFAULT));
      H5Space sc(H5Screate(H5S_SCALAR));
      H5Attr a(H5Acreate2(d.id, "signal", H5T_STD_I32LE, sc.id, H5P_DEFAULT, H5P_DEFAULT));
      const int one = 1;
      if (!a.ok() || H5Awrite(a.id, H5T_NATIVE_INT, &one) < 0) e.fail("write @signal");
    }
  }
  // The RAW header items in the IXvms group, the detectors numbered as the
  // instrument numbers them (here the run's numbers + 1000).
  const std::string vms = entry + "/isis_vms_compat";
  e.group(vms, "IXvms");
  // All but mdet are parallel, with one element for each detector; mdet holds positions in them,
  // counted from 1.
  std::vector<double> udet, spec, tthe, len2, crat, modn, mdet;
  std::int32_t sp = 1;
  for (const NxMonitor& m : run.monitors) {
    for (std::int32_t n : m.detector_number) {
      udet.push_back(1000 + n);
      spec.push_back(sp);
      tthe.push_back(0);
      len2.push_back(m.distance.value_or(0.0));
      crat.push_back(1);
      modn.push_back(0);
      // Only the first detector of a monitor is recorded. If monitor 1 has two detectors and
      // monitor 2 has one, mdet becomes 1, 3.
      if (mdet.size() < static_cast<std::size_t>(sp)) mdet.push_back(static_cast<double>(udet.size()));
    }
    ++sp;
  }
  for (std::size_t bi = 0; bi < run.banks.size(); ++bi) {
    const NxBank& b = run.banks[bi];
    // Columns of 0 stand for one detector for each spectrum, so the row length is then 1.
    const std::int32_t k = std::max(b.columns, 1);
    // sp advances with every row, also one without detectors, so the numbers stay in step with
    // spectrum_index.
    for (std::int32_t row = 0; row < b.rows; ++row, ++sp)
      for (std::int32_t c = 0; c < k; ++c) {
        const std::int32_t n = b.detector_number[static_cast<std::size_t>(row * k + c)];
        // A number of 0 marks an empty place in the table, not a detector.
        if (n <= 0) continue;
        udet.push_back(1000 + n);
        spec.push_back(sp);
        // The first value of the bank stands for all its detectors, and the same holds for the
        // distance.
        tthe.push_back(b.polar_angle.empty() ? 0.0 : b.polar_angle[0]);
        len2.push_back(b.distance.empty() ? 0.0 : b.distance[0]);
        crat.push_back(1);
        modn.push_back(static_cast<double>(bi + 1));
      }
  }
  std::vector<double> rvpb(64, 0.0);
  rvpb[22] = incident_path(run);
  const auto ints = [&](const char* code, const std::vector<double>& v) {
    e.numbers(vms + "/" + code, H5T_STD_I32LE, v);
  };
  // sp has moved one past the last spectrum.
  ints("NSP1", {static_cast<double>(sp - 1)});
  ints("NTC1", {static_cast<double>(run.ntc)});
  ints("NDET", {static_cast<double>(udet.size())});
  ints("NMON", {static_cast<double>(run.monitors.size())});
  ints("UDET", udet);
  ints("SPEC", spec);
  ints("MDET", mdet);
  ints("CRAT", crat);
  ints("MODN", modn);
  e.numbers(vms + "/TTHE", H5T_IEEE_F32LE, tthe);
  e.numbers(vms + "/LEN2", H5T_IEEE_F32LE, len2);
  e.numbers(vms + "/DELT", H5T_IEEE_F32LE, std::vector<double>(udet.size(), 0.0));
  e.numbers(vms + "/RVPB", H5T_IEEE_F32LE, rvpb);

  // Passed over by a reader: an empty detector group, and one of one channel.
  e.group(inst + "/detector_98", "NXdetector");
  e.group(inst + "/detector_99", "NXdetector");
  // Two spectra of one channel each, with the two boundaries that one channel needs.
  e.numbers(inst + "/detector_99/counts", H5T_STD_I32LE, {5.0, 7.0}, {2, 1});
  e.numbers(inst + "/detector_99/time_of_flight", H5T_IEEE_F64LE, {0.0, 20000.0});
}

void bank_events(Edit& e, const NxRun& run) {
  const std::string entry = "/" + run.entry, inst = entry + "/instrument";
  e.remove(entry + "/pre_sample_flightpath");
  moderator(e, inst, run, true);
  for (const NxBank& b : run.banks) {
    const std::string g = inst + "/" + b.name;
    e.group(entry + "/" + b.name + "_events", "NXevent_data");
    for (const char* d : {"event_id", "event_time_offset", "event_index", "event_time_zero"}) {
      // Each array is moved up into the detector group and then linked into the NXevent_data
      // group, so both show the same data. This has to come before the events group is removed, or
      // the arrays would go with it.
      e.move(g + "/events/" + d, g + "/" + d);
      e.link(g + "/" + d, entry + "/" + b.name + "_events/" + d);
    }
    e.remove(g + "/events");
    e.remove(g + "/time_of_flight");
    if (e.exists(g + "/detector_number")) e.move(g + "/detector_number", g + "/pixel_id");
  }
  for (const NxMonitor& m : run.monitors) {
    const std::string g = entry + "/" + m.name;
    // Monitors lose their event ids, while the other arrays in their events group stay.
    e.remove(g + "/events/event_id");
    e.remove(g + "/detector_number");
    e.remove(g + "/time_of_flight");
  }
}

void chopper(Edit& e, const NxRun& run) {
  const std::string entry = "/" + run.entry, inst = entry + "/instrument";
  e.remove(entry + "/data");
  e.remove(entry + "/pre_sample_flightpath");
  e.remove(inst + "/source/distance");
  for (const NxMonitor& m : run.monitors) {
    const std::string g = entry + "/" + m.name;
    const std::vector<double> v = e.read(g + "/data");
    e.remove(g + "/data");
    e.remove(g + "/time_of_flight");
    // The monitor is reduced to a single number, the sum over all its periods and channels.
    e.numbers(g + "/data", H5T_STD_I32LE, {std::accumulate(v.begin(), v.end(), 0.0)});
  }
  for (const NxBank& b : run.banks) {
    const std::string g = inst + "/" + b.name;
    e.move(g + "/data", g + "/counts");
    // Only the start of each channel is kept: boundaries 0, 10, 20 become 0, 10. The copy leaves
    // the run's own boundaries whole.
    std::vector<double> starts = b.time_of_flight;
    starts.pop_back();
    e.remove(g + "/time_of_flight");
    e.numbers(g + "/time_binning", H5T_IEEE_F32LE, starts, {}, "us");
    if (e.exists(g + "/polar_angle")) e.move(g + "/polar_angle", g + "/2theta");
    if (e.exists(g + "/distance")) {
      H5Dataset d(H5Dopen2(e.f.id, (g + "/distance").c_str(), H5P_DEFAULT));
      H5Space sp(H5Dget_space(d.id));
      // The shape is taken from the old dataset, because read returns a flat list and the new
      // dataset must have the same dimensions.
      std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(sp.id)));
      H5Sget_simple_extent_dims(sp.id, dims.data(), nullptr);
      d.close();
      std::vector<double> v = e.read(g + "/distance");
      // The values are scaled to match the "mm" written with them: 2.5 becomes 2500.
      for (double& x : v) x *= 1000.0;
      e.remove(g + "/distance");
      e.numbers(g + "/distance", H5T_IEEE_F64LE, v, dims.empty() ? std::vector<hsize_t>{1} : dims,
                "mm");
    }
  }
}

void streamed(Edit& e, const NxRun& run) {
  const std::string entry = "/" + run.entry, inst = entry + "/instrument";
  for (const NxBank& b : run.banks) {
    const std::string g = inst + "/" + b.name;
    // The events group becomes a group of the entry that bears the bank's name. All banks must be
    // moved out before the instrument group is removed at the end.
    e.move(g + "/events", entry + "/" + b.name);
    if (e.exists(g + "/detector_number"))
      e.move(g + "/detector_number", entry + "/" + b.name + "/detector_number");
  }
  e.remove(entry + "/data");
  e.remove(inst);
}

}  // namespace

// Carries out one layout change on the file at `path`. The file must be writable and must hold
// `run` in the layout whose names the functions above look up.
void relayout(const std::string& path, const NxRun& run, NxLayout layout) {
  // Stops HDF5 from printing its own error stack; failures are reported by the exceptions alone.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Edit e;
  e.file = path;
  e.f = H5File(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  if (!e.f.ok()) e.fail("open it");
  switch (layout) {
    case NxLayout::pulsed_histogram: pulsed_histogram(e, run); break;
    case NxLayout::bank_events: bank_events(e, run); break;
    case NxLayout::chopper: chopper(e, run); break;
    case NxLayout::streamed: streamed(e, run); break;
  }
  // Closed explicitly because the destructor ignores the result, and a failure to close would then
  // pass unnoticed.
  if (!e.f.close()) e.fail("close it");
}
