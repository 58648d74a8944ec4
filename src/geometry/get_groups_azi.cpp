// Spectrum groups: bad marks and spike counts of an earlier pass, the groups
// file, and the mean detector geometry of every group; listed in
// varnek_grp.dat and the group-geometry file.
#include "geometry/get_groups_azi.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "d4c/instrument.h"
#include "geometry/convertfilename.h"
#include "records/dims.h"
#include "records/calibration.h"
#include "records/groups.h"
#include "records/run_par.h"
#include "text/diagnostics.h"
#include "text/text.h"

namespace {

bool file_is_there(const char* name) {
  // A file this job wrote is there once it is in place.
  wait_for_closing_of(name);
  // With `ec` given, a check that fails does not throw but counts as the file not being there.
  std::error_code ec;
  return std::filesystem::exists(name, ec);
}

// Spectrum numbers index the per-spectrum tables 1..dims.spectra.
void check_spectrum(std::int32_t s, std::string_view file) {
  // Spectrum numbers read from files become array indices, so they pass through here before use.
  // The file name serves only the message.
  if (s < 1 || s > dims.spectra) {
    stop_with_message("get_groups> Spectrum number " + std::to_string(s) + " in file " +
           std::string(file) + " is outside 1 to " + std::to_string(dims.spectra));
  }
}

// Bad marks of an earlier pass from "spec.bad"; returns the entries read.
std::int32_t read_spec_bad() {
  // Counts entries, not distinct spectra: a spectrum listed twice counts twice, and its last mark
  // stands.
  std::int32_t count = 0;
  InFile f;
  // A missing file gives 0 and leaves every mark as the caller cleared it.
  if (!open_result_in(f, "spec.bad")) return count;
  // A value left empty on a line keeps the previous line's value.
  std::int32_t s = 0;
  std::int32_t mark = 0;
  for (;;) {
    // The end of the file and an unreadable line both end the reading here, with the marks read so
    // far kept. An unreadable line of spike.dat stops the job instead.
    if (read_free(f, {pi(s), pi(mark)}, true) != ReadStatus::ok) break;
    // Lines with a number of 0 or below are skipped and not counted.
    if (s <= 0) continue;
    if (s > dims.spectra) {
      // The file is closed first because check_spectrum stops the job for this number.
      close_in(f);
      check_spectrum(s, "spec.bad");
    }
    groups.ibad[s] = mark;
    ++count;
  }
  close_in(f);
  return count;
}

// Spike counts of an earlier pass from "spike.dat" (created empty when
// missing); returns the entries read.
std::int32_t read_spike_dat() {
  InFile f;
  if (!open_result_in(f, "spike.dat")) {
    OutFile empty;
    open_out(empty, "spike.dat");
    close_out(empty);
    open_in_required(f, "spike.dat");
  }
  std::int32_t count = 0;
  // Four heading lines come before the data. A file with fewer, such as the empty one just
  // created, gives a count of 0.
  for (int h = 0; h < 4; ++h) {
    if (read_free(f, {}, true) != ReadStatus::ok) {
      close_in(f);
      return count;
    }
  }
  std::int32_t s = 0;
  std::int32_t spikes = 0;
  for (;;) {
    const ReadStatus st = read_free(f, {pi(s), pi(spikes)}, true);
    if (st == ReadStatus::end) break;
    if (st == ReadStatus::error) {
      close_in(f);
      throw FatalError("get_groups: unreadable spectrum line in file spike.dat");
    }
    // Unlike in spec.bad, a number of 0 or below stops the job here too.
    if (s < 1 || s > dims.spectra) {
      close_in(f);
      check_spectrum(s, "spike.dat");
    }
    groups.ispike[s] = spikes;
    ++count;
  }
  close_in(f);
  return count;
}

// Reached in two ways: from the count on a group's line, before its values are read, and from
// ranges that grow past the limit while they are expanded.
[[noreturn]] void too_many_members(std::int32_t g) {
  write_fmt(std_out(),
            "(/'get_groups_azi> Number of spectra in group ',i5,' .gt. mspcgr (=',i5,')')",
            {vi(g), vi(dims.group_members)});
  stop_program("group " + std::to_string(g) + " of the groups file " +
               std::string(trimmed(groups.groups_file)) + " has more than " +
               std::to_string(dims.group_members) + " spectra");
}

// The values of one group: the count and |count| values, ten to a line
// after the first line's count and ten values.
std::vector<std::int32_t> read_group_values(InFile& f, std::int32_t n) {
  // Element 0 stays unused, so value i of the file is v[i].
  std::vector<std::int32_t> v(static_cast<std::size_t>(n) + 1, 0);
  // The caller has gone back to the start of the group's line, so the count is read a second time,
  // only to get past it to the values.
  std::int32_t count = 0;
  std::vector<Place> places;
  places.push_back(pi(count));
  const std::int32_t first = std::min(n, 10);
  for (std::int32_t i = 1; i <= first; ++i) places.push_back(pi(v[static_cast<std::size_t>(i)]));
  read_free(f, places);
  // With n = 23 the first line gives ten values, the second ten and the third three. With n of 10
  // or less the loop does not run.
  for (std::int32_t done = first; done < n;) {
    const std::int32_t take = std::min(n - done, 10);
    places.clear();
    for (std::int32_t i = done + 1; i <= done + take; ++i) {
      places.push_back(pi(v[static_cast<std::size_t>(i)]));
    }
    read_free(f, places);
    done += take;
  }
  return v;
}

// The member spectra of group g from its count c and values.
std::vector<std::int32_t> group_members(std::int32_t g, std::int32_t c,
                                        const std::vector<std::int32_t>& v,
                                        std::string_view file) {
  std::vector<std::int32_t> members;
  // The sign of c chooses the form: negative, the values are the spectra themselves; positive,
  // they are pairs of first and last spectrum, both included. With c = 4 and values 1 5 10 12 the
  // members are 1 to 5 and 10 to 12, eight in all. A count of 0 gives an empty group.
  if (c < 0) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      check_spectrum(v[i], file);
      members.push_back(v[i]);
    }
  } else if (c > 0) {
    if (c % 2 != 0) {
      stop_with_message("get_groups> Group " + std::to_string(g) + " in file " + std::string(file) +
             " has the odd range count " + std::to_string(c));
    }
    for (std::int32_t k = 1; k <= c / 2; ++k) {
      // 64 bits let s step past a `hi` of 2147483647 without overflow. A pair with `lo` above `hi`
      // adds nothing.
      const std::int64_t lo = v[static_cast<std::size_t>(2 * k - 1)];
      const std::int64_t hi = v[static_cast<std::size_t>(2 * k)];
      for (std::int64_t s = lo; s <= hi; ++s) {
        // The caller limits |c|, which bounds a listed group but not a group of ranges: two values
        // can name thousands of spectra. Hence the test before each spectrum is added.
        if (members.size() == static_cast<std::size_t>(dims.group_members)) {
          too_many_members(g);
        }
        check_spectrum(static_cast<std::int32_t>(s), file);
        members.push_back(static_cast<std::int32_t>(s));
      }
    }
  }
  return members;
}

