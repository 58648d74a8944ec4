// morlavine_summary: a short summary of a screening result (spec.bad,
// spike.dat, the ".rat" and ".bad" files of each run), optionally checked
// against the fault list of the example.
#include <cstdio>
#include <string>
#include <string_view>

#include "example/summary.h"
#include "text/text.h"

namespace {

const char* usage_text =
    "usage: morlavine_summary [DIR] [--expect FAULTS]\n"
    "\n"
    "Sums up the screening result in DIR (default: the working directory): the\n"
    "spectra marked bad, by mark, the spiky spectra and the result files. With\n"
    "--expect, compares the marks and spike counts with a fault list written by\n"
    "morlavine_example; the status is then 1 when they differ. Status 2: the result\n"
    "files cannot be read.\n";

// The usage text on standard output, one record per line.
void help() {
  write_lines(std_out(), usage_text);
  close_all_out();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".", expect;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--expect" && i + 1 < argc) {
      expect = argv[++i];
    } else if (a == "--help" || a == "-h") {
      help();
      return 0;
    } else if (!a.empty() && a[0] != '-' && !have_dir) {
      dir = a;
      have_dir = true;
    } else {
      std::fprintf(stderr, "morlavine_summary: unexpected argument %s\n", a.c_str());
      std::fputs(usage_text, stderr);
      return 2;
    }
  }
  int status = 2;
  try {
    status = print_summary(dir, expect);
    close_all_out();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morlavine_summary: %s\n", e.what());
    return 2;
  }
  return status;
}
