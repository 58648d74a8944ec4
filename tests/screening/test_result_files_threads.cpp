// The result files of a run: spec.bad and the run's .bad hold every
// spectrum's mark, spike.dat every spectrum's spike count, the .grp each
// group's remaining members ten to a record; the same bytes at every number
// of threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/groups.h"
#include "records/run_par.h"
#include "screen_fixture.h"
#include "screening/write_groups.h"
#include "threads/threads.h"

namespace {

class ResultFilesAtThreads : public ScreenTest {};

std::string padded(std::int32_t v, int width) {
  std::string s = std::to_string(v);
  return std::string(static_cast<std::size_t>(width > static_cast<int>(s.size()) ? width - static_cast<int>(s.size()) : 0), ' ') + s;
}

// 1300 spectra (more than two pieces of records), four groups: one empty,
// one of a single member, one of 23 members and one of every other
// spectrum; some spectra bad, some spiky, and those leave their groups.
TEST_F(ResultFilesAtThreads, EveryRecordAndTheSameBytesAtEveryThreadCount) {
  constexpr std::int32_t nspec = 1300;
  const std::vector<std::int32_t> thread_counts = {1, 3, 8};
  std::string first[4];
  for (std::int32_t threads : thread_counts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    set_thread_count(threads);
    reset_records();
    run_par.nspec = nspec;
    auto& g = groups;
    g.ngroup = 4;
    for (std::int32_t s = 1; s <= nspec; ++s) {
      g.ibad[s] = s % 97 == 0 ? (s % 2 == 0 ? -2 : 1) : 0;
      g.ispike[s] = s % 131 == 0 ? s % 7 + 1 : 0;
    }
    g.nspgr[1] = 0;
    g.nspgr[2] = 1;
    g.ispgr[2][1] = 97;  // bad, but the last member stays
    g.nspgr[3] = 23;
    for (std::int32_t j = 1; j <= 23; ++j) g.ispgr[3][j] = 90 + j;  // 97 among them
    g.nspgr[4] = 0;
    for (std::int32_t s = 2; s <= nspec; s += 2) g.ispgr[4][++g.nspgr[4]] = s;

    std::filesystem::create_directories("runs");
    close_files_beside(threads > 1);
    write_groups(name256("runs/MVD00042.raw"));
    finish_closing();
    close_files_beside(false);
    const std::string bad = read_file("spec.bad");
    const std::string spike = read_file("spike.dat");
    const std::string grp = read_file("runs/MVD00042.grp");

    // spec.bad: " sssss mmmmmmmm" for every spectrum.
    const auto bad_rec = records_of(bad);
    ASSERT_EQ(bad_rec.size(), static_cast<std::size_t>(nspec));
    for (std::int32_t s = 1; s <= nspec; ++s)
      ASSERT_EQ(bad_rec[static_cast<std::size_t>(s - 1)], " " + padded(s, 5) + " " + padded(g.ibad[s], 8));
    // spike.dat: a title, three empty records, then "s count 0." for every spectrum.
    const auto spike_rec = records_of(spike);
    ASSERT_EQ(spike_rec.size(), static_cast<std::size_t>(nspec) + 4);
    EXPECT_EQ(spike_rec[0], " spike.dat");
    for (std::int32_t s = 1; s <= nspec; ++s)
      ASSERT_EQ(spike_rec[static_cast<std::size_t>(s + 3)],
                " " + std::to_string(s) + " " + std::to_string(g.ispike[s]) + " 0.");
    // The grouping file: the number of groups, then each group's negated
    // count and its members, ten to a record after the first.
    std::vector<std::string> want = {"     4"};
    for (std::int32_t k = 1; k <= 4; ++k) {
      std::string line = " " + padded(-g.nspgr[k], 6);
      for (std::int32_t j = 1; j <= g.nspgr[k]; ++j) {
        line += " " + padded(g.ispgr[k][j], 5);
        if (j % 10 == 0 && j < g.nspgr[k]) {
          want.push_back(line);
          line.clear();
        }
      }
      want.push_back(line);
    }
    EXPECT_EQ(records_of(grp), want);
    EXPECT_EQ(g.nspgr[1], 0);
    EXPECT_EQ(g.nspgr[2], 1) << "a group's last member stays";
    EXPECT_EQ(g.nspgr[3], 22);
    for (std::int32_t j = 1; j <= g.nspgr[4]; ++j) {
      const std::int32_t m = g.ispgr[4][j];
      ASSERT_TRUE(m % 2 == 0 && g.ibad[m] == 0 && g.ispike[m] == 0) << m;
    }
    EXPECT_EQ(g.nspgr[4], 650 - 6 - 4);
    const std::string files[4] = {bad, spike, grp, read_file("runs/MVD00042.bad")};
    EXPECT_EQ(files[3], bad);
    for (int f = 0; f < 4; ++f) {
      if (threads == thread_counts.front())
        first[f] = files[f];
      else
        EXPECT_EQ(files[f], first[f]) << "file " << f;
    }
  }
  set_thread_count(0);
}

}  // namespace
