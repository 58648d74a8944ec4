// The open layer: which file is open, cached re-opens, refused files.
#include <gtest/gtest.h>

#include <filesystem>

#include "rawfile/getsect.h"
#include "raw_fixture.h"
#include "raw_test_util.h"

namespace {

using OpenTest = RawTest;

// Drives open_data_file and checks its effects through two shared globals: crpt_specials, with the
// open name and section table, and section_reader, with its counts of opens and reads. A name that
// is already open is answered from the cache; another name replaces the open file. A refused open
// prints the cause first and then the not-found report built here, and leaves the open name blank.
// Some checks expect absolute open counts, so each test must start with the counters at 0.
std::string not_found(const std::string& name) {
  return ferror_text("OPEN_DATA_FILE", field256("File " + name + " not found"));
}

TEST_F(OpenTest, SecondOpenOfTheOpenFileReadsNothing) {
  write_raw("a.raw", sample_run(3, 3, 4));
  CaptureStdout out;
  std::int32_t ntc1 = 0, ndet = 0, nuse = 9, err = -1;
  open_data_file(name256("a.raw"), ntc1, ndet, nuse, err);
  ASSERT_EQ(err, raw_error::ok);
  EXPECT_EQ(ntc1, 4);
  EXPECT_EQ(ndet, 3);
  EXPECT_EQ(nuse, 0);
  EXPECT_EQ(crpt_specials.open_name, name256("a.raw"));
  // The counts are taken after the first open, so any later file access shows up as a difference.
  const std::int64_t opens = section_reader.opens, reads = section_reader.reads;
  ntc1 = ndet = nuse = -1;
  open_data_file("a.raw   ", ntc1, ndet, nuse, err);  // trailing blanks do not count
  EXPECT_EQ(err, raw_error::ok);
  EXPECT_EQ(ntc1, 4);
  EXPECT_EQ(section_reader.opens, opens);
  EXPECT_EQ(section_reader.reads, reads);
  // Cached items cost no access either.
  for (const char* item : {"NDET", "NMON", "NUSE", "NSEP", "NTRG", "NSP1", "NTC1", "ULEN", "NPER",
                           "VER1", "VER3", "DHDR", "FORM"})
    EXPECT_EQ(ipar("a.raw", item).err, raw_error::ok) << item;
  EXPECT_EQ(section_reader.reads, reads);
  EXPECT_EQ(section_reader.opens, opens);

  close_data_file();
  // A closed state is a name of 256 blanks, not an empty string. It also ends the caching, so
  // opening the same file again costs exactly one more open.
  EXPECT_EQ(crpt_specials.open_name, std::string(256, ' '));
  EXPECT_EQ(open_raw("a.raw"), raw_error::ok);
  EXPECT_EQ(section_reader.opens, opens + 1);
  EXPECT_EQ(out.text, "");
}

TEST_F(OpenTest, CaseMattersInTheOpenName) {
  write_raw("a.raw", sample_run(3, 3, 4));
  write_raw("A.raw", sample_run(2, 2, 6));
  ASSERT_EQ(open_raw("a.raw"), raw_error::ok);
  std::int32_t ntc1 = 0, ndet = 0, nuse = 0, err = -1;
  open_data_file(name256("A.raw"), ntc1, ndet, nuse, err);
  EXPECT_EQ(err, raw_error::ok);
  // 6 channels instead of 4 show that the counts come from the second file and not from the cached
  // first one.
  EXPECT_EQ(ntc1, 6);
  EXPECT_EQ(section_reader.opens, 2);
}

TEST_F(OpenTest, RefusedOpensReportAndLeaveNoFileOpen) {
  RawRun two = sample_run(3, 3, 4);
  // A file with two time regimes is refused even though it exists and can be read.
  two.ntrg = 2;
  write_raw("ntrg2.raw", two);
  write_raw("good.raw", sample_run(3, 3, 4));
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"missing.raw", not_found("missing.raw")},
      {"", not_found("")},
      {"ntrg2.raw", " NTRG problem 2\r\n" + not_found("ntrg2.raw")},
      {"CURRENT.RUN",
       "ERROR returned from: FASTGET_INIT\r\nCannot open \"CURRENT.RUN\" --- No such file or directory\r\n"
       "SOLUTION: Check file exists and is readable\r\n" + not_found("CURRENT.RUN")},
      {"/.../servers/inst_dae", "GETSECT: DAE Access not available\r\n" + not_found("/.../servers/inst_dae")},
      {"/.:/inst_crpt",
       "ERROR returned from: FASTGET_INIT\r\nDAE name \"/.:/inst_dae\" does not follow a recognised format\r\n" +
           not_found("/.:/inst_crpt")},
  };
  for (const Case& c : cases) {
    // Opened afresh for each case, so there is always an open file for the refused open to
    // displace.
    ASSERT_EQ(open_raw("good.raw"), raw_error::ok);
    CaptureStdout out;
    // Three different start values show that no output is written or swapped on failure.
    std::int32_t ntc1 = -5, ndet = -6, nuse = -7, err = -1;
    open_data_file(name256(c.name), ntc1, ndet, nuse, err);
    EXPECT_EQ(err, raw_error::not_open) << c.name;
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_EQ(ntc1, -5);  // outputs left as they were
    EXPECT_EQ(ndet, -6);
    EXPECT_EQ(nuse, -7);
    EXPECT_EQ(crpt_specials.open_name, std::string(256, ' ')) << c.name;
    RealItem it = rpar("good.raw", "TTHE");  // the earlier file is no longer open
    EXPECT_EQ(it.err, raw_error::not_open);
  }
}

