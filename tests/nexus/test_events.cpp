// The histogramming of events: the channel rule at its edges, the table's
// channel against a plain binary search for every kind of time, the rows by
// detector number, and the tally of numbers no row lists whatever the
// events are split into.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "nexus/events.h"

namespace {

std::vector<float> linear(float lo, float step, int n) {
  std::vector<float> b;
  for (int k = 0; k <= n; ++k) b.push_back(lo + step * static_cast<float>(k));
  return b;
}

std::vector<float> logarithmic(double lo, double factor, int n) {
  std::vector<float> b;
  double x = lo;
  for (int k = 0; k <= n; ++k, x *= factor) b.push_back(static_cast<float>(x));
  return b;
}

template <class T>
std::int32_t both(const ChannelTable& t, T v) {
  const std::vector<float> b_only(t.b.begin(), t.b.begin() + static_cast<std::ptrdiff_t>(t.ends));
  const std::int32_t a = channel_of(t, v), b = channel_by_search(b_only, v);
  EXPECT_EQ(a, b) << "time " << v;
  if constexpr (std::is_same_v<T, float>) {
    EXPECT_FALSE(t.small32.empty());
    EXPECT_EQ(small_channel_of(t, v), b) << "time " << v << " by the 16-bit cells";
  }
  return a;
}

TEST(EventChannels, EdgesOfTheRule) {
  ChannelTable t;
  build_channel_table({1000.0f, 1100.0f, 1200.0f, 1300.0f}, t);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    double time;
    std::int32_t channel;
  };
  const Case cases[] = {
      {"on the first boundary", 1000.0, 1},
      {"on an inner boundary: the channel above", 1100.0, 2},
      {"just below an inner boundary", std::nextafter(1100.0f, 0.0f), 1},
      {"on the last boundary", 1300.0, 0},
      {"just below the last boundary", std::nextafter(1300.0f, 0.0f), 3},
      {"below the first", 999.0, 0},
      {"negative", -1100.0, 0},
      {"zero", 0.0, 0},
      {"NaN", nan, 0},
      {"infinite", inf, 0},
      {"minus infinite", -inf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(both(t, static_cast<float>(c.time)), c.channel);
    EXPECT_EQ(both(t, c.time), c.channel);
  }
  // A 64-bit time is compared with the boundary widened, not rounded to 32
  // bits first: just below 1100 it is in channel 1, though it rounds to 1100.
  const double below = std::nextafter(1100.0, 0.0);
  EXPECT_EQ(static_cast<float>(below), 1100.0f);
  EXPECT_EQ(both(t, below), 1);
  EXPECT_EQ(both(t, static_cast<float>(below)), 2);
  // A boundary that no 32-bit real holds exactly: the 32-bit boundary counts.
  ChannelTable odd;
  build_channel_table({0.1f, 0.2f, 0.3f}, odd);
  EXPECT_EQ(both(odd, 0.1), 0);  // 0.1 lies below 0.1f
  EXPECT_EQ(both(odd, static_cast<double>(0.1f)), 1);
  // Boundaries through zero: -0 lies on the boundary 0.
  ChannelTable zero;
  build_channel_table({-1.0f, 0.0f, 1.0f}, zero);
  EXPECT_EQ(both(zero, -0.0f), 2);
  EXPECT_EQ(both(zero, -0.0), 2);
  EXPECT_EQ(both(zero, std::nextafter(0.0f, -1.0f)), 1);
  ChannelTable minus_zero;
  build_channel_table({-0.0f, 1.0f}, minus_zero);
  EXPECT_EQ(both(minus_zero, 0.0f), 1);
  EXPECT_EQ(both(minus_zero, -0.0), 1);
}

// Times of every kind: each boundary and its neighbours, uniform times over
// and around the channels, and any bit pattern at all (NaNs, infinities,
// subnormals, both signs).
template <class T, class Bits>
void agree_everywhere(const std::vector<float>& b, std::mt19937_64& rng) {
  ChannelTable t;
  build_channel_table(b, t);
  std::vector<T> times;
  for (float x : b)
    for (T v : {static_cast<T>(x), std::nextafter(static_cast<T>(x), T(-1e30)),
                std::nextafter(static_cast<T>(x), T(1e30)),
                static_cast<T>(std::nextafter(x, -1e30f)), static_cast<T>(std::nextafter(x, 1e30f))})
      times.push_back(v);
  const double lo = b.front(), hi = b.back(), span = hi - lo;
  std::uniform_real_distribution<double> over(lo - 0.1 * span, hi + 0.1 * span);
  for (int i = 0; i < 200000; ++i) times.push_back(static_cast<T>(over(rng)));
  for (int i = 0; i < 100000; ++i) {
    const Bits bits = static_cast<Bits>(rng());
    T v;
    std::memcpy(&v, &bits, sizeof v);
    times.push_back(v);
  }
  std::size_t wrong = 0, wrong_small = 0;
  for (T v : times) {
    const std::int32_t want = channel_by_search(b, v);
    if (channel_of(t, v) != want && ++wrong < 5)
      ADD_FAILURE() << "time " << v << ": table " << channel_of(t, v) << ", search " << want;
    if constexpr (std::is_same_v<T, float>) {
      if (small_channel_of(t, v) != want && ++wrong_small < 5)
        ADD_FAILURE() << "time " << v << ": 16-bit cells " << small_channel_of(t, v)
                      << ", search " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(wrong_small, 0u);
  if constexpr (std::is_same_v<T, float>) {
    EXPECT_FALSE(t.small32.empty());
    EXPECT_LE(t.small32.size(), std::size_t{1} << 16);
  }
}

TEST(EventChannels, TableGivesTheChannelOfAPlainSearch) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<float>> sets = {
      linear(1000.0f, 10.0f, 1500),           // linear
      logarithmic(2000.0, 1.0005, 2000),       // logarithmic
      logarithmic(1.0, 1.01, 7499),            // wide range, the most channels
      linear(-50.0f, 0.5f, 300),               // through zero
      {5.0f, 6.0f},                            // one channel
      logarithmic(1e-30, 1.5, 300),            // subnormal times to huge ones
      {1.0f, std::nextafter(1.0f, 2.0f), 1.5f, 2.0f, 1e6f},  // neighbours by one ulp
  };
  // Bunches of boundaries a few ulps apart far from one another: 16-bit
  // cells crowded whatever their size.
  std::vector<float> bunched;
  for (int g = 0; g < 40; ++g) {
    float x = 100.0f * static_cast<float>(g + 1);
    for (int k = 0; k < 6; ++k, x = std::nextafter(x, 1e30f)) bunched.push_back(x);
  }
  sets.push_back(bunched);
  std::vector<float> irregular = {0.0f};  // random widths, some tiny, some huge
  std::exponential_distribution<double> width(0.01);
  for (int k = 0; k < 3000; ++k) {
    float next = static_cast<float>(irregular.back() + (k % 97 == 0 ? 1e5 : width(rng)));
    if (!(next > irregular.back())) next = std::nextafter(irregular.back(), 1e30f);
    irregular.push_back(next);
  }
  sets.push_back(irregular);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE("boundary set " + std::to_string(i));
    agree_everywhere<float, std::uint32_t>(sets[i], rng);
    agree_everywhere<double, std::uint64_t>(sets[i], rng);
  }
}

TEST(EventMap, RowsByDetectorNumber) {
  EventMap m;
  std::int64_t twice = 0, a = 0, b = 0;
  // Two detectors per row, 0 an empty place; the same number twice in one row is one.
  ASSERT_TRUE(build_event_map({11, 12, 21, 0, 31, 31}, 2, m, twice, a, b));
  EXPECT_EQ(row_of(m, 11), 0);
  EXPECT_EQ(row_of(m, 12), 0);
  EXPECT_EQ(row_of(m, 21), 1);
  EXPECT_EQ(row_of(m, 31), 2);
  for (std::int64_t none : std::vector<std::int64_t>{0, -5, 13, 10, 32, INT64_MIN, INT64_MAX}) EXPECT_EQ(row_of(m, none), -1) << none;
  // Numbers far apart are searched rather than tabled.
  ASSERT_TRUE(build_event_map({5, 4000000000LL, 7}, 1, m, twice, a, b));
  EXPECT_TRUE(m.dense.empty());
  EXPECT_EQ(row_of(m, 4000000000LL), 1);
  EXPECT_EQ(row_of(m, 7), 2);
  EXPECT_EQ(row_of(m, 6), -1);
  // One number in two rows is refused, with both rows.
  EXPECT_FALSE(build_event_map({1, 2, 3, 2}, 1, m, twice, a, b));
  EXPECT_EQ(twice, 2);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 3);
}

