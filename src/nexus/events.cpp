/*
 * Turns detector events, each a number and a time, into counts or code words by row and time
 * channel. build_channel_table and build_event_map prepare the two lookups first; count_events
 * then adds straight into a histogram, while code_events writes one 32-bit word per kept event and
 * can count those words by bucket. Both choose a loop once per call from the kind of map, the sign
 * of the first boundary and the factor, so the loops carry no such tests. Events whose number has
 * no row go to an EventTally, which add_tally merges. build_event_words optionally joins map and
 * rows into one table for a faster coding loop.
 */
#include "nexus/events.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set where the AVX2 loop can be compiled; whether it runs is decided by the processor found at
// run time.
#define MV_WIDE 1
#else
#define MV_WIDE 0
#endif

namespace {

// The finest cells whose number stays within `most`.
template <class Key>
void build_cells(const std::vector<Key>& keys, std::size_t most, std::uint64_t& lo, int& shift,
                 std::vector<std::uint32_t>& cells) {
  lo = keys.front();
  const std::uint64_t span = static_cast<std::uint64_t>(keys.back() - keys.front());
  // With keys 100, 104, 110 and most 4, the span 10 gives 11 cells at shift 0, 6 at shift 1 and 3
  // at shift 2, so shift ends at 2.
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
    // Comparing top - first avoids forming first + last_off, which could pass the end of 64 bits
    // when the keys are large and the shift is wide.
    const std::uint64_t last = top - first < last_off ? top : first + last_off;
    const auto at_or_below = static_cast<std::uint32_t>(
        std::upper_bound(keys.begin(), keys.end(), static_cast<Key>(first)) - keys.begin());
    const auto through_last = static_cast<std::uint32_t>(
        std::upper_bound(keys.begin(), keys.end(), static_cast<Key>(last)) - keys.begin());
    // The low half holds the boundaries at or below the cell's first key, the high half those
    // further inside the cell. For keys 100, 104, 110 at shift 2 the third cell covers 108 to 110:
    // 2 at or below, 1 inside. A lookup starts from the low half and compares as many boundaries
    // as the high half says.
    cells[static_cast<std::size_t>(c)] = at_or_below | ((through_last - at_or_below) << 16);
  }
}

