// Refusals, notices, notes layouts and the room of the caller's array.
#include <gtest/gtest.h>

#include "rawfile/getsect.h"
#include "raw_fixture.h"
#include "raw_test_util.h"

namespace {

using ItemEdges = RawTest;

// Builds the general message of a failed read for the named routine. The texts are brought to
// their fixed width first, so the tests can compare the printed output exactly, blanks included.
std::string read_error(const std::string& routine, const std::string& name) {
  return ferror_text(routine, field256("Error in reading data from file " + name256(name)));
}

TEST_F(ItemEdges, GetpariOpensTheFileItselfOnce) {
  write_raw("a.raw", sample_run(3, 3, 4));
  CaptureStdout out;
  // No open_raw comes first: the file is opened on demand, and the second call finds it open, so
  // opens stays at 1.
  IntItem n = ipar("a.raw", "NDET");
  EXPECT_EQ(n.err, raw_error::ok);
  EXPECT_EQ(n.len, 1);
  EXPECT_EQ(n.v[0], 3);
  EXPECT_EQ(ipar("a.raw", "NDET").v[0], 3);
  EXPECT_EQ(section_reader.opens, 1);
  EXPECT_EQ(out.text, "");
}

TEST_F(ItemEdges, ItemLengthsFollowTheFile) {
  write_raw("a.raw", sample_run(7, 6, 9));
  ASSERT_EQ(open_raw("a.raw"), raw_error::ok);
  struct Case {
    const char* item;
    std::int32_t len;
  };
  // The 9 time channels give 10 boundaries in TCB1. The 66 words of SSEN are its length without an
  // SE block; each block adds 32.
  const Case cases[] = {{"SPEC", 7}, {"TCB1", 10}, {"PMAP", 256}, {"SFMT", 31}, {"SRUN", 94},
                        {"STCB", 298}, {"CRAT", 7}, {"DAEP", 64}, {"SSEN", 66}, {"SDAE", 100}};
  for (const Case& c : cases) {
    IntItem it = ipar("a.raw", c.item);
    EXPECT_EQ(it.err, raw_error::ok) << c.item;
    EXPECT_EQ(it.len, c.len) << c.item;
  }
  struct RCase {
    const char* item;
    std::int32_t len;
  };
  for (const RCase& c : {RCase{"TTHE", 7}, RCase{"RVPB", 64}, RCase{"TCP1", 20}, RCase{"RRPB", 32},
                         RCase{"DAT1", 0}}) {
    RealItem it = rpar("a.raw", c.item);
    EXPECT_EQ(it.err, raw_error::ok) << c.item;
    EXPECT_EQ(it.len, c.len) << c.item;
  }
}

TEST_F(ItemEdges, NoSuchItem) {
  write_raw("a.raw", sample_run(3, 3, 4));
  ASSERT_EQ(open_raw("a.raw"), raw_error::ok);
  CaptureStdout out;
  // Names must match in case and length: ndet, RU and NDETS are refused although NDET exists.
  for (const char* item : {"RUNX", "ndet", "XYZ", "", "RU", "NDETS"}) {
    IntItem it = ipar("a.raw", item);
    EXPECT_EQ(it.err, raw_error::no_such_item) << item;
    EXPECT_EQ(it.len, 0) << item;
    EXPECT_EQ(it.v[0], -7) << item;
  }
  // NDET is an item, but an integer one, so it is unknown among the real items.
  for (const char* item : {"tthe", "UTab", "EF07", "NDET"}) {
    RealItem it = rpar("a.raw", item);
    EXPECT_EQ(it.err, raw_error::no_such_item) << item;
    EXPECT_EQ(it.len, 0) << item;
  }
  EXPECT_EQ(out.text, "");
  // Text items differ from the numeric ones in two ways: the unknown name is reported, and the
  // length comes back as 1, not 0.
  TextItem t = cpar("a.raw", "XYZ");
  EXPECT_EQ(t.err, raw_error::no_such_item);
  EXPECT_EQ(t.len, 1);
  EXPECT_EQ(t.v[0], std::string(256, '?'));
  EXPECT_EQ(out.text, ferror_text("GETPARC", "No such CHARACTER parameter as XYZ"));
}

TEST_F(ItemEdges, RunIdentifier00000IsRefusedBeforeAnyAccess) {
  CaptureStdout out;
  // The 00000 in the name is enough for the refusal; opens stays at 0, so the file is not even
  // looked for.
  IntItem it = ipar("RUN00000.raw", "NDET");  // no such file either
  EXPECT_EQ(it.err, raw_error::runid_00000);
  EXPECT_EQ(it.len, 0);
  RealItem rt = rpar("RUN00000.raw", "TTHE");
  EXPECT_EQ(rt.err, raw_error::runid_00000);
  EXPECT_EQ(rt.len, 0);
  EXPECT_EQ(out.text, ferror_text("GETPARI", "Runid is 00000") + ferror_text("GETPARR", "Runid is 00000"));
  EXPECT_EQ(section_reader.opens, 0);
}

TEST_F(ItemEdges, RunIdentifier00000StillDeliversTextAndCounts) {
  RawRun r = sample_run(3, 3, 4);
  write_raw("ABC00000.raw", r);
  ASSERT_EQ(open_raw("ABC00000.raw"), raw_error::ok);
  // Here the error code does not mean missing data: err is runid_00000, yet the header is
  // complete, and so are the counts read below.
  TextItem t = cpar("ABC00000.raw", "HDR");
  EXPECT_EQ(t.err, raw_error::runid_00000);
  EXPECT_EQ(t.v[0], name256(r.header));
  std::vector<std::int32_t> counts(5, 0);
  std::int32_t err = -1;
  getdat(name256("ABC00000.raw"), 2, 1, counts.data(), 5, err);
  EXPECT_EQ(err, raw_error::runid_00000);
  EXPECT_EQ(counts, r.counts[2]);
}

TEST_F(ItemEdges, RealAndTextItemsNeedTheOpenFile) {
  write_raw("a.raw", sample_run(3, 3, 4));
  write_raw("b.raw", sample_run(3, 3, 4));
  CaptureStdout out;
  // Unlike ipar, rpar does not open the file and needs an open_raw before it. With no file open
  // the name in the message is empty, which leaves two blanks between "when" and "open".
  RealItem it = rpar("a.raw", "TTHE");
  EXPECT_EQ(it.err, raw_error::not_open);
  EXPECT_EQ(it.len, 0);
  EXPECT_EQ(it.v[0], -7.0f);
  EXPECT_EQ(out.text, ferror_text("GETPARR", field256("Access requested to a.raw when  open")));
  // Both files exist, so the refusals below come only from the open file having another name.
  ASSERT_EQ(open_raw("b.raw"), raw_error::ok);
  out.text.clear();
  TextItem t = cpar("a.raw", "HDR");
  EXPECT_EQ(t.err, raw_error::not_open);
  EXPECT_EQ(t.len, 1);
  std::vector<std::int32_t> counts(10, -3);
  std::int32_t err = 0;
  getdat(name256("a.raw"), 0, 1, counts.data(), 10, err);
  EXPECT_EQ(err, raw_error::not_open);
  EXPECT_EQ(counts[0], -3);
  const std::string msg = field256("Access requested to a.raw when b.raw open");
  EXPECT_EQ(out.text, ferror_text("GETPARC", msg) + ferror_text("GETDAT", msg));
}

TEST_F(ItemEdges, VersionRefusals) {
  // The third number is VER3, the only difference between the two runs. It decides which of these
  // items can be had: DELT is refused for 1, OMEG and PHI for 2.
  RawRun r1 = rich_run(Versions{2, 2, 1, 2, 2, 2, 0});  // VER3 = 1
  RawRun r2 = rich_run(Versions{2, 2, 2, 2, 2, 2, 0});  // VER3 = 2
  write_raw("v31.raw", r1);
  write_raw("v32.raw", r2);
  struct Case {
    const char* file;
    const char* item;
    std::string report;
  };
  const Case cases[] = {
      {"v31.raw", "DELT", ferror_text("GETPARR", "Cannot access DELT")},
      {"v32.raw", "OMEG", ferror_text("GETPARR", "Cannot access OMEG")},
      {"v32.raw", "PHI", ferror_text("GETPARR", "GETPARR: No item PHI in RAW file")},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(open_raw(c.file), raw_error::ok);
    CaptureStdout out;
    // The length comes back as the 6 passed as room, not as 0 as for an unknown name.
    RealItem it = rpar(c.file, c.item, 6);
    EXPECT_EQ(it.err, raw_error::not_delivered) << c.item;
    EXPECT_EQ(it.len, 6) << c.item;
    EXPECT_EQ(it.v[0], -7.0f) << c.item;
    EXPECT_EQ(out.text, c.report) << c.item;
  }
  ASSERT_EQ(open_raw("v31.raw"), raw_error::ok);
  CaptureStdout out;
  // For CODE the refusal shows as the general read error and not as a message naming the item.
  IntItem code = ipar("v31.raw", "CODE", 5);
  EXPECT_EQ(code.err, raw_error::not_delivered);
  EXPECT_EQ(code.len, 5);
  EXPECT_EQ(code.v[0], -7);
  EXPECT_EQ(out.text, read_error("GETPARI", "v31.raw"));
}

TEST_F(ItemEdges, SeBlocks) {
  RawRun none = sample_run(3, 3, 4);
  write_raw("nsep0.raw", none);
  RawRun v1 = rich_run(Versions{2, 2, 2, 1, 2, 2, 0});  // VER4 = 1, two blocks
  write_raw("ver4_1.raw", v1);
  RawRun two = rich_run(Versions{});
  write_raw("nsep2.raw", two);
  CaptureStdout out;
  struct Case {
    const char* file;
    const char* item;
  };
  // SE01 fails with no blocks at all and also with VER4 = 1, where two blocks are present. SE03 is
  // one past the two blocks of its file, and the x in SEx1 is not a digit.
  for (const Case& c : {Case{"nsep0.raw", "SE01"}, Case{"ver4_1.raw", "SE01"}, Case{"nsep2.raw", "SE03"},
                        Case{"nsep2.raw", "SEx1"}}) {
    out.text.clear();
    IntItem it = ipar(c.file, c.item, 40);
    EXPECT_EQ(it.err, raw_error::not_delivered) << c.file << " " << c.item;
    EXPECT_EQ(it.len, 40);
    EXPECT_EQ(it.v[0], -7);
    EXPECT_EQ(out.text, ferror_text("GETPARI", std::string("Invalid SE block ") + c.item));
  }
  out.text.clear();
  IntItem s0 = ipar("nsep0.raw", "SSEN");
  EXPECT_EQ(s0.err, raw_error::ok);
  EXPECT_EQ(s0.len, 66);
  // Two blocks of 32 words bring SSEN to 66 + 64 = 130 words, with block 1 starting at index 66.
  // This call returns both an error and data.
  IntItem s2 = ipar("nsep2.raw", "SSEN");
  EXPECT_EQ(s2.err, raw_error::not_delivered);
  EXPECT_EQ(s2.len, 130);
  EXPECT_EQ(s2.v[66], 1000);  // block 1 delivered all the same
  EXPECT_EQ(out.text, ferror_text("GETPARI", "GETPAR needs adjusting to take account of SE"));
}

TEST_F(ItemEdges, NotesLineCountAndLongestLine) {
  struct Case {
    const char* what;
    std::int32_t ver9;
    std::vector<std::string> lines;
    bool has_notes;
    std::int32_t ntnl, ntll;
  };
  // Version 0 stores lines of 20 words behind 2 others, so 4 lines take 2 + 4 * 20 = 82 words.
  // Version 2 lengths count in whole words: 10 and 3 characters give a longest line of 12. Without
  // lines or without the section, the answer is 1 line of 80, not 0.
  const Case cases[] = {
      {"version 0, 4 lines (82 words)", 0, {"a", "b", "c", "d"}, true, 4, 80},
      {"version 0, no lines (2 words)", 0, {}, true, 1, 80},
      {"version 2, lengths 10 80 0", 2, {std::string(10, 'x'), std::string(80, 'y'), ""}, true, 3, 80},
      {"version 2, lengths 10 3", 2, {std::string(10, 'x'), "abc"}, true, 2, 12},
      {"version 2, no lines", 2, {}, true, 1, 80},
      {"version 1, 2 lines", 1, {"a", "b"}, true, 2, 80},
      {"no notes section", 2, {"a"}, false, 1, 80},
  };
  for (const Case& c : cases) {
    reset_rawfile();
    RawRun r = sample_run(3, 3, 4);
    r.ver9 = c.ver9;
    r.notes = c.lines;
    r.has_notes = c.has_notes;
    write_raw("n.raw", r);
    IntItem ntnl = ipar("n.raw", "NTNL");
    EXPECT_EQ(ntnl.err, raw_error::ok) << c.what;
    EXPECT_EQ(ntnl.v[0], c.ntnl) << c.what;
    IntItem ntll = ipar("n.raw", "NTLL");
    EXPECT_EQ(ntll.err, raw_error::ok) << c.what;
    EXPECT_EQ(ntll.v[0], c.ntll) << c.what;
    // A file without the section gives version 0, whatever ver9 the run was given.
    EXPECT_EQ(ipar("n.raw", "VER9").v[0], c.has_notes ? c.ver9 : 0) << c.what;
  }
}

TEST_F(ItemEdges, NotesLayouts) {
  // room is the number of elements offered to cpar, len the number of lines it must return. want
  // can be longer than len: without notes len is 0, but element 1 holds a text.
  struct Case {
    const char* what;
    std::int32_t ver9;
    std::vector<std::string> lines;
    bool has_notes;
    std::int32_t room;
    std::int32_t len;
    std::vector<std::string> want;  // elements 1 ..
    bool not_enough;
  };
  const std::string l200(200, 'z');
  // A version 2 line of 200 characters is cut to 132. With room for two of five lines the first
  // two are delivered and err stays ok; only the printed notice tells that lines are missing.
  const Case cases[] = {
      {"version 0", 0, {"first", "second"}, true, 5, 2, {"first", "second"}, false},
      {"version 1", 1, {"first", "second"}, true, 5, 2, {"first", "second"}, false},
      {"version 2", 2, {"first", "", "third line"}, true, 5, 3, {"first", "", "third line"}, false},
      {"version 2 cut to 132", 2, {l200, "next"}, true, 5, 2, {l200.substr(0, 132), "next"}, false},
      {"two of five", 2, {"1", "2", "3", "4", "5"}, true, 2, 2, {"1", "2"}, true},
      {"two of five, version 0", 0, {"1", "2", "3", "4", "5"}, true, 2, 2, {"1", "2"}, true},
      {"no lines", 2, {}, true, 3, 0, {" No notes were made"}, false},
      {"no lines, version 0", 0, {}, true, 3, 0, {" No notes were made"}, false},
      {"no notes section", 2, {"x"}, false, 3, 0, {" No notes were made"}, false},
  };
  for (const Case& c : cases) {
    reset_rawfile();
    RawRun r = sample_run(3, 3, 4);
    r.ver9 = c.ver9;
    r.notes = c.lines;
    r.has_notes = c.has_notes;
    write_raw("n.raw", r);
    ASSERT_EQ(open_raw("n.raw"), raw_error::ok);
    CaptureStdout out;
    TextItem t = cpar("n.raw", "NOTE", c.room, 256);
    EXPECT_EQ(t.err, raw_error::ok) << c.what;
    EXPECT_EQ(t.len, c.len) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(t.v[i], name256(c.want[i])) << c.what << " " << i;
    // The element just after the room keeps its fill, which shows that the lines stopped at the
    // room.
    EXPECT_EQ(t.v[static_cast<std::size_t>(c.room)], std::string(256, '?')) << c.what;
    EXPECT_EQ(out.text, c.not_enough ? ferror_text("GETPARC", "Not enough space to return all of NOTES section")
                                     : "")
        << c.what;
  }
}

TEST_F(ItemEdges, TextElementsArePaddedOrCut) {
  RawRun r = sample_run(3, 3, 4);
  write_raw("a.raw", r);
  ASSERT_EQ(open_raw("a.raw"), raw_error::ok);
  // The header field has 80 characters, so an element of 256 gets 176 blanks after it, while an
  // element of 8 gets only the first 8 characters.
  TextItem h = cpar("a.raw", "HDR", 1, 256);
  EXPECT_EQ(h.v[0], fixed_text(r.header, 80) + std::string(176, ' '));
  TextItem s = cpar("a.raw", "HDR", 1, 8);
  EXPECT_EQ(s.v[0], r.header.substr(0, 8));
}

TEST_F(ItemEdges, TcbInMicroseconds) {
  for (std::int32_t ver1 : {2, 1}) {
    reset_rawfile();
    RawRun r = sample_run(2, 2, 2);
    r.ver1 = ver1;
    // One unit is 1/32 microsecond, so with pre1 = 1 the boundaries 3200 and 6400 are 100 and 200
    // microseconds.
    r.tcb = {0, 3200, 6400};
    r.pre1 = 1;
    r.daep[24] = 100;
    write_raw("t.raw", r);
    ASSERT_EQ(open_raw("t.raw"), raw_error::ok);
    RealItem t = rpar("t.raw", "TCB1");
    EXPECT_EQ(t.err, raw_error::ok);
    ASSERT_EQ(t.len, 3);
    // daep[24] = 100 adds 4 * 100 = 400 microseconds when ver1 is 2 and nothing when it is 1, so
    // the last boundary is 600 or 200.
    const float off = ver1 == 1 ? 0.0f : 400.0f;
    EXPECT_EQ(t.v[0], off + 0.0f);
    EXPECT_EQ(t.v[1], off + 100.0f);
    EXPECT_EQ(t.v[2], off + 200.0f);
  }
}

TEST_F(ItemEdges, TcbMicrosecondsRoundOnce) {
  // 0.03125 x 16777217 x 3 = 1572864.09375: rounded once to the nearest single.
  RawRun r = sample_run(1, 1, 1);
  // 16777217 is 2^24 + 1, which a float cannot hold. Converted too early it becomes 16777216 and
  // the result 1572864.0; computed in double and rounded at the end it is 1572864.125, as floats
  // of this size are 0.125 apart.
  r.tcb = {16777217, 1};
  r.pre1 = 3;
  r.daep[24] = 0;
  write_raw("t.raw", r);
  ASSERT_EQ(open_raw("t.raw"), raw_error::ok);
  RealItem t = rpar("t.raw", "TCB1");
  EXPECT_EQ(t.v[0], static_cast<float>(0.03125 * 16777217.0 * 3.0));
  EXPECT_EQ(t.v[1], 0.09375f);
}

// Never write past the room the caller gave: the item is refused whole.
TEST_F(ItemEdges, ItemsLongerThanTheRoomAreRefused) {
  RawRun r = rich_run(Versions{});
  write_raw("a.raw", r);
  ASSERT_EQ(open_raw("a.raw"), raw_error::ok);
  struct Case {
    const char* item;
    std::int32_t room, len;
  };
  // len is the length the item needs, not the room offered, so the refusal tells how large the
  // array must be. SSEN, which is filled despite its error when 130 words fit, is withheld
  // completely at 100.
  for (const Case& c : {Case{"SPEC", 3, 4}, Case{"TCB1", 5, 6}, Case{"PMAP", 255, 256}, Case{"NDET", 0, 1},
                        Case{"DHDR", 31, 32}, Case{"SFMT", 30, 31}, Case{"SE01", 31, 32}, Case{"NTLL", 0, 1},
                        Case{"SSEN", 100, 130}}) {
    CaptureStdout out;
    IntItem it = ipar("a.raw", c.item, c.room);
    EXPECT_EQ(it.err, raw_error::not_delivered) << c.item;
    EXPECT_EQ(it.len, c.len) << c.item;
    // The whole vector is compared, so not even the part that would have fitted may be written.
    for (std::size_t i = 0; i < it.v.size(); ++i) ASSERT_EQ(it.v[i], -7) << c.item << " " << i;
    EXPECT_EQ(out.text, read_error("GETPARI", "a.raw")) << c.item;
  }
  for (const Case& c : {Case{"TTHE", 3, 4}, Case{"TCB1", 5, 6}, Case{"RVPB", 10, 64}, Case{"DAT1", 2, 3}}) {
    CaptureStdout out;
    RealItem it = rpar("a.raw", c.item, c.room);
    EXPECT_EQ(it.err, raw_error::not_delivered) << c.item;
    EXPECT_EQ(it.len, c.len) << c.item;
    for (std::size_t i = 0; i < it.v.size(); ++i) ASSERT_EQ(it.v[i], -7.0f) << c.item << " " << i;
    EXPECT_EQ(out.text, read_error("GETPARR", "a.raw")) << c.item;
  }
  CaptureStdout out;
  // Seven elements are too few for USER, and none are offered for HDR. Both refusals print the
  // same message, so the captured text holds it twice.
  TextItem u = cpar("a.raw", "USER", 7, 20);
  EXPECT_EQ(u.err, raw_error::not_delivered);
  for (const std::string& e : u.v) EXPECT_EQ(e, std::string(20, '?'));
  TextItem h = cpar("a.raw", "HDR", 0, 20);
  EXPECT_EQ(h.err, raw_error::not_delivered);
  EXPECT_EQ(h.v[0], std::string(20, '?'));
  EXPECT_EQ(out.text, read_error("GETPARC", "a.raw") + read_error("GETPARC", "a.raw"));
}

}  // namespace
