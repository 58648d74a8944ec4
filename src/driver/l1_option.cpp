/*
 * Takes --l1 out of the arguments, leaving the others in their order. Each value is checked as it
 * is met, and the last one given wins.
 */
#include "driver/l1_option.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "text/fail.h"

namespace {

double metres_of(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so 12m fails the end check; errno, cleared
  // beforehand, tells of a value out of range.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v) ||
      !(v > 0))
    throw FatalError("--l1 " + text + ": the incident flight path in metres, a number above 0, "
                     "expected");
  return v;
}

}  // namespace

std::vector<std::string> take_l1_option(std::span<const std::string> args, double& metres) {
  metres = -1;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--l1") {
      if (i + 1 >= args.size())
        throw FatalError("--l1 needs the incident flight path in metres");
      metres = metres_of(args[++i]);
    } else if (args[i].starts_with("--l1=")) {
      metres = metres_of(args[i].substr(5));
    } else {
      rest.push_back(args[i]);
    }
  }
  return rest;
}
