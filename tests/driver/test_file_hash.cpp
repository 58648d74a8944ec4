// The content hash of files: a file of one piece hashes as the library
// hashes its bytes, a longer one as the hash of its pieces' hashes; the
// same at every thread count, and every failure said.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/file_hash.h"
#include "support/support.h"
#include "threads/threads.h"

namespace {

std::string hex(XXH128_hash_t h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : c.digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The hash as documented, formed here from the bytes in memory.
std::string expected(const std::string& bytes, std::uint64_t piece) {
  if (bytes.size() <= piece) return hex(XXH3_128bits(bytes.data(), bytes.size()));
  std::string joined;
  for (std::uint64_t at = 0; at < bytes.size(); at += piece) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data() + at, std::min<std::uint64_t>(piece, bytes.size() - at)));
    joined.append(reinterpret_cast<const char*>(c.digest), sizeof c.digest);
  }
  return hex(XXH3_128bits(joined.data(), joined.size()));
}

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(FileHash, EmptyFileIsTheHashOfNoBytes) {
  TempDir dir;
  write_file("empty", "");
  const std::vector<FileHash> h = hash_files({"empty"});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].hex, "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(h[0].size, 0u);
}

// Sizes about the piece and read boundaries (a read takes at most 1 MiB).
TEST(FileHash, PiecesAsDocumentedAtEveryThreadCount) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t piece;
  };
  const std::uint64_t mib = 1u << 20;
  const Case cases[] = {
      {1, 7},           {7, 7},          {8, 7},          {15, 7},        {1000, 1},
      {3 * mib + 5, 2 * mib + 3},        {2 * mib, mib},  {mib + 1, content_piece_bytes},
      {5 * mib - 1, 3 * mib},
  };
  std::vector<std::string> paths;
  std::vector<std::string> want;
  unsigned seed = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(seed);
    const std::string b = bytes_of(c.size, seed++);
    write_file(name, b);
    paths.push_back(name);
    want.push_back(expected(b, c.piece));
  }
  for (std::int32_t threads : {1, 3, 8}) {
    set_thread_count(threads);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::vector<FileHash> h = hash_files({paths[i]}, cases[i].piece);
      EXPECT_EQ(h[0].hex, want[i]) << paths[i] << " of " << cases[i].size << " bytes in pieces of "
                                   << cases[i].piece << ", " << threads << " threads";
      EXPECT_EQ(h[0].size, cases[i].size);
    }
  }
  set_thread_count(0);
}

// Several files at once, one of them twice and one missing: each gets its
// own hash in order, the missing one its reason.
TEST(FileHash, ManyFilesAtOnce) {
  TempDir dir;
  const std::string a = bytes_of(100000, 1), b = bytes_of(30, 2);
  write_file("a", a);
  write_file("b", b);
  const std::vector<FileHash> h = hash_files({"a", "missing", "b", "a"}, 4096);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].hex, expected(a, 4096));
  EXPECT_EQ(h[1].hex, "");
  EXPECT_FALSE(h[1].why.empty());
  EXPECT_EQ(h[2].hex, expected(b, 4096));
  EXPECT_EQ(h[3].hex, h[0].hex);
  EXPECT_NE(h[0].hex, expected(a, 8192));
  EXPECT_TRUE(hash_files({}).empty());
}

// More files than are held open at a time: every one its own hash.
TEST(FileHash, HundredsOfFiles) {
  TempDir dir;
  std::vector<std::string> paths, want;
  std::vector<std::uint64_t> sizes;
  for (unsigned i = 0; i < 300; ++i) {
    paths.push_back("r" + std::to_string(i));
    const std::string b = bytes_of(5000 + i, i);
    write_file(paths.back(), b);
    want.push_back(expected(b, 4096));
    sizes.push_back(b.size());
  }
  paths.push_back(paths[7]);
  want.push_back(want[7]);
  sizes.push_back(sizes[7]);
  const std::vector<FileHash> h = hash_files(paths, 4096);
  ASSERT_EQ(h.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(h[i].hex, want[i]) << paths[i];
    EXPECT_EQ(h[i].size, sizes[i]) << paths[i];
  }
}

TEST(FileHash, ADirectoryIsNotHashed) {
  TempDir dir;
  std::filesystem::create_directory("sub");
  const std::vector<FileHash> h = hash_files({"sub"});
  EXPECT_EQ(h[0].hex, "");
  EXPECT_FALSE(h[0].why.empty());
}

}  // namespace

// Worked out apart, on threads of their own, files of several pieces get
// the hashes they get on the loops' threads; given up, a file gets no hash
// but its reason.
TEST(FileHash, ApartAsOnTheLoops) {
  TempDir dir;
  const std::string big = bytes_of(2 * content_piece_bytes + 12345, 7);
  write_file("big", big);
  write_file("small", bytes_of(1000, 8));
  const std::vector<std::string> paths{"big", "small", "big", "missing"};
  const std::vector<FileHash> loops = hash_files(paths);
  EXPECT_EQ(loops[0].hex, expected(big, content_piece_bytes));
  for (std::int32_t threads : {1, 3}) {
    const std::vector<FileHash> apart = hash_files_apart(paths, threads);
    ASSERT_EQ(apart.size(), loops.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(apart[i].hex, loops[i].hex) << paths[i] << ", " << threads << " threads";
      EXPECT_EQ(apart[i].size, loops[i].size) << paths[i];
      EXPECT_EQ(apart[i].why, loops[i].why) << paths[i];
    }
  }
  give_up_hashes_apart(true);
  const std::vector<FileHash> given_up = hash_files_apart({"big"}, 2);
  give_up_hashes_apart(false);
  EXPECT_EQ(given_up[0].hex, "");
  EXPECT_FALSE(given_up[0].why.empty());
  // Given up no longer: hashed again.
  EXPECT_EQ(hash_files_apart({"big"}, 2)[0].hex, loops[0].hex);
}
