// Events counted in one pass for as many rows as are kept: the words a run
// of events codes are those it counts; a bank's events in any order, read
// in blocks of any size, in any order of the blocks, at any thread count,
// give the counts of the plain channel rule (events outside the channels
// and of numbers no row lists left out, the warning on the latter the
// same), stored plainly or deflated, across more events than one slab.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nexus/events.h"
#include "nexus/nx_fixture.h"
#include "rawfile/rawfile.h"
#include "support/support.h"
#include "text/diagnostics.h"
#include "text/text.h"
#include "threads/threads.h"

namespace {

// ---- the words of events against their counts -------------------------------

struct CodeCase {
  // Printed by SCOPED_TRACE, so a failure names the case it came from.
  const char* what;
  // sparse spreads the detector numbers too far apart for a table, every sets the map's flag of
  // that name, negative starts the boundaries at -40, doubles picks 64-bit times, and scaled sets
  // a factor of 0.5.
  bool sparse, every, negative, doubles, scaled;
  // The window of rows that is counted, out of the five in the map; row0 + rows must not pass 5.
  std::int64_t row0, rows;
  bool increasing = false;  // boundaries of widths 7.5, 15 and 22.5 in turn
};

// Each case counts the same 30 000 events twice, by count_events into a table laid out channel by
// channel and by code_events into words laid out row by row, and compares the two word by word.
// The first is the reference, so a fault common to both would not show here.
TEST(EventCoding, WordsAreTheCountsOfTheEvents) {
  const std::vector<CodeCase> cases = {
      {"table", false, false, false, false, false, 0, 5},
      {"table, rows 2 to 3", false, false, false, false, false, 2, 2},
      {"numbers spread far", true, false, false, false, false, 0, 5},
      {"boundaries below 0", false, false, true, false, false, 0, 5},
      {"64-bit times scaled", false, false, false, true, true, 1, 3},
      {"32-bit times scaled", false, false, true, false, true, 0, 5},
      {"32-bit times scaled, boundaries above 0", false, false, false, false, true, 1, 4},
      {"a monitor's", false, true, false, true, false, 0, 1},
      {"increasing", false, false, false, false, false, 0, 5, true},
      {"increasing, rows 1 to 3", false, false, false, false, false, 1, 3, true},
      {"increasing, below 0, scaled", false, false, true, false, true, 0, 5, true},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // 2^40 is beyond 32 bits, so numbers shifted by it can be neither tabled densely nor held in
    // the 32-bit copies made below.
    const std::int64_t far = c.sparse ? (std::int64_t{1} << 40) : 0;
    std::vector<std::int64_t> numbers;
    // Without far the rows have the numbers 10, 12, 14, 16 and 18; with it rows 1 and 3 move up to
    // 2^40 + 12 and 2^40 + 16.
    for (std::int64_t r = 0; r < 5; ++r) numbers.push_back(10 + 2 * r + (r % 2) * far);  // holes between
    EventMap m;
    std::int64_t twice = 0, a = 0, b = 0;
    ASSERT_TRUE(build_event_map(numbers, 1, m, twice, a, b));
    if (c.every) m.every = true;
    const float lo = c.negative ? -40.0f : 3.0f;
    std::vector<float> bounds;
    // Only the increasing set rises throughout. The other goes up and down: from lo = 3 it runs 3,
    // 18, 48, 25.5, 63, so the two ways must agree even where the boundaries are out of order.
    for (int k = 0; k <= 12; ++k)
      bounds.push_back(c.increasing && k > 0 ? bounds.back() + 7.5f * static_cast<float>(1 + k % 3)
                                             : lo + 7.5f * static_cast<float>(k) * (1 + k % 3));
    ChannelTable ch;
    build_channel_table(bounds, ch);
    // The 16-bit cells are built for rising boundaries only; this makes sure that the cases cover
    // both a table with them and one without.
    EXPECT_EQ(ch.small32.empty(), !c.increasing);
    const std::int64_t ntc = 12, nval = ntc + 1;
    // A fixed seed gives the same events at every run, so a failure can be repeated.
    std::mt19937_64 rng(11);
    std::vector<std::int64_t> ids;
    std::vector<double> td;
    std::vector<float> tf;
    for (int i = 0; i < 30000; ++i) {
      const std::int64_t r = static_cast<std::int64_t>(rng() % 6);  // 5: no row
      // Numbers that no row lists: 7 to 9 lie below the listed ones, 11 to 17 in the holes between
      // them and 19 just above 18. They test the lookup inside its range as well as outside it.
      const std::int64_t other = rng() % 2 ? 7 + static_cast<std::int64_t>(rng() % 3)
                                           : 11 + 2 * static_cast<std::int64_t>(rng() % 5);
      ids.push_back(r < 5 ? numbers[static_cast<std::size_t>(r)] : other);
      // Times reach 20 beyond the first and the last boundary, so some events fall outside the
      // channels.
      const double t = bounds.front() - 20.0 + static_cast<double>(rng() % 100000) / 100000.0 *
                                                    (bounds.back() - bounds.front() + 40.0);
      // Every 97th event lies exactly on a boundary. As 97 and 13 have no common factor, the 13
      // boundaries are taken in turn, and being 32-bit values they stay exact in both td and tf.
      td.push_back(i % 97 == 0 ? bounds[static_cast<std::size_t>(i % 13)] : t);
      tf.push_back(static_cast<float>(td.back()));
    }
    // A time that is not a number must be treated alike by both ways; event 5 is not one of those
    // put on a boundary.
    tf[5] = std::nanf("");
    td[5] = std::nan("");
    // Narrowing is harmless only while the numbers fit: 2^40 + 12 would become 12, which is why
    // the sparse case skips these copies below.
    const std::vector<std::int32_t> ids32(ids.begin(), ids.end());
    const std::vector<std::uint32_t> idsu(ids.begin(), ids.end());
    bool by_words = false;
    // Generic in the types of number and time, so that one body checks each pairing. An ASSERT
    // that fails in here leaves only this call, and the loops around it go on.
    auto run = [&](const auto& ids, auto* times) {
      std::vector<std::uint32_t> by_channel(static_cast<std::size_t>(c.rows * ntc), 0);
      EventTarget to;
      to.map = &m;
      to.channels = &ch;
      to.row0 = c.row0;
      to.rows = c.rows;
      to.factor = c.scaled ? 0.5 : 1.0;
      to.counts = by_channel.data();
      EventTally counted, coded;
      count_events(to, ids.data(), times, ids.size(), counted);
      EventCoder coder;
      coder.map = &m;
      coder.channels = &ch;
      coder.row0 = c.row0;
      coder.rows = c.rows;
      coder.nval = nval;
      coder.factor = to.factor;
      // Declared outside the branch because coder.words points into it until code_events returns.
      std::vector<std::int32_t> words;
      if (by_words) {
        // A table of first words is expected only where numbers are dense and looked up at all; in
        // the other cases coder.words stays unset and the pass runs without it.
        ASSERT_EQ(build_event_words(coder, words), !c.sparse && !c.every);
        if (!words.empty()) coder.words = words.data();
      }
      // Each word's bucket of 8 words counted in lane i % 4 as it is coded.
      const std::size_t buckets = static_cast<std::size_t>(c.rows * nval) / 8 + 1;
      std::vector<std::uint32_t> lanes(4 * buckets, 0);
      coder.lanes = lanes.data();
      coder.buckets = buckets;
      coder.bucket_shift = 3;
      std::vector<std::uint32_t> codes(ids.size() + 8);
      const std::size_t k = code_events(coder, ids.data(), times, ids.size(), codes.data(), coded);
      std::vector<std::uint32_t> want_lanes(4 * buckets, 0);
      // The lane follows the place among the codes kept, not among the events read, so events left
      // out do not advance it.
      for (std::size_t i = 0; i < k; ++i) ++want_lanes[(i % 4) * buckets + codes[i] / 8];
      EXPECT_EQ(lanes, want_lanes);
      // Words count from row0, not from row 0 of the map: with rows 2 to 3, channel 1 of row 2 is
      // word 1 and channel 12 of row 3 is word 13 + 12 = 25.
      std::vector<std::uint32_t> by_row(static_cast<std::size_t>(c.rows * nval), 0);
      for (std::size_t i = 0; i < k; ++i) {
        ASSERT_LT(codes[i], by_row.size());
        // The first word of each row (0, 13, 26 ...) stands for no channel; an event outside the
        // channels must be dropped, not coded there.
        ASSERT_NE(codes[i] % nval, 0u) << "channel 0 coded";
        ++by_row[codes[i]];
      }
      std::size_t total = 0;
      for (std::int64_t r = 0; r < c.rows; ++r)
        for (std::int64_t ch1 = 1; ch1 <= ntc; ++ch1) {
          // Here the row runs fastest and channels start from 0, whereas by_row has the channel
          // fastest and keeps a place for channel 0.
          const std::uint32_t want = by_channel[static_cast<std::size_t>((ch1 - 1) * c.rows + r)];
          EXPECT_EQ(by_row[static_cast<std::size_t>(r * nval + ch1)], want)
              << "row " << r << " channel " << ch1;
          total += want;
        }
      // The reference counts add up to the number of codes, so none was written for an event that
      // count_events leaves out.
      EXPECT_EQ(total, k);
      // Guards against a comparison that passes because hardly any event was kept.
      EXPECT_GT(k, 1000u);
      EXPECT_EQ(coded.unlisted, counted.unlisted);
      EXPECT_EQ(coded.first, counted.first);
      // About one event in six has an unlisted number, so the tally cannot be empty unless every
      // is set, when no number counts as unlisted.
      EXPECT_EQ(coded.unlisted > 0, !c.every);
    };
    // Eight events at a time (where the processor can), one at a time, and
    // through the table of first words and the 16-bit cells.
    for (const int how : {0, 1, 2}) {
      SCOPED_TRACE(how == 0 ? "eight at a time" : how == 1 ? "one at a time" : "by first words");
      // The switch is global and holds for later calls too, hence the reset after the loop.
      use_wide_event_codes(how == 0);
      by_words = how == 2;
      if (c.doubles) run(ids, td.data());
      else run(ids, tf.data());
      if (!c.sparse) {
        if (c.doubles) run(ids32, td.data());
        else run(ids32, tf.data());
        if (c.doubles) run(idsu, td.data());
        else run(idsu, tf.data());
      }
    }
    use_wide_event_codes(true);
  }
}

// ---- a bank's events through the RAW library ---------------------------------

constexpr std::int32_t bank_rows = 40;
// Where bank1's first row stands among the spectra of a whole read; its 40 rows are spectra 3 to
// 42.
constexpr std::int32_t first_bank_spectrum = 3;

// Two parallel arrays: ids[i] and us[i] belong to the same event.
struct Events {
  std::vector<std::int64_t> ids;
  std::vector<double> us;  // times of flight, microseconds
};

// `n` events in random order: detector numbers of bank1's rows (101 ..),
// one in 50 of numbers no row lists, times over the channels and beyond
// them, some on the boundaries.
Events random_events(const NxRunPlan& plan, std::size_t n) {
  // Seeded by the number of events: equal n gives equal events, while 50 000 and 50 001 give quite
  // different ones.
  std::mt19937_64 rng(n);
  Events e;
  const double lo = plan.tof0, hi = plan.tof0 + plan.ntc * plan.tof_step;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t pick = rng() % 50;
    // The unlisted numbers are 5 and 99000 to 99008, ten in all, more than the five that a warning
    // shows.
    e.ids.push_back(pick == 0 ? (rng() % 2 == 0 ? 5 : 99000 + static_cast<std::int64_t>(rng() % 9))
                              : 101 + static_cast<std::int64_t>(rng() % bank_rows));
    double t = lo - 2 * plan.tof_step + static_cast<double>(rng() % 1000000) / 1e6 * (hi - lo + 4 * plan.tof_step);
    // The draw includes the last boundary, which belongs to no channel.
    if (i % 101 == 0) t = lo + static_cast<double>(rng() % (plan.ntc + 1)) * plan.tof_step;
    e.us.push_back(t);
  }
  return e;
}

