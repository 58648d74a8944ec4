// Reading a finished job whole, for the summary and its JSON form.
#include "example/verdict.h"
#include "example/record.h"

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

}  // namespace

// A value outside the four named cases is given as its number, so 3 becomes "mark 3" and 0 would
// become "mark 0"; verdict_words therefore tests for 0 before it calls this.
std::string mark_reason(std::int32_t mark) {
  switch (mark) {
    case -1:
      return "ratio too low";
    case 1:
      return "ratio too high";
    case -2:
      return "error too large";
    case 2:
      return "error too small";
    default:
      return "mark " + std::to_string(mark);
  }
}

// The reason for the mark comes first and spikes only add to it: mark -1 with 3 spikes gives
// "ratio too low, spiky", mark 0 with 3 spikes gives "spiky".
std::string verdict_words(std::int32_t mark, std::int32_t spikes) {
  if (mark != 0 && spikes > 0) return mark_reason(mark) + ", spiky";
  if (mark != 0) return mark_reason(mark);
  return spikes > 0 ? "spiky" : "good";
}

// read_result stands outside the try blocks, so its exception reaches the caller, while a failed
// read of the geometry, groups or reference run becomes a note. The order matters: the detector
// lists need the reference run or the geometry, tof_choice is given j with set_by already filled,
// and locate_spikes is given the choice that tof_choice made.
JobReading read_job(const std::string& dir, std::int32_t tof_most) {
  JobReading j;
  j.res = read_result(dir);
  const std::int32_t nspec = j.res.nspec;
  // A negative count becomes 0, so that nsp + 1 cannot wrap round. The tables sized with it are
  // indexed by spectrum number and leave slot 0 unused.
  const auto nsp = static_cast<std::size_t>(std::max(nspec, 0));
  if (j.res.control.start_mode != 1)
    j.notes.push_back("start mode " + std::to_string(j.res.control.start_mode) +
                      ": the marks and spike counts continue those of an earlier job; a mark read from "
                      "its spec.bad shows as set by the first screened run");

  try {
    j.geo = read_geometry(dir);
    // A geometry with another number of spectra would tie detectors to the wrong spectrum numbers,
    // so it is dropped whole rather than cut to fit.
    if (j.geo->nspec != nspec) {
      j.notes.push_back("varnek_run_par.dat lists " + std::to_string(j.geo->nspec) + " spectra, spec.bad " +
                        std::to_string(nspec) + ": the geometry is left out");
      j.geo.reset();
    }
  } catch (const std::exception& e) {
    j.notes.push_back(std::string(e.what()) + ": the detector geometry is left out");
  }
  // An instrument without azimuthal angles (a RAW run's are all 0) shows none.
  if (j.geo)
    for (float p : j.geo->phi) j.azimuths |= p != 0.0f;
  try {
    j.groups = read_groups(dir, j.res.control, nspec);
    // These overloads report through ec instead of throwing. A throw would land in the catch
    // below, which says that the groups are left out although they have been read by then.
    std::error_code ec;
    const auto gt = fs::last_write_time(j.groups->file, ec);
    const auto bt = fs::last_write_time(fs::path(dir) / "spec.bad", ec);
    if (!ec && gt > bt)
      j.notes.push_back("the groups file " + j.groups->file +
                        " was changed after the job: its groups may not be those the job used");
  } catch (const std::exception& e) {
    j.notes.push_back(std::string(e.what()) + ": the groups are left out");
  }
  if (j.res.control.inst == "D4C") {
    j.notes.push_back("a D4C job has no detector table: no user detector numbers, and no spikes to locate");
  } else {
    const std::string path = run_path(dir, j.res.control.data_dir, j.res.control.runs[0].name);
    use_recorded_event_channels(dir);
    try {
      j.ref = read_reference_run(path);
      // Dropping the reference run also skips the spike search further down and leaves the
      // detector lists to the geometry.
      if (j.ref->nsp1 != nspec) {
        j.notes.push_back("the reference run " + path + " has " + std::to_string(j.ref->nsp1) + " spectra, spec.bad " +
                          std::to_string(nspec) + ": its detector table is left out");
        j.ref.reset();
      }
    } catch (const std::exception& e) {
      j.notes.push_back(std::string(e.what()) + ": the user detector numbers are left out");
    }
  }
  j.ntc = j.ref && !j.ref->tcw.empty() ? j.ref->ntc : listed_time_channels(dir);

  // The detectors of each spectrum: from the reference run, else from the
  // job's listing.
  j.dets.assign(nsp + 1, {});
  const std::vector<std::int32_t>* sod = j.ref ? &j.ref->spectrum_of_det : (j.geo ? &j.geo->spec_of_det : nullptr);
  if (sod != nullptr)
    for (std::size_t d = 0; d < sod->size(); ++d) {
      // A detector assigned to spectrum 0 or to one beyond nspec joins no list: detectors 0, 1, 2
      // with spectra 5, 0, 5 give dets[5] = {0, 2}.
      const std::int32_t s = (*sod)[d];
      if (s >= 1 && s <= nspec) j.dets[static_cast<std::size_t>(s)].push_back(static_cast<std::int32_t>(d));
    }

  // The run that set each mark: the first screened run whose bad file
  // carries it.
  j.set_by.assign(nsp + 1, -1);
  // Marks of 0, 0, -1, -1 in successive runs give index 2. The test is for a mark other than 0,
  // not for the final value, and a final mark that no run carries keeps -1.
  for (std::size_t s = 1; s <= nsp; ++s) {
    if (j.res.mark[s] == 0) continue;
    for (std::size_t r = 0; r < j.res.runs.size(); ++r) {
      const RunResult& run = j.res.runs[r];
      if (s < run.mark.size() && run.mark[s] != 0) {
        j.set_by[s] = static_cast<std::int32_t>(r);
        break;
      }
    }
  }

  if (tof_most >= 0) j.tof = tof_choice(j, tof_most);
  if (j.ref) {
    j.spikes = locate_spikes(dir, j.res.control, *j.ref, spiky_spectra(j), j.tof ? &*j.tof : nullptr);
    for (const std::string& n : j.spikes.notes) j.notes.push_back(n);
    // The numbers are compared only after a search without notes, since spikes missed in an unread
    // run would look like a change in the data.
    if (j.spikes.searched && j.spikes.notes.empty()) {
      std::vector<std::int32_t> differ;
      for (std::int32_t s : spiky_spectra(j)) {
        const auto it = j.spikes.found.find(s);
        // A spectrum absent from the map had no spike located and counts as 0.
        const std::size_t n = it == j.spikes.found.end() ? 0 : it->second.size();
        if (static_cast<std::int64_t>(n) != j.res.spikes[static_cast<std::size_t>(s)]) differ.push_back(s);
      }
      if (!differ.empty())
        j.notes.push_back(std::to_string(differ.size()) +
                          " spiky spectra have another number of spikes in the runs now than spike.dat counts" +
                          (j.res.control.start_mode != 1 ? " (it carries the counts of an earlier job)" : "") +
                          ", the first of them spectrum " + std::to_string(differ.front()));
    }
  }
  return j;
}

