// The section reader: whole-file and stream reads, word ranges, names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "rawfile/getsect.h"
#include "raw_test_util.h"

namespace {

// A file of `nwords` words, word w (from 1) holding w * 7 + 1.
void write_words(const std::string& path, int nwords, int extra_bytes = 0) {
  std::string b;
  for (int w = 1; w <= nwords; ++w) {
    const std::int32_t v = w * 7 + 1;
    b.append(reinterpret_cast<const char*>(&v), 4);
  }
  // Extra bytes leave an incomplete last word, for tests of how a size that is no multiple of 4 is
  // handled.
  b.append(static_cast<std::size_t>(extra_bytes), 'x');
  write_file(path, b);
}

// Must stay the same formula as in write_words, since the tests compare what is read with this
// value. Neighbouring words differ, so a read shifted by one word is noticed.
std::int32_t word_value(int w) { return w * 7 + 1; }

using SectionReaderTest = RawTest;

TEST_F(SectionReaderTest, ReadsWordRangesAndRefusesOutside) {
  write_words("f.dat", 10, 2);  // 42 bytes: 10 whole words
  CaptureStdout out;
  ASSERT_EQ(fastget_init("f.dat", 49), 0);
  EXPECT_EQ(section_reader.buffer_option, 0);
  std::int32_t buf[12] = {}, ierr = 5;
  getsect(10, 1, buf, 49, ierr);  // the last word
  EXPECT_EQ(ierr, sect_error::ok);
  EXPECT_EQ(buf[0], word_value(10));
  getsect(3, 4, buf, 49, ierr);
  EXPECT_EQ(ierr, sect_error::ok);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], word_value(3 + i));
  EXPECT_EQ(out.text, "");

  buf[0] = -1;
  // Word 11 would take bytes 41 to 44 of a file of 42. A range must fit completely, and a refused
  // one leaves the buffer as it was.
  getsect(11, 1, buf, 49, ierr);  // one past the last whole word
  EXPECT_EQ(ierr, sect_error::failed);
  EXPECT_EQ(buf[0], -1);
  EXPECT_EQ(out.text,
            "ERROR returned from: GETSECT\r\nAttempt to read invalid part of file buffer: istart = "
            "11 words, ilong = 1 words, file size = 42 bytes\r\nSOLUTION: This shouldn't happen!\r\n");
  out.text.clear();
  // Words count from 1, so a start of 0 is outside. A negative length is refused as well, but a
  // length of zero is not.
  getsect(0, 1, buf, 49, ierr);
  EXPECT_EQ(ierr, sect_error::failed);
  getsect(1, -1, buf, 49, ierr);
  EXPECT_EQ(ierr, sect_error::failed);
  getsect(5, 0, buf, 49, ierr);  // nothing to copy
  EXPECT_EQ(ierr, sect_error::ok);
}

// A long name is opened whole: its first 120 characters (a file of its own
// here) are never taken for it.
TEST_F(SectionReaderTest, NameIsOpenedWholeAndTrimmed) {
  const std::string name120(120, 'n');
  // The two files differ in size, 8 and 12 bytes, so file_size tells which of them was opened.
  write_words(name120, 2);
  const std::string name250 = name120 + std::string(130, 'm');
  write_words(name250, 3);
  CaptureStdout out;
  ASSERT_EQ(fastget_init(name256(name250), 49), 0);
  EXPECT_EQ(section_reader.file_name, name250);
  EXPECT_EQ(section_reader.file_size, 12);
  // The first 120 characters name an existing file, so a name cut at 120 would open it and return
  // 0.
  EXPECT_EQ(fastget_init(name120 + "-missing", 49), 1);
  EXPECT_NE(out.text.find("Cannot open \"" + name120 + "-missing\" --- "), std::string::npos);
  out.text.clear();
  EXPECT_EQ(fastget_init(name256("f") , 49), 1);  // "f" does not exist
  EXPECT_NE(out.text.find("Cannot open \"f\" --- "), std::string::npos);
}

