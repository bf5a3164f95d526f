#include "xml/pull_reader.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

#include <string>
#include <vector>

namespace quillet::xml {
namespace {

const char* kind_name(EventKind k) {
  switch (k) {
    case EventKind::start: return "start";
    case EventKind::end: return "end";
    case EventKind::empty: return "empty";
    case EventKind::text: return "text";
    case EventKind::cdata: return "cdata";
    case EventKind::comment: return "comment";
    case EventKind::decl: return "decl";
    case EventKind::pi: return "pi";
    case EventKind::doctype: return "doctype";
    case EventKind::general_ref: return "ref";
    case EventKind::eof: return "eof";
  }
  return "?";
}

// "kind(content)@begin-end" per event, space-separated; a failure ends the
// list with "error(<message>)". Also checks that each span is exactly the
// text between the offsets and that events tile the input.
std::string render(std::string_view input) {
  PullReader r(input);
  std::string out;
  std::size_t expect_begin = r.position();
  for (int guard = 0; guard < 1000; ++guard) {
    auto ev = r.next();
    if (!out.empty()) out += ' ';
    if (!ev) {
      out += "error(" + ev.error().to_string() + ")";
      return out;
    }
    if (ev->kind == EventKind::eof) {
      out += "eof";
      return out;
    }
    EXPECT_EQ(ev->begin, expect_begin) << input;
    EXPECT_EQ(ev->end, r.position()) << input;
    expect_begin = ev->end;
    out += std::string(kind_name(ev->kind)) + "(" + std::string(ev->content) + ")@" + std::to_string(ev->begin) +
           "-" + std::to_string(ev->end);
  }
  return out + " <too many events>";
}

TEST(PullReader, EventStreamsAndOffsets) {
  struct Case {
    std::string input;
    std::string events;
  };
  const std::vector<Case> cases = {
      {"<a>x</a>", "start(a)@0-3 text(x)@3-4 end(a)@4-8 eof"},
      {"<w:p w:x=\"1\"/>", "empty(w:p w:x=\"1\")@0-14 eof"},
      {"<?xml version=\"1.0\"?><a/>", "decl(xml version=\"1.0\")@0-21 empty(a)@21-25 eof"},
      {"<?mso-app x?><a/>", "pi(mso-app x)@0-13 empty(a)@13-17 eof"},
      {"<?xml-stylesheet a?>", "pi(xml-stylesheet a)@0-20 eof"},
      {"<a><!-- c -- > --></a>", "start(a)@0-3 comment( c -- > )@3-18 end(a)@18-22 eof"},
      {"<a><![CDATA[<b>&amp;]]></a>", "start(a)@0-3 cdata(<b>&amp;)@3-23 end(a)@23-27 eof"},
      // References are reported, never expanded; unknown ones too.
      {"<a>x&amp;y&#65;&foo;</a>",
       "start(a)@0-3 text(x)@3-4 ref(amp)@4-9 text(y)@9-10 ref(#65)@10-15 ref(foo)@15-20 end(a)@20-24 eof"},
      // A "&" that starts no well-formed reference stays text.
      {"<a>a & b &; c&d</a>", "start(a)@0-3 text(a & b &; c&d)@3-15 end(a)@15-19 eof"},
      {"<a>x&amp</a>", "start(a)@0-3 text(x&amp)@3-8 end(a)@8-12 eof"},
      // ">" inside a quoted value does not end the tag; a "/" there does not
      // make it empty.
      {"<a x='>' y=\"/\">t</a>", "start(a x='>' y=\"/\")@0-15 text(t)@15-16 end(a)@16-20 eof"},
      {"<a></a  >", "start(a)@0-3 end(a)@3-9 eof"},
      // Content after the root, and several roots, are read.
      {"<a/>tail<b></b>", "empty(a)@0-4 text(tail)@4-8 start(b)@8-11 end(b)@11-15 eof"},
      {"", "eof"},
      {"  ", "text(  )@0-2 eof"},
      // Open elements at the end of input are not an error.
      {"<a><b>", "start(a)@0-3 start(b)@3-6 eof"},
      {"<!DOCTYPE html><a/>", "doctype(html)@0-15 empty(a)@15-19 eof"},
      {"<!doctype x [ <!ENTITY e \"]>\"> <!-- ]> --> ]><a/>",
       "doctype(x [ <!ENTITY e \"]>\"> <!-- ]> --> ])@0-45 empty(a)@45-49 eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.input), c.events) << c.input;
}

TEST(PullReader, Errors) {
  struct Case {
    std::string input;
    ErrorKind kind;
    std::string events;
  };
  const std::vector<Case> cases = {
      {"<a></b>", ErrorKind::mismatched_end_tag,
       "start(a)@0-3 error(expected end tag </a> but found </b> at byte 3)"},
      {"<a></a></a>", ErrorKind::unmatched_end_tag,
       "start(a)@0-3 end(a)@3-7 error(end tag </a> has no start tag at byte 7)"},
      {"<a x=\"1", ErrorKind::unexpected_eof, "error(input ends inside a tag at byte 0)"},
      {"<a", ErrorKind::unexpected_eof, "error(input ends inside a tag at byte 0)"},
      {"x<", ErrorKind::unexpected_eof, "text(x)@0-1 error(input ends inside a tag at byte 1)"},
      {"<a></a", ErrorKind::unexpected_eof, "start(a)@0-3 error(input ends inside an end tag at byte 3)"},
      {"<!-- x", ErrorKind::unexpected_eof, "error(input ends inside a comment at byte 0)"},
      {"<![CDATA[ x ]]", ErrorKind::unexpected_eof, "error(input ends inside a CDATA section at byte 0)"},
      {"<?pi x", ErrorKind::unexpected_eof, "error(input ends inside a processing instruction at byte 0)"},
      {"<!DOCTYPE a [", ErrorKind::unexpected_eof,
       "error(input ends inside a document type declaration at byte 0)"},
      {"<!ELEMENT a>", ErrorKind::syntax, "error(unknown markup after \"<!\" at byte 0)"},
      {"< a>", ErrorKind::syntax, "error(tag without a name at byte 0)"},
      {"<a></ >", ErrorKind::syntax, "start(a)@0-3 error(end tag without a name at byte 3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.input), c.events) << c.input;
    PullReader r(c.input);
    std::expected<Event, XmlError> ev;
    while ((ev = r.next()) && ev->kind != EventKind::eof) {
    }
    ASSERT_FALSE(ev.has_value()) << c.input;
    EXPECT_EQ(ev.error().kind(), c.kind) << c.input;
    // The reader stays on its error.
    auto again = r.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), ev.error().message());
  }
}

TEST(PullReader, Attributes) {
  struct Item {
    std::string name_or_error;
    std::string raw;
  };
  struct Case {
    std::string tag;
    std::vector<Item> items;
  };
  const std::vector<Case> cases = {
      {"<a/>", {}},
      {"<w:b w:val=\"0\" w:x = 'y z' />", {{"w:val", "0"}, {"w:x", "y z"}}},
      {"<a x=\"1\" x=\"2\" y=\"3\">", {{"x", "1"}, {"!duplicate attribute x", ""}, {"y", "3"}}},
      {"<a x y=\"1\">", {{"!attribute x has no value", ""}, {"y", "1"}}},
      {"<a x=1 y='2'>", {{"!value of attribute x is not quoted", ""}, {"y", "2"}}},
      {"<a x=>", {{"!attribute x has no value", ""}}},
      {"<a =\"1\" y=\"2\">", {{"!attribute without a name", ""}, {"y", "2"}}},
      {"<a x=\"1\" y='2 z=\"3' w=\"4\">", {{"x", "1"}, {"y", "2 z=\"3"}, {"w", "4"}}},
  };
  for (const auto& c : cases) {
    PullReader r(c.tag);
    auto ev = r.next();
    ASSERT_TRUE(ev.has_value()) << c.tag;
    auto it = ev->attributes();
    std::vector<Item> got;
    std::expected<Attribute, XmlError> a;
    while (it.next(a)) {
      if (a) {
        got.push_back({std::string(a->name), std::string(a->raw_value)});
        EXPECT_EQ(c.tag.substr(a->begin, a->name.size()), a->name);
      } else {
        got.push_back({"!" + a.error().message(), ""});
      }
    }
    ASSERT_EQ(got.size(), c.items.size()) << c.tag;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name_or_error, c.items[i].name_or_error) << c.tag;
      EXPECT_EQ(got[i].raw, c.items[i].raw) << c.tag;
    }
  }
  // An unclosed quote ends the walk (the tag scan never hands one over, but
  // the iterator stands on its own).
  {
    AttributeIter it(" x=\"1\" y='2 z=\"3\"", 0, true);
    std::expected<Attribute, XmlError> a;
    ASSERT_TRUE(it.next(a));
    EXPECT_TRUE(a.has_value());
    ASSERT_TRUE(it.next(a));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind(), ErrorKind::unclosed_attribute_value);
    EXPECT_FALSE(it.next(a));
  }
  // Duplicates found past the first dozen names too.
  {
    std::string tag = "<a";
    for (int i = 0; i < 20; ++i) tag += " n" + std::to_string(i) + "=\"v\"";
    tag += " n3=\"x\" n17=\"y\"/>";
    PullReader r(tag);
    auto ev = r.next();
    auto it = ev->attributes();
    std::expected<Attribute, XmlError> a;
    std::vector<std::string> errors;
    int ok = 0;
    while (it.next(a)) {
      if (a) ++ok;
      else errors.push_back(a.error().message());
    }
    EXPECT_EQ(ok, 20);
    EXPECT_EQ(errors, (std::vector<std::string>{"duplicate attribute n3", "duplicate attribute n17"}));
  }
  // Without checks a duplicate is an ordinary attribute.
  PullReader r("<a x=\"1\" x=\"2\"/>");
  auto ev = r.next();
  auto it = ev->attributes(false);
  std::expected<Attribute, XmlError> a;
  int n = 0;
  while (it.next(a)) n += a.has_value();
  EXPECT_EQ(n, 2);
}

