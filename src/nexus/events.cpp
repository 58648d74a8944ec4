#include "nexus/events.h"

#include <algorithm>
#include <cmath>

namespace {

// The finest cells whose number stays within `most`.
template <class Key>
void build_cells(const std::vector<Key>& keys, std::size_t most, std::uint64_t& lo, int& shift,
                 std::vector<std::uint32_t>& cells) {
  lo = keys.front();
  const std::uint64_t span = static_cast<std::uint64_t>(keys.back() - keys.front());
  shift = 0;
  while (shift < 63 && (span >> shift) + 1 > most) ++shift;
  const std::uint64_t n = (span >> shift) + 1;
  cells.assign(static_cast<std::size_t>(n), 0);
  for (std::uint64_t c = 0; c < n; ++c) {
    const std::uint64_t first = static_cast<std::uint64_t>(keys.front()) + (c << shift);
    // The cell's keys run from first to first + 2^shift - 1, none beyond
    // the largest boundary's (no time at or above it is looked up).
    const std::uint64_t last_off = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t top = static_cast<std::uint64_t>(keys.back());
    const std::uint64_t last = top - first < last_off ? top : first + last_off;
    const auto at_or_below = static_cast<std::uint32_t>(
        std::upper_bound(keys.begin(), keys.end(), static_cast<Key>(first)) - keys.begin());
    const auto through_last = static_cast<std::uint32_t>(
        std::upper_bound(keys.begin(), keys.end(), static_cast<Key>(last)) - keys.begin());
    cells[static_cast<std::size_t>(c)] = at_or_below | ((through_last - at_or_below) << 16);
  }
}

template <class T>
std::int32_t search(const std::vector<float>& b, T t) {
  if (!(t >= static_cast<T>(b.front()) && t < static_cast<T>(b.back()))) return 0;
  std::size_t lo = 0, hi = b.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (static_cast<T>(b[mid]) <= t) lo = mid + 1;
    else hi = mid;
  }
  return static_cast<std::int32_t>(lo);
}

}  // namespace

void build_channel_table(const std::vector<float>& b, ChannelTable& t) {
  t.b = b;
  t.bd.assign(b.begin(), b.end());
  t.ends = b.size();
  // Cells: some sixteen per channel, at least 4096, at most 2^18.
  const std::size_t most = std::clamp<std::size_t>(16 * b.size(), 4096, 1u << 18);
  std::vector<std::uint32_t> k32(b.size());
  std::vector<std::uint64_t> k64(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    k32[i] = time_key(b[i]);
    k64[i] = time_key(static_cast<double>(b[i]));
  }
  build_cells(k32, most, t.lo32, t.shift32, t.cell32);
  build_cells(k64, most, t.lo64, t.shift64, t.cell64);
  // Two boundaries at infinity after the last, read but never passed.
  for (int i = 0; i < 2; ++i) {
    t.b.push_back(HUGE_VALF);
    t.bd.push_back(HUGE_VAL);
  }
}

std::int32_t channel_by_search(const std::vector<float>& b, float t) { return search(b, t); }
std::int32_t channel_by_search(const std::vector<float>& b, double t) { return search(b, t); }

bool build_event_map(const std::vector<std::int64_t>& numbers, std::int64_t k, EventMap& m,
                     std::int64_t& twice, std::int64_t& row_a, std::int64_t& row_b,
                     std::int64_t lowest) {
  m = EventMap();
  std::vector<std::pair<std::int64_t, std::int32_t>> all;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] >= lowest)
      all.emplace_back(numbers[i], static_cast<std::int32_t>(static_cast<std::int64_t>(i) / k));
  std::sort(all.begin(), all.end());
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i].first == all[i - 1].first) {
      if (all[i].second == all[i - 1].second) continue;  // twice in one row: one row all the same
      twice = all[i].first;
      row_a = all[i - 1].second;
      row_b = all[i].second;
      return false;
    }
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.empty()) return true;
  const std::int64_t lo = all.front().first, hi = all.back().first;
  // A table by number when the numbers lie close enough (at most 4 Mi
  // places), else a search among them.
  if (hi - lo < (1 << 22)) {
    m.id_min = lo;
    m.dense.assign(static_cast<std::size_t>(hi - lo + 1), -1);
    for (const auto& [id, row] : all) m.dense[static_cast<std::size_t>(id - lo)] = row;
  } else {
    m.sparse = std::move(all);
  }
  return true;
}