// The 16-bit cells of keys (increasing) at 2^shift keys a cell; how many
// are crowded (more than two keys inside).
std::size_t build_small_cells(const std::vector<std::uint32_t>& keys, int shift,
                              std::vector<std::uint16_t>& cells) {
  const std::uint32_t first = keys.front(), span = keys.back() - keys.front();
  const std::uint64_t n = (static_cast<std::uint64_t>(span) >> shift) + 1;
  cells.assign(static_cast<std::size_t>(n), 0);
  // Both counts only move forward, because the cells are visited in rising order; the whole build
  // is one pass over keys and cells instead of a search per cell.
  std::size_t crowded = 0, at_or_below = 0, through_last = 0;
  for (std::uint64_t c = 0; c < n; ++c) {
    const std::uint64_t lo = first + (c << shift);
    const std::uint64_t hi = std::min<std::uint64_t>(lo + ((std::uint64_t{1} << shift) - 1), keys.back());
    while (at_or_below < keys.size() && keys[at_or_below] <= lo) ++at_or_below;
    if (through_last < at_or_below) through_last = at_or_below;
    while (through_last < keys.size() && keys[through_last] <= hi) ++through_last;
    // The entry keeps only at_or_below, so it cannot tell a reader whether zero, one or two
    // boundaries lie inside. Beyond two, the marker replaces the count; build_channel_table keeps
    // the number of boundaries small enough that no count equals the marker.
    if (through_last - at_or_below > 2) {
      cells[static_cast<std::size_t>(c)] = ChannelTable::crowded;
      ++crowded;
    } else {
      cells[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(at_or_below);
    }
  }
  return crowded;
}

// Counts the boundaries at or below t by bisection, which makes channels start at 1 and leaves 0
// for a time outside. With boundaries 0, 10, 20 a time of 10 gives 2 and a time of 20 gives 0,
// since the last boundary is exclusive.
template <class T>
std::int32_t search(const std::vector<float>& b, T t) {
  // Written as a negated test so that a time that is not a number, which fails every comparison,
  // also returns 0.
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

// Needs at least one boundary, in rising order, since the cell builders read the first and last
// key and bisect between them. Everything is derived from b before the padding at the end, and
// ends keeps the true number of boundaries.
void build_channel_table(const std::vector<float>& b, ChannelTable& t) {
  t.b = b;
  t.bd.assign(b.begin(), b.end());
  t.ends = b.size();
  // Cells: some sixteen per channel, at least 4096, at most 2^18.
  const std::size_t most = std::clamp<std::size_t>(16 * b.size(), 4096, 1u << 18);
  std::vector<std::uint32_t> k32(b.size());
  std::vector<std::uint64_t> k64(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Separate keys for float and double times: each width has its own cells, so a double time is
    // not rounded to float before its channel is found.
    k32[i] = time_key(b[i]);
    k64[i] = time_key(static_cast<double>(b[i]));
  }
  build_cells(k32, most, t.lo32, t.shift32, t.cell32);
  build_cells(k64, most, t.lo64, t.shift64, t.cell64);
  // The 16-bit cells: some four per channel (a table that stays in the
  // first-level cache), finer while more than one in 256 is crowded, at
  // most 2^16 of them.
  t.small32.clear();
  // The 16-bit cells need strictly increasing keys and counts that stay below the marker. When
  // either fails small32 stays empty, and small_fits then keeps events away from code_small.
  if (b.size() + 2 < ChannelTable::crowded &&
      std::adjacent_find(k32.begin(), k32.end(), std::greater_equal<>()) == k32.end()) {
    const std::uint64_t span = k32.back() - k32.front();
    int shift = 0;
    while (shift < 32 && (span >> shift) + 1 > std::max<std::size_t>(4 * b.size(), 1024)) ++shift;
    std::size_t crowded = build_small_cells(k32, shift, t.small32);
    // Each step down in shift at most doubles the cells, so the size test made beforehand holds
    // the 2^16 limit. With 4000 cells, 15 crowded ones are accepted (15 * 256 = 3840) and 16 are
    // not (4096).
    while (shift > 0 && crowded * 256 > t.small32.size() && t.small32.size() * 2 <= (1u << 16))
      crowded = build_small_cells(k32, --shift, t.small32);
    t.small_shift32 = shift;
  }
  // Two boundaries at infinity after the last, read but never passed.
  for (int i = 0; i < 2; ++i) {
    t.b.push_back(HUGE_VALF);
    t.bd.push_back(HUGE_VAL);
  }
}

// Takes the bare boundaries, not the padded ones of a ChannelTable: with infinity at the back, a
// time past the last real boundary would count as inside.
std::int32_t channel_by_search(const std::vector<float>& b, float t) { return search(b, t); }
std::int32_t channel_by_search(const std::vector<float>& b, double t) { return search(b, t); }

// Numbers are laid out k to a row, so with k = 4 the number at index 9 belongs to row 2; k must
// not be 0. Returns false when one number stands in two different rows, with the number in twice
// and the lower row in row_a; m is then left empty. Numbers below lowest are ignored.
bool build_event_map(const std::vector<std::int64_t>& numbers, std::int64_t k, EventMap& m,
                     std::int64_t& twice, std::int64_t& row_a, std::int64_t& row_b,
                     std::int64_t lowest) {
  m = EventMap();
  std::vector<std::pair<std::int64_t, std::int32_t>> all;
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] >= lowest)
      all.emplace_back(numbers[i], static_cast<std::int32_t>(static_cast<std::int64_t>(i) / k));
  // Sorting by number and then row brings equal numbers together, which lets the check below look
  // at neighbours only.
  std::sort(all.begin(), all.end());
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i].first == all[i - 1].first) {
      if (all[i].second == all[i - 1].second) continue;  // twice in one row: one row all the same
      twice = all[i].first;
      row_a = all[i - 1].second;
      row_b = all[i].second;
      return false;
    }
  // After the check, equal numbers can only be equal pairs, so this leaves exactly one row per
  // number.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.empty()) return true;
  const std::int64_t lo = all.front().first, hi = all.back().first;
  // A table by number when the numbers lie close enough (at most 4 Mi
  // places), else a search among them.
  if (hi - lo < (1 << 22)) {
    m.id_min = lo;
    // Gaps between the listed numbers hold -1, the same answer row_by gives for a number outside
    // the table.
    m.dense.assign(static_cast<std::size_t>(hi - lo + 1), -1);
    for (const auto& [id, row] : all) m.dense[static_cast<std::size_t>(id - lo)] = row;
  } else {
    // The pairs stay sorted by number, the order a search by bisection relies on.
    m.sparse = std::move(all);
  }
  return true;
}

