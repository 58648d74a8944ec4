// Deflated NeXus counts read piece by piece by the threads: every piece
// gives the words the reading in order gives, whatever the chunks' rows,
// periods and the cuts; the cuts fall where the chunks begin; a chunk that
// does not decompress to its size fails its own pieces only (the reading in
// order then refuses it as before); and whole jobs on deflated runs write
// what the same runs stored plainly, and read whole, write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nexus/nexus_run.h"
#include "nexus/nx_fixture.h"
#include "nexus/nx_opened.h"
#include "rawfile/rawfile.h"
#include "support/support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

struct Layout {
  const char* name;
  bool bank1, bank2, monitor1;  // deflated
  std::int32_t chunk_rows;
  std::int32_t nper;
};

const Layout layouts[] = {
    {"bank2 a row to a chunk", false, true, false, 1, 1},
    {"every group deflated, chunks of 5 rows", true, true, true, 5, 1},
    {"chunks of 3 rows, two periods", true, true, false, 3, 2},
    {"a chunk larger than each bank", true, true, false, 64, 1},
};

NxRunPlan plan_of(const Layout& l) {
  NxRunPlan s;
  s.ntc = 40;
  s.nper = l.nper;
  s.bank1_rows = 23;
  s.bank2_rows = 14;
  s.monitor2_own_tof = false;
  s.gzip_bank1 = l.bank1;
  s.gzip_bank2 = l.bank2;
  s.gzip_monitor1 = l.monitor1;
  s.chunk_rows = l.chunk_rows;
  s.scale = 30.0;
  s.hot_spectrum = 7;
  return s;
}

constexpr std::int64_t nval = 41;
constexpr std::int64_t per_period = 2 + 23 + 14 + 1;

// Pieces [cuts[i], cuts[i + 1]) of the range read one by one into place,
// each past a guard word that must stay; false when a piece fails.
bool read_in_pieces(std::int64_t first, const std::vector<std::int64_t>& cuts,
                    std::vector<std::int32_t>& words) {
  words.assign(static_cast<std::size_t>(cuts.back() * nval), -7);
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::int64_t n = cuts[i + 1] - cuts[i];
    std::vector<std::int32_t> piece(static_cast<std::size_t>(n * nval + 1), -9);
    if (!nexus_counts_piece(first + cuts[i], n, piece.data())) return false;
    EXPECT_EQ(piece.back(), -9) << "a piece wrote past its end";
    std::copy(piece.begin(), piece.end() - 1, words.begin() + cuts[i] * nval);
  }
  return true;
}

std::vector<std::int64_t> every(std::int64_t n, std::int64_t step) {
  std::vector<std::int64_t> cuts;
  for (std::int64_t t = 0; t < n; t += step) cuts.push_back(t);
  cuts.push_back(n);
  return cuts;
}

TEST(DeflatedPieces, PiecesGiveTheWordsOfTheReadingInOrder) {
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    OpenedRun f(plan_of(l));
    ASSERT_EQ(f.err, 0);
    const std::int64_t all = per_period * l.nper;
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, all}, {5, 17}, {26, 14}, {3, 1}, {all - 21, 21}};
    for (const auto& [first, n] : ranges) {
      SCOPED_TRACE("spectra " + std::to_string(first) + " + " + std::to_string(n));
      std::vector<std::int32_t> whole(static_cast<std::size_t>(n * nval));
      ASSERT_TRUE(nexus_counts(first, n, whole.data(), n * nval));
      ASSERT_TRUE(nexus_counts_by_pieces(first, n));
      const std::vector<std::int64_t> cuts = nexus_piece_cuts(first, n, 16);
      ASSERT_GE(cuts.size(), 2u);
      EXPECT_EQ(cuts.front(), 0);
      EXPECT_EQ(cuts.back(), n);
      for (std::size_t i = 1; i < cuts.size(); ++i) {
        EXPECT_LT(cuts[i - 1], cuts[i]);
        if (i + 1 < cuts.size()) {
          EXPECT_EQ(cuts[i] % 4, 0) << "cut " << cuts[i];
        }
      }
      std::vector<std::int32_t> words;
      ASSERT_TRUE(read_in_pieces(first, cuts, words));
      EXPECT_TRUE(words == whole) << "pieces at the chunks' cuts";
      // Cuts anywhere, through the middle of chunks, give the same words.
      ASSERT_TRUE(read_in_pieces(first, every(n, 3), words));
      EXPECT_TRUE(words == whole) << "pieces of 3 spectra";
    }
  }
}

