// Events histogrammed into time channels: the channel of a time of flight,
// the spectrum row of a detector number, and the loop that counts a run of
// events into the rows of a block.
//
// The channel rule: an event lies in channel j (1 .. ntc) when
// b[j-1] <= t < b[j], the boundaries b taken as 32-bit reals and compared
// in the precision of the event's time t (a 64-bit time against the
// boundary widened to 64 bits). A time below the first boundary, at or above
// the last, or NaN lies in no channel (0).
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// The channel of a time through a table on the time axis. The axis is the
// times' bit patterns in order (a time's key): a cell is a fixed run of
// keys, which spans equal times within one power of two and doubles with
// each, so that linear and logarithmic channels alike get about one
// boundary per cell. A cell with boundaries inside it is searched among
// those alone.
struct ChannelTable {
  std::vector<float> b;    // the ntc + 1 boundaries
  std::vector<double> bd;  // the same, widened
  // Per cell: the number of boundaries at or below its first key (low 16
  // bits) and the number of boundaries inside it (high 16 bits).
  std::uint64_t lo32 = 0, lo64 = 0;
  int shift32 = 0, shift64 = 0;
  std::vector<std::uint32_t> cell32, cell64;
};

// The table of `b` (increasing, finite, at least 2, at most 65535 values).
void build_channel_table(const std::vector<float>& b, ChannelTable& t);

// A time's key: its bit pattern ordered as the times are (-0 as +0).
inline std::uint32_t time_key(float t) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(t + 0.0f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
inline std::uint64_t time_key(double t) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(t + 0.0);
  return (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
}

inline std::int32_t channel_of(const ChannelTable& c, float t) {
  const float* b = c.b.data();
  const std::size_t nb = c.b.size();
  if (!(t >= b[0] && t < b[nb - 1])) return 0;
  const std::uint32_t cell = c.cell32[(time_key(t) - c.lo32) >> c.shift32];
  std::uint32_t k = cell & 0xffffu, n = cell >> 16;
  if (n > 8) {
    std::uint32_t lo = k, hi = k + n;  // boundaries lo .. hi - 1 may lie at or below t
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (b[mid] <= t) lo = mid + 1;
      else hi = mid;
    }
    return static_cast<std::int32_t>(lo);
  }
  while (n > 0 && b[k] <= t) ++k, --n;
  return static_cast<std::int32_t>(k);
}

inline std::int32_t channel_of(const ChannelTable& c, double t) {
  const double* b = c.bd.data();
  const std::size_t nb = c.bd.size();
  if (!(t >= b[0] && t < b[nb - 1])) return 0;
  const std::uint32_t cell = c.cell64[(time_key(t) - c.lo64) >> c.shift64];
  std::uint32_t k = cell & 0xffffu, n = cell >> 16;
  if (n > 8) {
    std::uint32_t lo = k, hi = k + n;
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (b[mid] <= t) lo = mid + 1;
      else hi = mid;
    }
    return static_cast<std::int32_t>(lo);
  }
  while (n > 0 && b[k] <= t) ++k, --n;
  return static_cast<std::int32_t>(k);
}

// The same by a plain binary search over all the boundaries.
std::int32_t channel_by_search(const std::vector<float>& b, float t);
std::int32_t channel_by_search(const std::vector<float>& b, double t);

// The rows of a group by detector number: row 0 .. rows - 1, or -1 for a
// number that no row lists.
struct EventMap {
  bool every = false;  // every number is row 0's (a monitor without detector numbers)
  std::int64_t id_min = 0;
  std::vector<std::int32_t> dense;  // row of id_min + i
  std::vector<std::pair<std::int64_t, std::int32_t>> sparse;  // sorted, when the numbers spread far
};
// From `numbers` (rows x k, numbers <= 0 empty places). False with `twice`
// set to the first number listed in two rows.
bool build_event_map(const std::vector<std::int64_t>& numbers, std::int64_t k, EventMap& m,
                     std::int64_t& twice, std::int64_t& row_a, std::int64_t& row_b);
inline std::int32_t row_of(const EventMap& m, std::int64_t id) {
  if (m.every) return 0;
  if (!m.dense.empty()) {
    const std::uint64_t off = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(m.id_min);
    return off < m.dense.size() ? m.dense[off] : -1;
  }
  std::size_t lo = 0, hi = m.sparse.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (m.sparse[mid].first < id) lo = mid + 1;
    else hi = mid;
  }
  return lo < m.sparse.size() && m.sparse[lo].first == id ? m.sparse[lo].second : -1;
}

// Events of detector numbers that no row lists: how many, and the first
// few distinct numbers in the order of the events.
constexpr std::size_t unlisted_shown = 5;
struct EventTally {
  std::uint64_t unlisted = 0;
  std::vector<std::int64_t> first;
};
// `later` (the events after those of `into`) added to `into`.
void add_tally(EventTally& into, const EventTally& later);

// What one pass over events counts into: rows row0 .. row0 + rows - 1 of
// the group, nval words each (word 0 of a row unused), times multiplied by
// `factor` first unless it is 1.
struct EventTarget {
  const EventMap* map = nullptr;
  const ChannelTable* channels = nullptr;
  std::int64_t row0 = 0, rows = 0, nval = 0;
  double factor = 1.0;
  std::uint32_t* counts = nullptr;
};
// Count `n` events, detector numbers `ids` (of type I), times `tof` (T).
template <class I, class T>
void count_events(const EventTarget& to, const I* ids, const T* tof, std::size_t n,
                  EventTally& tally);
