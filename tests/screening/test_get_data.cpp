// Loading a block of spectra of a RAW run into local_data.
#include <filesystem>
#include <fstream>

#include "rawwriter/d4c_writer.h"
#include "rawwriter/raw_writer.h"
#include "screen_fixture.h"
#include "screening/get_data_new.h"

namespace {

// Runs of 4 spectra (file spectra 0..4 per period) and 3 time channels;
// counts[s][c] = s * 1000 + c for file spectrum s.
class GetDataTest : public ScreenTest {
 protected:
  // The base set-up clears the records, so it has to run before run_par is filled; called later,
  // it would wipe these values. The sizes match the files made by run(): 4 spectra plus spectrum 0
  // give 5 per period, and 3 channels plus channel 0 give 4 words per spectrum.
  void SetUp() override {
    ScreenTest::SetUp();
    run_par.inst_name = fixed_text("TESTINST", 256);
    run_par.data_dir = fixed_text("", 256);
    run_par.data_dir_len = 0;
    run_par.nspec = 4;
    run_par.nspec_period = 5;
    run_par.nper = 2;
    run_par.ntc = 3;
    run_par.ntcb = 4;
  }
  static RawRun run(std::int32_t nper = 2, std::int32_t ntc1 = 3) {
    RawRun r = sample_run(4, 4, ntc1, nper);
    r.rpb[10] = 777;  // frames
    return r;
  }
  // Sets only the block's bounds and sizes and loads nothing. The word count uses the current
  // run_par.ntcb, so a test that changes the channel count must call this afterwards. Spectra 2 to
  // 3 with ntcb 4 give 2 spectra and 8 words.
  void set_block(std::int32_t first, std::int32_t last) {
    local_data.blk_first = first;
    local_data.blk_last = last;
    local_data.blk_nspec = last - first + 1;
    local_data.blk_nwords = local_data.blk_nspec * run_par.ntcb;
  }
  // The loaded block's words (where the load left them).
  std::vector<std::int32_t> block(std::int32_t words) const {
    const std::int32_t* w = block_words(local_data);
    return std::vector<std::int32_t>(w, w + words);
  }
  // Channel 0 is included, so each file spectrum gives four words: {2, 3} becomes 2000 to 2003,
  // then 3000 to 3003.
  static std::vector<std::int32_t> expected(std::initializer_list<std::int32_t> file_spectra) {
    std::vector<std::int32_t> v;
    for (auto s : file_spectra)
      for (std::int32_t c = 0; c <= 3; ++c) v.push_back(s * 1000 + c);
    return v;
  }
};

}  // namespace

TEST_F(GetDataTest, PeriodRuleAndFirstFileSpectrum) {
  write_raw("run1.raw", run());
  struct Case {
    // The first file spectrum is (period - 1) * 5 + 2 for a block starting at spectrum 2, so
    // period 2 starts at 7. A period below 1 or above run_par.nper becomes 1.
    std::int32_t period_in, period_out, ifsn;
  } const cases[] = {{1, 1, 2}, {2, 2, 7}, {0, 1, 2}, {-3, 1, 2}, {3, 1, 2}};
  for (const auto& c : cases) {
    set_block(2, 3);
    std::int32_t period = c.period_in;
    std::int32_t frames = 0;
    // The period is passed by reference and comes back corrected, hence a fresh copy for each
    // case.
    get_data(name256("run1.raw"), period, frames);
    EXPECT_EQ(period, c.period_out) << c.period_in;
    EXPECT_EQ(local_data.blk_ifsn, c.ifsn) << c.period_in;
    EXPECT_EQ(block(8), expected({c.ifsn, c.ifsn + 1})) << c.period_in;
    EXPECT_EQ(frames, 777);
  }
}

