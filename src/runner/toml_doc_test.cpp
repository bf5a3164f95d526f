#include "runner/toml_doc.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillet::runner::toml {
namespace {

Document ok(std::string text) {
  auto d = parse(std::move(text));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  return d ? std::move(*d) : Document{};
}

TEST(TomlDoc, ReadsTheValueForms) {
  auto d = ok(R"(# comment
str = "a\tb\u00e9\x41\e"
lit = 'C:\path'
ml = """
line1 \
   line2"""
mll = '''
raw\n'''
quotes = """a""b"""""
int = +1_000
hex = 0xFF
oct = 0o17
bin = 0b101
neg = -0
flt = 6.25e-1
inf = -inf
nan = nan
yes = true
dt = 1979-05-27T07:32:00Z
ld = 1979-05-27
lt = 07:32
arr = [ 1, "two", [3], ]
tab = { a = 1, b.c = 2 }
"quoted key" = 1
)");
  EXPECT_EQ(d.root.find("str")->text, "a\tb\xC3\xA9" "A\x1B");
  EXPECT_EQ(d.root.find("lit")->text, "C:\\path");
  EXPECT_EQ(d.root.find("ml")->text, "line1 line2");
  EXPECT_EQ(d.root.find("mll")->text, "raw\\n");
  EXPECT_EQ(d.root.find("quotes")->text, "a\"\"b\"\"");
  EXPECT_EQ(as_i64(*d.root.find("int")), 1000);
  EXPECT_EQ(as_i64(*d.root.find("hex")), 255);
  EXPECT_EQ(as_i64(*d.root.find("oct")), 15);
  EXPECT_EQ(as_i64(*d.root.find("bin")), 5);
  EXPECT_EQ(as_i64(*d.root.find("neg")), 0);
  EXPECT_DOUBLE_EQ(d.root.find("flt")->number, 0.625);
  EXPECT_TRUE(std::isinf(d.root.find("inf")->number) && d.root.find("inf")->number < 0);
  EXPECT_TRUE(std::isnan(d.root.find("nan")->number));
  EXPECT_TRUE(d.root.find("yes")->boolean);
  EXPECT_EQ(d.root.find("dt")->kind, Kind::Datetime);
  EXPECT_EQ(d.root.find("dt")->text, "1979-05-27T07:32:00Z");
  EXPECT_EQ(d.root.find("ld")->text, "1979-05-27");
  EXPECT_EQ(d.root.find("lt")->text, "07:32");
  EXPECT_EQ(d.root.find("arr")->array.size(), 3u);
  EXPECT_EQ(as_i64(*d.root.find("tab")->find("b")->find("c")), 2);
  EXPECT_NE(d.root.find("quoted key"), nullptr);
}

TEST(TomlDoc, TablesHeadersAndArraysOfTables) {
  auto d = ok(R"(
[fruit]
apple.color = "red"
[fruit.apple.texture]
smooth = true
[[srv]]
a = 1
[[srv]]
a = 2
[srv.sub]
x = 1
)");
  EXPECT_EQ(d.root.find("fruit")->find("apple")->find("color")->text, "red");
  EXPECT_TRUE(d.root.find("fruit")->find("apple")->find("texture")->find("smooth")->boolean);
  const Value* srv = d.root.find("srv");
  ASSERT_EQ(srv->array.size(), 2u);
  EXPECT_EQ(as_i64(*srv->array[1].find("a")), 2);
  EXPECT_NE(srv->array[1].find("sub"), nullptr);
  EXPECT_EQ(srv->array[0].find("sub"), nullptr);
}

TEST(TomlDoc, IntegersUpTo128BitsAndOverflow) {
  auto d = ok("a = 18446744073709551615\nb = -170141183460469231731687303715884105728\n"
              "c = 340282366920938463463374607431768211455\n");
  EXPECT_EQ(as_u64(*d.root.find("a")), UINT64_MAX);
  EXPECT_FALSE(as_i64(*d.root.find("a")));
  EXPECT_EQ(integer_text(*d.root.find("b")), "-170141183460469231731687303715884105728");
  EXPECT_EQ(integer_text(*d.root.find("c")), "340282366920938463463374607431768211455");

  for (std::string text : {"a = 340282366920938463463374607431768211456", "a = -170141183460469231731687303715884105729",
                           "a = 0x1_0000_0000_0000_0000_0000_0000_0000_0000"}) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "integer number overflowed") << text;
    EXPECT_EQ(r.error().span->begin, 4u);
  }
  auto f = parse("a = 1e400");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "floating-point number overflowed");
}