// The total is added in full, but the list of examples stops at unlisted_shown distinct numbers.
// Those already in into come first, so merging tallies in event order keeps the earliest numbers.
void add_tally(EventTally& into, const EventTally& later) {
  into.unlisted += later.unlisted;
  for (std::int64_t id : later.first) {
    if (into.first.size() >= unlisted_shown) break;
    if (std::find(into.first.begin(), into.first.end(), id) == into.first.end())
      into.first.push_back(id);
  }
}

namespace {

// Kept out of line so that the event loops stay small. The linear search is cheap because the list
// never grows past unlisted_shown here.
[[gnu::cold, gnu::noinline]] void note_unlisted(EventTally& tally, std::int64_t id) {
  ++tally.unlisted;
  if (tally.first.size() < unlisted_shown &&
      std::find(tally.first.begin(), tally.first.end(), id) == tally.first.end())
    tally.first.push_back(id);
}

}  // namespace

namespace {

// Chosen once per call and passed as a template argument, so that row_by compiles to a single way
// of finding the row.
enum class Rows { every, table, search };

// The row of detector number id: row 0 for every number, the dense table's
// entry (the table, its length and its first number taken out of the loop
// by the caller), or the search; -1 for a number not listed.
template <Rows how>
inline std::int32_t row_by(const EventMap& map, const std::int32_t* table, std::uint64_t span,
                           std::uint64_t id0, std::int64_t id) {
  if constexpr (how == Rows::table) {
    // Unsigned subtraction makes one comparison cover both ends: with id0 = 100 and span = 50, id
    // 97 wraps to 2^64 - 3, which is not below 50.
    const std::uint64_t off = static_cast<std::uint64_t>(id) - id0;
    return off < span ? table[off] : -1;
  } else if constexpr (how == Rows::search) {
    return row_of(map, id);
  } else {
    return 0;
  }
}

// Adds to the counts already in to.counts without clearing them. An event whose number has no row
// is tallied before its time is looked at, whereas one whose row lies outside row0 to row0 + rows
// - 1 is passed over silently, as is a time outside the channels.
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
    const std::int32_t row = row_by<how>(map, table, span, id0, id);
    if (row < 0) {
      note_unlisted(tally, id);
      continue;
    }
    const std::uint64_t r = static_cast<std::uint64_t>(row) - row0;
    // A row below row0 has wrapped to a huge value, so this test rejects it too.
    if (r >= rows) continue;
    T t = tof[i];
    if constexpr (scaled) t *= factor;
    const std::int32_t c = channel_in<positive>(ch, t);
    // Rows lie next to each other within a channel. With rows = 10 and row0 = 20, row 23 in
    // channel 5 goes to place 4 * 10 + 3 = 43.
    if (c > 0) ++counts[static_cast<std::uint64_t>(c - 1) * rows + r];
  }
}

