// D4C through the other stages: the calibration listing built from the module
// angles and "dec.dec", and whole screenings with the program binary.
#include <cmath>

#include "d4c_fixture.h"
#include "driver/morlavine_new.h"
#include "setup/get_run_par_new.h"

namespace {

// Offsets of cycle positions 2..10 (index 1..9), given out of order.
const char* const dec_dec = "3 0.75\n1 0.5\n2 -0.25\n4 1.0\n5 0.0\n6 2.5\n7 -1.5\n8 0.125\n9 3.0\n";
const float offsets[10] = {0.0f, 0.5f, -0.25f, 0.75f, 1.0f, 0.0f, 2.5f, -1.5f, 0.125f, 3.0f};

std::string e13(float v) {
  const std::string s = format_records(tmpl("(1x,e13.6)"), std::vector<Value>{vr(v)});
  return s.substr(0, s.find('\n'));
}

// The values listed after `heading` in a listing, one per e13.6 field.
std::vector<std::string> listed(const std::string& text, const std::string& heading,
                                std::size_t n) {
  std::vector<std::string> v;
  std::size_t p = text.find(heading);
  if (p == std::string::npos) return v;
  p = text.find('\n', p) + 1;
  while (v.size() < n && p < text.size()) {
    if (text[p] == '\r' || text[p] == '\n') { ++p; continue; }
    v.push_back(text.substr(p, 14));
    p += 14;
  }
  return v;
}

TEST_F(D4cTest, CalibrationAnglesTakeTheDecDecOffsets) {
  write_file("dec.dec", dec_dec);
  std::vector<std::string> names{run_at("a.dat", 10.0f), run_at("b.dat", 12.5f)};
  get_run_par(names, 2);
  run_calibration(names, 1, fixed_text("none", 256));
  ASSERT_EQ(run_par.ndet, 1154);
  const std::string listing = read_file("varnek_calib.dat");
  EXPECT_EQ(listing.find("  No. of detectors =  1154\r\n  Incident flight path =  10.\r\n"), 0u);
  const auto tthe = listed(listing, " Detector scattering angles:- ", 1154);
  ASSERT_EQ(tthe.size(), 1154u);
  for (std::int32_t set = 0; set < 2; ++set) {
    const std::int32_t mon = 577 * set + 1;
    const float first = set == 0 ? 10.0f : 12.5f;
    EXPECT_EQ(tthe[static_cast<std::size_t>(mon - 1)], e13(180.0f)) << "monitor of set " << set + 1;
    for (std::int32_t b = 1; b <= 9; ++b)
      for (std::int32_t j : {0, 1, 63}) {
        const std::int32_t d = mon + 1 + 64 * (b - 1) + j;
        const float bank = first + 15.0f * static_cast<float>(b - 1);
        const float want = (offsets[b] + bank) + 0.125f * static_cast<float>(j);
        EXPECT_EQ(tthe[static_cast<std::size_t>(d - 1)], e13(want)) << "detector " << d;
      }
  }
  // The module lines of the stage: module 12 is position 2 of the second cycle.
  EXPECT_NE(out.text.find(" 12 2 64 12.5 0.5\r\n"), std::string::npos);
  EXPECT_NE(out.text.find(" 11 1 1 180. 0.\r\n"), std::string::npos);
}

// ---- whole screenings with the program ----------------------------------

constexpr std::int32_t dead_cell = 2 + 2 * 64 + 19;  // bank 3, cell 20: spectrum 149
constexpr std::int32_t hot_cell = 2 + 4 * 64 + 29;   // bank 5, cell 30: spectrum 287

// Reference counts of cell i (0..575) and a scatter of at most 1 % around the
// reference for the later runs.
std::int32_t ref_count(std::int32_t i) { return 1000 + (i * 37) % 50; }
float scatter(std::int32_t i, std::int32_t run) {
  return static_cast<float>((i * 7919 + run * 104729) % 21 - 10) / 1000.0f;
}

class D4cProgram : public D4cTest {
 protected:
  void write_control(const std::vector<std::string>& runs) {
    std::string c =
        "'x' '!' '../'\n"
        "D4C   ! instrument\n"
        "d4c screening test !\n"
        "data/  ! data directory\n"
        "none ! no calibration file\n"
        "groups.grp !\n"
        "1   ! monitor spectrum\n"
        "2  -1\n"
        "5.0\n"
        "3.0  1.5  ! screening limits\n"
        "2\n";
    for (const std::string& r : runs) c += r + " 1 !\n";
    write_file("morlavine.dat", c);
    write_file("dec.dec", dec_dec);
    std::string g = " 9\n";  // one group per bank, as a range
    for (std::int32_t b = 1; b <= 9; ++b)
      g += " 2 " + std::to_string(2 + 64 * (b - 1)) + " " + std::to_string(65 + 64 * (b - 1)) + "\n";
    write_file("groups.grp", g);
  }
  // Run `run` (1 = reference) at `angle`: after the reference the monitor
  // doubles (2000.5, cut to 2000) and the cells follow it within the scatter;
  // the dead cell counts nothing and the hot cell half as much again.
  static void write_run(const std::string& name, std::int32_t run, float angle) {
    D4cRun r;
    r.angle = angle;
    r.sample_record = "SAMPLE: vanadium";
    r.monitor = run == 1 ? 1000.0f : 2000.5f;
    for (std::int32_t i = 0; i < 576; ++i) {
      const std::int32_t s = i + 2;
      float c = static_cast<float>(ref_count(i));
      if (run > 1) {
        c = 2.0f * c * (1.0f + scatter(i, run));
        if (s == dead_cell) c = 0.0f;
        if (s == hot_cell) c *= 1.5f;
      }
      r.counts[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(std::lround(c));
    }
    write_d4c_run("data/" + name, r);
  }
  static int run_program_binary() {
    return run_command(std::string(MV_BINARY) + " > stdout.txt 2> stderr.txt");
  }
};

std::string bad_record(std::int32_t s, std::int32_t mark) {
  const std::string r = format_records(tmpl("(1x,i5,1x,i8)"), std::vector<Value>{vi(s), vi(mark)});
  return r.substr(0, r.find('\n')) + "\r\n";
}

bool bank_edge(std::int32_t s) {
  if (s < 2 || s > 577) return false;
  const std::int32_t cell = (s - 2) % 64 + 1;
  return cell <= 3 || cell >= 62;
}

TEST_F(D4cProgram, ThreeRunsAtOnePositionFindTheDeadAndTheHotCell) {
  write_control({"r1.dat", "r2.dat", "r3.dat"});
  write_run("r1.dat", 1, 10.0f);
  write_run("r2.dat", 2, 10.0f);
  write_run("r3.dat", 3, 10.0f);
  ASSERT_EQ(run_program_binary(), 0) << read_file("stderr.txt");

  std::string want;
  for (std::int32_t s = 1; s <= 577; ++s)
    want += bad_record(s, bank_edge(s) ? -1 : s == dead_cell ? -1 : s == hot_cell ? 1 : 0);
  EXPECT_EQ(read_file("spec.bad"), want);
  EXPECT_EQ(read_file("r3.bad"), want);
  EXPECT_EQ(read_file("r2.bad"), want);

  // Bank 3 keeps its 58 inner cells but the dead one, bank 5 all but the hot one.
  const std::string grp = read_file("r3.grp");
  EXPECT_EQ(grp.substr(0, 7), "     9\r");
  EXPECT_NE(grp.find("\r\n    -57   133   134   135   136   137   138   139   140   141   142\r\n"
                     "   143   144   145   146   147   148   150   151   152   153\r\n"),
            std::string::npos)
      << grp;
  const std::string stdout_text = read_file("stdout.txt");
  EXPECT_NE(stdout_text.find("  520 spectra in  9 groups to file r3.grp"), std::string::npos);
  EXPECT_EQ(read_file("stderr.txt"), "");
}

// A run at another position than the reference run's has no detector set,
// since the set-up reads only the reference run: the program stops with
// status 2 before any ratio or result file is written.
TEST_F(D4cProgram, RunAtAnotherPositionStopsTheScreening) {
  write_control({"r1.dat", "r2.dat", "r3.dat"});
  write_run("r1.dat", 1, 10.0f);
  write_run("r2.dat", 2, 10.0f);
  write_run("r3.dat", 3, 40.5f);
  EXPECT_EQ(run_program_binary(), 2);
  const std::string err = read_file("stderr.txt");
  EXPECT_NE(err.find("data/r3.dat"), std::string::npos) << err;
  EXPECT_NE(err.find("40.5"), std::string::npos) << err;
  for (const char* f : {"r2.rat", "r3.rat", "r2.bad", "r2.grp"})
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

TEST_F(D4cProgram, MissingRunFileStopsTheScreening) {
  write_control({"r1.dat", "r2.dat", "r3.dat"});
  write_run("r1.dat", 1, 10.0f);
  write_run("r2.dat", 2, 10.0f);
  EXPECT_EQ(run_program_binary(), 2);
  EXPECT_NE(read_file("stdout.txt").find("getdat_D4C> Error code "), std::string::npos);
  EXPECT_NE(read_file("stderr.txt").find("data/r3.dat"), std::string::npos);
  for (const char* f : {"r2.rat", "r2.bad", "r2.grp"})
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

}  // namespace