TEST(PullReader, NormalizedValues) {
  struct Case {
    std::string raw;
    std::string value;  // "!" + message on failure
  };
  const std::vector<Case> cases = {
      {"a&lt;b&gt;&amp;&quot;&apos;", "a<b>&\"'"},
      {"&#65;&#x42;&#x1F600;", "AB\xF0\x9F\x98\x80"},
      {"a\nb\tc\r\nd\re", "a b c d e"},
      {"&#10;", "\n"},  // a reference keeps its line feed
      {"&foo;", "!unknown entity &foo;"},
      {"a&amp", "!reference without its closing \";\""},
      {"&#0;", "!invalid character reference &#0;"},
      {"&#xD800;", "!invalid character reference &#xD800;"},
      {"&#x110000;", "!invalid character reference &#x110000;"},
      {"&#99999999999999999999;", "!invalid character reference &#99999999999999999999;"},
      {"&#;", "!invalid character reference &#;"},
      {"&#x;", "!invalid character reference &#x;"},
      {"&#12a;", "!invalid character reference &#12a;"},
  };
  for (const auto& c : cases) {
    Attribute a{"x", c.raw, 0};
    auto v = a.normalized_value();
    EXPECT_EQ(v ? *v : "!" + v.error().message(), c.value) << c.raw;
  }
}