// Bank2's rows begin at file spectrum 26; with chunks of 5 rows its chunks
// begin at spectra 26, 31 and 36, and the cuts fall on 28, 32 and 36.
TEST(DeflatedPieces, CutsFallWhereChunksBegin) {
  NxRunPlan s = plan_of(layouts[1]);
  s.gzip_bank1 = false;
  {
    OpenedRun f(s);
    ASSERT_EQ(f.err, 0);
    ASSERT_TRUE(nexus_counts_by_pieces(0, per_period));
    EXPECT_EQ(nexus_piece_cuts(0, per_period, 16),
              (std::vector<std::int64_t>{0, 4, 20, 28, 32, 36, 40}));
  }
  // Plain rows alone: every 16 spectra, as before.
  s.gzip_bank2 = false;
  s.gzip_monitor1 = false;
  OpenedRun f(s);
  ASSERT_EQ(f.err, 0);
  ASSERT_TRUE(nexus_counts_by_pieces(0, per_period));
  EXPECT_EQ(nexus_piece_cuts(0, per_period, 16), (std::vector<std::int64_t>{0, 16, 32, 40}));
}

// A chunk of bank2 that does not decompress to the size of a chunk: the
// pieces that hold its rows fail (for a stream that is sound but of
// another length, the piece that reaches its last row, where its end is
// checked), the others give their words, and the reading in order refuses
// the chunk by its rows.
TEST(DeflatedPieces, AChunkThatDoesNotDecompressFailsItsPiecesOnly) {
  struct Case {
    const char* spoil;
    std::int64_t first_row, last_row;  // of bank2, 1-based, as refused
    std::int64_t bad_first, bad_last;  // the file spectra read alone that fail
  };
  const Case cases[] = {
      {"bad_chunk", 1, 5, 26, 30},
      {"bad_last_chunk", 11, 15, 36, 39},
      {"long_chunk", 11, 15, 39, 39},
      {"short_chunk", 11, 15, 39, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoil);
    NxRunPlan s = plan_of(layouts[1]);
    s.spoil = c.spoil;
    OpenedRun f(s);
    ASSERT_EQ(f.err, 0);
    ASSERT_TRUE(nexus_counts_by_pieces(0, per_period));
    const std::int64_t bad_first = c.bad_first, bad_last = c.bad_last;
    // Spectrum by spectrum: those of the spoilt chunk fail, the rest read.
    for (std::int64_t sp = 0; sp < per_period; ++sp) {
      std::vector<std::int32_t> one(nval);
      EXPECT_EQ(nexus_counts_piece(sp, 1, one.data()), sp < bad_first || sp > bad_last)
          << "spectrum " << sp;
    }
    std::vector<std::int32_t> whole(static_cast<std::size_t>(per_period * nval));
    const std::string text = fatal_text([&] { nexus_counts(0, per_period, whole.data(), per_period * nval); });
    EXPECT_NE(text.find("run.nxs: /entry/instrument/bank2/data: the chunk of rows " +
                        std::to_string(c.first_row) + " to " + std::to_string(c.last_row) +
                        " cannot be decompressed"),
              std::string::npos)
        << text;
  }
}

// Chunks never written are read by the library (as its fill value), never
// in pieces.
TEST(DeflatedPieces, UnwrittenChunksAreNotReadInPieces) {
  NxRunPlan s = plan_of(layouts[0]);
  s.spoil = "unwritten_chunks";
  OpenedRun f(s);
  ASSERT_EQ(f.err, 0);
  EXPECT_TRUE(nexus_counts_by_pieces(0, 26));
  EXPECT_FALSE(nexus_counts_by_pieces(0, per_period));
}

// ---- whole jobs ----------------------------------------------------------------

std::string binary() {
  const char* b = std::getenv("MV_BINARY");
  return b != nullptr ? b : MV_BINARY;
}

