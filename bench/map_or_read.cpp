// Reading run files through a private mapping against reading them with
// pread into per-thread buffers, both with every word summed by the thread
// that holds it (as the kernels touch the counts): what the page faults and
// the mapping cost, against the copies of pread.
//
// usage: mv_map_or_read THREADS FILE...
//   prints, for the files in turn (from the page cache when they are there):
//   map:   seconds to map each file and sum its words, the file cut into as
//          many ranges as threads, one range a thread
//   pread: seconds to read each file in 1 MiB pieces into a buffer of each
//          thread's own, taken by the threads in turn, and sum their words
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::uint64_t sum_words(const char* p, std::size_t bytes) {
  std::uint64_t s = 0;
  const auto* w = reinterpret_cast<const std::uint32_t*>(p);
  for (std::size_t i = 0; i < bytes / 4; ++i) s += w[i];
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mv_map_or_read THREADS FILE...\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  if (threads < 1 || threads > 256) {
    std::fprintf(stderr, "mv_map_or_read: %s is not a number of threads\n", argv[1]);
    return 2;
  }
  std::atomic<std::uint64_t> total{0};

  // Mapped: each thread sums its range of the file.
  auto t0 = std::chrono::steady_clock::now();
  for (int a = 2; a < argc; ++a) {
    const int fd = ::open(argv[a], O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(argv[a]);
      return 2;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      std::perror("mmap");
      return 2;
    }
    const char* base = static_cast<const char*>(m);
    std::vector<std::thread> ts;
    const std::size_t part = (size / 4 + threads - 1) / threads * 4;
    for (int t = 0; t < threads; ++t) {
      const std::size_t from = part * t;
      if (from >= size) break;
      const std::size_t n = from + part > size ? size - from : part;
      ts.emplace_back([&, from, n] { total += sum_words(base + from, n); });
    }
    for (auto& t : ts) t.join();
    ::munmap(m, size);
    ::close(fd);
  }
  const double map_s = seconds_since(t0);

  // pread: 1 MiB pieces taken in turn, into a buffer of each thread's own.
  constexpr std::size_t piece = 1u << 20;
  t0 = std::chrono::steady_clock::now();
  for (int a = 2; a < argc; ++a) {
    const int fd = ::open(argv[a], O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::perror(argv[a]);
      return 2;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        std::vector<char> buf(piece);
        for (;;) {
          const std::size_t at = next.fetch_add(piece);
          if (at >= size) return;
          const ssize_t got = ::pread(fd, buf.data(), piece, static_cast<off_t>(at));
          if (got <= 0) return;
          total += sum_words(buf.data(), static_cast<std::size_t>(got));
        }
      });
    }
    for (auto& t : ts) t.join();
    ::close(fd);
  }
  const double read_s = seconds_since(t0);
  std::printf("map %.4f pread %.4f (sum %llu)\n", map_s, read_s,
              static_cast<unsigned long long>(total.load() & 0xff));
  return 0;
}
