// Templates: parsing into a flat list of items, and laying out values.
#include <cctype>
#include <map>

#include "text/text_internal.h"

namespace {

// Refuse templates that expand beyond any sensible record layout.
constexpr std::size_t kMaxItems = 100000;

struct Parser {
  std::string_view s;
  std::size_t p = 0;
  const std::string& text;

  [[noreturn]] void fail(const std::string& why) const {
    throw FatalError("Cannot read template " + text + ": " + why + " at position " +
                     std::to_string(p + 1));
  }
  void skip_blanks() {
    while (p < s.size() && s[p] == ' ') ++p;
  }
  char peek() {
    skip_blanks();
    return p < s.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[p]))) : '\0';
  }
  bool digit_next() {
    skip_blanks();
    return p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]));
  }
  int number() {
    skip_blanks();
    if (!digit_next()) fail("a number is missing");
    long v = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      v = v * 10 + (s[p] - '0');
      if (v > 1000000) fail("number too large");
      ++p;
    }
    return static_cast<int>(v);
  }

  static void append(std::vector<Item>& out, const std::vector<Item>& part, int times,
                     const Parser& ps) {
    for (int k = 0; k < times; ++k) {
      if (out.size() + part.size() > kMaxItems) ps.fail("template too large");
      out.insert(out.end(), part.begin(), part.end());
    }
  }

  // The items up to the closing parenthesis of the current group (consumed).
  // `revert` receives the start of the last group met at this level.
  std::vector<Item> list(std::size_t* revert) {
    std::vector<Item> out;
    enum { start, after_comma, after_item, after_slash } at = start;
    for (;;) {
      char c = peek();
      if (c == '\0') fail("closing parenthesis missing");
      if (c == ')') {
        if (at == after_comma) fail("item missing after comma");
        ++p;
        return out;
      }
      if (c == ',') {
        if (at == start || at == after_comma) fail("item missing before comma");
        ++p;
        at = after_comma;
        continue;
      }
      if (c == '/') {
        ++p;
        out.push_back(Item{Item::Slash, 0, 0, {}});
        at = after_slash;
        continue;
      }
      // Items other than / and literals are separated by commas.
      if (at == after_item && c != '\'') fail("comma missing");
      int repeat = -1;
      if (digit_next()) repeat = number();
      c = peek();
      if (repeat == 0) fail("repeat count of 0");
      if (c == '(') {
        ++p;
        std::vector<Item> inner = list(nullptr);
        if (revert != nullptr) *revert = out.size();
        append(out, inner, repeat < 0 ? 1 : repeat, *this);
      } else if (c == '\'') {
        if (repeat >= 0) fail("repeat count before a literal");
        out.push_back(literal());
      } else if (c == '/') {
        ++p;
        for (int k = 0; k < (repeat < 0 ? 1 : repeat); ++k) out.push_back(Item{Item::Slash, 0, 0, {}});
        at = after_slash;
        continue;
      } else if (c == 'x') {
        ++p;
        out.push_back(Item{Item::X, repeat < 0 ? 1 : repeat, 0, {}});
      } else if (c == 'i' || c == 'f' || c == 'e' || c == 'a') {
        ++p;
        Item it = descriptor(c);
        append(out, {it}, repeat < 0 ? 1 : repeat, *this);
      } else {
        fail(std::string("unknown item '") + (p < s.size() ? s[p] : ' ') + "'");
      }
      at = after_item;
    }
  }

  Item literal() {
    ++p;  // opening apostrophe
    Item it{Item::Lit, 0, 0, {}};
    for (;;) {
      if (p >= s.size()) fail("literal not closed");
      if (s[p] == '\'') {
        if (p + 1 < s.size() && s[p + 1] == '\'') {
          it.lit += '\'';
          p += 2;
          continue;
        }
        ++p;
        return it;
      }
      it.lit += s[p++];
    }
  }

  Item descriptor(char c) {
    Item it;
    if (c == 'a') {
      it.kind = Item::A;
      if (digit_next()) {
        it.w = number();
        if (it.w == 0) fail("width 0");
      }
      return it;
    }
    it.kind = c == 'i' ? Item::I : c == 'f' ? Item::F : Item::E;
    it.w = number();
    if (it.w == 0) fail("width 0");
    if (peek() == '.') {
      ++p;
      it.d = number();
    } else if (it.kind != Item::I) {
      fail("decimals missing");
    }
    if (it.kind == Item::E && it.d == 0) fail("E needs at least one digit");
    return it;
  }
};

Template parse(std::string_view text) {
  Template t;
  t.text = std::string(text);
  Parser ps{text, 0, t.text};
  if (ps.peek() != '(') ps.fail("opening parenthesis missing");
  ++ps.p;
  std::size_t revert = 0;
  t.items = ps.list(&revert);
  if (ps.peek() != '\0') ps.fail("text after the closing parenthesis");
  t.revert = revert;
  for (const Item& it : t.items) {
    if (it.kind == Item::I || it.kind == Item::F || it.kind == Item::E || it.kind == Item::A) {
      t.has_value_item = true;
    }
  }
  return t;
}

