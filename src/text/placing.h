// Pieces of the durable placing of files (placing.cpp) that the record
// writer (outfile.cpp) uses, and the one it gives back.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "text/text.h"

// The file that a write to `name` replaces, symbolic links followed.
std::string target_of(const std::string& name);
// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path);
// Create the temporary file of `f` (its tmp_name and fp) beside the file it
// replaces, with the mode (and, where the user may, the owner and group) of
// `old` when given; failure throws FatalError naming the file.
void open_temporary(OutFile& f, const struct stat* old);
// A temporary file removed by the writer: no longer one to remove at a fault.
void forget_temporary(const std::string& path);
// `f`, written out and flushed, made durable and put in place: now, or by
// the closing thread when it runs (its failure then thrown later). `f` is
// left without a stream or temporary name.
void place_file(OutFile& f);
// A file handed over earlier that could not be put in place ends the job as
// closing it then would have: FatalError, once.
void throw_if_closing_failed();
// Of `pending` bytes of standard output, how many may be written now: none
// past the moment a file still waiting to be put in place was closed.
std::size_t stdout_bytes_to_write(std::size_t pending);
void stdout_bytes_written(std::size_t n);
// True when `path` is the temporary file of a file still open for writing
// (outfile.cpp).
bool temporary_is_open(const std::string& path);
