// Report printer of the section reader, and the printf-style notices.
#include <cstdarg>
#include <cstdio>

#include "rawfile/reports.h"
#include "text/text.h"

namespace {

// The arguments are walked twice, first with no buffer to learn the length, then to write the
// text. A va_list is used up by a walk, so the measuring pass gets a copy.
std::string vformat(const char* format, std::va_list args) {
  std::va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An empty result and a formatting error (negative n) both come back as "".
  if (n <= 0) return {};
  // vsnprintf also writes a closing NUL, so the buffer has one byte more than the text, cut off
  // again afterwards.
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), format, args);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// Only the letters A to Z are folded, independent of the locale; bytes above 127 must match
// exactly.
bool equals_ignoring_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    const unsigned char lx = (x >= 'A' && x <= 'Z') ? static_cast<unsigned char>(x - 'A' + 'a') : x;
    const unsigned char ly = (y >= 'A' && y <= 'Z') ? static_cast<unsigned char>(y - 'A' + 'a') : y;
    if (lx != ly) return false;
  }
  // At least one string has ended here; they are equal only when both have, so a mere prefix does
  // not match.
  return *a == *b;
}

// gprintef with its arguments as a va_list, for gprintif.
int vgprintef(const char* format, std::va_list args) {
  const std::string s = vformat(format, args);
  write_lines(s);
  return static_cast<int>(s.size());
}

}  // namespace

std::string format_message(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string s = vformat(format, args);
  va_end(args);
  return s;
}

// One record per line. A final newline does not add an empty record, but an empty line inside
// does: "a\n\nb\n" gives "a", "" and "b". Empty text writes nothing.
void write_lines(std::string_view text) {
  OutFile& out = std_out();
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      write_record(out, text);
      return;
    }
    write_record(out, text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

// Without a routine name the whole report is dropped, message and solution included.
void error_add(const char* routine, const char* message, const char* solution) {
  if (routine == nullptr || routine[0] == '\0') return;
  if (message == nullptr) message = "";
  if (equals_ignoring_case(routine, "INFORMATION"))
    write_lines(format_message("%s\n", message));
  else
    write_lines(format_message("ERROR returned from: %s\n%s\n", routine, message));
  if (solution != nullptr && solution[0] != '\0') write_lines(format_message("SOLUTION: %s\n", solution));
}

// Returns the bytes formatted, newlines counted, or 0 when the text is empty or cannot be
// formatted.
int gprintef(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int n = vgprintef(format, args);
  va_end(args);
  return n;
}

// The same as gprintef.
int gprintif(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int n = vgprintef(format, args);
  va_end(args);
  return n;
}

// Prints nothing and ignores its arguments, though the caller still evaluates them.
int gprintdf(const char*, ...) { return 0; }