TEST(PullReader, EncodingsGiveTheSameEvents) {
  const std::u16string doc = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a x=\"\u00e9\">\U0001F600&amp;</a>";
  auto utf16 = [&](bool be, bool bom) {
    std::string s;
    if (bom) s += be ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : doc) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      if (be) s += hi, s += lo;
      else s += lo, s += hi;
    }
    return s;
  };
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a x=\"\xC3\xA9\">\xF0\x9F\x98\x80&amp;</a>";
  const std::string expected = render(utf8);
  for (bool be : {false, true}) {
    for (bool bom : {false, true}) {
      std::string input = utf16(be, bom);
      EXPECT_EQ(render(input), expected) << be << bom;
      PullReader r(input);
      EXPECT_TRUE(r.converted());
      EXPECT_EQ(r.text(), utf8);
    }
  }
  // Taken as UTF-8 only, the same bytes are not converted.
  for (bool be : {false, true}) {
    std::string input = utf16(be, true);
    PullReader r(input, Decoding::utf8_only);
    EXPECT_FALSE(r.converted());
    EXPECT_EQ(r.text(), input);
  }
  // A UTF-8 byte-order mark is skipped; offsets still count it.
  PullReader r("\xEF\xBB\xBF<a/>");
  auto ev = r.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->kind, EventKind::empty);
  EXPECT_EQ(ev->begin, 3u);
  EXPECT_FALSE(r.converted());
}