TEST(TomlDoc, RefusesMalformedDocuments) {
  struct Case {
    const char* text;
    const char* message_part;
    std::size_t line;
  };
  const Case cases[] = {
      {"a = 1\na = 2\n", "duplicate key `a`", 2},
      {"[t]\nx = 1\n[t]\n", "duplicate key `t`", 3},
      {"t.x = 1\n[t]\n", "duplicate key `t`", 2},
      {"t = {x = 1}\n[t.y]\n", "duplicate key `t`", 2},
      {"a = [1]\n[[a]]\n", "duplicate key `a`", 2},
      {"a = \"unterminated\n", "unterminated", 1},
      {"a = 01\n", "leading zeros", 1},
      {"a = 1__0\n", "invalid integer", 1},
      {"a = \"\\q\"\n", "invalid escape", 1},
      {"a = 1 b = 2\n", "expected newline", 1},
      {"a\n", "expected `.`, `=`", 1},
      {"a = yes\n", "invalid string", 1},
      {"a = [1 2]\n", "expected `,`, `]`", 1},
      {"a = 1979-13-01\n", "invalid date-time", 1},
      {"= 1\n", "invalid key", 1},
      {"a = 1 # bell \x07\n", "invalid comment character", 1},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.text << " -> " << r.error().message;
    std::string shown = r.error().to_string();
    EXPECT_EQ(shown.rfind("TOML parse error at line " + std::to_string(c.line) + ",", 0), 0u) << shown;
  }
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The tree is walked recursively (and freed so): however tables are nested,
// a deep document is refused with a place instead of exhausting the stack.
TEST(TomlDoc, DeepNestingIsRefused) {
  const std::size_t deep = 100000;
  const std::string cases[] = {
      "x" + repeat(".a", deep) + " = 1\n",                                  // dotted key
      "[" + repeat("a.", deep) + "b]\n",                                     // header
      "[[" + repeat("a.", deep) + "b]]\n",                                   // array-of-tables header
      "x = [{" + repeat("a.", deep) + "b = 1}]\n",                           // dotted key in an inline table
      "x = " + repeat("[", deep) + repeat("]", deep) + "\n",                 // arrays
      "x = " + repeat("{a = ", deep) + "1" + repeat("}", deep) + "\n",       // inline tables
      "x = " + repeat("{" + repeat("a.", 100) + "b = ", 10) + "1" + repeat("}", 10) + "\n",  // both at once
      "[" + repeat("a.", 100) + "b]\n" + repeat("c.", 100) + "d = 1\n",    // header, then dotted key
  };
  for (const auto& text : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_EQ(r.error().message, "nesting too deep");
    EXPECT_EQ(r.error().to_string().rfind("TOML parse error at line ", 0), 0u);
  }
  // Nesting that real files use is read.
  ok("x" + repeat(".a", 60) + " = " + repeat("[", 60) + repeat("]", 60) + "\n[" + repeat("b.", 100) + "c]\nd = 1\n");
}

TEST(TomlDoc, ErrorTextShowsLineColumnAndCarets) {
  Error e;
  e.message = "bad value";
  e.document = std::make_shared<const std::string>("a = 1\n\xC3\xA9t\xC3\xA9 = \"x\"\n");
  e.span = Span{14, 17};  // the quoted value on line 2, after two 2-byte characters
  EXPECT_EQ(e.to_string(),
            "TOML parse error at line 2, column 7\n"
            "  |\n"
            "2 | \xC3\xA9t\xC3\xA9 = \"x\"\n"
            "  |       ^^^\n"
            "bad value\n");

  // Line 12: the gutter is three blanks; a span past the line end is cut.
  std::string doc(11, '\n');
  doc += "key = 'abc'\n";
  e.document = std::make_shared<const std::string>(doc);
  e.span = Span{17, 40};
  EXPECT_EQ(e.to_string(),
            "TOML parse error at line 12, column 7\n"
            "   |\n"
            "12 | key = 'abc'\n"
            "   |       ^^^^^\n"
            "bad value\n");

  Error unplaced;
  unplaced.message = "missing";
  unplaced.keys = {"kv_offload", "ram_gb"};
  EXPECT_EQ(unplaced.to_string(), "missing\nin `kv_offload.ram_gb`\n");
}

TEST(TomlDoc, ByteOrderMarkIsSkipped) {
  auto d = ok("\xEF\xBB\xBF" "a = 1\n");
  EXPECT_EQ(as_i64(*d.root.find("a")), 1);
  auto r = parse("\xEF\xBB\xBF" "a = x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("TOML parse error at line 1, column 5\n  |\n1 | a = x\n", 0), 0u)
      << r.error().to_string();
}

TEST(TomlDoc, SecretValuesAreMaskedInQuotedLines) {
  auto secret = [](std::string_view k) { return k == "api_key" || k == "mcp_servers"; };
  // A syntax error inside a secret value: the rest of the line is hidden.
  auto r = parse("api_key = \"sk-live-123\" trailing\n", +secret);
  ASSERT_FALSE(r);
  std::string shown = r.error().to_string();
  EXPECT_EQ(shown.find("sk-live-123"), std::string::npos) << shown;
  EXPECT_NE(shown.find("api_key = *************"), std::string::npos) << shown;

  auto r2 = parse("[[mcp_servers]]\nheaders = { Authorization = \"Bearer tok\" x }\n", +secret);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string().find("Bearer tok"), std::string::npos) << r2.error().to_string();

  // The reader stops before the rest of the line: a secret written after the
  // fault, or a line of a secret table, is masked all the same.
  const std::pair<const char*, const char*> unread[] = {
      {"port = 1 api_key = \"sk-live-123\"\n", "1 | port = 1 api_key = *************\n"},
      {"port = 1 api_key=\"sk-live-123\"\n", "1 | port = 1 api_key=*************\n"},
      // a quoted key, and a key whose line fails before or at its `=`
      {"port = 1 \"api_key\" = \"sk-live-123\"\n", "1 | port = 1 \"api_key\" = *************\n"},
      {"[ 'api_key' = 'sk-live-123'\n", "1 | [ 'api_key' = *************\n"},
      {"a = [1, \"api_key\" = \"sk-live-123\"]\n", "1 | a = [1, \"api_key\" = **************\n"},
      {"[[mcp_servers]]\nserver_url \"https://u:pw@h/mcp\"\n", "2 | server_url ********************\n"},
      {"[[mcp_servers]]\nurl = \"https://u:pw@h/mcp\" x\n", "2 | url = ******************** *\n"},
  };
  for (const auto& [text, line] : unread) {
    auto u = parse(text, +secret);
    ASSERT_FALSE(u) << text;
    std::string shown = u.error().to_string();
    EXPECT_NE(shown.find(line), std::string::npos) << shown;
  }
  // Other faults keep their line readable.
  auto plain = parse("port = yes\n", +secret);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().to_string().find("1 | port = yes\n"), std::string::npos) << plain.error().to_string();
}

