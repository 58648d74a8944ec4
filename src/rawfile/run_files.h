// The run files of the job, each opened once and read through that one
// descriptor for the whole job. Its identity (device, inode, size,
// modification and change times) is taken from the descriptor at that open;
// every later open and every block checks that the file is unchanged and
// that its name still names it (check_run_file_unchanged, describe.h).
#pragma once
#include <string>
#include <string_view>

// While a job runs (on), every run file it opens is held open until the
// next call; off: a file is held only once a stage has checked it
// (check_run_file_unchanged), so that a tool may rewrite and read again the
// files it opens. Either way the files held before are closed.
void hold_run_files(bool on);
// The descriptor of the run file `path` (trailing blanks dropped): the one
// held for it, checked to be unchanged (a change throws FatalError naming
// the file), or one opened now, held while a job runs; -1 (errno set) when
// it cannot be opened. The acquisition's current run, which grows, is
// opened afresh every time. A descriptor not held (run_file_is_kept says
// which) is the caller's to close.
int run_file_descriptor(std::string_view path);
bool run_file_is_kept(std::string_view path);
// A name under which the job's open run file `path` can be opened again as
// that same file (for a library that opens files by name itself): the
// descriptor's entry in /proc/self/fd, or `path` itself when there is none.
std::string run_file_read_path(std::string_view path);
// The run file the section reader opened last, kept in static storage for
// the end at a fault (a bus error in its mapping); nullptr before any.
void note_file_being_read(std::string_view path);
const char* run_file_being_read();
