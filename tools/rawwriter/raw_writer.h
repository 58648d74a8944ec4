// Writer of RAW run files, for tests, fixtures, benchmarks and example data.
//
// A RawRun describes one run; write_raw() lays it out as a RAW file (summary
// block, section table, run, instrument, SE, DAE, TCB, user, data and notes
// sections) with integers little-endian and reals in VAX F-floating.
// This library stands alone: it uses nothing of the program's libraries.
//
// Index conventions:
//  - the fixed-size blocks (rpb/rrpb, ivpb/rvpb, daep, spb, pmap, tcm1, tcp1,
//    dhdr) are std::arrays indexed from 1 like the words of the block
//    (element 0 unused): rvpb[23] is the 23rd word of the instrument parameter
//    block, daep[24] the 24th word of the DAE parameter block;
//  - the variable tables (spec_of_det, delt, len2, ..., counts, notes) are ordinary
//    0-based std::vectors: spec_of_det[0] is the spectrum of detector 1.
// Tables shorter than their length in the file are padded with zeros; longer
// ones are cut.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct RawRun {
  // ---- summary block ----
  std::string header = "TESTINST  Test run                      01-JAN-2000 00:00:00   100.0";  // 80 chars, padded/cut
  std::int32_t ver1 = 2;       // format version: 1 (no user section) or 2
  std::int32_t data_form = 0;  // word 31 ("FORM")

  // ---- run section ----
  std::int32_t ver2 = 1;
  std::int32_t run_number = 123;
  std::string title = "Test run";  // 80 chars
  std::string user = "";           // 160 chars: eight 20-character fields
  // Run parameter block, 32 words: a word whose rpb[] is not 0 is written as
  // that integer, every other word as the VAX real rrpb[]. rpb[10] = frames.
  std::array<std::int32_t, 33> rpb{};
  std::array<float, 33> rrpb{};

  // ---- instrument section ----
  std::int32_t ver3 = 2;       // 1 or 2 (selects DELT/CODE or OMEG/PHI)
  std::string inst_name = "TESTINST";  // 8 chars
  // Instrument parameter block, 64 words, same rule as rpb/rrpb: a word whose
  // ivpb[] is not 0 is that integer, else the VAX real rvpb[].
  // rvpb[23] is the incident flight path l1.
  std::array<std::int32_t, 65> ivpb{};
  std::array<float, 65> rvpb{};
  std::int32_t ndet = 3;
  std::int32_t nmon = 1;
  std::vector<std::int32_t> mdet = {1};
  std::vector<std::int32_t> monp = {1};
  std::vector<std::int32_t> spec_of_det = {1, 2, 3};  // spectrum of each detector
  // Per-detector tables k = 1, 2, ... after "SPEC":
  //  k=1: delt (VER3 != 1 and VER1 != 1) or timr (VER1 = 1 or VER3 = 1)
  //  k=2: len2;  k=3: code (VER3 != 1) or omeg (VER3 = 1);  k=4: tthe;
  //  k=5: phi (VER3 = 1);  k = n+4: user table n;  k = 5+j: ef table j.
  // Where two share a place, phi gives way to user table 1 and user tables
  // give way to ef tables that are not empty.
  std::vector<float> delt = {0.0f, 0.0f, 0.0f};
  std::vector<float> len2 = {1.0f, 1.0f, 1.0f};
  std::vector<std::int32_t> code = {0, 0, 0};
  std::vector<float> tthe = {30.0f, 60.0f, 90.0f};
  std::vector<float> omeg;
  std::vector<float> phi;
  std::vector<std::int32_t> timr;
  std::vector<std::vector<float>> user_tables;   // UT01, UT02, ...
  std::array<std::vector<float>, 7> ef_tables;   // ef_tables[1..6] = EF01..EF06
  std::int32_t nuse = -1;  // NUSE; -1: user_tables.size()

  // ---- SE section ----
  std::int32_t ver4 = 2;                    // 1: SPB 32 words, blocks of 24; else 64 and 32
  std::array<std::int32_t, 65> spb{};       // SE parameter block (32 or 64 words)
  std::vector<std::vector<std::int32_t>> se_blocks;  // block n = se_blocks[n-1]
  std::int32_t nsep = -1;  // NSEP; -1: se_blocks.size()

  // ---- DAE section ----
  std::int32_t ver5 = 2;  // 1: only crat, modn, mpos
  std::array<std::int32_t, 65> daep{};  // daep[24]: time offset / 4 in microseconds
  std::vector<std::int32_t> crat = {1, 1, 1};
  std::vector<std::int32_t> modn = {1, 1, 1};
  std::vector<std::int32_t> mpos = {0, 1, 2};
  std::vector<std::int32_t> udet = {1, 2, 3};
  // timr above (k=1 of the instrument section for VER1 = 1, DAE table here otherwise)

  // ---- TCB section ----
  std::int32_t ver6 = 1;
  std::int32_t ntrg = 1;  // written as given (the reader refuses anything but 1)
  std::int32_t nfpp = 0;
  std::int32_t nper = 1;
  std::array<std::int32_t, 257> pmap{};
  std::int32_t nsp1 = 3;
  std::int32_t ntc1 = 4;
  std::array<std::int32_t, 6> tcm1{};
  std::array<float, 21> tcp1{};
  std::int32_t pre1 = 1;
  // NTC1 + 1 boundaries in clock ticks (1/32 microsecond times PRE1).
  std::vector<std::int32_t> tcb = {0, 3200, 6400, 9600, 12800};

  // ---- user section (VER1 != 1 only) ----
  std::int32_t ver7 = 1;
  std::vector<float> dat1;
  std::int32_t ulen = -1;  // ULEN; -1: dat1.size()

  // ---- data section ----
  std::int32_t ver8 = 2;  // 1: plain counts from offset 1; 2: data header
  // Data header words 1..32 (VER8 > 1). Word 1 is set from `compression`;
  // word 3 (count table offset) is 33 when left 0, and may be larger (gap).
  std::array<std::int32_t, 33> dhdr{};
  // 0 plain; 1 byte-relative compressed. Any other value is written into
  // dhdr word 1 with the counts laid out plainly.
  std::int32_t compression = 0;
  // (nsp1 + 1) * nper spectra of ntc1 + 1 counts; missing ones are zero.
  std::vector<std::vector<std::int32_t>> counts;

  // ---- notes section ----
  bool has_notes = true;    // false: notes address 0, no section
  std::int32_t ver9 = 2;    // 0: 80-char lines, 20 words each, count from the span;
                            // 2: length word + text words per line;
                            // other: count at offset 1, 80-char lines.
  std::vector<std::string> notes;
};

