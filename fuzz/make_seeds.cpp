// Writes the seed corpora of the fuzz targets: run files from the RAW and
// D4C writers, and small text files of every kind the stages read.
//
//   make_seeds DIR    writes DIR/<target>/<seed>, replacing earlier seeds
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "rawwriter/d4c_writer.h"
#include "rawwriter/raw_writer.h"
#include "nexus/nx_fixture.h"

namespace fs = std::filesystem;

namespace {

// Set by main before the first seed function runs; seed() and nexus_seeds() build their paths from
// it.
fs::path g_root;

// Binary mode keeps the "\r\n" and the raw run bytes exactly as given, and the string's own length
// decides how much is written, so zero bytes survive. A seed of the same name in the same target
// is truncated; other files in the directory stay.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A string rather than a char, so that + puts the byte in front of the text and a zero flag still
// counts: flag(0) + bytes is one byte longer than bytes.
std::string flag(std::uint8_t f) { return std::string(1, static_cast<char>(f)); }

// ---- RAW files -------------------------------------------------------------

std::vector<std::pair<std::string, RawRun>> raw_runs() {
  // Each block starts from a fresh sample_run, so a change made for one seed does not reach the
  // next. The first member becomes the file name and must be unique.
  std::vector<std::pair<std::string, RawRun>> v;
  v.emplace_back("plain", sample_run(3, 3, 4));
  {
    RawRun r = sample_run(4, 4, 6, 2);
    r.compression = 1;
    v.emplace_back("compressed_2periods", r);
  }
  {
    RawRun r = sample_run(3, 3, 4);
    r.compression = 1;
    r.counts[1][2] = 100000;  // an escape in the stream
    r.counts[2][0] = -5;
    v.emplace_back("compressed_escape", r);
  }
  {
    RawRun r = sample_run(3, 2, 4);
    r.ver1 = 1;
    r.ver3 = 1;
    r.timr = {1, 2, 3};
    r.omeg = {1.0f, 2.0f, 3.0f};
    r.phi = {4.0f, 5.0f, 6.0f};
    v.emplace_back("version1", r);
  }
  {
    RawRun r = sample_run(3, 3, 4);
    r.ver8 = 1;
    v.emplace_back("data_version1", r);
  }
  {
    RawRun r = sample_run(2, 2, 3);
    r.ver9 = 0;
    r.notes = {"first note", "second note"};
    v.emplace_back("notes_v0", r);
  }
  {
    RawRun r = sample_run(2, 2, 3);
    r.ver9 = 2;
    // Lengths of 10, 80, 0 and 140 characters, so that short, empty and long notes occur in one
    // run.
    r.notes = {"ten chars.", std::string(80, 'x'), "", std::string(140, 'y')};
    v.emplace_back("notes_v2", r);
  }
  {
    RawRun r = sample_run(2, 2, 3);
    r.ver9 = 3;
    r.notes = {"a", "b", "c"};
    v.emplace_back("notes_v3", r);
  }
  {
    RawRun r = sample_run(2, 2, 3);
    r.has_notes = false;
    v.emplace_back("no_notes", r);
  }
  {
    RawRun r = sample_run(3, 3, 4);
    r.se_blocks = {std::vector<std::int32_t>(32, 7), std::vector<std::int32_t>(32, 8)};
    r.user_tables = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}};
    r.ef_tables[1] = {7.0f, 8.0f, 9.0f};
    r.dat1 = {1.5f, 2.5f};
    r.daep[24] = 2;
    r.pre1 = 2;
    v.emplace_back("se_user_tables", r);
  }
  {
    RawRun r = sample_run(3, 3, 4);
    r.ver4 = 1;
    r.ver5 = 1;
    // One block of 24 words, where se_user_tables has blocks of 32.
    r.se_blocks = {std::vector<std::int32_t>(24, 1)};
    v.emplace_back("se_version1", r);
  }
  {
    RawRun r = sample_run(3, 3, 4);
    r.compression = 7;
    v.emplace_back("compression7", r);
  }
  {
    RawRun r = sample_run(3, 3, 4);
    r.dhdr[3] = 40;  // a gap before the count table
    v.emplace_back("table_gap", r);
  }
  return v;
}

