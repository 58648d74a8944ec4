// Microbenchmarks of the numeric kernels: VAX number conversion, byte-relative
// expansion, the ratio integration and the spike search of one block. Each
// reports items (words, values or channels) per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "rawfile/kernels.h"
#include "rawwriter/raw_writer.h"
#include "records/limits.h"
#include "screening/kernels.h"

namespace {

constexpr std::int32_t ntc = 2000;            // time channels of the large case
constexpr std::int32_t ntcb = ntc + 1;        // words per spectrum
constexpr std::int32_t spb = max_block_words / ntcb;  // spectra of a full block (2248)

// A reproducible stream of numbers.
struct Lcg {
  std::uint64_t s;
  explicit Lcg(std::uint64_t seed) : s(seed) {}
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
  }
};

// Counts of one spectrum of a diffraction pattern: a background, a few peaks
// and noise of a few per cent.
std::vector<std::int32_t> spectrum(Lcg& g, std::int32_t s) {
  std::vector<std::int32_t> x(ntcb);
  for (std::int32_t c = 0; c < ntcb; ++c) {
    double m = 300.0 + (s % 13) * 10.0;
    for (double at : {400.0, 900.0, 1500.0}) {
      const double d = (c - at) / 25.0;
      m += 4000.0 / (1.0 + d * d);
    }
    const double noise = (static_cast<double>(g.next() % 2001) - 1000.0) / 1000.0;
    x[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(m * (1.0 + 0.05 * noise));
  }
  return x;
}

// A full block of counts, words from element 1 like the block buffer.
std::vector<std::int32_t> block_counts(std::uint64_t seed) {
  Lcg g(seed);
  std::vector<std::int32_t> b(static_cast<std::size_t>(spb) * ntcb + 1, 0);
  for (std::int32_t t = 0; t < spb; ++t) {
    const auto x = spectrum(g, t);
    std::memcpy(&b[static_cast<std::size_t>(t) * ntcb + 1], x.data(), x.size() * 4);
  }
  return b;
}

// Channel widths growing slowly along the spectrum, from element 1.
std::vector<float> widths() {
  std::vector<float> w(static_cast<std::size_t>(max_tcb) + 1, 0.0f);
  for (std::int32_t k = 1; k <= ntc; ++k) w[static_cast<std::size_t>(k)] = 4.0f + 0.002f * k;
  return w;
}

// ---- VAX conversion ------------------------------------------------------

void BM_vaxf_to_local(benchmark::State& st) {
  const auto n = static_cast<std::int32_t>(st.range(0));
  Lcg g(7);
  std::vector<std::uint32_t> source(static_cast<std::size_t>(n));
  for (auto& w : source) w = vaxf_word(static_cast<float>(g.next() % 100000) * 0.37f - 9000.0f);
  std::vector<std::uint32_t> words(source.size());
  std::int32_t status = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::memcpy(words.data(), source.data(), source.size() * 4);
    st.ResumeTiming();
    vaxf_to_local(words.data(), n, status);
    benchmark::DoNotOptimize(words.data());
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_vaxf_to_local)->Arg(8500)->Arg(1 << 20);

void BM_vax_to_local_ints(benchmark::State& st) {
  std::vector<std::int32_t> words = block_counts(3);
  const auto n = static_cast<std::int32_t>(words.size() - 1);
  for (auto _ : st) {
    vax_to_local_ints(words.data() + 1, n);
    benchmark::DoNotOptimize(words.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_vax_to_local_ints);

// ---- byte-relative expansion ----------------------------------------------

// Expands 64 different compressed spectra of 2001 values in turn.
void BM_byte_rel_expn(benchmark::State& st) {
  Lcg g(11);
  std::vector<std::vector<std::int32_t>> blocks;
  for (std::int32_t s = 0; s < 64; ++s) {
    auto x = spectrum(g, s);
    if (st.range(0) != 0) {  // a few large values that need escapes
      for (std::int32_t c = 0; c < ntcb; c += 97) x[static_cast<std::size_t>(c)] += 100000;
    }
    blocks.push_back(byte_rel_encode(x));
  }
  std::vector<std::int32_t> out(ntcb);
  std::int64_t done = 0;
  std::size_t k = 0;
  for (auto _ : st) {
    const auto& b = blocks[k];
    k = (k + 1) % blocks.size();
    std::int32_t status = 0;
    byte_rel_expn(b.data(), static_cast<std::int32_t>(b.size()), 1, out.data(), ntcb, status);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(status);
    done += ntcb;
  }
  st.SetItemsProcessed(done);
}
BENCHMARK(BM_byte_rel_expn)->Arg(0)->Arg(1)->ArgName("escapes");

// ---- ratio integration and spike search of one block -----------------------

// The integration of one full block of a run against the reference block,
// as the run-ratio stage does it: the reference prepared once, the run's
// counts as loaded. `spectra:64` takes the first 64 spectra only, which stay
// in the cache from one iteration to the next; `wide:0` without the 256-bit
// vectors; `bits:16` with the reference's counts kept in 16 bits, `bits:32`
// as reals.
void BM_block_ratios(benchmark::State& st) {
  const std::vector<std::int32_t> ref = block_counts(21);
  const std::vector<std::int32_t> cur = block_counts(22);
  const std::vector<float> tcw = widths();
  const auto nspec = static_cast<std::int32_t>(st.range(0));
  RatioReference prepared;
  prepared.lanes16_off = st.range(2) != 16;
  prepare_reference(ref, tcw, ntc, ntcb, nspec, prepared);
  std::vector<float> sumw(max_spec + 1), ratio(max_spec + 1), ratio_var(max_spec + 1);
  use_wide_vectors(st.range(1) != 0);
  for (auto _ : st) {
    block_ratios(prepared, cur, 1, sumw, ratio, ratio_var);
    benchmark::DoNotOptimize(ratio.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(nspec) * ntc);
  use_wide_vectors(true);
}
BENCHMARK(BM_block_ratios)
    ->ArgsProduct({{spb, 64}, {1, 0}, {16, 32}})
    ->ArgNames({"spectra", "wide", "bits"})
    ->Unit(benchmark::kMillisecond);

void BM_block_spikes(benchmark::State& st) {
  const std::vector<std::int32_t> counts = block_counts(31);
  const std::vector<float> tcw = widths();
  std::vector<std::int32_t> ispike(max_spec + 1, 0);
  SpikeSearch p;
  p.c1 = 2;
  p.c2 = ntcb - 1;
  p.limit_sq = st.range(0) != 0 ? 36.0f : 1.0f;  // rare or frequent significant jumps
  p.fix = 1;
  const auto nspec = static_cast<std::int32_t>(st.range(1));
  use_wide_vectors(st.range(2) != 0);
  for (auto _ : st) {
    block_spikes(counts, nspec, ntcb, tcw, p, 1, ispike);
    benchmark::DoNotOptimize(ispike.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(nspec) * (p.c2 - p.c1 - 1));
  use_wide_vectors(true);
}
BENCHMARK(BM_block_spikes)
    ->ArgsProduct({{1, 0}, {spb, 16}, {1, 0}})
    ->ArgNames({"threshold6", "spectra", "wide"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
