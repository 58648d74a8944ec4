// The cost of reading files into a buffer of a given size, reused from read
// to read: with the block buffer's 18 000 000 bytes this is what loading
// every block of the runs costs at the least, against `cat` (whose buffer
// stays in the caches).
//
// With --threads N the floor of a job that reads each word once in the
// thread that uses it: N threads take pieces of BYTES bytes of the files in
// turn, each read with pread into a buffer of the thread's own (which stays
// in its caches) and summed as 32-bit words, so that every word is read
// once by the processor too.
//
// usage: mv_read_cost [--threads N] BYTES FILE...   prints the seconds taken
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Piece {
  int fd;
  off_t at;
};

// Every piece read and summed by `threads` threads; false when a read fails.
bool read_in_pieces(const std::vector<int>& fds, long long piece, int threads,
                    std::uint64_t& sum) {
  std::vector<Piece> pieces;
  for (int fd : fds) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < size; at += piece) pieces.push_back({fd, at});
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::uint32_t> buf(static_cast<std::size_t>(piece / 4 + 1), 0);
      std::uint64_t s = 0;
      for (std::size_t i = next++; i < pieces.size(); i = next++) {
        const ssize_t n = ::pread(pieces[i].fd, buf.data(), static_cast<std::size_t>(piece), pieces[i].at);
        if (n < 0) {
          ok = false;
          return;
        }
        const std::size_t words = static_cast<std::size_t>(n) / 4;
        std::uint32_t part = 0;
        for (std::size_t k = 0; k < words; ++k) part += buf[k];
        s += part;
      }
      sums[static_cast<std::size_t>(t)] = s;
    });
  }
  for (std::thread& th : pool) th.join();
  for (std::uint64_t s : sums) sum += s;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  int a = 1;
  if (argc > 2 && std::string(argv[1]) == "--threads") {
    threads = std::atoi(argv[2]);
    if (threads < 1 || threads > 1024) {
      std::fprintf(stderr, "mv_read_cost: %s is not a number of threads\n", argv[2]);
      return 2;
    }
    a = 3;
  }
  if (argc < a + 2) {
    std::fprintf(stderr, "usage: mv_read_cost [--threads N] BYTES FILE...\n");
    return 2;
  }
  char* end = nullptr;
  const long long size = std::strtoll(argv[a], &end, 10);
  if (*end != '\0' || size < 4 || size > (1LL << 32)) {
    std::fprintf(stderr, "mv_read_cost: %s is not a buffer size in bytes\n", argv[a]);
    return 2;
  }
  ++a;
  if (threads > 0) {
    std::vector<int> fds;
    for (int i = a; i < argc; ++i) {
      const int fd = ::open(argv[i], O_RDONLY);
      if (fd < 0) {
        std::fprintf(stderr, "mv_read_cost: %s: %s\n", argv[i], std::strerror(errno));
        return 2;
      }
      fds.push_back(fd);
    }
    std::uint64_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = read_in_pieces(fds, size, threads, sum);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "mv_read_cost: a read failed: %s\n", std::strerror(errno));
      return 2;
    }
    for (int fd : fds) ::close(fd);
    // The sum is printed on standard error so that the reads cannot be left out.
    std::fprintf(stderr, "sum %llu\n", static_cast<unsigned long long>(sum));
    std::printf("%.6f\r\n", std::chrono::duration<double>(t1 - t0).count());
    return 0;
  }
  std::vector<char> buffer(static_cast<std::size_t>(size), 1);  // touched before the clock starts
  const auto t0 = std::chrono::steady_clock::now();
  for (; a < argc; ++a) {
    const int fd = ::open(argv[a], O_RDONLY);
    if (fd < 0) {
      std::fprintf(stderr, "mv_read_cost: %s: %s\n", argv[a], std::strerror(errno));
      return 2;
    }
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::fprintf(stderr, "mv_read_cost: %s: %s\n", argv[a], std::strerror(errno));
        return 2;
      }
      if (n == 0) break;
      at += n;
    }
    ::close(fd);
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%.6f\r\n", std::chrono::duration<double>(t1 - t0).count());
  return 0;
}