// A known reference run with no detector on s gives an empty list, not nullopt. Sorting must come
// before unique, which drops only neighbouring duplicates: 12, 7, 12 becomes 7, 12.
std::optional<std::vector<std::int32_t>> user_detectors(const JobReading& j, std::int32_t s) {
  if (!j.ref || s < 1 || static_cast<std::size_t>(s) >= j.dets.size()) return std::nullopt;
  std::vector<std::int32_t> out;
  for (std::int32_t d : j.dets[static_cast<std::size_t>(s)]) out.push_back(j.ref->udet[static_cast<std::size_t>(d)]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Both angles are plain means over the detectors, so 30 and 32 degrees give 31. The output
// arguments are left untouched when the result is false.
bool spectrum_angles(const JobReading& j, std::int32_t s, float& two_theta, float& phi) {
  if (!j.geo || s < 1 || static_cast<std::size_t>(s) >= j.dets.size()) return false;
  double t = 0.0, p = 0.0;
  std::size_t n = 0;
  for (std::int32_t d : j.dets[static_cast<std::size_t>(s)]) {
    // The detector list may come from the reference run and be longer than the geometry's arrays;
    // such detectors are left out of the mean and of its divisor.
    if (static_cast<std::size_t>(d) >= j.geo->tthe.size()) continue;
    t += j.geo->tthe[static_cast<std::size_t>(d)];
    p += j.geo->phi[static_cast<std::size_t>(d)];
    ++n;
  }
  if (n == 0) return false;
  two_theta = static_cast<float>(t / static_cast<double>(n));
  phi = static_cast<float>(p / static_cast<double>(n));
  return true;
}

std::int32_t spectrum_group(const JobReading& j, std::int32_t s) {
  if (!j.groups || s < 1 || static_cast<std::size_t>(s) >= j.groups->igrp.size()) return 0;
  return j.groups->igrp[static_cast<std::size_t>(s)];
}

std::vector<std::int32_t> marked_spectra(const JobReading& j) {
  std::vector<std::int32_t> out;
  for (std::size_t s = 1; s < j.res.mark.size(); ++s)
    if (j.res.mark[s] != 0) out.push_back(static_cast<std::int32_t>(s));
  return out;
}

std::vector<std::int32_t> spiky_spectra(const JobReading& j) {
  std::vector<std::int32_t> out;
  for (std::size_t s = 1; s < j.res.spikes.size(); ++s)
    if (j.res.spikes[s] > 0) out.push_back(static_cast<std::int32_t>(s));
  return out;
}

// The stored index must be tested for -1 before it is used on the runs.
std::string set_by_run(const JobReading& j, std::int32_t s) {
  if (s < 1 || static_cast<std::size_t>(s) >= j.set_by.size() || j.set_by[static_cast<std::size_t>(s)] < 0) return "";
  return j.res.runs[static_cast<std::size_t>(j.set_by[static_cast<std::size_t>(s)])].name;
}