// bank1's events replaced by `e`: uint32 numbers and 32-bit microseconds
// stored plainly, or int64 numbers and 64-bit milliseconds deflated in
// chunks of 30 000 events.
void replace_bank1_events(const std::string& path, const Events& e, bool deflated) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  const hid_t ev = H5Gopen2(f, "entry/instrument/bank1/events", H5P_DEFAULT);
  // The old datasets must be unlinked first, as HDF5 refuses to create one under a name in use.
  for (const char* name : {"event_id", "event_time_offset", "event_index", "event_time_zero"})
    H5Ldelete(ev, name, H5P_DEFAULT);
  const hsize_t n = e.ids.size();
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  if (deflated) {
    // HDF5 can deflate chunked data only. 200 000 events make seven chunks, the last holding 20
    // 000, so a partly filled chunk is read as well.
    const hsize_t chunk = 30000;
    H5Pset_chunk(dcpl, 1, &chunk);
    H5Pset_deflate(dcpl, 1);
  }
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const hid_t ids = H5Dcreate2(ev, "event_id", deflated ? H5T_STD_I64LE : H5T_STD_U32LE, space,
                               H5P_DEFAULT, dcpl, H5P_DEFAULT);
  // Given as 64-bit integers in memory; HDF5 converts them to the type of the dataset.
  H5Dwrite(ids, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, e.ids.data());
  H5Dclose(ids);
  std::vector<double> t = e.us;
  if (deflated)
    for (double& v : t) v /= 1000.0;
  const hid_t tofs = H5Dcreate2(ev, "event_time_offset", deflated ? H5T_IEEE_F64LE : H5T_IEEE_F32LE,
                                space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Dwrite(tofs, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, t.data());
  nx_attr(tofs, "units", deflated ? "ms" : "microseconds");
  H5Dclose(tofs);
  H5Sclose(space);
  H5Pclose(dcpl);
  // Two pulses, the second starting at event n / 2. The expected counts take no notice of them,
  // since offsets are histogrammed whatever their pulse.
  nx_numbers(ev, "event_index", H5T_STD_I64LE, {2}, {0.0, static_cast<double>(n / 2)});
  nx_numbers(ev, "event_time_zero", H5T_IEEE_F64LE, {2}, {0.0, 0.1}, "s");
  H5Gclose(ev);
  H5Fclose(f);
}