TEST_F(SectionReaderTest, FailuresOfTheOpen) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Blank and empty names count as no name. A DAE prefix with a DAE ending gets a message of its
  // own: with /servers/ in the name access is unavailable, without it the format is not
  // recognised. Only missing.raw brings the system's error text.
  const Case cases[] = {
      {std::string(130, ' '), "ERROR returned from: FASTGET_INIT\r\nnull file name given\r\n"},
      {"", "ERROR returned from: FASTGET_INIT\r\nnull file name given\r\n"},
      {"/.../servers/abc_dae", "GETSECT: DAE Access not available\r\n"},
      {"/.:/servers/abc_crpt", "GETSECT: DAE Access not available\r\n"},
      {"/.../abc_dae",
       "ERROR returned from: FASTGET_INIT\r\nDAE name \"/.../abc_dae\" does not follow a recognised format\r\n"},
      {"/.:/abc_crpt",
       "ERROR returned from: FASTGET_INIT\r\nDAE name \"/.:/abc_dae\" does not follow a recognised format\r\n"},
      {"missing.raw",
       "ERROR returned from: FASTGET_INIT\r\nCannot open \"missing.raw\" --- No such file or "
       "directory\r\nSOLUTION: Check file exists and is readable\r\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout out;
    EXPECT_EQ(fastget_init(c.name, 49), 1) << c.name;
    EXPECT_EQ(out.text, c.expected) << c.name;
  }
  // After a failed open nothing can be read.
  CaptureStdout out;
  std::int32_t w = 0, ierr = 0;
  getsect(1, 1, &w, 49, ierr);
  EXPECT_EQ(ierr, sect_error::failed);
}

TEST_F(SectionReaderTest, ADaqPrefixWithoutItsEndingIsAnOrdinaryPath) {
  CaptureStdout out;
  // The name ends in neither _dae nor _crpt, so the prefix alone does not make it a DAE name and
  // the usual open error appears.
  EXPECT_EQ(fastget_init("/.../servers/abc.raw", 49), 1);
  EXPECT_NE(out.text.find("Cannot open \"/.../servers/abc.raw\""), std::string::npos);
}

TEST_F(SectionReaderTest, MaxBufferSizeDecidesWholeOrStream) {
  EnvVar max("G_MAX_BUFFER_SIZE", "100");
  EnvVar fop("G_FOPEN_BUFFER_SIZE", "16");
  // The limit of 100 bytes is inclusive: one byte more switches from reading the file whole to a
  // stream.
  write_words("exact.dat", 25);   // 100 bytes: whole
  write_words("more.dat", 25, 1);  // 101 bytes: stream
  ASSERT_EQ(fastget_init("exact.dat", 49), 0);
  EXPECT_EQ(section_reader.max_buffer_size, 100);
  EXPECT_EQ(section_reader.fopen_buffer_size, 16);
  EXPECT_EQ(section_reader.buffer_option, 0);
  EXPECT_GE(section_reader.file_buffer_size, 100);
  ASSERT_EQ(fastget_init("more.dat", 49), 0);
  EXPECT_EQ(section_reader.buffer_option, 1);
  EXPECT_GE(section_reader.file_buffer_size, 100);  // the buffer only grows

  // Stream reads of many ranges, forwards and backwards, across buffer edges.
  std::mt19937 gen(5);
  // The seed is fixed, so each run tries the same ranges. len is at most 25 - start, which keeps
  // the range inside the file: start 20 gives 0 to 5 words. The stream buffer of 16 bytes holds 4
  // words, so longer ranges need more than one fill.
  for (int k = 0; k < 200; ++k) {
    const int start = 1 + static_cast<int>(gen() % 25);
    const int len = static_cast<int>(gen() % (26 - start));
    std::int32_t buf[25], ierr = 1;
    getsect(start, len, buf, 49, ierr);
    ASSERT_EQ(ierr, sect_error::ok);
    for (int i = 0; i < len; ++i) ASSERT_EQ(buf[i], word_value(start + i));
  }
  CaptureStdout out;
  std::int32_t w = 0, ierr = 0;
  // The 101st byte is only the beginning of word 26, so that word cannot be read.
  getsect(26, 1, &w, 49, ierr);
  EXPECT_EQ(ierr, sect_error::failed);
  EXPECT_NE(out.text.find("file size = 101 bytes"), std::string::npos);
}