template <Rows how, class I, class T>
void count_how(const EventTarget& to, const I* ids, const T* tof, std::size_t n,
               EventTally& tally) {
  // Reads the two run-time properties once and picks one of four loops. A factor of exactly 1
  // skips the multiplication altogether.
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
  // The test for every must come first, as such a map needs no table. A map without any numbers
  // has an empty table and so falls to the search.
  if (to.map->every) count_how<Rows::every>(to, ids, tof, n, tally);
  else if (!to.map->dense.empty()) count_how<Rows::table>(to, ids, tof, n, tally);
  else count_how<Rows::search>(to, ids, tof, n, tally);
}

// The template's body is only in this source file, so the pairs of number and time types that
// other sources may link against are spelled out here.
template void count_events<std::int32_t, float>(const EventTarget&, const std::int32_t*, const float*, std::size_t, EventTally&);
template void count_events<std::int32_t, double>(const EventTarget&, const std::int32_t*, const double*, std::size_t, EventTally&);
template void count_events<std::uint32_t, float>(const EventTarget&, const std::uint32_t*, const float*, std::size_t, EventTally&);
template void count_events<std::uint32_t, double>(const EventTarget&, const std::uint32_t*, const double*, std::size_t, EventTally&);
template void count_events<std::int64_t, float>(const EventTarget&, const std::int64_t*, const float*, std::size_t, EventTally&);
template void count_events<std::int64_t, double>(const EventTarget&, const std::int64_t*, const double*, std::size_t, EventTally&);
template void count_events<std::uint64_t, float>(const EventTarget&, const std::uint64_t*, const float*, std::size_t, EventTally&);
template void count_events<std::uint64_t, double>(const EventTarget&, const std::uint64_t*, const double*, std::size_t, EventTally&);

namespace {

// Writes the kept events' words to the front of codes in event order and returns how many there
// are. At most one word is written per event read, so room for n words suffices.
template <Rows how, bool positive, bool scaled, class I, class T>
std::size_t code_plain(const EventCoder& to, const I* ids, const T* tof, std::size_t n,
                       std::uint32_t* codes, EventTally& tally) {
  const EventMap& map = *to.map;
  Channels<T> ch = channels_of(*to.channels, T(0));
  if constexpr (positive) ch = positive_keys(ch);
  const std::uint64_t row0 = static_cast<std::uint64_t>(to.row0);
  const std::uint64_t rows = static_cast<std::uint64_t>(to.rows);
  const std::uint32_t nval = static_cast<std::uint32_t>(to.nval);
  const T factor = static_cast<T>(to.factor);
  const std::int32_t* const table = map.dense.data();
  const std::uint64_t span = map.dense.size();
  const std::uint64_t id0 = static_cast<std::uint64_t>(map.id_min);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t id = static_cast<std::int64_t>(ids[i]);
    const std::int32_t row = row_by<how>(map, table, span, id0, id);
    if (row < 0) {
      note_unlisted(tally, id);
      continue;
    }
    const std::uint64_t r = static_cast<std::uint64_t>(row) - row0;
    if (r >= rows) continue;
    T t = tof[i];
    if constexpr (scaled) t *= factor;
    const std::int32_t c = channel_in<positive>(ch, t);
    // (a word past the others when c is 0, not kept)
    codes[k] = static_cast<std::uint32_t>(r) * nval + static_cast<std::uint32_t>(c);
    // Storing first and advancing only for a real channel avoids a branch on the time, which would
    // be hard to predict; the next event overwrites a word that is not kept.
    k += c > 0 ? 1u : 0u;
  }
  return k;
}