const char* kind_name(Value::Kind k) {
  return k == Value::I ? "an integer" : k == Value::R ? "a real" : "a text";
}

// The characters of one value item, appended to `out`.
void put_field(std::string& out, const Template& t, const Item& it, const Value& v) {
  Value::Kind want = it.kind == Item::I ? Value::I : it.kind == Item::A ? Value::A : Value::R;
  if (v.kind != want) {
    static const char* names = "XIFEA";
    throw FatalError("Template " + t.text + ": " + kind_name(v.kind) + " given for item " +
                     names[it.kind] + std::to_string(it.w));
  }
  switch (it.kind) {
    case Item::I:
      int_field(out, v.i, it.w, it.d);
      return;
    case Item::F:
      f_field(out, v.r, it.w, it.d);
      return;
    case Item::E:
      e_field(out, v.r, it.w, it.d);
      return;
    default:
      break;
  }
  // A
  std::size_t w = static_cast<std::size_t>(it.w);
  if (it.w == 0) {
    out += v.a;
  } else if (v.a.size() >= w) {
    out += v.a.substr(0, w);
  } else {
    out.append(w - v.a.size(), ' ');
    out += v.a;
  }
}

// The records of one template write, appended to `out` one after another;
// `ends` receives the end of each record in `out`.
void lay_out(const Template& t, std::span<const Value> v, std::string& out,
             std::vector<std::size_t>& ends) {
  std::size_t pending = 0;  // blanks of X items not yet written
  std::size_t k = 0;        // next value
  std::size_t i = 0;        // next item
  bool took_since_revert = true;
  for (;;) {
    if (i == t.items.size()) {
      if (k == v.size()) break;
      if (!t.has_value_item || !took_since_revert) {
        throw FatalError("Template " + t.text + " has no item for the remaining values");
      }
      ends.push_back(out.size());
      pending = 0;
      i = t.revert;
      took_since_revert = false;
      continue;
    }
    const Item& it = t.items[i];
    switch (it.kind) {
      case Item::X:
        pending += static_cast<std::size_t>(it.w);
        break;
      case Item::Slash:
        ends.push_back(out.size());
        pending = 0;
        break;
      case Item::Lit:
        out.append(pending, ' ');
        pending = 0;
        out += it.lit;
        break;
      default:
        if (k == v.size()) {
          ends.push_back(out.size());
          return;
        }
        out.append(pending, ' ');
        pending = 0;
        put_field(out, t, it, v[k]);
        ++k;
        took_since_revert = true;
        break;
    }
    ++i;
  }
  ends.push_back(out.size());
}

}  // namespace

const Template& tmpl(std::string_view text) {
  static std::map<std::string, Template, std::less<>> cache;
  // A loop writes with the same template over and over: try the last one
  // first (entries of the map stay where they are).
  static const Template* last = nullptr;
  if (last != nullptr && last->text == text) return *last;
  auto found = cache.find(text);
  if (found == cache.end()) {
    Template t = parse(text);
    found = cache.emplace(t.text, std::move(t)).first;
  }
  last = &found->second;
  return *last;
}

std::vector<std::string> format_lines(const Template& t, std::span<const Value> v) {
  std::string text;
  std::vector<std::size_t> ends;
  lay_out(t, v, text, ends);
  std::vector<std::string> recs;
  recs.reserve(ends.size());
  std::size_t start = 0;
  for (std::size_t e : ends) {
    recs.emplace_back(text, start, e - start);
    start = e;
  }
  return recs;
}

namespace {

// A write laid out in this thread's buffers, kept from write to write: the
// text of its records one after another, and where each ends.
struct LaidOut {
  const std::string& text;
  const std::vector<std::size_t>& ends;
};
LaidOut laid_out(const Template& t, std::span<const Value> v) {
  thread_local std::string text;
  thread_local std::vector<std::size_t> ends;
  text.clear();
  ends.clear();
  lay_out(t, v, text, ends);
  return {text, ends};
}

}  // namespace

void write_fmt(OutFile& f, const Template& t, std::span<const Value> v) {
  // The whole write is laid out before its first record goes out, so that a
  // template that does not fit its values writes nothing.
  const LaidOut w = laid_out(t, v);
  std::size_t start = 0;
  for (std::size_t e : w.ends) {
    write_record(f, std::string_view(w.text).substr(start, e - start));
    start = e;
  }
}

void append_records(const Template& t, std::span<const Value> v, std::string& out) {
  const LaidOut w = laid_out(t, v);
  std::size_t start = 0;
  for (std::size_t k = 0; k < w.ends.size(); ++k) {
    if (k > 0) out += '\n';
    out.append(w.text, start, w.ends[k] - start);
    start = w.ends[k];
  }
}

std::string format_records(const Template& t, std::span<const Value> v) {
  std::string out;
  append_records(t, v, out);
  return out;
}
