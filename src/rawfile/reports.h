// The RAW library's report printers. Everything goes to standard output
// through the text component; no report ever stops the program.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Two or three free-format lines: " Error returned from " and the routine
// name; the message; " Solution: " and the solution, only when it is not all
// blank. Every text is written at its full length, trailing blanks included.
void ferror_add(std::string_view routine, std::string_view message, std::string_view solution);

// Up to three lines: nothing when `routine` is null or empty; the message
// alone for the routine "INFORMATION" (any case); otherwise
// "ERROR returned from: <routine>" and the message. Then "SOLUTION: <solution>"
// when the solution is present and not empty.
void error_add(const char* routine, const char* message, const char* solution);

// printf-style notice on standard output; each line is one record. Returns
// the number of characters formatted. gprintif is the same; gprintdf does
// nothing.
int gprintef(const char* format, ...) __attribute__((format(printf, 1, 2)));
int gprintif(const char* format, ...) __attribute__((format(printf, 1, 2)));
int gprintdf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The printf-style formatting the printers use, into a string.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Write `text` to standard output, one record per line ('\n' ends a line; a
// last piece without '\n' is a line too).
void write_lines(std::string_view text);

// A message field of the open and parameter operations: `text` blank-padded
// or cut to 256 characters.
std::string message_field(std::string_view text);
