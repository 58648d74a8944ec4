// A RAW run that sets every part of the file to recognisable values, and the
// file's words as written.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rawwriter/raw_writer.h"

// Builds a run whose sections carry mostly separate number ranges, so that a reader which picks a
// wrong word tends to return a visibly foreign value. The versions chosen here also shape the
// contents: ver3 of 1 leaves out the user table and ver4 of 1 shortens the SE blocks, while the
// numbers themselves are copied into the run unchanged. The finished run can then be turned into
// file bytes and looked at word by word.
struct Versions {
  std::int32_t ver1 = 2, ver2 = 1, ver3 = 2, ver4 = 2, ver5 = 2;
  std::int32_t ver8 = 2, compression = 0;  // data version, dhdr word 1
};

inline RawRun rich_run(const Versions& v) {
  RawRun r;
  r.ver1 = v.ver1;
  r.ver2 = v.ver2;
  r.ver3 = v.ver3;
  r.ver4 = v.ver4;
  r.ver5 = v.ver5;
  r.ver8 = v.ver8;
  r.compression = v.compression;
  r.header = "HEADER of the run, 80 characters long at most";
  r.title = "A title";
  r.user = "";
  for (int k = 1; k <= 8; ++k) r.user += "user field " + std::to_string(k) + "        ";  // 20 each
  r.run_number = 4711;
  r.data_form = 3;
  // Each word is set through one view only, integer or real: word 4 holds 104, word 6 holds 3.0.
  for (int i = 1; i <= 32; ++i) {
    if (i % 3 == 0)
      r.rrpb[i] = 0.5f * static_cast<float>(i);  // a real word
    else
      r.rpb[i] = 100 + i;
  }
  r.rpb[10] = 5000;  // frames
  r.inst_name = "INSTNAME";
  for (int i = 1; i <= 64; ++i) {
    if (i % 2 == 0)
      r.ivpb[i] = 200 + i;
    else
      r.rvpb[i] = 0.25f * static_cast<float>(i);
  }
  // Word 23 is odd and so already a real word; this replaces the 5.75 from the loop.
  r.rvpb[23] = 14.0f;  // l1
  r.ndet = 4;
  r.nmon = 2;
  r.mdet = {3, 4};
  r.monp = {5, 6};
  r.spec_of_det = {1, 2, 3, 4};
  r.delt = {0.5f, 1.5f, 2.5f, 3.5f};
  r.len2 = {1.1f, 1.2f, 1.3f, 1.4f};
  r.code = {11, 12, 13, 14};
  r.tthe = {10.0f, 20.0f, 30.0f, 40.0f};
  r.omeg = {-1.0f, -2.0f, -3.0f, -4.0f};
  r.phi = {0.25f, 0.5f, 0.75f, 1.0f};
  r.timr = {21, 22, 23, 24};
  if (v.ver3 != 1) r.user_tables = {{7.0f, 7.5f, 8.0f, 8.5f}};  // UT01 (PHI's place otherwise)
  r.ef_tables[1] = {61.0f, 62.0f, 63.0f, 64.0f};
  r.ef_tables[2] = {71.0f, 72.0f, 73.0f, 74.0f};
  for (int i = 1; i <= 64; ++i) r.spb[i] = 300 + i;
  // The block length must follow ver4. Block 0 counts up from 1000 and block 1 from 1100, so the
  // two never share a value.
  const int blk = v.ver4 == 1 ? 24 : 32;
  r.se_blocks.assign(2, std::vector<std::int32_t>(static_cast<std::size_t>(blk)));
  for (int n = 0; n < 2; ++n)
    for (int i = 0; i < blk; ++i) r.se_blocks[static_cast<std::size_t>(n)][static_cast<std::size_t>(i)] = 1000 + 100 * n + i;
  for (int i = 1; i <= 64; ++i) r.daep[i] = 400 + i;
  r.daep[24] = 100;
  r.crat = {1, 1, 2, 2};
  r.modn = {1, 2, 3, 4};
  r.mpos = {0, 1, 0, 1};
  r.udet = {101, 102, 103, 104};
  r.ver6 = 1;
  r.nfpp = 3;
  r.nper = 2;
  for (int i = 1; i <= 256; ++i) r.pmap[i] = i % 2 + 1;
  r.nsp1 = 3;
  r.ntc1 = 5;
  for (int i = 1; i <= 5; ++i) r.tcm1[i] = 50 + i;
  for (int i = 1; i <= 20; ++i) r.tcp1[i] = 1.0f + static_cast<float>(i);
  r.pre1 = 2;
  r.tcb = {0, 3200, 6400, 9600, 12800, 16000};
  r.dat1 = {1.5f, 2.5f, 3.5f};
  // Spectrum 0 and channel 0 are stored too: (3 + 1) * 2 periods gives 8 spectra of 5 + 1 words.
  const std::size_t nspec = static_cast<std::size_t>((r.nsp1 + 1) * r.nper);
  r.counts.assign(nspec, std::vector<std::int32_t>(static_cast<std::size_t>(r.ntc1 + 1)));
  // Spectrum 2 becomes 2000, 2001, 2004, 1509, 102016, 2025: small steps, a fall and a very large
  // jump between neighbouring channels.
  for (std::size_t s = 0; s < nspec; ++s)
    for (std::size_t c = 0; c < r.counts[s].size(); ++c)
      r.counts[s][c] = static_cast<std::int32_t>(s * 1000 + c * c) - (c == 3 ? 500 : 0) + (c == 4 ? 100000 : 0);
  r.ver9 = 2;
  r.notes = {"first line", "second, longer line of notes", ""};
  return r;
}

// The file's words as little-endian integers (word w at index w - 1).
inline std::vector<std::int32_t> file_words_of(const RawRun& r) {
  const std::string b = raw_bytes(r);
  std::vector<std::int32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}