// The events coded through the table of first words and the 16-bit cells.
template <bool positive, bool scaled, bool lanes, class I>
std::size_t code_small(const EventCoder& to, const I* ids, const float* tof, std::size_t n,
                       std::uint32_t* codes, EventTally& tally) {
  std::uint32_t* const lane = to.lanes;
  const std::size_t stride = to.buckets;
  const int sh = to.bucket_shift;
  const SmallChannels ch = small_channels_of<positive>(*to.channels);
  const float factor = static_cast<float>(to.factor);
  const std::int32_t* const words = to.words;
  const std::uint64_t span = to.map->dense.size();
  const std::uint64_t id0 = static_cast<std::uint64_t>(to.map->id_min);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t off = static_cast<std::uint64_t>(static_cast<std::int64_t>(ids[i])) - id0;
    const std::int32_t first = off < span ? words[off] : event_word_unlisted;
    // Both markers are negative, so the common case costs one test. Only the unlisted one is
    // tallied; the other means a row that belongs outside this coder's range.
    if (first < 0) [[unlikely]] {
      if (first == event_word_unlisted) note_unlisted(tally, static_cast<std::int64_t>(ids[i]));
      continue;
    }
    float t = tof[i];
    if constexpr (scaled) t *= factor;
    const std::int32_t c = small_channel_in<positive>(ch, t);
    // (a word past the others when c is 0, not kept, nor its bucket counted)
    const std::uint32_t word = static_cast<std::uint32_t>(first) + static_cast<std::uint32_t>(c);
    const std::size_t kept = c > 0 ? 1u : 0u;
    codes[k] = word;
    // The lane follows the position of the word in the output, so neighbouring words increment
    // different counters even when they share a bucket, and one increment need not wait for the
    // last. A word not kept adds 0.
    if constexpr (lanes) lane[(k & 3) * stride + (word >> sh)] += static_cast<std::uint32_t>(kept);
    k += kept;
  }
  return k;
}

bool wide_here() {
#if MV_WIDE
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The switch that wide_fits reads. It must not change during a call of code_events, which consults
// it more than once: a change in between could leave the buckets uncounted or count them twice.
bool wide_codes = wide_here();

#if MV_WIDE

// Lane i of the table of mask m: the i-th lane of m that is set (the
// lanes set moved to the front).
struct Packs {
  // For mask 0x26, with bits 1, 2 and 5 set, the entry is 1, 2, 5 and then zeros. The alignment is
  // what the aligned load in code_wide requires.
  alignas(32) std::uint32_t lane[256][8];
  Packs() {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int i = 0; i < 8; ++i)
        if (m & (1 << i)) lane[m][k++] = static_cast<std::uint32_t>(i);
      for (; k < 8; ++k) lane[m][k] = 0;
    }
  }
};
const Packs packs;

