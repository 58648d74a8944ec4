// The cost of reading files into a buffer of a given size, reused from read
// to read: with the block buffer's 18 000 000 bytes this is what loading
// every block of the runs costs at the least, against `cat` (whose buffer
// stays in the caches).
//
// usage: mv_read_cost BYTES FILE...   prints the seconds taken
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mv_read_cost BYTES FILE...\n");
    return 2;
  }
  char* end = nullptr;
  const long long size = std::strtoll(argv[1], &end, 10);
  if (*end != '\0' || size < 1 || size > (1LL << 32)) {
    std::fprintf(stderr, "mv_read_cost: %s is not a buffer size in bytes\n", argv[1]);
    return 2;
  }
  std::vector<char> buffer(static_cast<std::size_t>(size), 1);  // touched before the clock starts
  const auto t0 = std::chrono::steady_clock::now();
  for (int a = 2; a < argc; ++a) {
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
