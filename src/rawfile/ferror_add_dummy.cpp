// Report printer of the open and parameter operations.
#include "rawfile/reports.h"
#include "text/text.h"

// Writes two records, and a third for the solution only when used_len finds something in it, so no
// bare "Solution: " appears.
void ferror_add(std::string_view routine, std::string_view message, std::string_view solution) {
  OutFile& out = std_out();
  write_free(out, {va("Error returned from "), va(routine)});
  write_free(out, {va(message)});
  if (used_len(solution) > 0) write_free(out, {va("Solution: "), va(solution)});
}

std::string message_field(std::string_view text) { return fixed_text(text, 256); }
