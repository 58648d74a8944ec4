// The control-line reader and the reading of morlavine.dat.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "d4c/instrument.h"
#include "driver/getaline.h"
#include "driver/morlavine_new.h"
#include "records/records.h"
#include "support/support.h"
#include "text/text.h"

namespace {

// Tests the reading of control lines from the inside out: parse on one padded line, getaline on a
// source of several lines, read_control on a morlavine.dat in the working directory, and last the
// program binary. The header line of the control file sets the comment marker in inputfilestrings,
// and the lines after it that end in a marker are split with it, so a wrong header spoils what
// follows. Results land in the shared records and in Control, which is why the records are reset
// before a reading. In a case here columns count from 1, a field's end is its last character, and
// a comment position of 0 means no marker.
struct ParseCase {
  std::string line;
  std::vector<std::pair<int, int>> fields;
  int comment_pos;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, FieldsEndAtTheMarker) {
  const ParseCase& c = GetParam();
  std::string line = fixed_text(c.line, 256);
  // The arrays have 21 places because fields are stored from index 1 and up to 20 are asked for.
  // The counts start at -1, a value no case expects, so parse has to set them itself.
  std::int32_t nfield = -1, start[21] = {}, end[21] = {}, cpos = -1;
  // Separator and marker are passed padded to 20 characters; the two final 1s say how many of
  // those characters count.
  parse(line, nfield, start, end, cpos, 20, fixed_text(" ", 20), fixed_text("!", 20), 1, 1);
  ASSERT_EQ(nfield, static_cast<int>(c.fields.size())) << c.line;
  for (std::size_t k = 0; k < c.fields.size(); ++k) {
    EXPECT_EQ(start[k + 1], c.fields[k].first) << c.line;
    EXPECT_EQ(end[k + 1], c.fields[k].second) << c.line;
  }
  EXPECT_EQ(cpos, c.comment_pos) << c.line;
}

// Gives n one-letter words and a marker at column 2n + 1, which is 51 for n = 25.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "w ";
  return s + "!";
}

std::vector<std::pair<int, int>> twenty_words() {
  std::vector<std::pair<int, int>> f;
  // Word i, counted from 0, is the single column 2i + 1, so the twentieth is at 39.
  for (int i = 0; i < 20; ++i) f.push_back({2 * i + 1, 2 * i + 1});
  return f;
}

// A line without a marker has no fields, however many words it holds. The marker needs no blank
// before it, the first one on the line counts, and a tab is an ordinary character: "a\tb" is one
// field from 1 to 3. Of 25 words the first 20 are kept, and the marker is still found at 51.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTest,
    ::testing::Values(ParseCase{"abc def ! note", {{1, 3}, {5, 7}}, 9},
                      ParseCase{"   abc!", {{4, 6}}, 7},
                      ParseCase{"! comment", {}, 1},
                      ParseCase{"", {}, 0},
                      ParseCase{"abc def", {}, 0},
                      ParseCase{"   ! note", {}, 4},
                      ParseCase{words(25), twenty_words(), 51},
                      ParseCase{"a\tb !", {{1, 3}}, 5},
                      ParseCase{"x ! y ! z", {{1, 1}}, 3},
                      ParseCase{"abc!def", {{1, 3}}, 4}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      // The lines hold blanks and punctuation, which a GoogleTest name may not, so the cases are
      // named by index.
      return "line" + std::to_string(info.index);
    });

TEST(GetALine, SkipsLinesWithoutFieldsAndKeepsTheLastLineAtEnd) {
  reset_records();
  auto& in = inputfilestrings;
  // getaline splits with the separator and marker held in this record, so they must be set before
  // the first call.
  in.field_sep = fixed_text(" ", 20);
  in.field_sep_len = 1;
  in.comment_mark = fixed_text("!", 20);
  in.comment_mark_len = 1;
  InFile f = text_source("");
  f.data = "! comment\n\nno marker\n  two words ! x\r\nlast without field\n";
  // Passes over the comment, the empty line and "no marker", which has words but no marker, and
  // stops at the line with two fields.
  getaline(f);
  ASSERT_EQ(in.nfield, 2);
  // Field positions count from 1 and substr from 0, hence the - 1 here and the + 1 in the length
  // below.
  EXPECT_EQ(in.line.substr(in.field_start[1] - 1, 3), "two");
  EXPECT_EQ(in.line.substr(in.field_start[2] - 1, in.field_end[2] - in.field_start[2] + 1),
            "words");
  // The source ends without another line that has fields. The caller sees this as nfield = 0,
  // while the last line read stays in in.line.
  getaline(f);
  EXPECT_EQ(in.nfield, 0);
  EXPECT_EQ(in.line, fixed_text("last without field", 256));
}

