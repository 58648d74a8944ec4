// The fallback name of a file: the fallback prefix of the control file put
// in front of the name.
#include "geometry/convertfilename.h"

#include <algorithm>

#include "records/run_par.h"
#include "text/text.h"

std::string convertfilename(const std::string& name) {
  const std::string& prefix = run_par.name_prefix;
  const std::size_t plen = static_cast<std::size_t>(
      std::clamp<std::int32_t>(run_par.name_prefix_len, 0,
                               static_cast<std::int32_t>(prefix.size())));
  const std::string full = fixed_text(name, 256);
  const std::string result = fixed_text(prefix.substr(0, plen) + full, 256);
  write_fmt(std_out(), "(1x,a)", {va(std::string_view(full).substr(0, 80))});
  write_fmt(std_out(), "(1x,a)", {va(std::string_view(result).substr(0, 80))});
  return result;
}