// Read the groups file into ngroup, nspgr, ispgr and igrp.
void read_groups_file(InFile& f, const std::string& name) {
  auto& gr = groups;
  const std::string_view file = trimmed(name);
  // How often each spectrum has been named so far, over all groups of the file.
  std::vector<std::int32_t> named(dims.spectra + 1, 0);

  read_free(f, {pi(gr.ngroup)});
  write_free(std_out(), {vi(gr.ngroup)});
  // Tested before the loops below, since the group number indexes the group tables.
  if (gr.ngroup < 0 || gr.ngroup > max_groups) {
    close_in(f);
    stop_with_message("get_groups> Number of groups " + std::to_string(gr.ngroup) + " in file " +
           std::string(file) + " is outside 0 to " + std::to_string(max_groups));
  }

  std::int32_t total = 0;
  for (std::int32_t g = 1; g <= gr.ngroup; ++g) {
    // The count has to be known before the values can be given room, so the line is read twice:
    // once for the count alone, then from this position again with its values.
    const std::size_t line_start = f.pos;
    std::int32_t c = 0;
    read_free(f, {pi(c)});
    // -c would overflow for the lowest 32-bit integer, so that count becomes the largest one
    // instead.
    const std::int32_t n = c == INT32_MIN ? INT32_MAX : (c < 0 ? -c : c);
    write_free(std_out(), {vi(c), vi(n)});
    // Tested before read_group_values makes room for n values.
    if (n > dims.group_members) {
      close_in(f);
      too_many_members(g);
    }
    f.pos = line_start;
    const std::vector<std::int32_t> values = read_group_values(f, n);
    const std::vector<std::int32_t> members = group_members(g, c, values, file);

    // Spectra the reference run does not have: judged with ratio 0, and
    // carried into every .grp file.
    std::int32_t beyond = 0, first_beyond = 0;
    for (const std::int32_t s : members) {
      if (s <= run_par.nspec) continue;
      if (beyond++ == 0) first_beyond = s;
    }
    if (beyond > 0)
      warning("groups file " + std::string(file) + ": group " + std::to_string(g) + " names " +
              (beyond == 1 ? "spectrum " + std::to_string(first_beyond)
                           : std::to_string(beyond) + " spectra from " +
                                 std::to_string(first_beyond) + " on") +
              ", beyond the reference run's " + std::to_string(run_par.nspec) +
              " spectra; they stay in the group");
    std::int32_t j = 0;
    for (const std::int32_t s : members) {
      ++j;
      gr.ispgr[g][j] = s;
      // A spectrum has one group in igrp, the last that names it, but stays in the ispgr list of
      // each. Spectrum 7 named by groups 1 and 3 is in both lists, and igrp[7] is 3.
      gr.igrp[s] = g;
      if (named[static_cast<std::size_t>(s)] > 0) {
        write_fmt(std_out(), "(1x,'Spectrum ',i4,' found more than once in groups file')",
                  {vi(s)});
      }
      ++named[static_cast<std::size_t>(s)];
    }
    gr.nspgr[g] = j;
    // Counts memberships, so a spectrum named twice adds 2.
    total += j;
  }
  close_in(f);
  write_fmt(std_out(), "(1x,i5,' spectra in ',i2,' groups from file ',a50)",
            {vi(total), vi(gr.ngroup), va(name)});
}