// The header comes first, then five lines read up to the marker, five free-format lines that need
// no marker, and the run lines, which need one again.
const char* const example_control =
    "'x' '!' '../'\n"
    "TESTINST   ! instrument\n"
    "notes for this job !\n"
    "/data/cycle_12_1/  ! data directory\n"
    "detectors.cal !\n"
    "groups.grp !\n"
    "3   ! monitor spectrum\n"
    "2  -1\n"
    "5.0\n"
    "0.3  0.5  ! screening limits\n"
    "1\n"
    "RUN00123.raw 1  !\n"
    "RUN00124.raw 1  !\n";

// Read a control file in a fresh directory; returns standard output.
std::string read_control_text(const std::string& text, Control& c) {
  // Writes into the current directory, so the caller must already hold a TempDir. When
  // read_control throws, the captured text is not returned.
  reset_records();
  write_file("morlavine.dat", text);
  CaptureStdout out;
  read_control(c);
  return out.text;
}

TEST(ReadControl, ExampleFileStoresAndEchoesEverySetting) {
  TempDir dir;
  Control c;
  std::string out = read_control_text(example_control, c);
  EXPECT_EQ(out, crlf("  ;!;../\n"
                      " TESTINST \n"
                      " notes for this job\n"
                      " /data/cycle_12_1/\n"
                      " detectors.cal \n"
                      " groups.grp\n"
                      " 3\n"
                      " 2 -1\n"
                      " 5.\n"
                      " 0.3 0.5\n"
                      " 1\n"
                      " RUN00123.raw \n"
                      " RUN00124.raw "));
  EXPECT_EQ(run_par.name_prefix, "../");
  EXPECT_EQ(run_par.name_prefix_len, 3);
  EXPECT_EQ(inputfilestrings.comment_mark, fixed_text("!", 20));
  EXPECT_EQ(run_par.inst_name, fixed_text("TESTINST", 256));
  // The length leaves out the blank before the marker: "notes for this job" has 18 characters.
  EXPECT_EQ(run_par.aux_text_len, 18);
  EXPECT_EQ(run_par.data_dir, fixed_text("/data/cycle_12_1/", 256));
  EXPECT_EQ(run_par.data_dir_len, 17);
  EXPECT_EQ(c.calib_file, fixed_text("detectors.cal", 256));
  EXPECT_EQ(groups.groups_file_len, 10);
  EXPECT_EQ(monitor.mon_spec, 3);
  EXPECT_EQ(groups.spike_chan_first, 2);
  EXPECT_EQ(groups.spike_chan_last, -1);
  // The sign of the spike threshold is a switch and its size is kept squared: 5.0 gives fix 1 and
  // 25, while -2.0 in a later test gives fix 0 and 4.
  EXPECT_EQ(groups.spike_fix, 1);
  EXPECT_EQ(groups.spike_limit_sq, 25.0f);
  EXPECT_EQ(groups.ratio_limit_1, 0.3f);
  EXPECT_EQ(groups.ratio_limit_2, 0.5f);
  EXPECT_EQ(c.start_mode, 1);
  ASSERT_EQ(c.run_name.size(), 2u);
  EXPECT_EQ(c.run_name[1], fixed_text("RUN00124.raw", 256));
  EXPECT_EQ(c.period, (std::vector<std::int32_t>{1, 1}));
  // The directory is joined at its stored length of 17, not at its padded width, and the result is
  // padded again to 256.
  EXPECT_EQ(run_file_name(c.run_name[0]), fixed_text("/data/cycle_12_1/RUN00123.raw", 256));
}

