#include "ostler/pdf/parser.hpp"

#include <gtest/gtest.h>

#include "testing/pdf_writer.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::byte_span;

std::vector<PdfToken> all_tokens(std::string_view text) {
  PdfTokenizer t(byte_span(text));
  std::vector<PdfToken> out;
  for (;;) {
    auto tok = t.next_token();
    EXPECT_TRUE(tok.has_value()) << text << ": " << tok.error().to_string();
    if (!tok || !tok->has_value()) return out;
    out.push_back(std::move(**tok));
  }
}

std::string first_error(std::string_view text) {
  PdfTokenizer t(byte_span(text));
  for (;;) {
    auto tok = t.next_token();
    if (!tok) return tok.error().message();
    if (!tok->has_value()) return "";
  }
}

std::string rendered(std::string_view text) {
  std::string out;
  for (const auto& t : all_tokens(text)) out += debug_string(t) + " ";
  return out;
}

TEST(PdfTokenizer, Tokens) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"  % note\r\n  42", "Int(42) "},
      {"% only a comment", ""},
      {"(a(b)c)", "LiteralString([97, 40, 98, 41, 99]) "},
      {"(a\\)b)", "LiteralString([97, 41, 98]) "},
      {"(x\\\r\ny)", "LiteralString([120, 121]) "},
      {"(\\0053)", "LiteralString([5, 51]) "},
      {"(\\q)", "LiteralString([113]) "},
      {"(\\777\\101)", "LiteralString([255, 65]) "},
      {"<41 42>", "HexString([65, 66]) "},
      {"<414>", "HexString([65, 64]) "},
      {"<>", "HexString([]) "},
      {"/A#20B", "Name([65, 32, 66]) "},
      {"/ ", "Name([]) "},
      {"1.2.3", "Real(1.2) Real(0.3) "},
      {"+17 -.5 5.", "Int(17) Real(-0.5) Real(5.0) "},
      {"<< >> [ ]", "DictStart DictEnd ArrayStart ArrayEnd "},
      {"null true false obj endobj R", "Keyword(Null) Bool(true) Bool(false) Keyword(Obj) Keyword(EndObj) Keyword(R) "},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(rendered(text), expected) << text;
}

TEST(PdfTokenizer, Errors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<4G>", "invalid hex digit: 0x47"},
      {"<4%>", "invalid hex digit: 0x25"},
      {"/A#2", "truncated name hex escape"},
      {"/A#zz", "invalid hex digit: 0x7A"},
      {"-", "invalid integer: -"},
      {".", "invalid real number: ."},
      {"9223372036854775808", "invalid integer: 9223372036854775808"},
      {"BT", "unknown token: BT"},
      {"TRUE", "unknown token: TRUE"},
      {"> ", "unexpected '>'"},
      {"(abc", "unterminated literal string"},
      {"(abc\\", "unterminated escape in string"},
      {"<41", "unterminated hex string"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(first_error(text), message) << text;

  PdfTokenizer t(byte_span(")"));
  for (int i = 0; i < 2; ++i) {
    auto tok = t.next_token();
    ASSERT_FALSE(tok.has_value());
    EXPECT_EQ(tok.error().message(), "unexpected byte 0x29 at offset 0");
    EXPECT_EQ(t.pos, 0u);
  }
}

std::string parse(std::string_view text) {
  PdfParser p(byte_span(text));
  std::string out;
  for (;;) {
    p.tokenizer.skip_whitespace();
    if (p.tokenizer.pos >= text.size()) return out;
    auto obj = p.parse_object(0);
    if (!obj) return out + "error: " + obj.error().message();
    out += debug_string(*obj) + " ";
  }
}

TEST(PdfParser, Objects) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"[1 0 R 2]", "Array([Ref { num: 1, generation: 0 }, Int(2)]) "},
      {"[1 2]", "Array([Int(1), Int(2)]) "},
      {"[1 70000 R]", "error: unexpected token: Keyword(R)"},
      {"[-1 0 R]", "error: unexpected token: Keyword(R)"},
      {"4294967297 0 R", "Ref { num: 1, generation: 0 } "},
      {"<< /A 1 /A 2 >>", "Dict([([65], Int(1)), ([65], Int(2))]) "},
      {"<< /A >>", "error: unexpected token: DictEnd"},
      {"<< 1 2 >>", "error: expected name key or >> in dict, got Int(1)"},
      {"[1", "error: unterminated array"},
      {"<< /A 1", "error: unterminated dictionary"},
      {"<< >> stream x", "Dict([]) error: unexpected token: Keyword(Stream)"},
      {"<< >>\nstream\nabc\r\nendstream", "Stream { dict: [], data: [97, 98, 99] } "},
      {"<< /Length 3 >>\nstream\nabc\nendstream 7", "Stream { dict: [([76, 101, 110, 103, 116, 104], Int(3))], data: [97, 98, 99] } Int(7) "},
      {"<< /Length 5 0 R >>\nstream\nabc\nendstream", "Stream { dict: [([76, 101, 110, 103, 116, 104], Ref { num: 5, generation: 0 })], data: [97, 98, 99] } "},
      {"<< /Length 99 >>\nstream\nab\rendstream", "Stream { dict: [([76, 101, 110, 103, 116, 104], Int(99))], data: [97, 98] } "},
      {"<< >>\nstream\nabc", "error: endstream not found"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse(text), expected) << text;
}

