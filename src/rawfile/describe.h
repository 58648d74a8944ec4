// Why a run file cannot be used, in plain words for standard error. The
// library's own reports (on standard output) stay as they are; this only
// looks at the file afresh, without touching the open file's state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// "" when nothing is found wrong with the file itself; else, for example,
// "it does not exist", "it is a directory", "permission denied", or "it is
// shorter than its header says: 1000 bytes, the header gives 4000".
std::string run_file_problem(std::string_view path);
// ": <the problem>" for a message, or "" when none is found. Trailing
// blanks of a fixed-length name are not part of the path.
std::string run_file_reason(std::string_view path);

// The run files of the job (run_files.h): each is opened once, when the job
// first reads it, and its identity (device, inode, size, modification and
// change times) taken from that descriptor; every later read checks that it
// is still that file, unchanged, under its name; a change ends the job
// (FatalError: "run file data/MVD01002.raw changed while the job read it (its
// size went from A to B bytes)"), before anything is computed from it.
void check_run_file_unchanged(std::string_view path);
// Close and forget the run files of the job (a new job).
void forget_run_files();

// An integer item of the open reference run that a stage computes from: as
// getpari, but one that cannot be read (the library has reported it) closes
// the file and ends the job as an unusable run. `what` names the item in
// words; `unchanged` says what the early end left as it was.
void getpari_or_refuse(std::string_view stage, std::string_view what, std::string_view name,
                       std::string_view item, std::int32_t* values, std::int32_t room,
                       std::string_view unchanged);
