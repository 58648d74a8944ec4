// Which instrument the runs come from, and where a run's file lies: the two
// facts every stage that opens a run file needs, kept in the lowest layer
// that opens run files itself.
#pragma once
#include <string>

// True when the instrument name up to its first blank is exactly "D4C".
bool is_d4c();
// data_dir (its used length) followed by the run name up to its first blank,
// as a 256-character text: the path of a run file.
std::string run_file_name(const std::string& run_name);