// The example with its first line and its lines from line 12 on replaced.
std::string control_with(const std::string& header, const std::string& middle,
                         const std::string& runs) {
  // These five lines end in "!", so a header that is meant to work with them has to name "!" as
  // the marker.
  return header + "TESTINST ! i\nnotes !\n/d/ !\ncal.dat my notes !\ngroups.grp !\n" + middle +
         runs;
}
// In order: monitor spectrum, spike channels, spike threshold, the two ratio limits and the start
// mode.
const char* const plain_middle = "3\n2 -1\n5.0\n0.3 0.5\n1\n";

TEST(ReadControl, HeaderItemsAndSkippedLeadingLines) {
  TempDir dir;
  Control c;
  // Empty lines, a line starting with a tab and one starting with a blank
  // (holding quotes) are passed over before the header.
  std::string out = read_control_text(
      control_with("\n\tjunk\n 'q' '#' 'zz'\n'a' '!' 'xy' trailing\n", plain_middle, "r.raw 1 !\n"),
      c);
  // The first item, 'a', does not show in the echo, which has a blank before the first semicolon.
  // Taking the line that starts with a blank as the header would have given "#" and "zz" here.
  EXPECT_EQ(out.substr(0, out.find('\r')), "  ;!;xy");
  EXPECT_EQ(run_par.name_prefix_len, 2);
  EXPECT_EQ(inputfilestrings.comment_mark_len, 1);
  // A name with a blank is stored whole and echoed up to its first blank.
  EXPECT_EQ(c.calib_file, fixed_text("cal.dat my notes", 256));
  EXPECT_NE(out.find("\r\n cal.dat \r\n"), std::string::npos);
}

TEST(ReadControl, CommentLineBeforeHeaderIsTheHeader) {
  TempDir dir;
  Control c;
  read_control_text("! 'a' '%' '' comment\nTESTINST %\nnotes %\n/d/ %\ncal.dat %\n"
                    "groups.grp %\n3\n2 -1\n5.0\n0.3 0.5\n1\nr.raw 1 %\n",
                    c);
  // The quoted items are taken from wherever they stand in the line, so the text before 'a' does
  // no harm and "%" replaces "!" as the marker for the rest of the file.
  EXPECT_EQ(inputfilestrings.comment_mark, fixed_text("%", 20));
  EXPECT_EQ(run_par.name_prefix_len, 0);
  ASSERT_EQ(c.run_name.size(), 1u);
}

TEST(ReadControl, RunListRules) {
  TempDir dir;
  Control c;
  // The first line has one field and the third no marker, so both are passed over. The middle one
  // gives its first two fields as name and period.
  std::string runs = "one_field !\nr1.raw 2 extra fields !\nno marker 3\n";
  // With r1.raw this makes 101 usable runs. The list takes 100, so r100.raw is the last stored and
  // r101.raw is neither stored nor echoed.
  for (int i = 2; i <= 101; ++i) runs += "r" + std::to_string(i) + ".raw " + std::to_string(i) + " !\n";
  std::string out = read_control_text(control_with("'x' '!' ''\n", "3\n2 -1\n-2.0\n0.3 0.5\n2\n", runs), c);
  ASSERT_EQ(c.run_name.size(), 100u);
  EXPECT_EQ(c.run_name[0], fixed_text("r1.raw", 256));
  EXPECT_EQ(c.period[0], 2);
  EXPECT_EQ(c.run_name[99], fixed_text("r100.raw", 256));
  EXPECT_EQ(groups.spike_fix, 0);
  EXPECT_EQ(groups.spike_limit_sq, 4.0f);
  EXPECT_EQ(c.start_mode, 2);
  EXPECT_NE(out.find(" -2.\r\n"), std::string::npos);
  EXPECT_NE(out.find(" r100.raw \r\n"), std::string::npos);
  EXPECT_EQ(out.find("r101"), std::string::npos);
}

