/*
 * Builds the input of a screening job from a PerfCase and hashes byte strings for comparing
 * outputs. write_perf_case goes through the runs, has perf_run fill a RawRun whose counts come
 * from run_counts, and then writes the groups and control files beside them. run_counts starts a
 * new random generator for the run it is given, so a run's counts do not depend on which other
 * runs were made before it. Inside a run the random draws form one sequence, so adding, dropping
 * or reordering a draw changes the counts after it. sha256_hex stands apart and keeps no state
 * between calls.
 */
#include "perf/perf_case.h"

#include <array>
#include <cmath>
#include <filesystem>

#include "rawwriter/raw_writer.h"
#include "support/random.h"
#include "support/support.h"

namespace {

// A count of mean `m` with Poisson-like spread.
std::int32_t noisy_count(SeededRandom& n, double m) {
  // Returns before any draw, so a mean of zero or less takes nothing from the random sequence.
  if (m <= 0.0) return 0;
  // Adding 0.5 before floor rounds to the nearest count: mean 400 with a deviate of 0.5 gives
  // floor(410.5) = 410. A result below zero is raised to zero.
  const double c = std::floor(m + std::sqrt(m) * n.normal_of_four() + 0.5);
  return static_cast<std::int32_t>(c < 0.0 ? 0.0 : c);
}

// Spectra with faults (all below the smallest case's 600 spectra).
constexpr std::int32_t dead = 50;         // no counts in run 2
constexpr std::int32_t weak = 60;         // half the counts from run 3 on
constexpr std::int32_t hot = 77;          // three times the counts in run 3
constexpr std::int32_t noisy = 123;       // wildly fluctuating channels
constexpr std::int32_t spiky_ref = 100;   // a spike in the reference run
constexpr std::int32_t spiky_dip = 210;   // a dip in run 2
constexpr std::int32_t spiky_two = 333;   // two spikes in run 4
constexpr std::int32_t ref_gaps = 300;    // reference channels 10..20 empty
constexpr std::int32_t empty = 450;       // never any counts
constexpr std::int32_t huge = 500;        // counts in the millions

// Expected counts of spectrum s in channel c (1..ntc) at unit beam.
double shape(std::int32_t s, std::int32_t c, std::int32_t ntc) {
  if (s == 1) return 5000.0 + static_cast<double>(c % 13);  // the monitor
  // 37 and 41 share no factor, so the efficiency runs through 41 values from 0.80 to 1.20 before
  // repeating. Spectrum 2 gives 74 % 41 = 33, hence 1.13.
  const double eff = 0.8 + static_cast<double>((s * 37) % 41) / 100.0;
  double m = 200.0 + 5.0 * static_cast<double>(s % 17);
  // The peaks scale with the channel count: 300 channels give a half-width of 6 and centres at 90,
  // 165 and 240. A peak adds 3000 at its centre and 1500 six channels away.
  const double w = static_cast<double>(ntc) / 60.0 + 1.0;
  for (double at : {0.3, 0.55, 0.8}) {
    const double x = (static_cast<double>(c) - at * static_cast<double>(ntc)) / w;
    m += 3000.0 / (1.0 + x * x);
  }
  return eff * m;
}

// Counts of every spectrum (0 .. nspec) of run r (1 = reference).
std::vector<std::vector<std::int32_t>> run_counts(const PerfCase& pc, std::int32_t r) {
  const std::int32_t nspec = pc.nspec;
  const std::int32_t ntc = pc.ntc;
  // Run 2 of 600 spectra is seeded with 2000006 + 600 = 2000606. ntc is not part of the seed.
  SeededRandom n(1000003ULL * static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(nspec));
  // Runs 1 to 5 get beams of 1.00, 1.10, 0.95, 1.05 and 0.90; the reference run therefore has unit
  // beam.
  const double beam = 1.0 + 0.05 * static_cast<double>((r * 7) % 5 - 2);
  std::vector<std::vector<std::int32_t>> sp(static_cast<std::size_t>(nspec) + 1,
                                            std::vector<std::int32_t>(static_cast<std::size_t>(ntc) + 1, 0));
  for (std::int32_t s = 1; s <= nspec; ++s) {
    auto& x = sp[static_cast<std::size_t>(s)];
    // Channel 0 is set before the skip below, so a spectrum without counts still holds a value
    // from 7 to 11 there.
    x[0] = 7 + s % 5;
    if (s == empty || (s == dead && r == 2)) continue;
    for (std::int32_t c = 1; c <= ntc; ++c) {
      double m = beam * shape(s, c, ntc);
      // This extra draw comes before the one in noisy_count; swapping them would change the counts
      // that follow.
      if (s == noisy) m *= 0.2 + 1.6 * n.uniform();
      if (s == weak && r >= 3) m *= 0.5;
      if (s == hot && r == 3) m *= 3.0;
      if (s == huge) m *= 1000.0;
      x[static_cast<std::size_t>(c)] = noisy_count(n, m);
    }
    // The gap is cut after the channels were drawn, so the spectra behind this one keep the same
    // random numbers.
    if (s == ref_gaps && r == 1) {
      for (std::int32_t c = 10; c <= 20 && c <= ntc; ++c) x[static_cast<std::size_t>(c)] = 0;
    }
  }
  // No bounds check: the spectrum must exist in the case, so nspec may not fall below the fault
  // numbers used here.
  auto at = [&](std::int32_t s, std::int32_t c) -> std::int32_t& {
    return sp[static_cast<std::size_t>(s)][static_cast<std::size_t>(c)];
  };
  // These faults alter finished counts in single channels, with no draw. With 300 channels they
  // fall on channel 150 in run 1, 100 in run 2, and 75 and 225 in run 4.
  if (r == 1) at(spiky_ref, ntc / 2) *= 5;
  if (r == 2) at(spiky_dip, ntc / 3) /= 10;
  if (r == 4) {
    at(spiky_two, ntc / 4) *= 4;
    at(spiky_two, (3 * ntc) / 4) *= 4;
  }
  return sp;
}

}  // namespace

