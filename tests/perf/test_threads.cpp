// Loops split across threads: every item in exactly one piece, whatever the
// number of threads, and the number of threads from MORLAVINE_THREADS.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "threads/threads.h"

namespace {

// Sets the number of threads for one test and reads the environment again
// at its end.
struct Threads {
  explicit Threads(std::int32_t n) { set_thread_count(n); }
  ~Threads() { set_thread_count(0); }
};

}  // namespace

TEST(ForPieces, EveryItemOnceInPiecesOfTheGivenSize) {
  struct Case {
    std::int32_t n, piece, threads;
  } const cases[] = {{0, 8, 4},    {1, 8, 4},     {7, 8, 4},     {8, 8, 4},         {9, 8, 4},
                     {1000, 7, 3}, {1000, 7, 1},  {1000, 0, 2},  {100000, 16, 8},   {2248, 8, 15},
                     {33, 1, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " items, pieces of " + std::to_string(c.piece) + ", " +
                 std::to_string(c.threads) + " threads");
    Threads t(c.threads);
    const std::int32_t piece = c.piece < 1 ? 1 : c.piece;
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.n));
    std::atomic<int> bad_piece{0};
    for_pieces(c.n, c.piece, [&](std::int32_t begin, std::int32_t end) {
      if (begin % piece != 0 || end - begin < 1 || end - begin > piece ||
          (end != c.n && end - begin != piece)) {
        bad_piece.fetch_add(1);
      }
      for (std::int32_t i = begin; i < end; ++i) seen[static_cast<std::size_t>(i)].fetch_add(1);
    });
    EXPECT_EQ(bad_piece.load(), 0);
    std::int32_t wrong = 0;
    for (const auto& s : seen) wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0);
  }
}

TEST(ForPieces, OneThreadTakesThePiecesInOrderInTheCallingThread) {
  Threads t(1);
  std::vector<std::int32_t> begins;
  for_pieces(50, 8, [&](std::int32_t begin, std::int32_t) { begins.push_back(begin); });
  EXPECT_EQ(begins, (std::vector<std::int32_t>{0, 8, 16, 24, 32, 40, 48}));
}

// Short loops one after another: a worker that comes late to one must not
// take a piece of the next with the earlier loop's work.
TEST(ForPieces, ManyShortLoopsInARow) {
  Threads t(8);
  std::int64_t total = 0;
  for (std::int32_t loop = 0; loop < 3000; ++loop) {
    const std::int32_t n = 1 + loop % 37;
    std::vector<std::int32_t> out(static_cast<std::size_t>(n), 0);
    for_pieces(n, 2, [&](std::int32_t begin, std::int32_t end) {
      for (std::int32_t i = begin; i < end; ++i) out[static_cast<std::size_t>(i)] = loop + i;
    });
    for (std::int32_t i = 0; i < n; ++i) total += out[static_cast<std::size_t>(i)] - loop - i;
  }
  EXPECT_EQ(total, 0);
}

TEST(ForPieces, ALoopInsideAPieceRunsInItsThread) {
  Threads t(4);
  std::vector<std::int32_t> sums(64, 0);
  for_pieces(64, 1, [&](std::int32_t begin, std::int32_t) {
    std::int32_t sum = 0;
    for_pieces(10, 3, [&](std::int32_t b, std::int32_t e) {
      for (std::int32_t i = b; i < e; ++i) sum += i;
    });
    sums[static_cast<std::size_t>(begin)] = sum;
  });
  EXPECT_EQ(sums, std::vector<std::int32_t>(64, 45));
}

// A piece that throws (memory that cannot be had, say): the call throws
// what the first throwing piece in order threw, whatever the thread count,
// and the pool is ready for the next loop.
TEST(ForPieces, APieceThatThrowsIsThrownByTheCall) {
  for (const std::int32_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    Threads t(threads);
    std::string caught;
    try {
      for_pieces(400, 4, [&](std::int32_t begin, std::int32_t) {
        if (begin == 40 || begin == 200 || begin == 396) throw std::runtime_error(std::to_string(begin));
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "40");
    std::atomic<int> items{0};
    for_pieces(400, 4, [&](std::int32_t begin, std::int32_t end) { items.fetch_add(end - begin); });
    EXPECT_EQ(items.load(), 400);
  }
}

TEST(ThreadCount, FromTheEnvironment) {
  unsetenv("MORLAVINE_THREADS");
  set_thread_count(0);
  const std::int32_t all = thread_count();  // the CPUs this process may run on
  EXPECT_GE(all, 1);
  struct Case {
    const char* value;
    std::int32_t threads;  // 0: the default, with a warning
  } const cases[] = {{"1", 1},   {"3", 3},  {"256", 256}, {"0", 0},   {"-2", 0},
                     {"257", 0}, {"", 0},   {"3x", 0},    {"four", 0}, {" 8", 8},
                     {"8 ", 8},  {" 8\t", 8}, {" ", 0},    {"8 8", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MORLAVINE_THREADS=\"") + c.value + "\"");
    setenv("MORLAVINE_THREADS", c.value, 1);
    set_thread_count(0);
    testing::internal::CaptureStderr();
    const std::int32_t got = thread_count();
    thread_count();  // read once: no second warning
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.threads != 0) {
      EXPECT_EQ(got, c.threads);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(got, all);
      EXPECT_EQ(err, std::string("morlavine_new: warning: MORLAVINE_THREADS=\"") + c.value +
                         "\" is not a number of threads from 1 to 256; " + std::to_string(all) +
                         " threads are used\n");
    }
  }
  unsetenv("MORLAVINE_THREADS");
  set_thread_count(0);
}