TEST_F(GetDataTest, CompressedRunGivesTheSameCounts) {
  RawRun r = run();
  r.compression = 1;
  write_raw("run1.raw", r);
  set_block(1, 4);
  std::int32_t period = 2, frames = 0;
  get_data(name256("run1.raw"), period, frames);
  // Period 2 starts after the five spectra of period 1, so spectra 1 to 4 are file spectra 6 to 9.
  EXPECT_EQ(block(16), expected({6, 7, 8, 9}));
}

TEST_F(GetDataTest, GotLineShowsTheFirst80CharactersOfThePath) {
  const std::string dir(90, 'd');
  std::filesystem::create_directory(dir);
  write_raw(dir + "/run1.raw", run());
  run_par.data_dir = fixed_text(dir + "/", 256);
  // 90 letters and the slash. The path is longer than 80 characters, so the expected line ends
  // within the directory name.
  run_par.data_dir_len = 91;
  set_block(1, 2);
  std::int32_t period = 1, frames = 0;
  // The file on disk is run1.raw: the name ends at its first blank, and the words after it play no
  // part in opening.
  get_data(name256("run1.raw and more"), period, frames);
  EXPECT_EQ(out->text, crlf(" Got    2 spectra from file " + std::string(80, 'd')));

  out->text.clear();
  run_par.data_dir = fixed_text("", 256);
  run_par.data_dir_len = 0;
  write_raw("run1.raw", run());
  get_data(name256("run1.raw"), period, frames);
  // The name has 8 characters and is padded with 72 blanks to the full 80.
  EXPECT_EQ(out->text, crlf(" Got    2 spectra from file run1.raw" + std::string(72, ' ')));
}

TEST_F(GetDataTest, MissingFileReportsAndStops) {
  set_block(1, 2);
  std::int32_t period = 1, frames = 0;
  EXPECT_THROW(get_data(name256("nofile.raw"), period, frames), FatalError);
  const std::string path = name256("nofile.raw");
  // The message carries the path at its full 256 characters, trailing blanks included.
  EXPECT_NE(out->text.find("\r\n Error code 1  when opening file" + path + "\r\n 3 0 0 1\r\n"),
            std::string::npos)
      << out->text;
  const auto rec = records_of(out->text);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back(), " Error code   1 in GET_DATA_NEW");
}

TEST_F(GetDataTest, InstrumentD4cTakesItsOwnReader) {
  // One D4C detector set: the monitor (module 1, spectrum 1) and nine banks
  // of 64 cells (modules 2..10, spectra 2..577), first bank at 10 degrees.
  run_par.inst_name = fixed_text("D4C instrument", 256);
  run_par.nspec = 577;
  run_par.ndet = 577;
  run_par.nmod = 10;
  run_par.mod_angle[2] = 10.0f;
  run_par.modn[1] = 1;  // the set's monitor
  for (std::int32_t s = 1; s <= 577; ++s) {
    run_par.det_of_spec[s] = s;
    // Integer division puts 64 spectra in each bank: 2 to 65 go to module 2, 66 starts module 3,
    // and 577 gives 2 + 575 / 64 = 10.
    run_par.det_mod[s] = s == 1 ? 1 : 2 + (s - 2) / 64;
  }
  run_par.ntc = 1;
  run_par.ntcb = 2;
  D4cRun d;
  d.angle = 10.0f;
  d.monitor = 99.9f;
  for (std::int32_t c = 0; c < 576; ++c) d.counts[static_cast<std::size_t>(c)] = 5000 + c;
  write_d4c_run("d4c.dat", d);
  set_block(1, 3);
  std::int32_t period = 1, frames = 0;
  get_data(name256("d4c.dat"), period, frames);
  EXPECT_EQ(frames, 1);
  // Each spectrum has two words, channel 0 and its single count. The monitor's 99.9 is cut to 99,
  // not rounded, and spectra 2 and 3 take the first two cells.
  EXPECT_EQ(block(6), (std::vector<std::int32_t>{0, 99, 0, 5000, 0, 5001}));
  EXPECT_TRUE(out->text.empty()) << out->text;

  // Names that only begin like it are RAW instruments.
  run_par.nspec = 4;
  run_par.ntc = 3;
  run_par.ntcb = 4;
  // Called again after ntcb went from 2 to 4, so that the word count fits the RAW layout.
  set_block(1, 2);
  write_raw("run1.raw", run());
  for (const char* inst : {"D4C2", "D4", "d4c"}) {
    out->text.clear();
    run_par.inst_name = fixed_text(inst, 256);
    get_data(name256("run1.raw"), period, frames);
    EXPECT_EQ(out->text.rfind(" Got    2 spectra", 0), 0u) << inst;
    EXPECT_EQ(frames, 777);
  }
}

