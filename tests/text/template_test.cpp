// Templates beyond the vector tables: refused templates, values of the wrong
// kind, layouts the tables do not reach, writes into text values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/support.h"
#include "text/fresh.h"
#include "text/text.h"

namespace {

struct TemplateParse : Fresh {};
struct TemplateLayout : Fresh {};
struct TemplateValues : Fresh {};
struct TextValue : Fresh {};

TEST_F(TemplateParse, RefusesMalformedTemplates) {
  const char* bad[] = {
      "",          "i5",       "(i5",     "(i5,)",    "(,i5)",    "(q5)",   "(i)",
      "(f5)",      "(e9.0)",   "(i0)",    "(0(i2))",  "('abc)",   "(i5 i5)", "(i5))",
      "(2'ab')",   "(f8.)",    "(i5,,i5)", "((i2)",   "(a0)",     "()x",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    std::string msg = fatal_text([&] { tmpl(t); });
    // The message must quote the template as it was passed in. For the empty template only the
    // word "template" and its blank can be checked.
    EXPECT_NE(msg.find("template " + std::string(t)), std::string::npos) << msg;
  }
}

TEST_F(TemplateParse, LettersInEitherCaseAndBlanksBetweenItems) {
  Values v{vi(-7), vr(2.5f), vr(1.5f), va("ab")};
  // Item by item: 1x gives one blank, i2 "-7", f6.2 "  2.50", 1x a blank, e9.3 "0.150E+01", and a
  // without a width takes just the two characters of "ab".
  std::string want = " -7  2.50 0.150E+01ab";
  EXPECT_EQ(format_records(tmpl("(1x,i2,f6.2,1x,e9.3,a)"), v), want);
  EXPECT_EQ(format_records(tmpl("(1X,I2,F6.2,1X,E9.3,A)"), v), want);
  EXPECT_EQ(format_records(tmpl("( 1x , i2, f6.2 ,1x,e9.3 , a )"), v), want);
}

TEST_F(TemplateParse, ParsedOnceAndKept) {
  // Addresses are compared, not contents: a second call with the same text must hand back the same
  // Template object.
  const Template& a = tmpl("(1x,i5,' kept')");
  const Template& b = tmpl("(1x,i5,' kept')");
  EXPECT_EQ(&a, &b);
}

TEST_F(TemplateLayout, RepeatedItemsAndSlashes) {
  // Values left over at the end of a template start a new record at the last outer group, with its
  // repeat count. In the seven-value case i2 takes 1, the doubled group takes 2 to 5, and the next
  // record restarts at 2(1x,i1,(i1)), not at the inner (i1). When values run out, output stops at
  // the next value item, so 3(i1,'-') with two values ends "1-2-".
  struct Case {
    const char* t;
    Values v;
    const char* want;
  } cases[] = {
      {"(3i2)", {vi(1), vi(2), vi(3)}, " 1 2 3"},
      {"(i2,2/i2)", {vi(1), vi(2)}, " 1\n\n 2"},
      {"(2x,3(i1,'-'))", {vi(1), vi(2)}, "  1-2-"},
      {"(i4.3)", {vi(-7)}, "-007"},
      {"(i2,2(1x,i1,(i1)))", {vi(1), vi(2), vi(3), vi(4), vi(5), vi(6), vi(7)}, " 1 23 45\n 67"},
      {"(f54.50)", {vr(0.1f)}, "  0.10000000149011611938476562500000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(format_records(tmpl(c.t), c.v), c.want);
  }
}

TEST_F(TemplateLayout, NegativeZeroKeepsItsSign) {
  // -0.0f compares equal to 0.0f, so the minus has to come from the sign bit and not from a test
  // such as x < 0.
  float nz = -0.0f;
  EXPECT_EQ(format_records(tmpl("(f6.3)"), {{vr(nz)}}), "-0.000");
  EXPECT_EQ(format_records(tmpl("(e13.6)"), {{vr(nz)}}), "-0.000000E+00");
  EXPECT_EQ(free_record({{vr(nz)}}), " -0.");
  EXPECT_EQ(free_record({{vr(0.0f)}}), " 0.");
}

TEST_F(TemplateValues, WrongKindIsFatal) {
  struct Case {
    const char* t;
    Value v;
  } cases[] = {
      {"(e13.6)", vi(1)}, {"(f8.2)", va("x")}, {"(i5)", vr(1.0f)}, {"(a)", vi(3)}, {"(a5)", vr(2.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    std::string msg = fatal_text([&] { format_records(tmpl(c.t), {{c.v}}); });
    EXPECT_NE(msg.find(c.t), std::string::npos) << msg;
  }
}

TEST_F(TemplateValues, MoreValuesThanTheTemplateCanTakeIsFatal) {
  // Without a value item to go back to, the values would never be used up.
  EXPECT_THROW(format_records(tmpl("('abc')"), {{vi(1)}}), FatalError);
  // i2 takes the 1, then output would go back to ('x'), which takes no value, so the 2 could never
  // be written.
  EXPECT_THROW(format_records(tmpl("(i2,('x'))"), {{vi(1), vi(2)}}), FatalError);
  EXPECT_EQ(format_records(tmpl("('abc')"), {}), "abc");
}

TEST_F(TemplateValues, NonFiniteRealsInNarrowFields) {
  float inf = std::numeric_limits<float>::infinity();
  float nan = std::numeric_limits<float>::quiet_NaN();
  // A signed infinity needs four characters and NaN three, which these widths just hold. One
  // column less, as in the next check, fills the field with asterisks.
  EXPECT_EQ(format_records(tmpl("(f4.1,e4.1,f3.0)"), {{vr(inf), vr(-inf), vr(nan)}}), "+Inf-InfNaN");
  EXPECT_EQ(format_records(tmpl("(e3.1,f2.0)"), {{vr(-inf), vr(nan)}}), "***" "**");
}

TEST_F(TextValue, BlankPaddedOrCut) {
  std::string name(256, 'n');
  // The name alone fills all 256 characters, so '.rat' is cut off completely.
  std::string got = fmt_to_text("(a,'.rat')", {va(name)}, 256);
  EXPECT_EQ(got, name);
  EXPECT_EQ(fmt_to_text("('UT',i1,' ')", {vi(3)}, 10), "UT3       ");
}

TEST_F(TextValue, SecondRecordIsFatal) {
  // The slash starts a second record, and a text value has room for just one.
  EXPECT_THROW(fmt_to_text("(i2/i2)", {vi(1), vi(2)}, 10), FatalError);
}

}  // namespace