// The counts and the tally of numbers no row lists are the same however the
// events are cut into pieces, the pieces' tallies added in order.
TEST(EventCounting, SameWhateverThePieces) {
  EventMap m;
  std::int64_t twice = 0, a = 0, b = 0;
  ASSERT_TRUE(build_event_map({1, 2, 3, 4, 5, 6}, 2, m, twice, a, b));  // rows of two
  ChannelTable ch;
  build_channel_table(linear(0.0f, 1.0f, 10), ch);
  std::mt19937_64 rng(3);
  std::vector<std::int32_t> ids;
  std::vector<float> tofs;
  for (int i = 0; i < 20000; ++i) {
    ids.push_back(static_cast<std::int32_t>(rng() % 12) - 1);  // -1 .. 10; 1 .. 6 listed
    tofs.push_back(static_cast<float>(rng() % 1300) / 100.0f - 1.0f);
  }
  const std::int64_t ntc = 10;
  auto count = [&](std::vector<std::size_t> cuts, std::int64_t row0, std::int64_t rows) {
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(rows * ntc), 0);
    EventTarget to;
    to.map = &m;
    to.channels = &ch;
    to.row0 = row0;
    to.rows = rows;
    to.counts = counts.data();
    EventTally all;
    cuts.push_back(ids.size());
    std::size_t from = 0;
    for (std::size_t c : cuts) {
      EventTally part;
      count_events(to, ids.data() + from, tofs.data() + from, c - from, part);
      add_tally(all, part);
      from = c;
    }
    return std::make_pair(counts, all);
  };
  const auto whole = count({}, 0, 3);
  const auto cut = count({1, 2, 777, 5000, 19999}, 0, 3);
  EXPECT_EQ(whole.first, cut.first);
  EXPECT_EQ(whole.second.unlisted, cut.second.unlisted);
  EXPECT_EQ(whole.second.first, cut.second.first);
  EXPECT_EQ(whole.second.first.size(), unlisted_shown);
  // The first numbers in the order of the events.
  std::vector<std::int64_t> want;
  for (std::int32_t id : ids)
    if ((id < 1 || id > 6) && want.size() < unlisted_shown &&
        std::find(want.begin(), want.end(), id) == want.end())
      want.push_back(id);
  EXPECT_EQ(whole.second.first, want);
  // Row 1 alone counts what the whole counts in row 1 (channel by channel,
  // every third word of the whole), and no event less.
  const auto row1 = count({}, 1, 1);
  for (std::int64_t c = 0; c < ntc; ++c)
    EXPECT_EQ(row1.first[static_cast<std::size_t>(c)], whole.first[static_cast<std::size_t>(c * 3 + 1)]) << c;
  std::uint64_t in_row1 = 0;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if ((ids[i] == 3 || ids[i] == 4) && tofs[i] >= 0.0f && tofs[i] < 10.0f) ++in_row1;
  std::uint64_t counted = 0;
  for (std::uint32_t c : row1.first) counted += c;
  EXPECT_EQ(counted, in_row1);
}

}  // namespace
