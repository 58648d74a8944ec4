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
#include <type_traits>
#include <utility>
#include <vector>

// The channel of a time through a table on the time axis. The axis is the
// times' bit patterns in order (a time's key): a cell is a fixed run of
// keys, which spans equal times within one power of two and doubles with
// each, so that linear and logarithmic channels alike get about one
// boundary per cell. A cell with boundaries inside it is searched among
// those alone.
struct ChannelTable {
  std::size_t ends = 0;    // ntc + 1
  std::vector<float> b;    // the ntc + 1 boundaries, and two infinite ones after them
  std::vector<double> bd;  // the same, widened
  // Per cell: the number of boundaries at or below its first key (low 16
  // bits) and the number of boundaries inside it (high 16 bits).
  std::uint64_t lo32 = 0, lo64 = 0;
  int shift32 = 0, shift64 = 0;
  std::vector<std::uint32_t> cell32, cell64;
  // For 32-bit times, coarser cells of 16 bits: the number of boundaries at
  // or below the cell's first key where at most two lie inside the cell
  // (the channel is that number, plus one for each of the next two
  // boundaries at or below the time), `crowded` where more do. Empty when
  // there are more boundaries than 16 bits number, or they do not increase.
  static constexpr std::uint16_t crowded = 0xffff;
  std::vector<std::uint16_t> small32;
  int small_shift32 = 0;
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

// What the search needs of a table, to be held in locals by a loop over
// events (no store into counts can change them then).
template <class T>
struct Channels {
  const T* b = nullptr;
  T lo = 0, hi = 0;
  const std::uint32_t* cell = nullptr;
  std::uint64_t key0 = 0;
  int shift = 0;
};
inline Channels<float> channels_of(const ChannelTable& c, float) {
  return {c.b.data(), c.b.front(), c.b[c.ends - 1], c.cell32.data(), c.lo32, c.shift32};
}
inline Channels<double> channels_of(const ChannelTable& c, double) {
  return {c.bd.data(), c.bd.front(), c.bd[c.ends - 1], c.cell64.data(), c.lo64, c.shift64};
}

// The channel of time t (1 .. ntc; 0 for none): the cell's, or found among
// the boundaries inside the cell (most cells hold none). With `positive`
// (for boundaries above 0 only) the key is the time's bit pattern as it
// is: for times above 0 it differs from the ordered key by a constant.
template <bool positive, class T>
inline std::int32_t channel_in(const Channels<T>& c, T t) {
  if (!(t >= c.lo && t < c.hi)) return 0;
  std::uint64_t key;
  if constexpr (positive) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    key = std::bit_cast<Bits>(t);
  } else {
    key = time_key(t);
  }
  const std::uint32_t cell = c.cell[(key - c.key0) >> c.shift];
  std::uint32_t k = cell & 0xffffu;
  const std::uint32_t n = cell >> 16;
  if (n != 0) [[unlikely]] {
    if (n > 2) {
      std::uint32_t lo = k, hi = k + n;  // boundaries lo .. hi - 1 may lie at or below t
      while (lo < hi) {
        const std::uint32_t mid = (lo + hi) / 2;
        if (c.b[mid] <= t) lo = mid + 1;
        else hi = mid;
      }
      return static_cast<std::int32_t>(lo);
    }
    k += c.b[k] <= t ? 1u : 0u;
    if (n == 2) k += c.b[k] <= t ? 1u : 0u;  // (past the first only when it was at or below t)
  }
  return static_cast<std::int32_t>(k);
}

// The key of a table's first boundary for channel_in<positive>.
template <class T>
inline Channels<T> positive_keys(Channels<T> c) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  c.key0 = std::bit_cast<Bits>(c.lo);
  return c;
}

template <class T>
inline std::int32_t channel_any(const ChannelTable& t, T v) {
  const Channels<T> c = channels_of(t, v);
  return c.lo > 0 ? channel_in<true>(positive_keys(c), v) : channel_in<false>(c, v);
}

inline std::int32_t channel_of(const ChannelTable& c, float t) { return channel_any(c, t); }

