// Text records: templates, free format, and text files as sequences of records.
//
// Every text the program reads or writes goes through here. Output records end
// with CR LF; input records end at LF, with a CR just before it dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/fail.h"

// ---- fixed-length texts -------------------------------------------------
// A fixed-length text is a std::string holding exactly its length, blank-padded.

// `s` blank-padded or cut to `len` characters.
std::string fixed_text(std::string_view s, std::size_t len = 256);
// Position (1-based) of the last non-blank character; 0 when all blank.
std::size_t used_len(std::string_view s);
// The text before its first blank (the whole text when it has no blank).
std::string_view before_blank(std::string_view s);
// The text up to and including its first blank (the whole text when none).
std::string_view through_blank(std::string_view s);
// The text without its trailing blanks.
std::string_view trimmed(std::string_view s);

// ---- values written -----------------------------------------------------
struct Value {
  enum Kind : std::uint8_t { I, R, A } kind;
  std::int32_t i = 0;
  float r = 0.0f;
  std::string_view a;  // a text at its given length (trailing blanks count)
};
inline Value vi(std::int32_t v) { return Value{Value::I, v, 0.0f, {}}; }
inline Value vr(float v) { return Value{Value::R, 0, v, {}}; }
inline Value va(std::string_view v) { return Value{Value::A, 0, 0.0f, v}; }
using Values = std::vector<Value>;
// The values t[1..n] of a table indexed from 1, for a template write.
Values int_values(const std::int32_t* t, std::int32_t n);
Values real_values(const float* t, std::int32_t n);

// ---- places read --------------------------------------------------------
struct Place {
  enum Kind : std::uint8_t { I, R, A } kind;
  std::int32_t* i = nullptr;
  float* r = nullptr;
  std::string* a = nullptr;  // filled to its current size(), blank-padded
};
inline Place pi(std::int32_t& v) { return Place{Place::I, &v, nullptr, nullptr}; }
inline Place pr(float& v) { return Place{Place::R, nullptr, &v, nullptr}; }
inline Place pa(std::string& v) { return Place{Place::A, nullptr, nullptr, &v}; }

// ---- templates ----------------------------------------------------------
struct Template;  // a parsed template, built once and kept
// The parsed form of a template text such as "(1x,i5,' spectra')". Parsed on
// first use and cached by its text; a template that cannot be parsed is fatal.
const Template& tmpl(std::string_view text);

// ---- output -------------------------------------------------------------
// A file written through OutFile replaces its old version only when it is
// complete: the records go to a temporary file beside it, renamed over the
// old file by close_out. A file given up before (the program ends with an
// error, or its OutFile goes away while open) leaves the old file as it was.
// The temporary file takes the permission bits (and, where the user may,
// the owner and group) of the file it replaces, and reaches the disk before
// the rename. Only a regular file (or a symbolic link to one) is replaced: any
// other target is refused.
struct OutFile {
  std::FILE* fp = nullptr;
  std::string name;
  std::string tmp_name;   // where the records go until close_out
  std::string final_name; // the file that close_out replaces (symbolic links followed)
  std::string buf;        // pending bytes, written out in large pieces
  bool is_stdout = false;
  // An open OutFile stays where it was opened: it is not copied or moved while
  // open. One that goes away while open is given up.
  ~OutFile();
};
OutFile& std_out();  // standard output as a text file
// Create or replace `name` for writing; failure is fatal.
void open_out(OutFile& f, std::string_view name);
// Write out what is pending and close; a write error is fatal.
void close_out(OutFile& f);
// Closing beside the job: with it on, close_out writes out what is pending
// and hands the file to a thread of its own, which makes it durable, closes
// it and puts it in place, file after file in the order handed over, while
// the job goes on. Standard output is held back from the moment a file is
// handed over until it is in place; a file that fails there ends the job
// (FatalError, thrown by the next open_out, close_out or finish_closing)
// with standard output as it stood when that file was closed, and every
// file handed over after it given up. Off: every file handed over is put in
// place first.
void close_files_beside(bool on);
// Wait until every file handed over is in place; throw the failure of one
// that could not be.
void finish_closing();
// Wait until every file handed over is in place.
void wait_for_closing();
// Wait until no file handed over that is still to be put in place would
// replace the file at `path` (symbolic links followed): a file the job wrote
// is read as it was written, the others at once.
void wait_for_closing_of(const std::string& path);
void flush_out(OutFile& f);
// Close standard output's buffer and every file still open (at program end).
void close_all_out();
// Give up every file still open, leaving the files they would replace as they
// were, and write out standard output (when the program ends with an error).
void abandon_all_out();
// For a handler of a fatal signal, which ends the process at once: remove the
// temporary file of every file still open (the files they would replace stay
// as they were). Only where no file is being opened or closed at the time.
void remove_temporaries_at_fault();
// For the same handler, before it names the files rewritten: let the files
// handed over to be closed beside the job be put in place (for at most two
// seconds).
void settle_closing_at_fault();