// Eight events at a time: the row from the table, the cell of the time,
// the boundaries inside it compared (one or two; a cell of more, or an
// event of a number no row lists, sends its eight to the plain loop), the
// words of those counted moved to the front and stored. The table of rows
// starts at 0 or above and ends below 2^31, the boundaries are above 0.
template <bool scaled, class I>
__attribute__((target("avx2"))) std::size_t code_wide(const EventCoder& to, const I* ids,
                                                       const float* tof, std::size_t n,
                                                       std::uint32_t* codes, EventTally& tally) {
  const EventMap& map = *to.map;
  const Channels<float> ch = positive_keys(channels_of(*to.channels, 0.0f));
  const __m256i id0 = _mm256_set1_epi32(static_cast<std::int32_t>(map.id_min));
  const __m256i last_off = _mm256_set1_epi32(static_cast<std::int32_t>(map.dense.size() - 1));
  const __m256i row0 = _mm256_set1_epi32(static_cast<std::int32_t>(to.row0));
  const __m256i last_row = _mm256_set1_epi32(static_cast<std::int32_t>(to.rows - 1));
  const __m256i nval = _mm256_set1_epi32(static_cast<std::int32_t>(to.nval));
  const __m256i key0 = _mm256_set1_epi32(static_cast<std::int32_t>(ch.key0));
  const __m128i shift = _mm_cvtsi32_si128(ch.shift);
  const __m256 lo = _mm256_set1_ps(ch.lo), hi = _mm256_set1_ps(ch.hi);
  const __m256 factor = _mm256_set1_ps(static_cast<float>(to.factor));
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  const __m256i two = _mm256_set1_epi32(2);
  const __m256i none = _mm256_set1_epi32(-1);
  const int* table = map.dense.data();
  const int* cells = reinterpret_cast<const int*>(ch.cell);
  const float* b = ch.b;
  std::size_t k = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
    const __m256i off = _mm256_sub_epi32(id, id0);
    // AVX2 has no unsigned comparison, so off <= last_off is tested as min(off, last_off) == off.
    // Numbers below id_min wrap to large offsets and fail.
    const __m256i listed = _mm256_cmpeq_epi32(_mm256_min_epu32(off, last_off), off);
    // Lanes not listed read no memory and keep -1, so a gap in the table and a number outside it
    // look alike in the next test.
    const __m256i row = _mm256_mask_i32gather_epi32(none, table, off, listed, 4);
    // All eight go to code_plain, not just the unlisted lane, so that the words and the tally keep
    // event order. It writes from codes + k and returns how many words to step over.
    if (!_mm256_testz_si256(row, _mm256_cmpgt_epi32(_mm256_setzero_si256(), row))) {
      k += code_plain<Rows::table, true, scaled>(to, ids + i, tof + i, 8, codes + k, tally);
      continue;
    }
    const __m256i r = _mm256_sub_epi32(row, row0);
    const __m256i mine = _mm256_cmpeq_epi32(_mm256_min_epu32(r, last_row), r);
    __m256 t = _mm256_loadu_ps(tof + i);
    if constexpr (scaled) t = _mm256_mul_ps(t, factor);
    // The ordered comparisons are false for a time that is not a number, so such an event is
    // dropped from take.
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(t, lo, _CMP_GE_OQ), _mm256_cmp_ps(t, hi, _CMP_LT_OQ));
    const __m256i take = _mm256_and_si256(mine, _mm256_castps_si256(inside));
    // The bit patterns of floats above 0, read as integers, rise with the value, so a subtraction
    // and a shift give the cell. In lanes outside take the result may be meaningless, and the
    // masked gather does not read with it.
    const __m256i at = _mm256_srl_epi32(_mm256_sub_epi32(_mm256_castps_si256(t), key0), shift);
    const __m256i cell = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), cells, at, take, 4);
    __m256i c = _mm256_and_si256(cell, low16);
    const __m256i within = _mm256_srli_epi32(cell, 16);
    // When no lane has a boundary inside its cell, the low half is already the channel and both
    // comparisons are skipped.
    if (!_mm256_testz_si256(within, within)) {
      if (!_mm256_testz_si256(_mm256_cmpgt_epi32(within, two), take)) {
        k += code_plain<Rows::table, true, scaled>(to, ids + i, tof + i, 8, codes + k, tally);
        continue;
      }
      // c += b[c] <= t, and again where two boundaries lie in the cell.
      const __m256i some = _mm256_and_si256(take, _mm256_cmpgt_epi32(within, _mm256_setzero_si256()));
      // Lanes with nothing to compare receive infinity, which a time inside the range cannot
      // reach. With boundaries 10, 12, 14, a count of 1 and two boundaries inside, time 13 passes
      // 12 and then stops at 14, giving channel 2.
      const __m256 b1 = _mm256_mask_i32gather_ps(_mm256_set1_ps(HUGE_VALF), b, c,
                                                 _mm256_castsi256_ps(some), 4);
      // A true comparison is all ones, that is -1, so subtracting it adds 1.
      c = _mm256_sub_epi32(c, _mm256_castps_si256(_mm256_cmp_ps(b1, t, _CMP_LE_OQ)));
      const __m256i both = _mm256_and_si256(take, _mm256_cmpeq_epi32(within, two));
      const __m256 b2 = _mm256_mask_i32gather_ps(_mm256_set1_ps(HUGE_VALF), b, c,
                                                 _mm256_castsi256_ps(both), 4);
      // A lane that did not pass its first boundary compares the same one again and fails again,
      // so c stays right.
      c = _mm256_sub_epi32(c, _mm256_castps_si256(_mm256_cmp_ps(b2, t, _CMP_LE_OQ)));
    }
    const __m256i word = _mm256_add_epi32(_mm256_mullo_epi32(r, nval), c);
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(take)));
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(packs.lane[m]));
    // Stores a full eight words although only the first popcount(m) count; the next store
    // overwrites the rest. Since k <= i and i + 8 <= n, the store stays within n words.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + k), _mm256_permutevar8x32_epi32(word, order));
    k += static_cast<std::size_t>(std::popcount(m));
  }
  // The last n - i events, fewer than eight, go through the plain loop.
  return k + code_plain<Rows::table, true, scaled>(to, ids + i, tof + i, n - i, codes + k, tally);
}

