// The rate at which event runs are histogrammed: every spectrum of each
// file read through the RAW library's getdat, in blocks of the block
// buffer's 4 500 000 words, as the screening reads them. Prints, per file,
// the seconds the blocks took, the counts histogrammed and the rate (counts
// per second: every event of the example lies in a channel of a listed
// detector, so the counts are its events).
//
// usage: mv_event_rate FILE...   (MORLAVINE_THREADS as for the program)
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "rawfile/rawfile.h"
#include "text/text.h"
#include "threads/threads.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mv_event_rate FILE...\n");
    return 2;
  }
  constexpr std::int64_t block_words = 4500000;
  std::vector<std::int32_t> block(static_cast<std::size_t>(block_words), 1);
  std::printf("# threads %d\n", thread_count());
  try {
    for (int a = 1; a < argc; ++a) {
      const std::string name = fixed_text(argv[a], 256);
      std::int32_t ntc = 0, ndet = 0, nuse = 0, err = 0;
      const auto t0 = std::chrono::steady_clock::now();
      open_data_file(name, ntc, ndet, nuse, err);
      if (err != 0) {
        std::fprintf(stderr, "mv_event_rate: cannot open %s\n", argv[a]);
        return 2;
      }
      std::int32_t nsp1 = 0, got = 0;
      getpari(name, "NSP1", &nsp1, 1, got, err);
      const std::int64_t nval = static_cast<std::int64_t>(ntc) + 1;
      const std::int32_t per_block = static_cast<std::int32_t>(block_words / nval);
      long long counts = 0;
      for (std::int32_t s = 1; s <= nsp1; s += per_block) {
        const std::int32_t n = std::min(per_block, nsp1 - s + 1);
        getdat(name, s, n, block.data(), static_cast<std::int32_t>(block.size()), err);
        if (err != 0) {
          std::fprintf(stderr, "mv_event_rate: cannot read %s (error code %d)\n", argv[a], err);
          return 2;
        }
        for (std::int64_t i = 0; i < n * nval; ++i) counts += block[static_cast<std::size_t>(i)];
      }
      close_data_file();
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%s %.6f s %lld counts %.1f M/s\n", argv[a], secs, counts, counts / secs / 1e6);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mv_event_rate: %s\n", e.what());
    return 2;
  }
  return 0;
}