TEST(PdfParser, NestingIsBounded) {
  const std::string ok = std::string(256, '[') + "1" + std::string(256, ']');
  EXPECT_EQ(parse(ok).find("error"), std::string::npos);
  const std::string deep = std::string(257, '[') + "1" + std::string(257, ']');
  EXPECT_EQ(parse(deep), "error: PDF object nesting too deep");
  // Far deeper input fails the same way without using the stack.
  const std::string hostile = std::string(1'000'000, '[');
  EXPECT_EQ(parse(hostile), "error: PDF object nesting too deep");
  const std::string dicts = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "<< /A ";
    return s;
  }();
  EXPECT_EQ(parse(dicts), "error: PDF object nesting too deep");
}

TEST(PdfParser, IndirectObjects) {
  PdfParser a(byte_span("12 0 obj (5) endobj"));
  auto one = a.parse_indirect_object();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->num, 12u);
  EXPECT_EQ(debug_string(one->object), "String([53])");
  EXPECT_EQ(a.tokenizer.pos, 19u);

  PdfParser b(byte_span("12 0 obj 5"));
  EXPECT_TRUE(b.parse_indirect_object().has_value());
  PdfParser c(byte_span("12 0 obj 5 }"));
  auto bad = c.parse_indirect_object();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unexpected byte 0x7D at offset 11");

  const std::pair<std::string_view, std::string_view> errors[] = {
      {"x", "unknown token: x"},
      {"-1 0 obj 1", "expected object number"},
      {"1 70000 obj 1", "expected generation number"},
      {"1 0 R", "expected 'obj' keyword"},
  };
  for (const auto& [text, message] : errors) {
    PdfParser p(byte_span(text));
    auto r = p.parse_indirect_object();
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace quillet::ostler::pdf

namespace quillet::ostler::pdf {
namespace {

// The memo answers exactly as a fresh search does, whatever the order of starts.
TEST(PdfParser, EndstreamMemoMatchesFreshSearches) {
  const std::string text = "ab\nendstream cd\r\nendstream ef endstrea gh\rendstream tail";
  const Bytes data = testing::byte_span(text);
  auto same = [&](const MetadataResult<StreamEnd>& a, const MetadataResult<StreamEnd>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? a->body_end == b->body_end && a->after == b->after : a.error() == b.error();
  };
  for (int order = 0; order < 3; ++order) {
    EndstreamMemo memo;
    for (std::uint64_t i = 0; i <= text.size() + 1; ++i) {
      const std::uint64_t start = order == 0 ? i : order == 1 ? text.size() + 1 - i : (i * 7) % (text.size() + 2);
      EXPECT_TRUE(same(memo.find(data, start), find_endstream(data, start))) << "order " << order << " start " << start;
    }
  }
}

}  // namespace
}  // namespace quillet::ostler::pdf
