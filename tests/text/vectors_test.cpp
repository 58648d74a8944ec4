// The text-format vector tables: template output, free-format output and
// free-format and template input, row by row.
#include <gtest/gtest.h>

#include "support/support.h"
#include "text/fresh.h"
#include "text/text.h"
#include "text/vector_table.h"

namespace {

struct TemplateOutputVectors : Fresh {};
struct FreeFormatOutputVectors : Fresh {};
struct FreeFormatInputVectors : Fresh {};

// The rows of a shared table, then those of our own in the same layout.
std::vector<vt::Row> table_rows(const char* name) {
  // Both tables have to exist, as read_table throws for a file it cannot open.
  std::vector<vt::Row> rows = vt::read_table(std::string(MV_TEST_DATA) + "/vectors/" + name);
  for (vt::Row& r : vt::read_table(std::string(MV_TEST_DATA) + "/text_rows/" + name))
    rows.push_back(std::move(r));
  return rows;
}

// Records joined by '\n' as the bytes of a file: every record ends CR LF
// (an empty last record too).
std::string as_file(const std::string& joined) {
  std::string out;
  for (char c : joined) {
    // "a\n\nb" becomes a CR LF CR LF b CR LF, and an empty text becomes a single CR LF.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out + "\r\n";
}

TEST_F(TemplateOutputVectors, EveryRow) {
  std::vector<vt::Row> rows = table_rows("template_out.tsv");
  // The loop below would pass on an empty table, so a short one stops the test here.
  ASSERT_GT(rows.size(), 100u);
  // SetUp runs once per test, not per row, so all rows share the records as earlier rows left
  // them.
  for (const vt::Row& r : rows) {
    SCOPED_TRACE(r.at("id") + " " + r.at("template") + " " + r.at("note"));
    std::vector<std::string> store;
    Values v = vt::values_of(vt::parse_json(r.at("values")), store);
    std::string want = vt::unescape(r.at("expected"));
    const Template& t = tmpl(r.at("template"));
    // Rows with into_len write into one text of that length. They have no record count or file
    // output to check.
    if (!r.at("into_len").empty()) {
      std::size_t len = std::stoul(r.at("into_len"));
      EXPECT_EQ(fmt_to_text(t, v, len), want);
      continue;
    }
    std::string got = format_records(t, v);
    EXPECT_EQ(got, want);
    // The records are joined by '\n', so there is one more record than separators, and an empty
    // result counts as one.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n') + 1, std::stol(r.at("nrec")));
    CaptureStdout cap;
    // The same values go out once more through write_fmt, which has to add the CR LF that
    // format_records leaves out.
    write_fmt(std_out(), t, v);
    EXPECT_EQ(cap.text, as_file(want));
  }
}

TEST_F(FreeFormatOutputVectors, EveryRow) {
  std::vector<vt::Row> rows = table_rows("freefmt_out.tsv");
  ASSERT_GT(rows.size(), 50u);
  for (const vt::Row& r : rows) {
    SCOPED_TRACE(r.at("id") + " " + r.at("values") + " " + r.at("note"));
    std::vector<std::string> store;
    Values v = vt::values_of(vt::parse_json(r.at("values")), store);
    std::string want = vt::unescape(r.at("expected"));
    EXPECT_EQ(free_record(v), want);
    // Checks the table against itself, for example that no blanks at the end of expected were
    // lost.
    EXPECT_EQ(want.size(), std::stoul(r.at("len")));
    CaptureStdout cap;
    write_free(std_out(), v);
    EXPECT_EQ(cap.text, want + "\r\n");
  }
}

// The places of one read, with their contents before the read.
struct Places {
  // All three lists have one element per place, and the kind of place k decides which list holds
  // its value.
  std::vector<std::int32_t> ints;
  std::vector<float> reals;
  std::vector<std::string> texts;
  std::vector<Place> p;

  explicit Places(const vt::Json& list) {
    std::size_t n = list.l.size();
    // Sized once, before any place is made: p refers to these elements, so growing a list later
    // would leave places pointing at old storage. A copied Places would still read into the
    // original.
    ints.assign(n, 0);
    reals.assign(n, 0.0f);
    texts.assign(n, "");
    for (std::size_t k = 0; k < n; ++k) {
      const vt::Json& j = list.l[k];
      if (j.has("i")) {
        // The value before the read matters, since a place that the read skips must still hold it
        // afterwards.
        ints[k] = static_cast<std::int32_t>(j.at("i").n);
        p.push_back(pi(ints[k]));
      } else if (j.has("r")) {
        reals[k] = vt::real_of(j);
        p.push_back(pr(reals[k]));
      } else {
        texts[k] = std::string(static_cast<std::size_t>(j.at("a_len").n), ' ');
        p.push_back(pa(texts[k]));
      }
    }
  }

  void expect(const vt::Json& want) const {
    ASSERT_EQ(want.l.size(), p.size());
    for (std::size_t k = 0; k < p.size(); ++k) {
      const vt::Json& j = want.l[k];
      // An expected integer is a bare number here, whereas a real or a text is an object.
      if (j.kind == vt::Json::num) {
        EXPECT_EQ(ints[k], j.n) << "place " << k + 1;
      } else if (j.has("r")) {
        // Compared as bits, because == would take -0.0 for 0.0 and never match a NaN.
        EXPECT_EQ(vt::bits_of(reals[k]), vt::bits_of(vt::real_of(j))) << "place " << k + 1;
      } else {
        EXPECT_EQ(texts[k], fixed_text(j.at("a").s, static_cast<std::size_t>(j.at("len").n)))
            << "place " << k + 1;
      }
    }
  }
};

// A format of "*" selects the free-format read, and anything else is taken as a template.
ReadStatus one_read(InFile& f, const vt::Row& r, Places& pl, bool report) {
  if (r.at("format") == "*") return read_free(f, pl.p, report);
  return read_fmt(f, tmpl(r.at("format")), pl.p, report);
}

ReadStatus status_of(const std::string& s) {
  // Any word other than "ok" and "end" counts as an error.
  return s == "ok" ? ReadStatus::ok : s == "end" ? ReadStatus::end : ReadStatus::error;
}

// The successive reads of one source, first with statuses reported, then
// without: a reported end or error must then be fatal and name the source.
void run_source(const std::vector<vt::Row>& reads) {
  // The input and its kind are taken from the first row alone; later rows add only their own
  // format, places and expected results.
  const vt::Row& first = reads.front();
  std::string input = vt::unescape(first.at("input"));
  bool is_file = first.at("input_kind") == "file";
  for (bool report : {true, false}) {
    SCOPED_TRACE(report ? "report" : "fatal");
    // Made anew for both passes along with f, so the second pass reads the source from its start
    // again. Being declared first, dir outlives f.
    TempDir dir;
    InFile f;
    if (is_file) {
      write_file("in.txt", input);
      ASSERT_TRUE(open_in(f, "in.txt"));
    } else {
      f = text_source(input, "text value");
    }
    for (const vt::Row& r : reads) {
      SCOPED_TRACE("read " + r.at("read"));
      // Each read gets new places, so expected_values describes the result of that read alone.
      Places pl(vt::parse_json(r.at("places")));
      ReadStatus want = status_of(r.at("expected_status"));
      if (!report && want != ReadStatus::ok) {
        try {
          one_read(f, r, pl, false);
          ADD_FAILURE() << "no FatalError";
        } catch (const FatalError& e) {
          EXPECT_NE(std::string(e.what()).find(f.name), std::string::npos) << e.what();
        }
        // With statuses not reported, the first end or error closes the pass, and later reads of
        // the source are left to the reporting pass.
        break;
      }
      ASSERT_EQ(one_read(f, r, pl, report), want);
      // After an end or error only the status is checked, not what the places hold.
      if (want == ReadStatus::ok) pl.expect(vt::parse_json(r.at("expected_values")));
    }
  }
}

TEST_F(FreeFormatInputVectors, EverySource) {
  std::vector<vt::Row> rows = table_rows("freefmt_in.tsv");
  ASSERT_GT(rows.size(), 70u);
  std::size_t k = 0;
  while (k < rows.size()) {
    // Reads of one source are neighbouring rows with the same id: ids a, a, b give the ranges 0 to
    // 2 and 2 to 3. Row k matches itself, so end moves past k and the outer loop advances. Rows of
    // one id that are not adjacent would run as separate sources.
    std::size_t end = k;
    while (end < rows.size() && rows[end].at("id") == rows[k].at("id")) ++end;
    SCOPED_TRACE(rows[k].at("id") + " " + rows[k].at("note"));
    run_source(std::vector<vt::Row>(rows.begin() + static_cast<std::ptrdiff_t>(k),
                                    rows.begin() + static_cast<std::ptrdiff_t>(end)));
    k = end;
  }
}

}  // namespace