// bank1's counts by the plain rule (rows of ntc + 1 words, channel 0 zero),
// the times as the reader takes them.
std::vector<std::int32_t> rule_counts(const NxRunPlan& plan, const Events& e, bool deflated) {
  std::vector<float> b;
  for (std::int32_t k = 0; k <= plan.ntc; ++k) b.push_back(static_cast<float>(plan.tof0 + k * plan.tof_step));
  const std::size_t nval = static_cast<std::size_t>(plan.ntc) + 1;
  std::vector<std::int32_t> c(bank_rows * nval, 0);
  for (std::size_t i = 0; i < e.ids.size(); ++i) {
    const std::int64_t r = e.ids[i] - 101;
    if (r < 0 || r >= bank_rows) continue;
    // Dividing and multiplying by 1000 repeats the rounding of the trip through milliseconds,
    // which could move a time on a boundary into the next channel. Plain files instead round the
    // time to 32 bits.
    const std::int32_t ch = deflated ? channel_by_search(b, e.us[i] / 1000.0 * 1000.0)
                                     : channel_by_search(b, static_cast<float>(e.us[i]));
    // With 30 channels a row has 31 words, so channel 5 of row 2 is word 2 * 31 + 5 = 67.
    if (ch > 0) ++c[static_cast<std::size_t>(r) * nval + static_cast<std::size_t>(ch)];
  }
  return c;
}

