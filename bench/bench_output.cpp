// Microbenchmarks of the record output: the template rows of a listing (the
// ratio file's rows) and the free-format records of the run-ratio stage,
// written to /dev/null. Each reports records per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "records/limits.h"
#include "text/text.h"

namespace {

// Ratios and errors as a ratio file shows them.
std::vector<float> values(std::uint32_t seed) {
  std::vector<float> v(max_spec + 1);
  std::uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = 0.5f + static_cast<float>(s >> 8) / 16777216.0f;
  }
  return v;
}

// One listing of 8500 rows "(1x,i5,2(1x,e13.6))" per iteration.
void BM_ratio_listing(benchmark::State& st) {
  const std::vector<float> r = values(1), e = values(2);
  OutFile out;
  open_out(out, "/dev/null");
  for (auto _ : st) {
    for (std::int32_t s = 1; s <= max_spec; ++s) {
      write_fmt(out, "(1x,i5,2(1x,e13.6))", {vi(s), vr(r[static_cast<std::size_t>(s)]),
                                             vr(e[static_cast<std::size_t>(s)])});
    }
  }
  close_out(out);
  st.SetItemsProcessed(st.iterations() * max_spec);
}
BENCHMARK(BM_ratio_listing)->Unit(benchmark::kMillisecond);

// The dump rows "(1x,i8,2(1x,f12.3))".
void BM_dump_listing(benchmark::State& st) {
  const std::vector<float> r = values(3), e = values(4);
  OutFile out;
  open_out(out, "/dev/null");
  for (auto _ : st) {
    for (std::int32_t s = 1; s <= max_spec; ++s) {
      write_fmt(out, "(1x,i8,2(1x,f12.3))", {vi(s), vr(1000.0f * r[static_cast<std::size_t>(s)]),
                                             vr(1000.0f * e[static_cast<std::size_t>(s)])});
    }
  }
  close_out(out);
  st.SetItemsProcessed(st.iterations() * max_spec);
}
BENCHMARK(BM_dump_listing)->Unit(benchmark::kMillisecond);

// The per-spectrum record of the run-ratio stage: the spectrum and its sum of
// widths, free format (850,000 of them for 100 runs of 8500 spectra).
void BM_free_int_real(benchmark::State& st) {
  const std::vector<float> w = values(5);
  OutFile out;
  open_out(out, "/dev/null");
  for (auto _ : st) {
    for (std::int32_t s = 1; s <= max_spec; ++s) {
      write_free(out, {vi(s), vr(30000.0f * w[static_cast<std::size_t>(s)])});
    }
  }
  close_out(out);
  st.SetItemsProcessed(st.iterations() * max_spec);
}
BENCHMARK(BM_free_int_real)->Unit(benchmark::kMillisecond);

}  // namespace