#endif

// The events of `to` go eight at a time (AVX2: a table of rows, 32-bit
// numbers and times, boundaries above 0).
template <class I, class T>
bool wide_fits(const EventCoder& to) {
  if constexpr (MV_WIDE && sizeof(I) == 4 && std::is_same_v<T, float>) {
    const EventMap& map = *to.map;
    // The limit of 2^31 on the table's end lets code_wide work in 32 bits for signed and unsigned
    // numbers alike: a negative number, seen as unsigned, is at least 2^31 and so lands past the
    // table. The limit on rows * nval keeps the words in range.
    return wide_codes && !map.every && !map.dense.empty() && to.channels->b.front() > 0.0f &&
           map.id_min >= 0 &&
           static_cast<std::uint64_t>(map.id_min) + map.dense.size() <= (std::uint64_t{1} << 31) &&
           static_cast<std::uint64_t>(to.rows * to.nval) <= (std::uint64_t{1} << 31);
  }
  return false;
}

// The events of `to` go through the first words and the 16-bit cells (where
// they do not go eight at a time, which is as fast or faster on the
// processors measured when the events come in time order).
template <class I, class T>
bool small_fits(const EventCoder& to) {
  return std::is_same_v<T, float> && !to.map->every && !to.map->dense.empty() &&
         to.words != nullptr && !to.channels->small32.empty() && !wide_fits<I, T>(to);
}

template <Rows how, bool positive, bool scaled, class I, class T>
std::size_t code_with(const EventCoder& to, const I* ids, const T* tof, std::size_t n,
                      std::uint32_t* codes, EventTally& tally) {
#if MV_WIDE
  // Decided at compile time, so code_wide is instantiated only for 32-bit numbers and float times;
  // wide_fits then checks what is known only at run time.
  if constexpr (how == Rows::table && positive && sizeof(I) == 4 && std::is_same_v<T, float>) {
    if (wide_fits<I, T>(to)) return code_wide<scaled>(to, ids, tof, n, codes, tally);
  }
#endif
  if constexpr (how == Rows::table && std::is_same_v<T, float>) {
    if (small_fits<I, T>(to))
      return to.lanes != nullptr ? code_small<positive, scaled, true>(to, ids, tof, n, codes, tally)
                                 : code_small<positive, scaled, false>(to, ids, tof, n, codes, tally);
  }
  return code_plain<how, positive, scaled>(to, ids, tof, n, codes, tally);
}

template <Rows how, class I, class T>
std::size_t code_how(const EventCoder& to, const I* ids, const T* tof, std::size_t n,
                     std::uint32_t* codes, EventTally& tally) {
  const bool positive = to.channels->b.front() > 0.0f, scaled = to.factor != 1.0;
  if (positive && !scaled) return code_with<how, true, false>(to, ids, tof, n, codes, tally);
  if (positive) return code_with<how, true, true>(to, ids, tof, n, codes, tally);
  if (!scaled) return code_with<how, false, false>(to, ids, tof, n, codes, tally);
  return code_with<how, false, true>(to, ids, tof, n, codes, tally);
}

}  // namespace