TEST(PullReader, Utf16Damage) {
  // Unpaired surrogates and an odd trailing byte become U+FFFD.
  const std::string lone_high("\x00\xD8" "a\x00", 4);
  EXPECT_EQ(common::utf16_lossy({reinterpret_cast<const std::uint8_t*>(lone_high.data()), lone_high.size()}, false),
            "\xEF\xBF\xBD" "a");
  const std::string lone_low_odd("\x00\xDC" "b", 3);
  EXPECT_EQ(common::utf16_lossy(
                {reinterpret_cast<const std::uint8_t*>(lone_low_odd.data()), lone_low_odd.size()}, false),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(PullReader, ReadToEndSkipsTheElement) {
  const std::string doc = "<r><w:sectPr a=\"1\"><x><w:sectPr/></x>t</w:sectPr><n/></r>";
  PullReader r(doc);
  ASSERT_EQ(r.next()->kind, EventKind::start);
  auto st = r.next();
  ASSERT_EQ(st->name(), "w:sectPr");
  auto end = r.read_to_end();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, EventKind::end);
  EXPECT_EQ(doc.substr(st->begin, end->end - st->begin), "<w:sectPr a=\"1\"><x><w:sectPr/></x>t</w:sectPr>");
  EXPECT_EQ(r.depth(), 1u);
  EXPECT_EQ(r.next()->name(), "n");

  PullReader bad("<a><b></c></a>");
  bad.next();
  auto e = bad.read_to_end();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), ErrorKind::mismatched_end_tag);

  PullReader cut("<a><b>");
  cut.next();
  auto c = cut.read_to_end();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::unexpected_eof);
}

TEST(PullReader, HostileInputs) {
  // Billion laughs: the DOCTYPE is skipped and the references stay names.
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    bomb += " <!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<lolz>&lol9;</lolz>";
  PullReader r(bomb);
  std::vector<EventKind> kinds;
  std::string ref;
  std::size_t text_bytes = 0;
  while (true) {
    auto ev = r.next();
    ASSERT_TRUE(ev.has_value()) << ev.error().to_string();
    if (ev->kind == EventKind::eof) break;
    kinds.push_back(ev->kind);
    if (ev->kind == EventKind::general_ref) ref = std::string(ev->content);
    if (ev->kind == EventKind::text) text_bytes += ev->content.size();
  }
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::decl, EventKind::text, EventKind::doctype, EventKind::text,
                                           EventKind::start, EventKind::general_ref, EventKind::end}));
  EXPECT_EQ(ref, "lol9");
  EXPECT_EQ(text_bytes, 2u);

  // Deep nesting: no recursion, every level closes.
  constexpr int kDepth = 200000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "<d>";
  for (int i = 0; i < kDepth; ++i) deep += "</d>";
  PullReader d(deep);
  std::size_t max_depth = 0, events = 0;
  while (true) {
    auto ev = d.next();
    ASSERT_TRUE(ev.has_value());
    if (ev->kind == EventKind::eof) break;
    max_depth = std::max(max_depth, d.depth());
    ++events;
  }
  EXPECT_EQ(max_depth, std::size_t(kDepth));
  EXPECT_EQ(events, std::size_t(2 * kDepth));
  EXPECT_EQ(d.depth(), 0u);

  // Every truncation of a well-formed document reads to eof or fails cleanly,
  // with offsets inside the text.
  const std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"x\">]><d a=\"&amp;>\"><!--c--><![CDATA[x]]>t&e;&#65;<e/></d>";
  for (std::size_t cut = 0; cut <= doc.size(); ++cut) {
    std::string_view part(doc.data(), cut);
    PullReader p(part);
    for (int guard = 0; guard < 100; ++guard) {
      auto ev = p.next();
      if (!ev) {
        EXPECT_LE(ev.error().position(), cut);
        break;
      }
      EXPECT_LE(ev->end, cut);
      if (ev->kind == EventKind::eof) break;
    }
  }
}

}  // namespace
}  // namespace quillet::xml