void add_tally(EventTally& into, const EventTally& later) {
  into.unlisted += later.unlisted;
  for (std::int64_t id : later.first) {
    if (into.first.size() >= unlisted_shown) break;
    if (std::find(into.first.begin(), into.first.end(), id) == into.first.end())
      into.first.push_back(id);
  }
}

namespace {

[[gnu::cold, gnu::noinline]] void note_unlisted(EventTally& tally, std::int64_t id) {
  ++tally.unlisted;
  if (tally.first.size() < unlisted_shown &&
      std::find(tally.first.begin(), tally.first.end(), id) == tally.first.end())
    tally.first.push_back(id);
}

}  // namespace

namespace {

enum class Rows { every, table, search };

template <Rows how, bool positive, bool scaled, class I, class T>
void count_with(const EventTarget& to, const I* ids, const T* tof, std::size_t n,
                EventTally& tally) {
  const EventMap& map = *to.map;
  Channels<T> ch = channels_of(*to.channels, T(0));
  if constexpr (positive) ch = positive_keys(ch);
  const std::uint64_t row0 = static_cast<std::uint64_t>(to.row0);
  const std::uint64_t rows = static_cast<std::uint64_t>(to.rows);
  const T factor = static_cast<T>(to.factor);
  std::uint32_t* const counts = to.counts;
  const std::int32_t* const table = map.dense.data();
  const std::uint64_t span = map.dense.size();
  const std::uint64_t id0 = static_cast<std::uint64_t>(map.id_min);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t id = static_cast<std::int64_t>(ids[i]);
    std::int32_t row = 0;
    if constexpr (how == Rows::table) {
      const std::uint64_t off = static_cast<std::uint64_t>(id) - id0;
      row = off < span ? table[off] : -1;
    } else if constexpr (how == Rows::search) {
      row = row_of(map, id);
    }
    if (row < 0) {
      note_unlisted(tally, id);
      continue;
    }
    const std::uint64_t r = static_cast<std::uint64_t>(row) - row0;
    if (r >= rows) continue;
    T t = tof[i];
    if constexpr (scaled) t *= factor;
    const std::int32_t c = channel_in<positive>(ch, t);
    if (c > 0) ++counts[static_cast<std::uint64_t>(c - 1) * rows + r];
  }
}

template <Rows how, class I, class T>
void count_how(const EventTarget& to, const I* ids, const T* tof, std::size_t n,
               EventTally& tally) {
  const bool positive = to.channels->b.front() > 0.0f, scaled = to.factor != 1.0;
  if (positive && !scaled) count_with<how, true, false>(to, ids, tof, n, tally);
  else if (positive) count_with<how, true, true>(to, ids, tof, n, tally);
  else if (!scaled) count_with<how, false, false>(to, ids, tof, n, tally);
  else count_with<how, false, true>(to, ids, tof, n, tally);
}

}  // namespace

template <class I, class T>
void count_events(const EventTarget& to, const I* ids, const T* tof, std::size_t n,
                  EventTally& tally) {
  if (to.map->every) count_how<Rows::every>(to, ids, tof, n, tally);
  else if (!to.map->dense.empty()) count_how<Rows::table>(to, ids, tof, n, tally);
  else count_how<Rows::search>(to, ids, tof, n, tally);
}

template void count_events<std::int32_t, float>(const EventTarget&, const std::int32_t*, const float*, std::size_t, EventTally&);
template void count_events<std::int32_t, double>(const EventTarget&, const std::int32_t*, const double*, std::size_t, EventTally&);
template void count_events<std::uint32_t, float>(const EventTarget&, const std::uint32_t*, const float*, std::size_t, EventTally&);
template void count_events<std::uint32_t, double>(const EventTarget&, const std::uint32_t*, const double*, std::size_t, EventTally&);
template void count_events<std::int64_t, float>(const EventTarget&, const std::int64_t*, const float*, std::size_t, EventTally&);
template void count_events<std::int64_t, double>(const EventTarget&, const std::int64_t*, const double*, std::size_t, EventTally&);
template void count_events<std::uint64_t, float>(const EventTarget&, const std::uint64_t*, const float*, std::size_t, EventTally&);
template void count_events<std::uint64_t, double>(const EventTarget&, const std::uint64_t*, const double*, std::size_t, EventTally&);