// Counts every unlisted event but names only the first five different numbers, in the order of the
// events, so a reader that merges its threads' tallies out of order fails the comparison.
std::string unlisted_warning(const std::string& file, const Events& e) {
  std::vector<std::int64_t> first;
  std::size_t n = 0;
  for (std::int64_t id : e.ids) {
    if (id >= 101 && id < 101 + bank_rows) continue;
    ++n;
    if (first.size() < 5 && std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
  }
  std::string numbers;
  for (std::int64_t id : first) numbers += (numbers.empty() ? "" : ", ") + std::to_string(id);
  return file + ": " + std::to_string(n) + " events of detector numbers that no row lists "
         "(/entry/instrument/bank1/events) are not counted; the first numbers: " + numbers +
         (first.size() == 5 ? ", ..." : "");
}

// Every spectrum of `name` read through getdat in blocks of `block` spectra
// (the blocks backwards when `backwards`), and the warnings given; the
// reader started afresh unless `afresh` is false.
std::vector<std::int32_t> read_in_blocks(const std::string& name, std::int32_t block, bool backwards,
                                         std::vector<std::string>& warnings, bool afresh = true) {
  if (afresh) reset_rawfile();
  // Clears earlier messages, so that the warnings returned are those of this read alone.
  reset_diagnostics();
  const std::string fixed = fixed_text(name);
  std::int32_t ntc = 0, ndet = 0, nuse = 0, err = -1;
  open_data_file(fixed, ntc, ndet, nuse, err);
  EXPECT_EQ(err, 0);
  std::int32_t nsp = 0, got = 0;
  getpari(fixed, "NSP1", &nsp, 1, got, err);
  const std::size_t nval = static_cast<std::size_t>(ntc) + 1;
  // Filled with -1, which no count can be, so a word that getdat leaves unwritten shows up.
  // Spectrum 0 is read too, hence nsp + 1 rows.
  std::vector<std::int32_t> all(static_cast<std::size_t>(nsp + 1) * nval, -1);
  std::vector<std::int32_t> starts;
  for (std::int32_t s = 0; s <= nsp; s += block) starts.push_back(s);
  if (backwards) std::reverse(starts.begin(), starts.end());
  for (std::int32_t s : starts) {
    // The last block is cut short where the spectra do not divide evenly.
    const std::int32_t n = std::min(block, nsp + 1 - s);
    // Each block opened on its own, as the screening opens the run for each.
    open_data_file(fixed, ntc, ndet, nuse, err);
    getdat(fixed, s, n, all.data() + static_cast<std::size_t>(s) * nval, static_cast<std::int32_t>(n * nval), err);
    EXPECT_EQ(err, 0) << "block at " << s;
    close_data_file();
  }
  warnings = warnings_given();
  if (afresh) reset_rawfile();
  return all;
}

struct PassCase {
  const char* what;
  std::size_t events;
  bool deflated;
};

// Each file is read in five ways and checked against counts worked out from the events in memory,
// never from the file.
TEST(EventPass, SameCountsWhateverTheBlocksAndThreads) {
  TempDir dir;
  CaptureStdout out;
  const std::vector<PassCase> cases = {
      {"plain", 200000, false},
      {"deflated", 200000, true},
      {"more events than a unit's worth of threads", 2300000, false},
      {"more events than a batch through the library", 2300000, true},
  };
  for (const PassCase& pc : cases) {
    SCOPED_TRACE(pc.what);
    NxRunPlan plan;
    plan.events = true;
    plan.bank1_rows = bank_rows;
    plan.ntc = 30;
    // Kind and size are both in the name, so no two cases share a file.
    const std::string file = std::string(pc.deflated ? "deflated" : "plain") + std::to_string(pc.events) + ".nxs";
    write_nx_run(file, plan);
    const Events e = random_events(plan, pc.events);
    replace_bank1_events(file, e, pc.deflated);
    const std::vector<std::int32_t> want = rule_counts(plan, e, pc.deflated);
    const std::string warning = unlisted_warning(file, e);
    const std::size_t nval = static_cast<std::size_t>(plan.ntc) + 1;
    std::vector<std::int32_t> reference;
    struct Way {
      std::int32_t threads, block;
      bool backwards;
    };
    // Blocks of 1000 can take the whole bank at once, while those of 7 and 13 cut across its
    // edges: with 7, the first block holds spectra 0 to 2 and the bank's first four rows.
    for (const Way w : {Way{1, 1000, false}, Way{3, 1000, false}, Way{8, 7, false}, Way{5, 1, true},
                        Way{2, 13, true}}) {
      SCOPED_TRACE("threads " + std::to_string(w.threads) + ", blocks of " + std::to_string(w.block) +
                   (w.backwards ? " backwards" : ""));
      set_thread_count(w.threads);
      std::vector<std::string> warnings;
      const std::vector<std::int32_t> got = read_in_blocks(file, w.block, w.backwards, warnings);
      set_thread_count(0);
      const std::vector<std::int32_t> bank(got.begin() + first_bank_spectrum * static_cast<std::ptrdiff_t>(nval),
                                           got.begin() + (first_bank_spectrum + bank_rows) * static_cast<std::ptrdiff_t>(nval));
      EXPECT_EQ(bank, want);
      // The first way's whole read becomes the reference, which also holds the later ways to the
      // same values in the spectra outside bank1, where the rule gives none.
      if (reference.empty()) reference = got;
      EXPECT_EQ(got, reference);
      // Blocks of one spectrum read the bank in 40 calls, yet the warning must come once, not once
      // for each block.
      ASSERT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const std::string& s) {
                  return s.find("no row lists") != std::string::npos;
                }),
                1);
      for (const std::string& s : warnings) {
        if (s.find("no row lists") != std::string::npos) {
          EXPECT_EQ(s, warning);
        }
      }
    }
  }
}

