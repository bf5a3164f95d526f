#include "carrel/properties.hpp"

#include <gtest/gtest.h>

#include "testing/zip_builder.hpp"

namespace quillet::carrel {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

CoreProperties core(std::string_view xml) { return read_core_properties(bytes(xml), xml::Decoding::detect); }

TEST(CoreProperties, ReadsTrimmedTextPieces) {
  const std::string head = R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="c" xmlns:dc="d">)";
  struct Case {
    std::string body;
    CoreProperties want;
  };
  const std::vector<Case> cases = {
      {"<dc:title>Q&amp;A</dc:title>", {.title = "Q&A"}},
      {"<dc:title>one</dc:title><dc:title>two</dc:title>", {.title = "two"}},
      {"<dc:title>one</dc:title><dc:title></dc:title><dc:title>   </dc:title>", {.title = "one"}},
      {"<dc:title> \xC2\xA0 </dc:title>", {}},
      {"<dcterms:created xsi:type=\"W3CDTF\">2024-05-01T10:00:00Z</dcterms:created>",
       {.created = "2024-05-01T10:00:00Z"}},
      {"<dc:creator>A &unknown; &#65;&#x42;&#xZZ;</dc:creator>", {.creator = "A &unknown; AB"}},
      {"<dc:subject>s</dc:subject><cp:lastModifiedBy>m</cp:lastModifiedBy><cp:keywords>k</cp:keywords>"
       "<dcterms:modified>d</dcterms:modified>",
       {.subject = "s", .keywords = "k", .last_modified_by = "m", .modified = "d"}},
      // Breaks off: what came before stays.
      {"<dc:title>kept</dc:title><dc:subject>lost</dc:x><dc:creator>never</dc:creator>", {.title = "kept"}},
      {"<dc:title>bad \xFF byte</dc:title>", {}},
      {"<dc:Title>case</dc:Title>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core(head + c.body + "</cp:coreProperties>"), c.want) << c.body;
}

TEST(CoreProperties, Utf16AndTheUtf8OnlyMode) {
  const std::string xml = "<r><dc:title>T\xC3\xA9</dc:title></r>";
  std::string utf16 = "\xFF\xFE";
  for (unsigned char ch : std::string("<r><dc:title>T")) {
    utf16 += static_cast<char>(ch);
    utf16 += '\0';
  }
  utf16 += "\xE9";  // é
  utf16 += '\0';
  for (unsigned char ch : std::string("</dc:title></r>")) {
    utf16 += static_cast<char>(ch);
    utf16 += '\0';
  }
  EXPECT_EQ(read_core_properties(bytes(utf16), xml::Decoding::detect).title, "T\xC3\xA9");
  EXPECT_FALSE(read_core_properties(bytes(utf16), xml::Decoding::utf8_only).title);
  EXPECT_EQ(read_core_properties(bytes(xml), xml::Decoding::utf8_only).title, "T\xC3\xA9");
}

TEST(AppCustomProperties, ReadsFromThePackage) {
  const std::string app =
      R"(<Properties><Pages>3</Pages><Words> 120 </Words><pages>9</pages>)"
      R"(<HeadingPairs><vt:vector><Pages>99</Pages></vt:vector></HeadingPairs><Company>ACME &amp; Co</Company></Properties>)";
  const std::string custom =
      R"(<Properties>)"
      R"(<property fmtid="x" pid="2" name="Client"><vt:lpwstr> x </vt:lpwstr></property>)"
      R"(<property pid="3"><vt:lpwstr>no name</vt:lpwstr></property>)"
      R"(<property name="   "><vt:lpwstr>blank name</vt:lpwstr></property>)"
      R"(<property name="Empty"><vt:lpwstr></vt:lpwstr></property>)"
      R"(<property bad name="Client"><vt:i4>7</vt:i4></property>)"
      R"(<property name="a&foo;b" other:name="Second"><vt:lpwstr>v</vt:lpwstr></property>)"
      R"(<property name="Open"><vt:lpwstr>dropped at the break</vt:lpwstr></Oops>)";
  auto file = testing::write_zip({{"docProps/app.xml", app}, {"docProps/custom.xml", custom}});
  auto props = docx_app_custom_properties(file);
  EXPECT_EQ(props.pages, "3");
  EXPECT_EQ(props.words, "120");
  EXPECT_EQ(props.company, "ACME & Co");
  EXPECT_FALSE(props.manager);
  EXPECT_EQ(props.custom,
            (std::vector<CustomProperty>{{"Client", "x"}, {"Client", "7"}, {"Second", "v"}}));

  // A package without docProps parts, and bytes that are no package.
  auto bare = testing::write_zip({{"word/document.xml", "<w:document/>"}});
  EXPECT_EQ(docx_app_custom_properties(bare), AppCustomProperties{});
  EXPECT_EQ(docx_core_properties(bare), CoreProperties{});
  const std::string junk = "PK\x03\x04junk";
  EXPECT_EQ(docx_core_properties(bytes(junk)), CoreProperties{});
  auto with_core = testing::write_zip({{"docProps/core.xml", "<c><dc:title>From zip</dc:title></c>"}});
  EXPECT_EQ(docx_core_properties(with_core).title, "From zip");
}

}  // namespace
}  // namespace quillet::carrel
