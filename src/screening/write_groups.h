#pragma once
#include <string>

// spec.bad, the run's .bad, spike.dat and the run's .grp.
void write_groups(const std::string& run_name);
