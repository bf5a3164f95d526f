#include "xml/helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::xml {
namespace {

// The first event of `tag` (a start or empty-element tag).
struct Tag {
  explicit Tag(std::string s) : text(std::move(s)), reader(text), event(*reader.next()) {}
  std::string text;
  PullReader reader;
  Event event;
};

TEST(XmlHelpers, XmlAttr) {
  struct Case {
    std::string tag;
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"<w:b w:val=\"on\"/>", "w:val", "on"},
      {"<w:b w:val=\"on\"/>", "val", std::nullopt},  // prefix is part of the name
      {"<w:b W:val=\"on\"/>", "w:val", std::nullopt},
      {"<w:b w:val=\"1\" w:val=\"2\"/>", "w:val", "1"},  // the duplicate is an error item; first wins
      {"<w:t x=\"a\nb\r\nc\"/>", "x", "a b c"},
      {"<w:t x=\"&lt;&#x41;&amp;\"/>", "x", "<A&"},
      {"<w:t x=\"&nbsp;\"/>", "x", std::nullopt},
      {"<w:t x=\"a&amp\"/>", "x", std::nullopt},
      {"<w:t x=\"\xFF\"/>", "x", std::nullopt},
      {"<w:t y x=\"1\"/>", "x", "1"},        // no value: skipped, walk goes on
      {"<w:t x y=\"1\"/>", "x", std::nullopt},
      {"<w:t y=1 x=\"2\"/>", "x", "2"},      // unquoted: skipped
      {"<w:t x=''>", "x", ""},
  };
  for (const auto& c : cases) {
    Tag t(c.tag);
    EXPECT_EQ(xml_attr(t.event, c.name), c.value) << c.tag << " " << c.name;
  }
}

TEST(XmlHelpers, Toggles) {
  struct Case {
    std::string tag;
    bool toggle;
    bool no_off;
  };
  const std::vector<Case> cases = {
      {"<w:b/>", true, true},
      {"<w:b w:val=\"0\"/>", false, false},
      {"<w:b w:val=\"false\"/>", false, false},
      {"<w:b w:val=\"none\"/>", false, false},
      {"<w:b w:val=\"off\"/>", false, true},
      {"<w:b w:val=\"Off\"/>", true, true},
      {"<w:b w:val=\"1\"/>", true, true},
      {"<w:b w:val=\"&foo;\"/>", true, true},  // unreadable counts as missing
  };
  for (const auto& c : cases) {
    Tag t(c.tag);
    EXPECT_EQ(val_toggle(t.event), c.toggle) << c.tag;
    EXPECT_EQ(val_toggle_no_off(t.event), c.no_off) << c.tag;
  }
}

TEST(XmlHelpers, ResolveEntity) {
  struct Case {
    std::string name;
    std::string text;  // "!" on failure
  };
  const std::vector<Case> cases = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"},
      {"#65", "A"}, {"#x20AC", "\xE2\x82\xAC"},
      {"nbsp", "&nbsp;"}, {"lol9", "&lol9;"}, {"Amp", "&Amp;"},
      {"#xZZ", "!"}, {"#", "!"}, {"#1114112", "!"}, {"\xC0\x80", "!"},
  };
  for (const auto& c : cases) {
    auto r = resolve_entity(c.name);
    EXPECT_EQ(r ? *r : "!", c.text) << c.name;
  }
}

TEST(XmlHelpers, LocalName) {
  EXPECT_EQ(local_name("w:val"), "val");
  EXPECT_EQ(local_name("val"), "val");
  EXPECT_EQ(local_name("a:b:c"), "b:c");
  EXPECT_EQ(local_name(":x"), "x");
}

TEST(XmlHelpers, Escape) {
  EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(xml_escape(""), "");
  EXPECT_EQ(xml_escape("\xC3\xA9 plain"), "\xC3\xA9 plain");
}

}  // namespace
}  // namespace quillet::xml
