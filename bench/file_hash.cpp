// The content hash of the job record over files, as the job forms it at its
// end: every file's pieces over all threads (MORLAVINE_THREADS), and the
// SHA-256 of an earlier version's record, file by file on one thread.
//
// usage: mv_file_hash REPEAT FILE...   prints the median seconds of each
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/file_hash.h"
#include "example/record.h"
#include "threads/threads.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: mv_file_hash REPEAT FILE...\n");
    return 2;
  }
  const int repeat = std::atoi(argv[1]);
  const std::vector<std::string> paths(argv + 2, argv + argc);
  start_worker_threads();
  std::vector<double> xxh3, sha;
  std::uint64_t bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<FileHash> h = hash_files(paths);
    xxh3.push_back(seconds_since(t0));
    bytes = 0;
    for (const FileHash& f : h) {
      if (f.hex.empty()) {
        std::fprintf(stderr, "mv_file_hash: %s\n", f.why.c_str());
        return 1;
      }
      bytes += f.size;
    }
    t0 = std::chrono::steady_clock::now();
    for (const std::string& p : paths) {
      std::string hex, why;
      std::uint64_t n = 0;
      if (!sha256_of_file(p, hex, n, why)) return 1;
    }
    sha.push_back(seconds_since(t0));
  }
  std::printf("%d threads, %.1f MB: xxh3 in pieces %.4f s (%.0f MB/s), sha256 one thread %.4f s (%.0f MB/s)\n",
              thread_count(), bytes / 1e6, median(xxh3), bytes / 1e6 / median(xxh3), median(sha),
              bytes / 1e6 / median(sha));
  return 0;
}