// Takes a sample run of the right size and replaces its time boundaries, numbers, counts and
// compression flag. r must lie between 1 and the number of entries in pc.compressed, since r - 1
// indexes it unchecked.
RawRun perf_run(const PerfCase& pc, std::int32_t r) {
  RawRun run = sample_run(pc.nspec, pc.nspec, pc.ntc, 1);
  // Channels of slowly varying widths.
  run.tcb[0] = 32000;
  // Boundaries rise by 3200 to 3392 per channel, so widths differ but are never zero or negative;
  // the second boundary is 32000 + 3232 = 35232.
  for (std::size_t i = 1; i < run.tcb.size(); ++i) {
    run.tcb[i] = run.tcb[i - 1] + 3200 + 32 * static_cast<std::int32_t>(i % 7);
  }
  run.run_number = 1000 + r;
  run.rpb[10] = 5000 + r;
  run.counts = run_counts(pc, r);
  run.compression = pc.compressed[static_cast<std::size_t>(r - 1)] ? 1 : 0;
  return run;
}

namespace {

std::string control(const PerfCase& pc) {
  // The all-plain case searches with a positive threshold (spikes fixed),
  // the others with a negative one over a narrower range.
  const bool plain = pc.compressed[0] == false && pc.compressed.back() == false;
  std::string s =
      "'x' '!' 'xx_'\n"
      "TESTINST !\n"
      "output identity case " + pc.name + " ! notes\n"
      "data/ !\n"
      "none !\n"
      "groups.dat !\n"
      "1\n" +
      std::string(plain ? "0 0\n5.0\n" : "5 -3\n-4.0\n") +
      "3.0 10.0\n"
      "1\n";
  // The run names carry no directory here; they must match the files that write_perf_case puts
  // under data/.
  for (std::size_t r = 1; r <= pc.compressed.size(); ++r) {
    s += "run" + std::to_string(r) + ".raw 1 !\n";
  }
  return s;
}

}  // namespace

std::vector<std::string> write_perf_case(const PerfCase& pc) {
  std::vector<std::string> names;
  // Must come before the first write_raw. A directory that already exists is not an error, so a
  // case can be written again in the same place.
  std::filesystem::create_directory("data");
  for (std::int32_t r = 1; r <= static_cast<std::int32_t>(pc.compressed.size()); ++r) {
    const std::string name = "data/run" + std::to_string(r) + ".raw";
    write_raw(name, perf_run(pc, r));
    names.push_back(name);
  }
  // Three groups; the first number of a group line says how many numbers follow, taken as pairs of
  // first and last spectrum. The third group is 401 to 500 and 501 to nspec, and spectrum 1 is in
  // none of them.
  write_file("groups.dat", "3\n2 2 200\n2 201 400\n4 401 500 501 " + std::to_string(pc.nspec) + "\n");
  names.push_back("groups.dat");
  write_file("morlavine.dat", control(pc));
  names.push_back("morlavine.dat");
  return names;
}

// ---- SHA-256 ------------------------------------------------------------

namespace {

// The standard SHA-256 round constants, used in order, one per round of block.
constexpr std::array<std::uint32_t, 64> k256 = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes exactly 64 bytes from p into h. The state carries over from call to call, so the blocks of
// a message must be passed in order.
void block(std::array<std::uint32_t, 8>& h, const unsigned char* p) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read with the high byte first, whatever the byte order of the machine.
    w[i] = (static_cast<std::uint32_t>(p[4 * i]) << 24) | (static_cast<std::uint32_t>(p[4 * i + 1]) << 16) |
           (static_cast<std::uint32_t>(p[4 * i + 2]) << 8) | static_cast<std::uint32_t>(p[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // Unsigned sums wrap modulo 2^32, as the algorithm requires.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k256[static_cast<std::size_t>(i)] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

}  // namespace

// Hashes the whole 64-byte blocks in place, then the remainder, padded in a local buffer.
std::string sha256_hex(const std::string& bytes) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) block(h, p + i);
  // Starts as zeros, which serve as the padding between the end mark and the length.
  unsigned char tail[128] = {};
  const std::size_t rest = n - i;
  for (std::size_t k = 0; k < rest; ++k) tail[k] = p[i + k];
  tail[rest] = 0x80;
  // The mark and the 8-byte length need 9 bytes: 55 left over still fit in one block, 56 need a
  // second.
  const std::size_t len = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  // The length is in bits, high byte first: for 3 bytes of input the last byte of the block is 24.
  for (int k = 0; k < 8; ++k) tail[len - 1 - static_cast<std::size_t>(k)] = static_cast<unsigned char>(bits >> (8 * k));
  block(h, tail);
  if (len == 128) block(h, tail + 64);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint32_t v : h) {
    // Takes the high four bits first and keeps leading zeros, so a word always gives eight digits.
    for (int k = 28; k >= 0; k -= 4) out += hex[(v >> k) & 0xF];
  }
  return out;
}
