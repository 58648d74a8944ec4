/*
 * Turns the text LOW,STEP,HIGH into a rising list of channel boundaries, spaced by one width (STEP
 * above 0) or one ratio (below 0). The text is checked first; the boundaries are then worked out
 * in double but compared as the floats they are stored as. Unusable input ends in a FatalError
 * that quotes the text.
 */
#include "driver/tof_bins.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/limits.h"
#include "text/text.h"

namespace {

[[noreturn]] void refuse(std::string_view text, const std::string& why) {
  throw FatalError("--tof-bins " + std::string(text) + ": " + why);
}

std::string real_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// A finite number filling the whole of `s`.
bool number(const std::string& s, double& v) {
  if (s.empty() || s.find_first_of(" \t") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno == 0 && std::isfinite(v);
}

}  // namespace

std::vector<float> tof_bins(std::string_view text) {
  const std::string t(text);
  const std::size_t c1 = t.find(','), c2 = c1 == std::string::npos ? c1 : t.find(',', c1 + 1);
  double low = 0, step = 0, high = 0;
  if (c2 == std::string::npos || t.find(',', c2 + 1) != std::string::npos ||
      !number(t.substr(0, c1), low) || !number(t.substr(c1 + 1, c2 - c1 - 1), step) ||
      !number(t.substr(c2 + 1), high))
    refuse(text, "three numbers LOW,STEP,HIGH (microseconds) expected");
  if (!(low < high)) refuse(text, "LOW must be below HIGH");
  if (step == 0) refuse(text, "STEP must not be 0");
  if (step < 0 && !(low > 0))
    refuse(text, "logarithmic channels (a negative STEP) need LOW above 0");
  const float last = static_cast<float>(high);
  constexpr std::size_t most = max_tcb - 1;  // channels
  std::vector<float> b;
  double x = low;
  // 0,4,10 gives 0, 4, 8 and 10, the last channel being cut short at HIGH; 100,-0.1,125 gives 100,
  // 110, 121 and 125.
  for (std::size_t k = 0;; ++k) {
    if (step > 0) x = low + static_cast<double>(k) * step;
    else if (k > 0) x *= 1.0 - step;
    const float f = static_cast<float>(x);
    if (!(f < last)) break;
    // Near 1e8 neighbouring floats lie 8 apart, so a width of 1 would repeat a boundary there.
    if (!b.empty() && !(f > b.back()))
      refuse(text, "channels of " + std::string(step > 0 ? "width " : "factor 1 + ") +
                       real_text(std::fabs(step)) + " at " + real_text(b.back()) +
                       " microseconds are too narrow for 32-bit boundaries");
    b.push_back(f);
    // Each entry so far starts a channel; HIGH, added after the loop, closes the last, so at most
    // max_tcb boundaries are returned.
    if (b.size() > most)
      refuse(text, "more than " + std::to_string(most) + " channels, the most a run may have");
  }
  b.push_back(last);
  return b;
}