// Mean flight path and angles over the good spectra of every group.
void group_geometry() {
  auto& gr = groups;
  const auto& cal = calibration;
  std::int32_t good[max_groups + 1] = {};
  for (std::int32_t g = 1; g <= gr.ngroup; ++g) {
    gr.grp_len2[g] = 0.0f;
    gr.grp_tthe[g] = 0.0f;
    gr.grp_phi[g] = 0.0f;
  }
  // The sums go by igrp, not by the ispgr lists: a spectrum enters one group's mean once, however
  // often the file names it, and members beyond the reference run's spectra do not enter.
  for (std::int32_t s = 1; s <= run_par.nspec; ++s) {
    const std::int32_t g = gr.igrp[s];
    // Group 0 means that no group names the spectrum; a mark other than 0 means bad. Both igrp and
    // ibad must be filled before this runs.
    if (g <= 0 || gr.ibad[s] != 0) continue;
    const std::int32_t d = run_par.det_of_spec[s];
    ++good[g];
    // A spectrum without a detector (d = 0) adds the zeros of element 0.
    if (d >= 0 && d <= dims.detectors) {
      gr.grp_len2[g] += cal.len2[d];
      gr.grp_tthe[g] += cal.tthe[d];
      gr.grp_phi[g] += cal.phi[d];
    }
  }
  for (std::int32_t g = 1; g <= gr.ngroup; ++g) {
    // A group without good spectra keeps its zeros and is not divided by 0. Two good spectra at 30
    // and 32 degrees give a mean angle of 31.
    if (good[g] <= 0) continue;
    const float n = static_cast<float>(good[g]);
    gr.grp_len2[g] /= n;
    gr.grp_tthe[g] /= n;
    gr.grp_phi[g] /= n;
  }
}