TEST_F(OpenTest, AnExistingCurrentRunFileOpensAsAnOrdinaryFile) {
  write_raw("CURRENT.RUN", sample_run(3, 3, 4));
  CaptureStdout out;
  // The name counts as a current run, and the test above shows it refused when no such file
  // exists. With the file present it opens without any report.
  EXPECT_EQ(open_raw("CURRENT.RUN"), raw_error::ok);
  EXPECT_EQ(out.text, "");
}

TEST_F(OpenTest, FormatVersionOneSectionTable) {
  RawRun r = rich_run(Versions{1, 1, 1, 1, 1, 2, 0});
  write_raw("v1.raw", r);
  const RawLayout L = raw_layout(r);
  ASSERT_EQ(open_raw("v1.raw"), raw_error::ok);
  const CrptSpecials& c = crpt_specials;
  // Without a user section the addresses move up one place: data comes from word 27 and notes from
  // word 28, where later formats use 28 and 29. The versions do not move, so sect_ver[6] stays 0
  // for the missing section and sect_ver[7] still belongs to the data.
  EXPECT_EQ(c.sect_addr[6], L.data);   // word 27
  EXPECT_EQ(c.sect_addr[7], L.notes);  // word 28
  EXPECT_EQ(c.sect_addr[8], L.end);
  EXPECT_EQ(c.sect_addr[9], 0);
  EXPECT_EQ(c.sect_ver[6], 0);
  EXPECT_EQ(c.raw_ulen, 0);
  EXPECT_EQ(c.sect_ver[7], 2);
  EXPECT_EQ(c.sect_ver[8], 2);
  CaptureStdout out;
  IntItem v7 = ipar("v1.raw", "VER7", 3);
  EXPECT_EQ(v7.err, raw_error::ok);
  // Asking for an item of the missing section prints a report but returns ok. The length stays at
  // the requested 3 and the buffer keeps its -7.
  EXPECT_EQ(v7.len, 3);
  EXPECT_EQ(v7.v[0], -7);
  EXPECT_EQ(out.text, ferror_text("GETPARI", "No USER section, so no VER7 parameter"));
  out.text.clear();
  RealItem d1 = rpar("v1.raw", "DAT1", 4);
  EXPECT_EQ(d1.err, raw_error::ok);
  EXPECT_EQ(d1.len, 4);
  EXPECT_EQ(d1.v[0], -7.0f);
  EXPECT_EQ(out.text, ferror_text("GETPARR", "No user section in this file"));
}

