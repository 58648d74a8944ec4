// Random numbers that come out the same on every machine and library: a
// splitmix64 stream, uniform and normal deviates made from it by hand, and
// Poisson counts.
#pragma once
#include <cmath>
#include <cstdint>

struct Rng {
  std::uint64_t state;
  explicit Rng(std::uint64_t seed) : state(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in (0, 1]: never 0, so that its logarithm is finite.
  double uniform() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
  // Uniform integer in 0 .. n - 1 (n > 0).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Standard normal deviate (Box-Muller, one of the pair).
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  // A Poisson count of mean `mean`: exact below 40, the rounded normal
  // approximation above (the counts of this instrument are in the hundreds).
  std::int32_t poisson(double mean) {
    if (mean <= 0.0) return 0;
    if (mean < 40.0) {
      const double limit = std::exp(-mean);
      std::int32_t k = 0;
      double p = uniform();
      while (p > limit) {
        ++k;
        p *= uniform();
      }
      return k;
    }
    const double v = std::floor(mean + std::sqrt(mean) * normal() + 0.5);
    if (v < 0.0) return 0;
    if (v > 2.0e9) return 2000000000;
    return static_cast<std::int32_t>(v);
  }
};

// A seed for one stream made from the example's seed and a few small numbers.
inline std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0,
                                 std::uint64_t c = 0) {
  Rng r(seed ^ 0x6D6F726C6176696EULL);
  std::uint64_t s = r.next();
  s ^= a * 0xD1B54A32D192ED03ULL;
  s = Rng(s).next() ^ (b * 0xABC98388FB8FAC03ULL);
  s = Rng(s).next() ^ (c * 0x8CB92BA72F3D8DD7ULL);
  return Rng(s).next();
}
