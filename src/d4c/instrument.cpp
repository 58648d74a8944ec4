/*
 * Tells from the instrument name in run_par whether the runs are D4C's, and builds a run file's
 * path from the data directory held there and the run's name.
 */
#include "d4c/instrument.h"

#include "records/run_par.h"
#include "text/text.h"

bool is_d4c() {
  const std::string& n = run_par.inst_name;
  std::size_t b = n.find(' ');
  // A name with no blank gives false: "D4C " passes, while "D4CX " and a bare "D4C" do not.
  return b != std::string::npos && n.compare(0, b, "D4C") == 0;
}

std::string run_file_name(const std::string& run_name) {
  // Nothing is put between the two parts, so data_dir has to bring its own separator.
  std::string path(run_par.data_dir, 0,
                   static_cast<std::size_t>(run_par.data_dir_len));
  path += before_blank(run_name);
  // A path cut to the name's length could name another file: refuse it.
  if (path.size() > static_cast<std::size_t>(name_len)) {
    throw FatalError("the path of run " + std::string(before_blank(run_name)) + ", " + path +
                     ", is " + std::to_string(path.size()) +
                     " characters long; a run path may have at most " + std::to_string(name_len) +
                     " (data directory and run name together)");
  }
  return fixed_text(path, static_cast<std::size_t>(name_len));
}