void raw_seeds() {
  // Every run is written twice with the same bytes, differing only in the leading flag byte: 0,
  // and 1 | (3 << 1) = 7.
  for (const auto& [name, run] : raw_runs()) {
    const std::string bytes = raw_bytes(run);
    seed("raw", name, flag(0) + bytes);
    seed("raw", name + "_stream", flag(1 | (3 << 1)) + bytes);
  }
  {
    RawRun r = sample_run(4, 4, 6, 2);
    r.compression = 1;
    seed("raw", "current_run", flag(16) + raw_bytes(r));
  }
  seed("raw", "small_room", flag(32) + raw_bytes(sample_run(3, 3, 4)));
  seed("raw", "runid_00000", flag(64) + raw_bytes(sample_run(3, 3, 4)));
  const std::string plain = raw_bytes(sample_run(3, 3, 4));
  seed("raw", "truncated_header", flag(0) + plain.substr(0, 200));
  // The size is unsigned, so the run must be longer than 20 bytes: a shorter one would wrap the
  // length and be kept whole.
  seed("raw", "truncated_counts", flag(1) + plain.substr(0, plain.size() - 20));
}

void program_seeds() {
  RawRun r = sample_run(20, 20, 30, 2);
  // Integer division gives 1 for the first ten entries and 2 for the last ten.
  for (std::int32_t d = 0; d < 20; ++d) r.crat[static_cast<std::size_t>(d)] = 1 + d / 10;
  for (std::size_t s = 0; s < r.counts.size(); ++s)
    for (std::size_t c = 0; c < r.counts[s].size(); ++c)
      r.counts[s][c] = static_cast<std::int32_t>(100 + (s * 5 + c * 11) % 60);
  // Has to follow the loop, which fills every count with 100 to 159. It gave this one 100 + (35 +
  // 132) % 60 = 147.
  r.counts[7][12] = 5000;  // a spike
  r.rvpb[23] = 12.0f;
  // Taken while r is still uncompressed; the seeds built from plain are not affected when
  // r.compression is set further down.
  const std::string plain = raw_bytes(r);
  // Exactly the string split_parts searches for. Its first line end stays with the part before it,
  // so text that already ends in one gains an empty line.
  const std::string sep = "\n%%\n";
  seed("program", "second_run", flag(1 << 3) + plain);
  // Shifts bind tighter than |, so this is 1 | (1 << 3) = 9, and the next flag is (2 << 3) | 32 =
  // 48.
  seed("program", "reference_run", flag(1 | 1 << 3) + plain);
  seed("program", "period2_three_runs", flag(2 << 3 | 32) + plain);
  // The parts are told apart by position alone, so their order after the run must be kept.
  seed("program", "settings_and_periods",
       flag(32) + plain + sep + "5\n0 -3\n-2.5\n1.0 1.5\n2\n" + sep + "1 2 0" + sep +
           " 1 0\n 2 -1\n 3 2\n" + sep + "spike.dat\n\n\n\n 1 1 0.\n 2 0 0.\n");
  seed("program", "wide_spike_range", flag(1 | 1 << 3) + plain + sep + "1\n0 0\n1e-3\n0.5 0.5\n1\n");
  r.compression = 1;
  seed("program", "compressed_stream", flag(2 | 4 | 1 << 3) + raw_bytes(r));
  seed("program", "other_channels", flag(1 << 3) + raw_bytes(sample_run(20, 20, 12)));
}

// ---- text files ------------------------------------------------------------

void freefmt_seeds() {
  // byte 0: place kinds (2 bits each: 0 int, 1 real, 2 text); byte 1: count
  // in bits 0-2, text value bit 3, record template bits 4-5.
  const std::uint8_t ints = 0x00, reals = 0x55, mixed = 0x24;  // mixed: int real text int
  // Two ints are asked for and the first pair is spread over two lines; the last line holds both
  // ends of the 32-bit range.
  seed("freefmt", "ints", flag(ints) + flag(2) + "3\n4 extra\n  -7 , 12\n2147483647 -2147483648\n");
  // Exponents with e, with D and with a sign alone. 1e-46 is below the smallest float above zero,
  // and 3e38 is just under the largest.
  seed("freefmt", "reals", flag(reals) + flag(3) +
                               "1.5e3 1.5D3 1.5+3\nInf -Infinity NaN\n5 0.05 -0.0\n1e-46 3e38\n");
  // Fortran list input forms: 2*7 is two sevens, nothing between commas is a null value, 3* is
  // three nulls and a slash ends the list.
  seed("freefmt", "repeats_commas", flag(ints) + flag(4) + "2*7 , , 3/\n3*\n1,2,3,4\n");
  // 0x24 read from the low bits is 0, 1, 2, 0: int, real, text, int. The third field comes in
  // single quotes with a doubled quote inside, in double quotes, and bare.
  seed("freefmt", "texts", flag(mixed) + flag(4) + "1 2.5 'it''s' 4\n5 6 \"q\" 7\n8 9 plain 10\n");
  // Each line fails to be a plain 32-bit int in its own way: a trailing mark, a decimal point, a
  // hex prefix, and a value too large.
  seed("freefmt", "bad_values", flag(ints) + flag(1) + "5!\n2.0\n0x10\n99999999999\n");
  seed("freefmt", "text_value", flag(ints) + flag(2 | 8) + "12 34 rest of it");
  seed("freefmt", "records_a", flag(0) + flag(0) + "a line\r\n" + std::string(300, 'z') + "\nend");
  seed("freefmt", "records_i2", flag(0) + flag(1 << 4) + "12\n 3\n-1\nab\n");
  seed("freefmt", "records_a_i2", flag(0) + flag(3 << 4) + "text\n");
}