template <class I, class T>
std::size_t code_events(const EventCoder& to, const I* ids, const T* tof, std::size_t n,
                        std::uint32_t* codes, EventTally& tally) {
  // code_small counts the buckets while it codes, so this path must return before the separate
  // counting pass below, which would count them again.
  if (small_fits<I, T>(to)) return code_how<Rows::table>(to, ids, tof, n, codes, tally);  // (its buckets counted)
  std::size_t k = 0;
  if (to.map->every) k = code_how<Rows::every>(to, ids, tof, n, codes, tally);
  else if (!to.map->dense.empty()) k = code_how<Rows::table>(to, ids, tof, n, codes, tally);
  else k = code_how<Rows::search>(to, ids, tof, n, codes, tally);
  // The lanes are four runs of to.buckets counters, added to and not cleared here. A bucket's
  // total is the sum over the four.
  if (to.lanes != nullptr) {
    std::uint32_t* const l0 = to.lanes;
    std::uint32_t* const l1 = l0 + to.buckets;
    std::uint32_t* const l2 = l1 + to.buckets;
    std::uint32_t* const l3 = l2 + to.buckets;
    const int sh = to.bucket_shift;
    const std::size_t k4 = k / 4 * 4;
    for (std::size_t i = 0; i < k4; i += 4) {
      ++l0[codes[i] >> sh];
      ++l1[codes[i + 1] >> sh];
      ++l2[codes[i + 2] >> sh];
      ++l3[codes[i + 3] >> sh];
    }
    std::uint32_t* const lane[4] = {l0, l1, l2, l3};
    // Dealing out by i & 3 matches code_small. For k = 10 the loop above handles eight words, and
    // words 8 and 9 go to lanes 0 and 1.
    for (std::size_t i = k4; i < k; ++i) ++lane[i & 3][codes[i] >> sh];
  }
  return k;
}

// Fills the table that to.words must point at before code_small can be used; it does not set that
// pointer. The entries depend on the map, row0, rows and nval, so a change in any of them calls
// for a new table. Returns false, with words empty, when there is no dense table or the words
// would not fit below 2^31.
bool build_event_words(const EventCoder& to, std::vector<std::int32_t>& words) {
  words.clear();
  const EventMap& map = *to.map;
  if (map.every || map.dense.empty() ||
      static_cast<std::uint64_t>(to.rows) * static_cast<std::uint64_t>(to.nval) >= (std::uint64_t{1} << 31))
    return false;
  words.resize(map.dense.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::int32_t row = map.dense[i];
    const std::int64_t r = static_cast<std::int64_t>(row) - to.row0;
    // With row0 = 20, rows = 10 and nval = 101, row 23 becomes 303, row 35 is elsewhere and -1 is
    // unlisted. Real entries are 0 or above, which keeps them apart from the negative markers.
    words[i] = row < 0 ? event_word_unlisted
               : (r < 0 || r >= to.rows) ? event_word_elsewhere
                                         : static_cast<std::int32_t>(r * to.nval);
  }
  return true;
}

bool wide_event_codes_available() { return wide_here(); }
// Asking for the wide loop on a processor without AVX2 leaves it off.
void use_wide_event_codes(bool on) { wide_codes = on && wide_here(); }

#define MV_CODE_EVENTS(I, T)                                                              \
  template std::size_t code_events<I, T>(const EventCoder&, const I*, const T*, std::size_t, \
                                         std::uint32_t*, EventTally&);
MV_CODE_EVENTS(std::int32_t, float)
MV_CODE_EVENTS(std::int32_t, double)
MV_CODE_EVENTS(std::uint32_t, float)
MV_CODE_EVENTS(std::uint32_t, double)
MV_CODE_EVENTS(std::int64_t, float)
MV_CODE_EVENTS(std::int64_t, double)
MV_CODE_EVENTS(std::uint64_t, float)
MV_CODE_EVENTS(std::uint64_t, double)
#undef MV_CODE_EVENTS