// A file rewritten under the same name between two reads of it, the reader
// not started afresh: the second read counts the new events.
TEST(EventPass, FileRewrittenIsCountedAfresh) {
  TempDir dir;
  CaptureStdout out;
  NxRunPlan plan;
  plan.events = true;
  plan.bank1_rows = bank_rows;
  plan.ntc = 30;
  // The two sizes differ so that both the events and the length of the datasets change under the
  // same name.
  for (const std::size_t n : {50000u, 50001u}) {
    SCOPED_TRACE(n);
    write_nx_run("again.nxs", plan);
    const Events e = random_events(plan, n);
    replace_bank1_events("again.nxs", e, false);
    std::vector<std::string> warnings;
    // The last argument keeps the reader's state from the first round, so counts held over for
    // this name would show as a mismatch.
    const std::vector<std::int32_t> got = read_in_blocks("again.nxs", 10, false, warnings, false);
    const std::size_t nval = static_cast<std::size_t>(plan.ntc) + 1;
    const std::vector<std::int32_t> bank(got.begin() + first_bank_spectrum * static_cast<std::ptrdiff_t>(nval),
                                         got.begin() + (first_bank_spectrum + bank_rows) * static_cast<std::ptrdiff_t>(nval));
    EXPECT_EQ(bank, rule_counts(plan, e, false));
  }
  // The reads above left the reader's state in place, so it is cleared here for the tests that
  // follow.
  reset_rawfile();
}

}  // namespace