// The runs come last, so a caller can pass any number of them, or none. The second quoted text of
// the first line is the mark that follows the values below it.
std::string control(const std::string& inst, const std::string& runs) {
  return "'x' '!' '../'\n" + inst +
         "   ! instrument\n"
         "notes for this job !\n"
         "/data/cycle_12_1/  ! data directory\n"
         "detectors.cal !\n"
         "groups.grp !\n"
         "3   ! monitor spectrum\n"
         "2  -1\n"
         "5.0\n"
         "0.3  0.5  ! screening limits\n"
         "1\n" +
         runs;
}

void control_seeds() {
  seed("control", "example", control("TESTINST", "RUN00123.raw 1  !\nRUN00124.raw 1  !\n"));
  seed("control", "d4c", control("D4C", "a.dat 1 !\nb.dat 1 extra !\none_field !\n"));
  std::string many;
  // The second field cycles through 0, 1 and 2: r0.raw has 0 and r100.raw has 1.
  for (int i = 0; i < 101; ++i) many += "r" + std::to_string(i) + ".raw " + std::to_string(i % 3) + " !\n";
  seed("control", "101_runs", control("TESTINST", many));
  // Spelled out because control() has '!' built in as the mark, while the values here are followed
  // by '#'.
  seed("control", "leading_lines", "\n \t 'skip' '!' 'me'\n!'a' '#' 'xy'\nI # x\nnotes #\nd/ #\n"
                                   "c.cal #\n* #\n1\n2 -1\n-2.0\n0.3 0.5\n2\nr.raw 1 #\n");
  seed("control", "bad_period", control("TESTINST", "r.raw 1.5 !\n"));
  seed("control", "no_runs", control("TESTINST", ""));
  seed("control", "crlf", "'x' '!' '../'\r\nT !\r\nn !\r\nd/ !\r\nc !\r\ng !\r\n3\r\n2 -1\r\n"
                          "5.0\r\n0.3 0.5\r\n1\r\nr.raw 1 !\r\n");
}

void d4c_seeds() {
  D4cRun a;
  // Counts run from 1000 to 1049 and repeat every 50 values: entry 73 is 1023.
  for (std::size_t i = 0; i < a.counts.size(); ++i) a.counts[i] = static_cast<std::int32_t>(1000 + i % 50);
  D4cRun b = a;
  b.angle = 12.5f;
  b.monitor = 99.9f;
  b.counts_per_record = 7;
  b.line_end = "\r\n";
  // Copied from a, not b, so it keeps a's line ends and record length and differs in the angle
  // alone.
  D4cRun c = a;
  c.angle = 25.0f;  // the second bank of the first set
  // Unlike the separator in program_seeds this has no leading line end, so the part before it must
  // end with one for split_parts to find the cut.
  const std::string sep = "%%\n";
  seed("d4c", "one_run", d4c_run_text(a));
  seed("d4c", "two_positions", d4c_run_text(a) + sep + d4c_run_text(b) + sep +
                                   " 1 0\n 2 2\n 5 -1\n 0 3\n 9000 1\n");
  seed("d4c", "bank_of_first_set", d4c_run_text(a) + sep + d4c_run_text(c));
  const std::string t = d4c_run_text(a);
  seed("d4c", "short_file", t.substr(0, t.size() / 2));
  seed("d4c", "no_sample", "header\nline two\n");
}

