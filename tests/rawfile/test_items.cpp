// Item operations read back files of every layout the writer makes.
#include <gtest/gtest.h>

#include <bit>

#include "raw_fixture.h"
#include "raw_test_util.h"

namespace {

// Writes one RAW file for every layout from all_versions, opens it, and reads its items back
// through ipar, rpar and cpar. Expected values come from the RawRun that was written, or from
// words cut out of the same file image at the addresses raw_layout gives. The open has to come
// first, because it fills crpt_specials, which later checks read as well. One CaptureStdout spans
// the whole test, so its text is cleared before each check of the reports.
std::vector<std::int32_t> slice(const std::vector<std::int32_t>& w, std::int64_t addr, std::int64_t n) {
  // Addresses count words from 1, as in the file's own section table: slice(w, 1, 31) copies
  // indexes 0 to 30. There is no range check, so addr must be at least 1 and addr - 1 + n must not
  // pass the end of w.
  return std::vector<std::int32_t>(w.begin() + (addr - 1), w.begin() + (addr - 1 + n));
}

template <class T>
std::vector<T> head(const std::vector<T>& v, std::int32_t n) {
  // Item buffers can be longer than the delivered length, so only the first n elements are
  // compared. n must lie between 0 and v.size().
  return std::vector<T>(v.begin(), v.begin() + n);
}

void expect_int_item(const std::string& f, const std::string& item, const std::vector<std::int32_t>& want,
                     std::int32_t want_err = raw_error::ok) {
  const IntItem it = ipar(f, item);
  EXPECT_EQ(it.err, want_err) << item;
  // The length is asserted before head uses it, so a wrong length cannot index past the buffer.
  // The assertion leaves only this helper; the calling test goes on to its next item.
  ASSERT_EQ(it.len, static_cast<std::int32_t>(want.size())) << item;
  EXPECT_EQ(head(it.v, it.len), want) << item;
}

void expect_real_item(const std::string& f, const std::string& item, const std::vector<float>& want) {
  const RealItem it = rpar(f, item);
  EXPECT_EQ(it.err, raw_error::ok) << item;
  ASSERT_EQ(it.len, static_cast<std::int32_t>(want.size())) << item;
  // Floats are compared exactly, with no tolerance, so expected values must be computed to the
  // same bits that the library delivers.
  EXPECT_EQ(head(it.v, it.len), want) << item;
}

// These arrays keep element 0 unused so that indexes match the 1-based numbering; n may be at most
// 64.
std::vector<std::int32_t> ints(const std::array<std::int32_t, 65>& a, int n) {
  return std::vector<std::int32_t>(a.begin() + 1, a.begin() + 1 + n);
}

class ItemsTest : public RawTest, public ::testing::WithParamInterface<Versions> {};

TEST_P(ItemsTest, EveryItemReadsBack) {
  const Versions ver = GetParam();
  const RawRun r = rich_run(ver);
  const std::string f = "run.raw";
  write_raw(f, r);
  // The layout and the word image must come from the same run as the written file, or the slices
  // below would point at the wrong words.
  const RawLayout L = raw_layout(r);
  const std::vector<std::int32_t> w = file_words_of(r);
  const std::int32_t ND = r.ndet, NM = r.nmon, NUSE = static_cast<std::int32_t>(r.user_tables.size());

  CaptureStdout out;
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = -1;
  open_data_file(name256(f), ntc1, ndet, nuse, err);
  ASSERT_EQ(err, raw_error::ok);
  EXPECT_EQ(ntc1, 5);
  EXPECT_EQ(ndet, 4);
  EXPECT_EQ(nuse, NUSE);
  const CrptSpecials& c = crpt_specials;
  EXPECT_EQ(c.ver1, ver.ver1);
  EXPECT_EQ(c.sect_ver[1], ver.ver2);
  EXPECT_EQ(c.sect_ver[2], ver.ver3);
  EXPECT_EQ(c.sect_ver[3], ver.ver4);
  EXPECT_EQ(c.sect_ver[4], ver.ver5);
  EXPECT_EQ(c.sect_ver[5], 1);
  // Format 1 has no user section, so its version and its length both read as 0.
  EXPECT_EQ(c.sect_ver[6], ver.ver1 == 1 ? 0 : 1);
  EXPECT_EQ(c.sect_ver[7], ver.ver8);
  EXPECT_EQ(c.sect_ver[8], 2);
  EXPECT_EQ(c.raw_ulen, ver.ver1 == 1 ? 0 : 3);
  EXPECT_EQ(c.raw_nsep, 2);
  EXPECT_EQ(c.raw_nper, 2);
  EXPECT_EQ(c.raw_nsp1, 3);
  // Data version 1 has no data header to read, so the cached header words stay 0 there.
  EXPECT_EQ(c.dhdr[1], ver.ver8 > 1 ? ver.compression : 0);
  EXPECT_EQ(c.dhdr[3], ver.ver8 > 1 ? 33 : 0);

  // Integer items.
  expect_int_item(f, "VER1", {ver.ver1});
  expect_int_item(f, "SFMT", slice(w, 1, 31));
  // The 94 words end with the RPB block: it starts at L.run + 62 and its 32 words run up to L.run
  // + 93.
  expect_int_item(f, "SRUN", slice(w, L.run, 94));
  expect_int_item(f, "VER2", {ver.ver2});
  expect_int_item(f, "RUN", {4711});
  // A trailing blank in an item name makes no difference.
  expect_int_item(f, "RUN ", {4711});
  expect_int_item(f, "RPB", slice(w, L.run + 62, 32));
  expect_int_item(f, "IRPB", slice(w, L.run + 62, 32));
  EXPECT_EQ(ipar(f, "RPB").v[9], 5000);
  // The length depends on the run section's version, not the instrument section's. With 4
  // detectors and 2 monitors it is 4 * (NUSE + 6) + 74 for version 1 and 4 words less for version
  // 2.
  const std::int64_t sins = ND * (NUSE + (ver.ver2 == 1 ? 6 : 5)) + 2 * NM + 70;
  expect_int_item(f, "SINS", slice(w, L.inst, sins));
  expect_int_item(f, "VER3", {ver.ver3});
  expect_int_item(f, "IVPB", slice(w, L.inst + 3, 64));
  EXPECT_EQ(ipar(f, "IVPB").v[1], 202);
  expect_int_item(f, "NDET", {4});
  expect_int_item(f, "NMON", {2});
  expect_int_item(f, "NEFF", {NUSE});
  expect_int_item(f, "NUSE", {NUSE});
  expect_int_item(f, "MDET", r.mdet);
  expect_int_item(f, "MONP", r.monp);
  expect_int_item(f, "SPEC", r.spec_of_det);
  if (ver.ver3 != 1) expect_int_item(f, "CODE", r.code);
  if (ver.ver1 == 1 || ver.ver5 != 1) expect_int_item(f, "TIMR", r.timr);
  // Two blocks follow a fixed part: 24 * 2 + 34 = 82 words in version 1, 32 * 2 + 66 = 130 in
  // version 2.
  const std::int64_t ssen = ver.ver4 == 1 ? 24 * 2 + 34 : 32 * 2 + 66;
  out.text.clear();
  // The item returns an error code and a report, yet its length and words must still be right.
  expect_int_item(f, "SSEN", slice(w, L.se, ssen), raw_error::not_delivered);
  EXPECT_EQ(out.text, ferror_text("GETPARI", "GETPAR needs adjusting to take account of SE"));
  expect_int_item(f, "VER4", {ver.ver4});
  expect_int_item(f, "SPB", ints(r.spb, ver.ver4 == 1 ? 32 : 64));
  expect_int_item(f, "NSEP", {2});
  if (ver.ver4 != 1) {
    expect_int_item(f, "SE01", r.se_blocks[0]);
    expect_int_item(f, "SE02", r.se_blocks[1]);
    // A blank in place of the leading zero selects the same block.
    expect_int_item(f, "SE 2", r.se_blocks[1]);
    // Blocks are 32 words long and the first starts at L.se + 66, so counting back one block gives
    // L.se + 34, which lies inside the fixed part.
    expect_int_item(f, "SE", slice(w, L.se + 34, 32));  // block 0
  }
  // With 4 detectors this is 3 * 4 + 65 = 77 words in version 1 and 5 * 4 + 65 = 85 in version 2.
  expect_int_item(f, "SDAE", slice(w, L.dae, (ver.ver5 == 1 ? 3 : 5) * ND + 65));
  expect_int_item(f, "VER5", {ver.ver5});
  expect_int_item(f, "DAEP", ints(r.daep, 64));
  expect_int_item(f, "CRAT", r.crat);
  expect_int_item(f, "MODN", r.modn);
  expect_int_item(f, "MPOS", r.mpos);
  if (ver.ver5 != 1) expect_int_item(f, "UDET", r.udet);
  expect_int_item(f, "STCB", slice(w, L.tcb, 5 + 289));
  expect_int_item(f, "VER6", {1});
  expect_int_item(f, "NTRG", {1});
  expect_int_item(f, "NFPP", {3});
  expect_int_item(f, "NPER", {2});
  expect_int_item(f, "PMAP", std::vector<std::int32_t>(r.pmap.begin() + 1, r.pmap.end()));
  expect_int_item(f, "NSP1", {3});
  expect_int_item(f, "NTC1", {5});
  expect_int_item(f, "TCM1", {51, 52, 53, 54, 55});
  expect_int_item(f, "PRE1", {2});
  expect_int_item(f, "TCB1", r.tcb);
  // The expected words are the header cached by the open, entries 1 to 32, so this checks the item
  // against the cache and not against the written run.
  expect_int_item(f, "DHDR", std::vector<std::int32_t>(c.dhdr + 1, c.dhdr + 33));
  expect_int_item(f, "ULEN", {ver.ver1 == 1 ? 0 : 3});
  if (ver.ver1 != 1) expect_int_item(f, "VER7", {1});
  expect_int_item(f, "VER8", {ver.ver8});
  expect_int_item(f, "VER9", {2});
  expect_int_item(f, "NTLL", {28});  // lines of 10, 28 and 0 characters
  expect_int_item(f, "FORM", {3});
  expect_int_item(f, "NTNL", {3});

  // Real items.
  expect_real_item(f, "LEN2", r.len2);
  expect_real_item(f, "TTHE", r.tthe);
  if (ver.ver3 == 1) {
    expect_real_item(f, "OMEG", r.omeg);
    expect_real_item(f, "PHI", r.phi);
  } else {
    if (ver.ver1 != 1) expect_real_item(f, "DELT", r.delt);  // format 1 keeps TIMR there
    expect_real_item(f, "UT01", r.user_tables[0]);
    expect_real_item(f, "UT 1", r.user_tables[0]);
  }
  expect_real_item(f, "EF01", r.ef_tables[1]);
  expect_real_item(f, "EF02", r.ef_tables[2]);
  expect_real_item(f, "UT02", r.ef_tables[1]);  // the same place as EF01
  expect_real_item(f, "UT00", r.tthe);          // the table before UT01
  const RealItem rv = rpar(f, "RVPB");
  ASSERT_EQ(rv.len, 64);
  EXPECT_EQ(rv.v[22], 14.0f);
  EXPECT_EQ(rv.v[0], 0.25f);
  expect_real_item(f, "TCP1", std::vector<float>(r.tcp1.begin() + 1, r.tcp1.end()));
  std::vector<float> tcb_us;
  const float offset = ver.ver1 == 1 ? 0.0f : 400.0f;
  // Ticks become times by 1/32 and the prescale of 2 that PRE1 returns: a boundary of 100 gives
  // 6.25, or 406.25 with the offset. Format 1 gets no offset.
  for (std::int32_t t : r.tcb) tcb_us.push_back(0.03125f * static_cast<float>(t) * 2.0f + offset);
  expect_real_item(f, "TCB1", tcb_us);
  if (ver.ver1 != 1) expect_real_item(f, "DAT1", r.dat1);
  // RRPB reads the 32 words of RPB as reals, so only the elements that hold real values are
  // checked.
  const RealItem rr = rpar(f, "RRPB");
  ASSERT_EQ(rr.len, 32);
  EXPECT_EQ(rr.v[2], 1.5f);
  EXPECT_EQ(rr.v[29], 15.0f);

  // Text items.
  TextItem t = cpar(f, "HDR");
  EXPECT_EQ(t.err, raw_error::ok);
  EXPECT_EQ(t.len, 1);
  EXPECT_EQ(t.v[0], name256(r.header));
  EXPECT_EQ(cpar(f, "TITL").v[0], name256(r.title));
  EXPECT_EQ(cpar(f, "NAME").v[0], name256("INSTNAME"));
  t = cpar(f, "USER", 8, 20);
  EXPECT_EQ(t.len, 1);
  // USER counts as one item although it fills eight strings of 20 characters. The ninth must still
  // hold its question marks, which shows that nothing is written past the eighth.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(t.v[static_cast<std::size_t>(k)], r.user.substr(20 * k, 20));
  EXPECT_EQ(t.v[8], std::string(20, '?'));
  t = cpar(f, "NOTE", 5, 40);
  EXPECT_EQ(t.err, raw_error::ok);
  ASSERT_EQ(t.len, 3);
  EXPECT_EQ(t.v[0], fixed_text("first line", 40));
  EXPECT_EQ(t.v[1], fixed_text("second, longer line of notes", 40));
  // An empty note line is delivered as blanks, while a line that does not exist leaves its string
  // untouched.
  EXPECT_EQ(t.v[2], std::string(40, ' '));
  EXPECT_EQ(t.v[3], std::string(40, '?'));

  // Only the SSEN notice was reported.
  out.text.clear();
  for (const char* item : {"NDET", "SPEC", "TCB1", "NTNL", "SFMT"}) ipar(f, item);
  EXPECT_EQ(out.text, "");
}

// Five two-way choices and three data forms give 2 * 2 * 2 * 2 * 2 * 3 = 96 layouts.
std::vector<Versions> all_versions() {
  std::vector<Versions> v;
  for (int ver1 : {1, 2})
    for (int ver2 : {1, 2})
      for (int ver3 : {1, 2})
        for (int ver4 : {1, 2})
          for (int ver5 : {1, 2})
            for (int data : {0, 1, 2}) {
              Versions x;
              x.ver1 = ver1;
              x.ver2 = ver2;
              x.ver3 = ver3;
              x.ver4 = ver4;
              x.ver5 = ver5;
              // The three forms are version 1, version 2 uncompressed and version 2 compressed.
              // Version 1 with compression is left out because it has no header word to record it.
              x.ver8 = data == 0 ? 1 : 2;
              x.compression = data == 2 ? 1 : 0;
              v.push_back(x);
            }
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, ItemsTest, ::testing::ValuesIn(all_versions()),
                         [](const ::testing::TestParamInfo<Versions>& i) {
                           // GoogleTest needs unique names of letters, digits and underscores.
                           // Versions 2, 1, 1, 2, 1 with compressed data give v21121_data2c1.
                           const Versions& v = i.param;
                           return "v" + std::to_string(v.ver1) + std::to_string(v.ver2) +
                                  std::to_string(v.ver3) + std::to_string(v.ver4) +
                                  std::to_string(v.ver5) + "_data" + std::to_string(v.ver8) +
                                  "c" + std::to_string(v.compression);
                         });

}  // namespace