// The channel of a 32-bit time through the 16-bit cells: no branch but the
// one for a crowded cell, which is searched as channel_in does.
struct SmallChannels {
  Channels<float> wide;
  const std::uint16_t* cell = nullptr;
  int shift = 0;
};
template <bool positive>
inline SmallChannels small_channels_of(const ChannelTable& c) {
  Channels<float> w = channels_of(c, 0.0f);
  if constexpr (positive) w = positive_keys(w);
  return {w, c.small32.data(), c.small_shift32};
}
template <bool positive>
inline std::int32_t small_channel_in(const SmallChannels& c, float t) {
  if (!(t >= c.wide.lo && t < c.wide.hi)) return 0;
  std::uint32_t key;
  if constexpr (positive) key = std::bit_cast<std::uint32_t>(t);
  else key = time_key(t);
  const std::uint32_t k = c.cell[(key - static_cast<std::uint32_t>(c.wide.key0)) >> c.shift];
  if (k == ChannelTable::crowded) [[unlikely]] return channel_in<positive>(c.wide, t);
  const float* b = c.wide.b;
  return static_cast<std::int32_t>(k + (b[k] <= t ? 1u : 0u) + (b[k + 1] <= t ? 1u : 0u));
}
inline std::int32_t small_channel_of(const ChannelTable& c, float t) {
  if (c.small32.empty()) return channel_of(c, t);
  return c.b.front() > 0 ? small_channel_in<true>(small_channels_of<true>(c), t)
                         : small_channel_in<false>(small_channels_of<false>(c), t);
}
inline std::int32_t channel_of(const ChannelTable& c, double t) { return channel_any(c, t); }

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
// From `numbers` (rows x k, numbers below `lowest` empty places). False
// with `twice` set to the first number listed in two rows.
bool build_event_map(const std::vector<std::int64_t>& numbers, std::int64_t k, EventMap& m,
                     std::int64_t& twice, std::int64_t& row_a, std::int64_t& row_b,
                     std::int64_t lowest = 1);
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
// the group, ntc channels each, channel by channel (channel c of row r at
// (c - 1) x rows + r - row0: events recorded in time order within a pulse
// land near one another), times multiplied by `factor` first unless it is 1.
struct EventTarget {
  const EventMap* map = nullptr;
  const ChannelTable* channels = nullptr;
  std::int64_t row0 = 0, rows = 0;
  double factor = 1.0;
  std::uint32_t* counts = nullptr;
};
// Count `n` events, detector numbers `ids` (of type I), times `tof` (T).
template <class I, class T>
void count_events(const EventTarget& to, const I* ids, const T* tof, std::size_t n,
                  EventTally& tally);

// What a pass over events codes: rows row0 .. row0 + rows - 1 of the group
// laid out row by row, nval words each (channel c of row r the word
// (r - row0) x nval + c, word 0 of a row never coded), times multiplied by
// `factor` first unless it is 1.
struct EventCoder {
  const EventMap* map = nullptr;
  const ChannelTable* channels = nullptr;
  std::int64_t row0 = 0, rows = 0, nval = 0;
  double factor = 1.0;
  // Optional, for a map with a table of rows: the first word of each
  // number's row (map.dense's places), event_word_unlisted for a number no
  // row lists and event_word_elsewhere for a row outside row0 .. row0 +
  // rows - 1 (made by build_event_words).
  const std::int32_t* words = nullptr;
  // Optional: each coded word's bucket (word >> bucket_shift) counted into
  // one of four lanes of `buckets` words each, lane i % 4 for the i-th
  // word coded (from `lanes`, zero before).
  std::uint32_t* lanes = nullptr;
  std::size_t buckets = 0;
  int bucket_shift = 0;
};
constexpr std::int32_t event_word_unlisted = -1, event_word_elsewhere = -2;
// The first words of `to`'s rows by number into `words`; false (and
// `words` empty) when its map has no table of rows or the words do not fit
// 31 bits.
bool build_event_words(const EventCoder& to, std::vector<std::int32_t>& words);
// The word of each of `n` events (detector numbers `ids` of type I, times
// `tof` of type T) that lies in a channel of one of the rows, in the order
// of the events, into `codes`; returns how many there are. The same events
// as count_events counts.
// `codes` has room for n + 8 words (eight events at a time may store eight).
// Where the processor has AVX2, the usual case (a table of rows, 32-bit
// numbers and times, boundaries above 0) is coded eight events at a time;
// use_wide_event_codes(false) codes every event in the plain loop, or,
// with the table of first words and 16-bit cells (32-bit times), by two
// look-ups and two comparisons an event, without a branch; so does a case
// that does not go eight at a time (boundaries through 0, for one).
template <class I, class T>
std::size_t code_events(const EventCoder& to, const I* ids, const T* tof, std::size_t n,
                        std::uint32_t* codes, EventTally& tally);
bool wide_event_codes_available();
void use_wide_event_codes(bool on);
