// Hostile packages end to end: entity bombs, UTF-16 parts, deep nesting and
// path-like part names reach docx_plain_text and the property readers and
// come back bounded, without expansion.
#include <gtest/gtest.h>

#include "carrel/plain_text.hpp"
#include "carrel/properties.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

const std::string kLaughs =
    "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
    "<!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>";

TEST(HostilePackages, EntityBombsStayLiteral) {
  const std::string doc = "<?xml version=\"1.0\"?>" + kLaughs +
                          "<w:document><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>";
  const std::string core = "<?xml version=\"1.0\"?>" + kLaughs + "<cp:coreProperties><dc:title>&lol9;</dc:title>"
                           "</cp:coreProperties>";
  auto file = testing::write_zip({{"word/document.xml", doc}, {"docProps/core.xml", core}});
  auto text = docx_plain_text(file);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->text, "&lol9;");
  EXPECT_EQ(docx_core_properties(file).title, "&lol9;");
}

TEST(HostilePackages, Utf16MainPart) {
  const std::string xml = testing::document_xml("<w:p><w:r><w:t>caf\xC3\xA9 \xE2\x82\xAC</w:t></w:r></w:p>");
  // UTF-16 LE with a byte-order mark, converted by hand from the ASCII/UTF-8 above.
  std::string utf16 = "\xFF\xFE";
  std::u32string chars;
  for (std::size_t i = 0; i < xml.size();) {
    unsigned char c = static_cast<unsigned char>(xml[i]);
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = ((c & 0x1F) << 6) | (xml[i + 1] & 0x3F);
      i += 2;
    } else {
      cp = ((c & 0x0F) << 12) | ((xml[i + 1] & 0x3F) << 6) | (xml[i + 2] & 0x3F);
      i += 3;
    }
    utf16 += static_cast<char>(cp & 0xFF);
    utf16 += static_cast<char>(cp >> 8);
  }
  auto text = docx_plain_text(testing::write_zip({{"word/document.xml", utf16}}));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->text, "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(HostilePackages, DeepNestingAndPathNames) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<w:sdt>";
  for (int i = 0; i < 100000; ++i) deep += "</w:sdt>";
  auto file = testing::make_docx("<w:p><w:r><w:t>top</w:t></w:r></w:p>" + deep,
                                 {{"../../x", "up"}, {"/abs", "abs"}, {"a\\..\\b", "back"}});
  auto text = docx_plain_text(file);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->text, "top");
}

}  // namespace
}  // namespace quillet::carrel
