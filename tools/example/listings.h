// What the job's listing files and its groups file tell the tools: the
// detector geometry the job used, the spectrum of each detector, and the
// groups with their names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "example/job.h"

struct JobGeometry {
  std::int32_t nspec = 0, ndet = 0;
  std::vector<std::int32_t> spec_of_det;  // [d - 1], from varnek_run_par.dat
  std::vector<float> len2, tthe, phi;     // [d - 1], from varnek_calib.dat
};

// Reads varnek_run_par.dat and varnek_calib.dat in `dir`. Throws
// std::runtime_error naming the file when one is missing or unreadable, or
// when they disagree on the number of detectors.
JobGeometry read_geometry(const std::string& dir);

// The number of time channels from varnek_sam_tcb.dat in `dir`; 0 when the
// file is missing or does not say.
std::int32_t listed_time_channels(const std::string& dir);

struct SpectrumGroup {
  std::int32_t number = 0;
  std::string name;                    // the text after a '!' on the group's first line; "" when none
  std::vector<std::int32_t> members;   // in the order of the groups file
};

struct JobGroups {
  std::string file;                    // the groups file read, as found from `dir`
  std::vector<SpectrumGroup> groups;   // groups 1 .. ngroup
  std::vector<std::int32_t> igrp;      // [s], s = 0 .. nspec: the last group naming s; 0: none
};

// Reads the groups file that the control file names ("*" anywhere: the
// default name groups_def.dat; one that is not there under its own name is
// looked for behind the header's fallback prefix) the way the job reads it:
// the number of groups, then for each group a count and its values, the
// count and the first ten on a line of its own and ten to a line after it
// (a negative count lists spectra, a positive one pairs of ranges). A group's
// name follows a '!' on its first line, where the job passes over the rest
// of the line. Throws std::runtime_error naming the file when it is missing
// or cannot be read so.
JobGroups read_groups(const std::string& dir, const JobControl& c, std::int32_t nspec);

// The words for a group: its name, or "group k, spectra a-b" (its lowest and
// highest spectrum) when it has none, "group k, empty" when it has no member.
std::string group_label(const SpectrumGroup& g);