// Runs 1 to 3 with the counts laid out as `l` says (or stored plainly),
// the later ones with more beam and a hot spectrum; `spoil` spoils run 2.
void write_runs(const Layout* l, const std::string& spoil = "") {
  fs::create_directory("data");
  write_file("morlavine.dat",
             "'x' '!' '../'\nNXTEST ! instrument\nnexus job !\ndata/ ! data directory\n"
             "none ! no calibration file\ngroups.grp !\n1   ! monitor spectrum\n2  -1\n5.0\n"
             "3.0  2.0  ! screening limits\n1\nrun1.nxs 1 !\nrun2.nxs 1 !\nrun3.nxs 1 !\n");
  write_file("groups.grp", "1\n2 3 9\n");
  for (int r = 1; r <= 3; ++r) {
    NxRunPlan s = plan_of(l != nullptr ? *l : layouts[0]);
    if (l == nullptr) s.gzip_bank1 = s.gzip_bank2 = s.gzip_monitor1 = false;
    s.nper = 1;
    s.scale = 30.0 * (1.0 + 0.25 * (r - 1));
    s.run = r;
    s.hot_spectrum = r >= 2 ? 7 : 0;
    if (r == 2) s.spoil = spoil;
    write_nx_run("data/run" + std::to_string(r) + ".nxs", s);
  }
}

const char* const result_files[] = {"spec.bad", "spike.dat", "run2.bad", "run3.bad", "run2.rat",
                                     "run3.rat",  "run2.grp",  "run3.grp", "get_ratio_new.dat"};

struct Job {
  int status = 0;
  std::string out, err, files;
};

// The job at `threads` threads; `limit` under a limit on the address space,
// where blocks are read whole.
Job run_job(const char* threads, bool limit = false) {
  const std::string cmd = std::string("MORLAVINE_THREADS=") + threads + " sh -c '" +
                          (limit ? "ulimit -v 8000000; " : "") + "exec \"" + binary() +
                          "\"' > job.out 2> job.err";
  Job j;
  j.status = run_command(cmd);
  j.out = read_file("job.out");
  j.err = read_file("job.err");
  for (const char* f : result_files)
    j.files += fs::exists(f) ? read_file(f) : std::string("(none)");
  return j;
}

TEST(DeflatedPieces, JobsOnDeflatedRunsWriteWhatPlainRunsWrite) {
  Job plain;
  {
    TempDir dir;
    write_runs(nullptr);
    plain = run_job("1");
    ASSERT_EQ(plain.status, 0) << plain.err;
  }
  for (const Layout& l : layouts) {
    if (l.nper != 1) continue;
    SCOPED_TRACE(l.name);
    TempDir dir;
    write_runs(&l);
    for (const char* threads : {"1", "2", "3", "8"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      const Job j = run_job(threads);
      ASSERT_EQ(j.status, 0) << j.err;
      EXPECT_EQ(j.err, "");
      EXPECT_TRUE(j.files == plain.files) << "the result files differ from the plain runs' job's";
      EXPECT_TRUE(j.out == plain.out) << "standard output differs";
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Blocks read whole (under a limit on the address space): the same.
    const Job whole = run_job("3", true);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(whole.files == plain.files) << "the result files of blocks read whole differ";
    EXPECT_TRUE(whole.out == plain.out);
#endif
  }
}

// A damaged chunk in a later run ends the job as the reading in order ends
// it, with the same words, status, standard output and files at every
// thread count, and under a limit on the address space (blocks read whole).
TEST(DeflatedPieces, ADamagedChunkEndsTheJobAsTheReadingInOrder) {
  for (const char* spoil : {"bad_last_chunk", "long_chunk"}) {
    SCOPED_TRACE(spoil);
    TempDir dir;
    write_runs(&layouts[1], spoil);
    write_file("spec.bad", "earlier\n");
    std::vector<Job> jobs;
    for (const char* threads : {"1", "2", "8"}) jobs.push_back(run_job(threads));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    jobs.push_back(run_job("2", true));
#endif
    for (const Job& j : jobs) {
      EXPECT_EQ(j.status, 2);
      EXPECT_NE(j.err.find("data/run2.nxs: /entry/instrument/bank2/data: the chunk of rows 11 to 15 "
                           "cannot be decompressed"),
                std::string::npos)
          << j.err;
      EXPECT_EQ(read_file("spec.bad"), "earlier\n");
      EXPECT_FALSE(fs::exists("run2.rat"));
      EXPECT_EQ(j.err, jobs[0].err);
      EXPECT_TRUE(j.out == jobs[0].out) << "standard output differs";
      EXPECT_TRUE(j.files == jobs[0].files);
    }
  }
}

}  // namespace