TEST_F(SectionReaderTest, EnvironmentIsReadOnceAndNonNumbersCountAsZero) {
  write_words("a.dat", 4);
  {
    // The text counts as 0, so a file of 16 bytes is already over the limit. The value is kept
    // after max goes out of scope.
    EnvVar max("G_MAX_BUFFER_SIZE", "abc");
    ASSERT_EQ(fastget_init("a.dat", 49), 0);
  }
  EXPECT_EQ(section_reader.max_buffer_size, 0);
  EXPECT_EQ(section_reader.buffer_option, 1);  // every non-empty file is read on demand
  EXPECT_EQ(section_reader.fopen_buffer_size, 512);
  {
    // This limit would let 16 bytes be read whole, but the earlier open has already fixed the
    // value. Tests that change these variables therefore set them before the first open.
    EnvVar max("G_MAX_BUFFER_SIZE", "1000");  // not read again
    ASSERT_EQ(fastget_init("a.dat", 49), 0);
  }
  EXPECT_EQ(section_reader.max_buffer_size, 0);
  std::int32_t buf[4], ierr = 1;
  getsect(1, 4, buf, 49, ierr);
  ASSERT_EQ(ierr, sect_error::ok);
  EXPECT_EQ(buf[3], word_value(4));
}

TEST_F(SectionReaderTest, StreamBufferOfNoBytesUsesTheDefault) {
  EnvVar max("G_MAX_BUFFER_SIZE", "8");
  // A size of 0 falls back to 512 bytes, while the limit of 8 bytes makes the 160-byte file a
  // stream.
  EnvVar fop("G_FOPEN_BUFFER_SIZE", "0");
  write_words("a.dat", 40);
  ASSERT_EQ(fastget_init("a.dat", 49), 0);
  EXPECT_EQ(section_reader.fopen_buffer_size, 512);
  std::int32_t buf[40], ierr = 1;
  getsect(1, 40, buf, 49, ierr);
  ASSERT_EQ(ierr, sect_error::ok);
  EXPECT_EQ(buf[39], word_value(40));
}

TEST_F(SectionReaderTest, BufferIsKeptAndReusedFromFileToFile) {
  write_words("big.dat", 1000);
  write_words("small.dat", 3);
  ASSERT_EQ(fastget_init("big.dat", 49), 0);
  const std::int64_t size = section_reader.file_buffer_size;
  EXPECT_GE(size, 4000);
  ASSERT_EQ(fastget_init("small.dat", 49), 0);
  EXPECT_EQ(section_reader.file_buffer_size, size);
  std::int32_t buf[3], ierr = 1;
  getsect(1, 3, buf, 49, ierr);
  EXPECT_EQ(buf[2], word_value(3));
  // Asking for less than there is succeeds and changes nothing; asking for one byte more grows the
  // buffer to exactly that size.
  EXPECT_EQ(enlarge_buffer(10), 0);
  EXPECT_EQ(section_reader.file_buffer_size, size);
  EXPECT_EQ(enlarge_buffer(size + 1), 0);
  EXPECT_EQ(section_reader.file_buffer_size, size + 1);
}

TEST_F(SectionReaderTest, EmptyFileOpensAndHoldsNoWords) {
  write_file("empty.dat", "");
  CaptureStdout out;
  ASSERT_EQ(fastget_init("empty.dat", 49), 0);
  std::int32_t w = 0, ierr = 0;
  // Zero words from word 1 are allowed even in a file of 0 bytes; a single word is not.
  getsect(1, 0, &w, 49, ierr);
  EXPECT_EQ(ierr, sect_error::ok);
  getsect(1, 1, &w, 49, ierr);
  EXPECT_EQ(ierr, sect_error::failed);
}

}  // namespace
