// Seeded random numbers for test fixtures: a splitmix64 stream, so that a
// fixture comes out the same on every machine and standard library (the
// output-identity tests hash files made from it).
#pragma once
#include <cmath>
#include <cstdint>

struct SeededRandom {
  std::uint64_t state;
  explicit SeededRandom(std::uint64_t seed) : state(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1) with 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Uniform in [0, 1) with 24 bits.
  float uniform_float() { return static_cast<float>(next() >> 40) / 16777216.0f; }
  // Uniform integer in 0 .. n - 1 (n > 0).
  std::int32_t below(std::int32_t n) {
    return static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(n));
  }
  // Standard normal deviate (Box-Muller, one of the pair).
  double normal() {
    const double u1 = uniform() + 1e-300;
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  // Roughly normal, of variance 1 and cheap: four uniforms summed, centred
  // and scaled.
  double normal_of_four() {
    const double s = uniform() + uniform() + uniform() + uniform();
    return (s - 2.0) * 1.7320508075688772;
  }
};
