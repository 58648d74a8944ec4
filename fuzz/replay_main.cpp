// Replays saved inputs through a fuzz target without libFuzzer: every file
// of every directory named on the command line (or the files named), in
// name order, through LLVMFuzzerTestOneInput. A crash, a sanitizer report or
// an escaped exception ends the process with a failure status; otherwise it
// prints the number of inputs replayed and exits with 0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string path;
  std::string bytes;
};

// All inputs are read before the first replay: the target changes the
// working directory.
bool collect(const fs::path& p, std::vector<Input>& out) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(p)) {
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) collect(f, out);
    return true;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", p.string().c_str());
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  out.push_back({fs::absolute(p).string(), s.str()});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path p(argv[i]);
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;  // a target without regression inputs yet
    if (!collect(p, inputs)) return 1;
  }
  for (const Input& in : inputs) {
    try {
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.bytes.data()),
                             in.bytes.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "replay: %s: uncaught exception: %s\n", in.path.c_str(), e.what());
      return 1;
    } catch (...) {
      std::fprintf(stderr, "replay: %s: uncaught exception\n", in.path.c_str());
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
