#pragma once
#include <cstdint>

// Groups, bad marks and spike counts into groups; writes varnek_grp.dat and
// the group-geometry file.
void get_groups(std::int32_t start_mode);