void groups_seeds() {
  const std::string sep = "%%\n";
  // flags: bit 0 start mode 2, bit 1 name "*", bit 2 fallback name, bits 3-5 spectra.
  const std::uint8_t s13 = 2 << 3, s100 = 3 << 3, s577 = 4 << 3;
  // A negative size lists the spectra one by one: -3 is 7, 9 and 11. A positive one counts the
  // ends of ranges: 4 gives 1 to 3 and 10 to 11. The last range, 5 to 4, runs backwards.
  seed("groups", "explicit_and_ranges", flag(s13) + "3\n-3 7 9 11\n4 1 3 10 11\n2 5 4\n");
  std::string big = "2\n-25";
  // Breaks the list before 11 and 21, so it continues over three lines of ten, ten and five
  // numbers.
  for (int s = 1; s <= 25; ++s) big += (s == 11 || s == 21 ? "\n " : " ") + std::to_string(s);
  big += "\n2 26 100\n";
  seed("groups", "long_group_mode2", flag(1 | s100) + big + sep +
                                         " 1 0\n 2 -1\n 0 5\n 3 2\n" + sep +
                                         "spike.dat\n\n\n\n 1 2 0.\n 2 0 0.\n" + sep +
                                         "1.0 0.01 0.2 0.04 1.1 0.01 50 0.5 1e-6 0.0\n");
  seed("groups", "star_name", flag(2 | s13) + "1\n2 1 13\n");
  seed("groups", "fallback_name", flag(4 | s13) + "1\n-2 1 2\n");
  // Spectra 1 and 3 are in both groups.
  seed("groups", "repeated_spectra", flag(s13) + "2\n-3 1 2 3\n-2 3 1\n");
  // Nine ranges of 64 spectra, 576 in all, which leave out spectrum 1.
  seed("groups", "d4c_sized", flag(s577) + "9\n2 2 65\n2 66 129\n2 130 193\n2 194 257\n"
                                            "2 258 321\n2 322 385\n2 386 449\n2 450 513\n2 514 577\n");
  seed("groups", "mode2_missing_files", flag(1 | s13) + "1\n2 1 13\n");
}

void calib_seeds() {
  const std::string sep = "%%\n";
  // flags: bit 0 D4C; bits 1-2 name (det.cal, run.calib, sp.CALIBRATED, none);
  // bit 3 fallback name; bit 4 the stage gathers the run parameters.
  std::string det = "detector calibration\n24 2\nnum delt len2 code tthe ut1 ut2\n";
  // Numbers run from 100 to 123, except that row 7 has 999 in place of 107.
  for (int d = 0; d < 24; ++d)
    det += std::to_string(d == 7 ? 999 : 100 + d) + " 0.5 1.25 0 " + std::to_string(20 + d) + ".5 1 2\n";
  std::string spectrum_cal = "spectrum calibration\n12 0\nheadings\n";
  for (int s = 1; s <= 12; ++s) spectrum_cal += std::to_string(s) + " 0.1 2.0 0 " + std::to_string(30 + s) + "\n";
  const std::string dec = "3 0.75\n1 0.5\n2 -0.25\n4 1.0\n5 0.0\n6 2.5\n7 -1.5\n8 0.125\n9 3.0\n";
  seed("calib", "detector_file", flag(0) + det);
  seed("calib", "spectrum_file", flag(1 << 1) + spectrum_cal);
  seed("calib", "spectrum_file_upper", flag(2 << 1 | 8) + spectrum_cal);
  // The second line announces 11 rows but a single one follows.
  seed("calib", "count_mismatch", flag(1 << 1) + "t\n11 0\nh\n1 0 1 0 1\n");
  seed("calib", "no_file_run_par_here", flag(3 << 1 | 16) + "");
  seed("calib", "d4c_dec", flag(1 | 3 << 1) + "" + sep + dec);
  seed("calib", "d4c_dec_bad_index", flag(1 | 3 << 1) + sep + "12 0.5\n1 0.5\n");
  seed("calib", "d4c_detector_file", flag(1) + "t\n577 0\nh\n1 0 1 0 1\n" + sep + dec);
}

}  // namespace

// ---- NeXus files -------------------------------------------------------------

// Small runs in the usual and the older layout, and each refused form.
void nexus_seeds() {
  const fs::path dir = g_root / "nexus";
  // Needed here because the NeXus writers take a path and do not go through seed(). These files
  // also carry no flag byte.
  fs::create_directories(dir);
  NxRunPlan small;
  small.ntc = 3;
  small.bank1_rows = 2;
  small.bank2_rows = 2;
  write_nx_run((dir / "usual").string(), small);
  NxRunPlan periods = small;
  periods.nper = 2;
  periods.gzip_bank2 = false;
  periods.uint32_bank1 = false;
  write_nx_run((dir / "two_periods").string(), periods);
  write_nx_old_layout((dir / "older_layout").string(), small);
  for (const char* spoil : {"no_entry", "data_rank_1", "float_counts", "negative_count",
                            "tof_length", "tof_differs", "unknown_unit", "no_flight_path"}) {
    // A new copy for every form, so that each file has one defect, named by its file name.
    NxRunPlan s = small;
    s.spoil = spoil;
    write_nx_run((dir / spoil).string(), s);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds DIR\n";
    return 2;
  }
  // Must come before the calls below, which all write under this directory.
  g_root = argv[1];
  raw_seeds();
  program_seeds();
  freefmt_seeds();
  control_seeds();
  d4c_seeds();
  groups_seeds();
  calib_seeds();
  nexus_seeds();
  return 0;
}