// For tests: standard output's bytes go to `sink` instead of the process's
// standard output, until called again with nullptr.
void capture_std_out(std::string* sink);

// One write statement with a template.
void write_fmt(OutFile& f, const Template& t, std::span<const Value> v);
inline void write_fmt(OutFile& f, std::string_view t, std::span<const Value> v) {
  write_fmt(f, tmpl(t), v);
}
inline void write_fmt(OutFile& f, std::string_view t, std::initializer_list<Value> v) {
  write_fmt(f, tmpl(t), std::span<const Value>(v.begin(), v.size()));
}
// One free-format write statement.
void write_free(OutFile& f, std::span<const Value> v);
inline void write_free(OutFile& f, std::initializer_list<Value> v) {
  write_free(f, std::span<const Value>(v.begin(), v.size()));
}
// One record holding `text` exactly (for the library's printf-style reports).
void write_record(OutFile& f, std::string_view text);
// One record for each '\n'-separated line of `text` (a usage text).
void write_lines(OutFile& f, std::string_view text);
// A write with a template into a text value of length `len` (one record,
// blank-padded to `len`).
std::string fmt_to_text(const Template& t, std::span<const Value> v, std::size_t len);
inline std::string fmt_to_text(std::string_view t, std::initializer_list<Value> v,
                               std::size_t len) {
  return fmt_to_text(tmpl(t), std::span<const Value>(v.begin(), v.size()), len);
}

// The characters a template write or a free-format write produces, records
// separated by '\n' (for tests and for building records in memory).
// format_records appended to `out`, laid out straight into it.
void append_records(const Template& t, std::span<const Value> v, std::string& out);
std::string format_records(const Template& t, std::span<const Value> v);
std::string free_record(std::span<const Value> v);

// A stage's message that stops the program: one free-format line on
// standard output, then StopProgram carrying the same text for standard
// error.
[[noreturn]] void stop_with_message(const std::string& message);
// The stop for a count beyond a table's size: " No. of <what_count>, <n>
// greater than dimension <limit>" on standard output; `why` names the file
// that gave the count, for standard error.
[[noreturn]] void stop_greater_than_dimension(std::string_view what_count, std::int32_t n,
                                              std::int32_t limit, const std::string& why);

// ---- input --------------------------------------------------------------
enum class ReadStatus { ok, end, error };

// The longest text input read: far above any real control, groups,
// calibration, spec.bad, spike.dat or D4C run file (each a few hundred
// kilobytes at most), so that a file of any size costs bounded memory.
constexpr std::size_t max_text_file_bytes = 16u * 1024u * 1024u;

struct InFile {
  std::string name;
  std::string data;       // the whole file
  std::size_t pos = 0;    // start of the next record
  std::int64_t records = 0;  // records read so far (the number of the last one)
  bool is_open = false;
};
// Open an existing file for reading; false when it cannot be opened. A file
// longer than max_text_file_bytes is fatal.
bool open_in(InFile& f, std::string_view name);
// Open an existing file for reading; failure is fatal.
void open_in_required(InFile& f, std::string_view name);
// open_in for a result file of an earlier run that this run replaces
// (spec.bad, spike.dat): a name that is there but no regular file is fatal,
// as it is for open_out, rather than read (a named pipe would hold the
// program up).
bool open_result_in(InFile& f, std::string_view name);
// A text value read as a one-record file.
InFile text_source(std::string_view text, std::string_view what = "internal text");
void close_in(InFile& f);
// The next record without its line end; false at end of file.
bool read_record(InFile& f, std::string& rec);

// One free-format read statement. With report = false an end of file or an
// unreadable value is fatal (FatalError naming the file); with report = true
// the status is returned and the caller decides.
ReadStatus read_free(InFile& f, std::span<const Place> p, bool report = false);
inline ReadStatus read_free(InFile& f, std::initializer_list<Place> p, bool report = false) {
  return read_free(f, std::span<const Place>(p.begin(), p.size()), report);
}
// One read statement with a template ("(a)", "(I2)", "(I2.2)").
ReadStatus read_fmt(InFile& f, const Template& t, std::span<const Place> p, bool report = false);
inline ReadStatus read_fmt(InFile& f, std::string_view t, std::initializer_list<Place> p,
                           bool report = false) {
  return read_fmt(f, tmpl(t), std::span<const Place>(p.begin(), p.size()), report);
}