TEST(ReadControl, ZeroThresholdGivesNoFix) {
  TempDir dir;
  Control c;
  // An empty line among the free-format lines is passed over, and text after the value wanted is
  // ignored.
  read_control_text(control_with("'x' '!' ''\n", "3\n\n2 -1\n0.0 rest of line\n0.3 0.5\n1\n", "r.raw 1 !\n"), c);
  EXPECT_EQ(groups.spike_fix, 0);
  EXPECT_EQ(groups.spike_limit_sq, 0.0f);
}

TEST(ReadControl, EndOfFileBeforeHeaderIsAnUnusableControlFile) {
  TempDir dir;
  Control c;
  std::string out;
  EXPECT_THROW(out = read_control_text("\n   \n\t\n", c), FatalError);
  EXPECT_EQ(out, "");
}

struct BadControl {
  const char* what;
  std::string text;
};

class BadControlTest : public ::testing::TestWithParam<BadControl> {};

TEST_P(BadControlTest, IsRefusedAsFatal) {
  TempDir dir;
  Control c;
  EXPECT_THROW(read_control_text(GetParam().text, c), FatalError) << GetParam().what;
}

// Unlike an empty line, a comment line among the free-format lines is read as data and fails. The
// two length cases lie just over what is accepted, 20 characters for the marker and 3 for the
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadControlTest,
    ::testing::Values(
        BadControl{"integer monitor given as 2.0",
                   control_with("'x' '!' ''\n", "2.0\n2 -1\n5.0\n0.3 0.5\n1\n", "r.raw 1 !\n")},
        BadControl{"comment line among the free-format lines",
                   control_with("'x' '!' ''\n", "3\n! c\n2 -1\n5.0\n0.3 0.5\n1\n", "r.raw 1 !\n")},
        BadControl{"end of file among the free-format lines",
                   control_with("'x' '!' ''\n", "3\n2 -1\n", "")},
        BadControl{"period that is not an integer",
                   control_with("'x' '!' ''\n", plain_middle, "r.raw 1.5 !\n")},
        BadControl{"no run line", control_with("'x' '!' ''\n", plain_middle, "")},
        BadControl{"header without a comment marker",
                   control_with("'x' nothing\n", plain_middle, "r.raw 1 !\n")},
        BadControl{"empty comment marker",
                   control_with("'x' '' ''\n", plain_middle, "r.raw 1 !\n")},
        BadControl{"comment marker over 20 characters",
                   control_with("'x' '!!!!!!!!!!!!!!!!!!!!!' ''\n", plain_middle, "r.raw 1 !\n")},
        BadControl{"prefix over 3 characters",
                   control_with("'x' '!' '../a'\n", plain_middle, "r.raw 1 !\n")},
        BadControl{"end of file among lines 2 to 6", "'x' '!' ''\nTESTINST ! i\nnotes !\n"}),
    [](const ::testing::TestParamInfo<BadControl>& info) {
      std::string name;
      // Turns a description into a test name of letters, digits and underscores. Two descriptions
      // must not differ in punctuation alone, since GoogleTest needs unique names. The cast is
      // there because isalnum is undefined for a negative char.
      for (const char* p = info.param.what; *p != 0; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(ReadControl, MissingControlFileIsFatal) {
  TempDir dir;
  Control c;
  reset_records();
  EXPECT_THROW(read_control(c), FatalError);
}

TEST(Program, ExitStatusAndDiagnostics) {
  TempDir dir;
  // Missing control file: diagnostic on standard error, status 2.
  EXPECT_EQ(run_command(std::string(MV_BINARY) + " >out.txt 2>err.txt"), 2);
  EXPECT_EQ(read_file("out.txt"), "");
  EXPECT_NE(read_file("err.txt").find("morlavine.dat"), std::string::npos);
  // A control file with no header at all is unusable: status 2, and standard
  // output stays empty.
  write_file("morlavine.dat", "\n \n");
  // The shell empties both files before the program starts again, so the checks below see this
  // run's output and not the first one's.
  EXPECT_EQ(run_command(std::string(MV_BINARY) + " >out.txt 2>err.txt"), 2);
  EXPECT_EQ(read_file("out.txt"), "");
  EXPECT_NE(read_file("err.txt").find("morlavine.dat: the file ends before its header line"),
            std::string::npos);
}

}  // namespace