// Word addresses (1-based) of the sections of the file write_raw() makes.
struct RawLayout {
  std::int64_t run = 0, inst = 0, se = 0, dae = 0, tcb = 0, user = 0, data = 0,
               notes = 0, end = 0;  // notes 0 when has_notes is false; user 0 when VER1 = 1
  std::int64_t count_table = 0;  // word address of the count table (data + dhdr[3], or data + 1)
  std::int64_t words = 0;        // file length in words
};

// The file as bytes, and its layout.
std::string raw_bytes(const RawRun& run);
RawLayout raw_layout(const RawRun& run);
// Write the file (create or replace); throws std::runtime_error on failure.
void write_raw(const std::string& path, const RawRun& run);

// A consistent run of `ndet` detectors (spectrum d for detector d), `nsp1`
// spectra, `ntc1` time channels of 100 ticks * 32 each, `nper` periods, and
// counts[s][c] = s * 1000 + c (a simple pattern that tests can recompute).
RawRun sample_run(std::int32_t ndet, std::int32_t nsp1, std::int32_t ntc1, std::int32_t nper = 1);

// IEEE single to the VAX F-floating word as its 4 file bytes read as a
// little-endian integer. Infinity and values beyond the VAX range become the
// largest VAX magnitude (read back as infinity); values below 2^-128 become 0.
std::uint32_t vaxf_word(float v);
// The same word as 4 file bytes.
std::array<std::uint8_t, 4> vaxf_bytes(float v);

// Byte-relative encoding of one spectrum: bytes (one per difference within
// -127..127, else 0x80 and 4 little-endian bytes), padded with zero bytes to
// whole words, returned as little-endian words.
std::vector<std::int32_t> byte_rel_encode(std::span<const std::int32_t> values);
