// Report layouts of the RAW library.
#include <gtest/gtest.h>

#include "rawfile/reports.h"
#include "raw_test_util.h"

namespace {

// Checks the exact text of the two report routines and the two print routines by capturing
// standard output. Each table case has its own capture, so text from one case cannot leak into the
// next. Line ends are always expected as CR LF, although callers pass plain newlines or none.
TEST(Reports, FerrorAddLayouts) {
  struct Case {
    const char* what;
    std::string routine, message, solution, expected;
  };
  const std::string field = field256("File x.raw not found");
  // A solution of blanks only counts as none and drops the third line. Any other solution is
  // printed as given, including its trailing blank.
  const Case cases[] = {
      {"blank solution: two lines", "OPEN_DATA_FILE", field, " ",
       " Error returned from OPEN_DATA_FILE\r\n " + field + "\r\n"},
      {"short message", "GETPARI", "Runid is 00000", "   ",
       " Error returned from GETPARI\r\n Runid is 00000\r\n"},
      {"with a solution", "GETDAT", "msg", "Try again ",
       " Error returned from GETDAT\r\n msg\r\n Solution: Try again \r\n"},
      {"empty solution", "GETPARR", "m", "", " Error returned from GETPARR\r\n m\r\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout out;
    ferror_add(c.routine, c.message, c.solution);
    EXPECT_EQ(out.text, c.expected) << c.what;
  }
}

TEST(Reports, FerrorAddKeepsTrailingBlanksOfAFullField) {
  CaptureStdout out;
  const std::string field = field256("Error in reading data from file a.raw");
  ferror_add("GETPARI", field, " ");
  // One leading blank, the whole 256-character field and CR LF follow the first line, so the
  // padding is not trimmed.
  ASSERT_EQ(out.text.size(), std::string(" Error returned from GETPARI\r\n").size() + 1 + 256 + 2);
  EXPECT_EQ(out.text.substr(out.text.size() - 4), "  \r\n");
}

TEST(Reports, ErrorAddLayouts) {
  struct Case {
    const char* what;
    const char* routine;
    const char* message;
    const char* solution;
    std::string expected;
  };
  // The routine name decides the first line: "information" in any case suppresses it, but only as
  // the whole word. An empty or null routine prints nothing at all, even when there is a message.
  // A null solution and an empty one are treated alike.
  const Case cases[] = {
      {"three lines", "GETSECT", "bad read", "Fix it", "ERROR returned from: GETSECT\r\nbad read\r\nSOLUTION: Fix it\r\n"},
      {"no solution", "FASTGET_INIT", "null file name given", nullptr,
       "ERROR returned from: FASTGET_INIT\r\nnull file name given\r\n"},
      {"empty solution", "GETSECT", "m", "", "ERROR returned from: GETSECT\r\nm\r\n"},
      {"information, lower case", "information", "just so", nullptr, "just so\r\n"},
      {"information, mixed case", "Information", "just so", "sol", "just so\r\nSOLUTION: sol\r\n"},
      {"INFORMATION", "INFORMATION", "x", "", "x\r\n"},
      {"empty routine", "", "message", "solution", ""},
      {"absent routine", nullptr, "message", "solution", ""},
      {"almost information", "INFORMATIONS", "x", nullptr, "ERROR returned from: INFORMATIONS\r\nx\r\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout out;
    error_add(c.routine, c.message, c.solution);
    EXPECT_EQ(out.text, c.expected) << c.what;
  }
}

TEST(Reports, GprintefFormatsLinesAndCounts) {
  CaptureStdout out;
  // The result counts a newline as one character although two are printed: 33 characters and the
  // newline give 34.
  EXPECT_EQ(gprintef("GETSECT: DAE Access not available\n"), 34);
  EXPECT_EQ(gprintef("%d and %s\nsecond %ld\n", 5, "five", 7L), 20);
  EXPECT_EQ(out.text, "GETSECT: DAE Access not available\r\n5 and five\r\nsecond 7\r\n");
}

TEST(Reports, GprintifPrintsAsGprintef) {
  CaptureStdout out;
  // The count covers both lines: 11 for "5 and five" and 9 for "second 7", newlines included.
  EXPECT_EQ(gprintif("%d and %s\nsecond %ld\n", 5, "five", 7L), 20);
  EXPECT_EQ(out.text, "5 and five\r\nsecond 7\r\n");
}

}  // namespace