void write_listing() {
  const auto& gr = groups;
  OutFile out;
  open_out(out, "varnek_grp.dat");
  write_free(out, {va(" Group flight paths:- ")});
  write_fmt(out, "(5(1x,e13.6))", real_values(gr.grp_len2, gr.ngroup));
  write_free(out, {va(" Group scattering angles:- ")});
  write_fmt(out, "(5(1x,e13.6))", real_values(gr.grp_tthe, gr.ngroup));
  write_free(out, {va(" Group azimuthal angles:- ")});
  write_fmt(out, "(5(1x,e13.6))", real_values(gr.grp_phi, gr.ngroup));
  write_free(out, {va(" Group number of each spectrum:-")});
  // All pairs go out in one write, the format starting a new line after five: 12 spectra take
  // lines of 5, 5 and 2 pairs.
  Values pairs;
  for (std::int32_t s = 1; s <= run_par.nspec; ++s) {
    pairs.push_back(vi(s));
    pairs.push_back(vi(gr.igrp[s]));
  }
  write_fmt(out, "(5(1x,i5,1x,i2,1x))", pairs);
  close_out(out);
}

void write_geometry_file(const std::string& name) {
  const auto& gr = groups;
  // The extension goes after the name's recorded length, not after the end of the fixed-length
  // text: groups_def.dat with length 14 gives groups_def.dat.cal. The clamp keeps the length
  // within the text.
  const std::size_t len = static_cast<std::size_t>(
      std::clamp<std::int32_t>(gr.groups_file_len, 0, static_cast<std::int32_t>(name.size())));
  const std::string cal_name = fixed_text(name.substr(0, len) + ".cal", 256);
  write_free(std_out(), {va(cal_name)});
  OutFile out;
  open_out(out, trimmed(cal_name));
  for (std::int32_t g = 1; g <= gr.ngroup; ++g) {
    write_fmt(out, "(i5,1x,3(1x,e13.6))",
              {vi(g), vr(gr.grp_len2[g]), vr(gr.grp_tthe[g]), vr(gr.grp_phi[g])});
  }
  close_out(out);
}

}  // namespace