// A run that cannot be compared with the reference run is refused before its
// counts reach the block, so no stale or misplaced counts are compared.
TEST_F(GetDataTest, RunsThatCannotBeReadAreRefused) {
  struct Case {
    const char* what;
    RawRun raw;
    std::int32_t period;
    const char* reason;
  };
  // run_par.nper is still 2, so period 2 is not replaced by 1 and the request has to fail against
  // the file itself.
  RawRun one_period = run(1);
  RawRun more_channels = run(2, 5);
  RawRun fewer_channels = run(2, 2);
  RawRun odd_compression = run();
  odd_compression.compression = 7;
  RawRun broken = run();
  broken.compression = 1;
  const Case cases[] = {
      {"period 2 of a one-period run", one_period, 2, "outside the file"},
      {"more time channels", more_channels, 1, "has 5 time channels, the reference run has 3"},
      {"fewer time channels", fewer_channels, 1, "has 2 time channels, the reference run has 3"},
      {"unknown compression", odd_compression, 1, "cannot be read"},
      {"compressed spectrum that does not expand", broken, 1, "could not be expanded"},
  };
  for (const auto& c : cases) {
    write_raw("run2.raw", c.raw);
    if (c.raw.compression == 1) {
      // Spectrum 1's descriptor: a block of 0 words cannot be expanded.
      const RawLayout lay = raw_layout(c.raw);
      // Opening for both reading and writing keeps the file's contents. The stream closes at the
      // end of this block, so the change is on disk before the load.
      std::fstream f("run2.raw", std::ios::in | std::ios::out | std::ios::binary);
      // count_table counts 4-byte words from 1, and each descriptor takes two words, so spectrum
      // 1's starts 8 bytes after the table does.
      f.seekp((lay.count_table - 1 + 2 * 1) * 4);
      const char zero[4] = {0, 0, 0, 0};
      f.write(zero, 4);
    }
    // Every case writes run2.raw again under the same name, so the reader must not carry over
    // state from the previous one.
    reset_rawfile();
    set_block(1, 2);
    // No count in these files is negative, so a changed word shows that something was stored.
    // Twenty words reach past the 8 of the block, and past the 12 that two spectra of the
    // five-channel run would fill.
    for (std::int32_t j = 1; j <= 20; ++j) local_data.blk_counts[j] = -5;
    std::int32_t period = c.period, frames = 0;
    try {
      get_data(name256("run2.raw"), period, frames);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const FatalError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("run2.raw"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << c.what << ": " << msg;
    }
    if (c.raw.compression != 1) {  // a failed expansion may fill the spectra before it
      EXPECT_EQ(block(20), std::vector<std::int32_t>(20, -5)) << c.what;
    }
    EXPECT_EQ(out->text.find("Got"), std::string::npos) << c.what;
    // After a refusal no file name may remain recorded as open.
    EXPECT_TRUE(crpt_specials.open_name.find_first_not_of(' ') == std::string::npos) << c.what;
  }
}

TEST_F(GetDataTest, BlockLongerThanTheBufferIsRefused) {
  write_raw("run1.raw", run());
  // Only the bounds are set here, 4,800,000 words in all; the refusal has to come from get_data.
  set_block(1, 1200000);  // 1,200,000 spectra x 4 words
  std::int32_t period = 1, frames = 0;
  EXPECT_THROW(get_data(name256("run1.raw"), period, frames), FatalError);
}