TEST_F(OpenTest, FilesTooShortOrWithAddressesOutsideAreRefused) {
  const RawRun r = rich_run(Versions{});
  const std::string good = raw_bytes(r);
  const RawLayout L = raw_layout(r);
  // Words count from 1, as in the section table. The string is taken by value, so every case
  // starts from the intact file.
  auto set_word = [](std::string b, int word, std::int32_t v) {
    std::memcpy(b.data() + 4 * (word - 1), &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The summary block is 31 words, so 124 bytes hold it exactly and 123 do not. Address 1 << 30 is
  // a byte offset of 2 to the power 32, which does not fit in 32 bits. The TCB case also sets the
  // word after the section start to 1, so the regime count is accepted and the refusal comes from
  // the section running past the end. A data section at words - 3 leaves no room for its 32-word
  // header.
  const Case cases[] = {
      {"empty", ""},
      {"only the header", good.substr(0, 80)},
      {"summary block short by one byte", good.substr(0, 123)},
      {"summary only", good.substr(0, 124)},
      {"cut inside the instrument section", good.substr(0, static_cast<std::size_t>(4 * (L.inst + 60)))},
      {"cut before the notes", good.substr(0, static_cast<std::size_t>(4 * (L.notes - 1)))},
      {"run section at 0", set_word(good, 22, 0)},
      {"instrument section negative", set_word(good, 23, -40)},
      {"DAE section past the end", set_word(good, 25, 1 << 30)},
      {"TCB section near the end (one time regime)",
       set_word(set_word(good, 26, static_cast<std::int32_t>(L.words - 100)), static_cast<int>(L.words - 99), 1)},
      {"data section past the end", set_word(good, 28, static_cast<std::int32_t>(L.words + 1))},
      {"notes section past the end", set_word(good, 29, INT32_MAX)},
      {"data header past the end", set_word(good, 28, static_cast<std::int32_t>(L.words - 3))},
  };
  for (const Case& c : cases) {
    write_file("bad.raw", c.bytes);
    CaptureStdout out;
    EXPECT_EQ(open_raw("bad.raw"), raw_error::not_open) << c.what;
    // The text is searched rather than compared whole, since the rest of the report differs from
    // case to case.
    EXPECT_NE(out.text.find("ERROR returned from: GETSECT\r\nAttempt to read invalid part of file buffer"),
              std::string::npos)
        << c.what << "\n" << out.text;
    EXPECT_NE(out.text.find(not_found("bad.raw")), std::string::npos) << c.what;
    EXPECT_EQ(crpt_specials.open_name, std::string(256, ' '));
  }
}

TEST_F(OpenTest, NamesOfDataAcquisitionAndCurrentRun) {
  struct Case {
    std::string text;
    std::int32_t len;
    bool dae, crpt;
  };
  // Only trailing blanks are left out of the length, so " a b " counts 4. The _dae and _crpt
  // endings count only after a /.../ or /.:/ start. CURRENT.RUN is found anywhere in the name, in
  // all upper or all lower case but not mixed.
  const Case cases[] = {
      {"/.:/servers/x_dae   ", 17, true, false},
      {"/.../x_dae", 10, true, false},
      {"/.../x_crpt", 11, false, true},
      {"/.:/x_crpt  ", 10, false, true},
      {"/x/x_dae", 8, false, false},
      {"/.../x_daex", 11, false, false},
      {"data/CURRENT.RUN", 16, false, true},
      {"current.run.old", 15, false, true},
      {"Current.Run", 11, false, false},
      {"   ", 0, false, false},
      {"", 0, false, false},
      {" a b ", 4, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truelen(c.text), c.len) << c.text;
    EXPECT_EQ(dae_access(c.text), c.dae) << c.text;
    EXPECT_EQ(crpt_access(c.text), c.crpt) << c.text;
  }
}

TEST_F(OpenTest, ResetForgetsEverything) {
  write_raw("a.raw", sample_run(3, 3, 4));
  ASSERT_EQ(open_raw("a.raw"), raw_error::ok);
  // A reset goes further than a close: it also zeroes the counters and puts the reader back in its
  // first-call state.
  reset_rawfile();
  EXPECT_EQ(crpt_specials.open_name, std::string(256, ' '));
  EXPECT_EQ(crpt_specials.raw_ndet, 0);
  EXPECT_EQ(section_reader.file_fd, nullptr);
  EXPECT_EQ(section_reader.opens, 0);
  EXPECT_TRUE(section_reader.first_call);
}

}  // namespace