// The order matters: the tables are cleared, then the marks and spike counts read, then the groups
// file, and only then the means taken, which need marks and groups together. The calibration must
// already hold the detector geometry.
void get_groups(std::int32_t start_mode) {
  auto& gr = groups;
  const std::int32_t nspec = run_par.nspec;
  if (nspec > dims.spectra)
    stop_greater_than_dimension("spectra", nspec, dims.spectra, "the reference run has");

  // Cleared in full because the files set only the spectra they list; the others keep 0: no group,
  // good, no spikes.
  std::fill(std::begin(gr.igrp), std::end(gr.igrp), 0);
  std::fill(std::begin(gr.ibad), std::end(gr.ibad), 0);
  std::fill(std::begin(gr.ispike), std::end(gr.ispike), 0);

  // Bad marks. Start mode 1 starts every spectrum as good; any other
  // mode continues from the files of an earlier job.
  const bool continuing = start_mode != 1;
  const bool have_spec_bad = continuing && file_is_there("spec.bad");
  // Noted before read_spike_dat runs, which creates a missing file; afterwards the two cases would
  // look the same.
  const bool have_spike_dat = continuing && file_is_there("spike.dat");
  if (continuing && !have_spec_bad)
    warning("start mode " + std::to_string(start_mode) +
            " continues an earlier job, but there is no spec.bad: every spectrum starts as good");
  // A D4C job continues from the spec.bad its set-up wrote, so its first
  // job has no spike.dat by design.
  if (continuing && !have_spike_dat && !is_d4c())
    warning("start mode " + std::to_string(start_mode) +
            " continues an earlier job, but there is no spike.dat: every spike count starts "
            "at 0 (an empty spike.dat is created)");
  if (start_mode == 1) {
    // Element 0 belongs to no group and holds the number of entries taken from spec.bad. A fresh
    // start sets it to the expected number, so the comparison below finds no difference.
    gr.nspgr[0] = nspec;
  } else {
    gr.nspgr[0] = read_spec_bad();
  }
  if (gr.nspgr[0] != nspec) {
    write_fmt(std_out(),
              "(1x,i5,' spectra from spec.bad DIFFERENT from ',i5,' spectra expected')",
              {vi(gr.nspgr[0]), vi(nspec)});
    // A difference does not stop the job. The warning is left out when the file is missing, as
    // that has been warned of above.
    if (have_spec_bad)
      warning("spec.bad holds " + std::to_string(gr.nspgr[0]) +
              " spectra, the reference run has " + std::to_string(nspec) +
              "; the spectra it does not list start as good");
  }

  // Spike counts.
  const std::int32_t nspike = start_mode == 1 ? nspec : read_spike_dat();
  // Handled as for spec.bad: a printed line, and a warning only if the file was there before this
  // job looked.
  if (nspike != nspec) {
    write_fmt(std_out(),
              "(1x,i5,' spectra from spike.dat DIFFERENT from ',i5,' spectra expected')",
              {vi(nspike), vi(nspec)});
    if (have_spike_dat)
      warning("spike.dat holds " + std::to_string(nspike) +
              " spectra, the reference run has " + std::to_string(nspec) +
              "; the spectra it does not list start with no spikes");
  }

  // The groups file, under its own name or the fallback name.
  std::string name = fixed_text(gr.groups_file, 256);
  // An asterisk in the name selects the default file; the recorded length is set to match its 14
  // characters.
  if (name.find('*') != std::string::npos) {
    name = fixed_text("groups_def.dat", 256);
    gr.groups_file_len = 14;
  }
  write_fmt(std_out(), "(1x,'Name of groups file being read from:',1x,a50)", {va(name)});
  InFile f;
  if (!open_in(f, trimmed(name))) {
    // Kept for the message, since `name` is replaced by the fallback name.
    const std::string given(trimmed(name));
    name = convertfilename(name);
    // The recorded length grows with the prefix, so that write_geometry_file puts its extension
    // after the whole fallback name: 14 characters behind a prefix of 5 make 19.
    gr.groups_file_len += run_par.name_prefix_len;
    if (!open_in(f, trimmed(name))) {
      write_fmt(std_out(), "(/'get_groups> Specified groups file: ',a,' does not exist')",
                {va(std::string_view(name).substr(0, 80))});
      stop_program("groups file " + given + " not found (also tried " +
                   std::string(trimmed(name)) + ")");
    }
  }
  // Also closes the file, on success and before its own stops for a bad group number or size.
  read_groups_file(f, name);

  group_geometry();

  write_free(std_out(), {});
  write_free(std_out(), {va("Q-ranges for individual groups")});
  write_free(std_out(), {});
  for (std::int32_t g = 1; g <= gr.ngroup; ++g) {
    // These limits are printed as they stand in `groups`; no step of this function sets them.
    write_free(std_out(), {vi(g), vr(gr.grp_qmax[g]), vr(gr.grp_qmin[g]), vr(gr.grp_qaux[g])});
  }

  write_listing();
  // Takes the name the file was opened under, so the geometry file follows the fallback name when
  // that was used.
  write_geometry_file(name);
}