// Control characters of the file reach the error text escaped: a NUL
// would cut it, an escape sequence would drive the terminal.
TEST(TomlDoc, ControlCharactersInQuotedLinesAreEscaped) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {std::string("a = \"x\0y\" z\n", 12), "1 | a = \"x\\0y\" z\n"},
      {"a = 1 \x1b[31m\n", "1 | a = 1 \\u{1b}[31m\n"},
      {"a = 1 \x07\x7f\xc2\x9b\n", "1 | a = 1 \\u{7}\\u{7f}\\u{9b}\n"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    std::string shown = r.error().to_string();
    EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
    for (char ch : shown) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\n') << shown;
  }
  // The carets stay under the fault, as wide as its escaped form.
  auto r = parse("a = \"\x02\x01\" b\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("1 | a = \"\\u{2}\\u{1}\" b\n  |      ^^^^^\n"), std::string::npos)
      << r.error().to_string();
}

// Tables are built in n log n time: many keys in one table stay fast, and
// lookups and order are as before.
TEST(TomlDoc, LargeTablesKeepKeyOrderAndFindEveryKey) {
  std::string text;
  const int n = 160'000;
  for (int i = n - 1; i >= 0; --i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  text += "[t]\nb = 1\na = 2\n";
  auto d = ok(text);
  ASSERT_EQ(d.root.table.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_TRUE(std::is_sorted(d.root.table.begin(), d.root.table.end(),
                             [](const Entry& a, const Entry& b) { return a.key < b.key; }));
  EXPECT_EQ(as_i64(*d.root.find("k12345")), 12345);
  EXPECT_EQ(d.root.find("t")->table.front().key, "a");
  auto dup = parse("k1 = 1\nk2 = 2\nk1 = 3\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().to_string().find("duplicate key `k1`"), std::string::npos);
}

}  // namespace
}  // namespace quillet::runner::toml
