// Fixed-length texts and their used lengths.
#include <gtest/gtest.h>

#include "text/fresh.h"
#include "text/text.h"

namespace {

struct FixedText : Fresh {};

TEST_F(FixedText, PadsAndCuts) {
  EXPECT_EQ(fixed_text("abc", 5), "abc  ");
  EXPECT_EQ(fixed_text("abcdef", 3), "abc");
  EXPECT_EQ(fixed_text("", 2), "  ");
  // Called without a length, fixed_text pads to 256 characters.
  EXPECT_EQ(fixed_text("x").size(), 256u);
}

TEST_F(FixedText, UsedLengthAndFirstBlank) {
  // used counts up to the last non-blank, so "a b  " gives 3, while before and through stop at the
  // first blank and give "a" and "a ". A text without a blank comes back whole from both.
  struct Case {
    std::string s;
    std::size_t used;
    std::string before, through;
  } cases[] = {
      {"run1.raw   ", 8, "run1.raw", "run1.raw "},
      {"a b  ", 3, "a", "a "},
      {"    ", 0, "", " "},
      {"", 0, "", ""},
      {"abc", 3, "abc", "abc"},
      {" lead", 5, "", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.s + "'");
    EXPECT_EQ(used_len(c.s), c.used);
    EXPECT_EQ(before_blank(c.s), c.before);
    EXPECT_EQ(through_blank(c.s), c.through);
  }
}

}  // namespace
