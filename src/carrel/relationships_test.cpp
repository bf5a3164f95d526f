#include "carrel/relationships.hpp"

#include <gtest/gtest.h>

namespace quillet::carrel {
namespace {

constexpr std::string_view kDocType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

std::string rel(std::string_view attrs) { return "<Relationship " + std::string(attrs) + "/>"; }
std::string rels(std::string body) {
  return "<?xml version=\"1.0\"?><Relationships xmlns=\"x\">" + body + "</Relationships>";
}

TEST(Relationships, ReadRelationshipsTable) {
  struct Case {
    std::string xml;
    RelationshipMap want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {rels(""), {}},
      {rels(rel(R"(Id="rId1" Target="media/a.png")")), {{"rId1", "media/a.png"}}},
      {rels(rel(R"(Id="rId1")") + rel(R"(Target="x")")), {}},
      {rels(rel(R"(Id="r" Target="a")") + rel(R"(Id="r" Target="b")")), {{"r", "b"}}},
      {rels("<pr:Relationship Id=\"r\" Target=\"a\"/>"), {}},
      {rels(rel(R"(Id="r" Target="a&amp;b")")), {{"r", "a&b"}}},
      {rels(rel(R"(Id="r" Target="a&nbsp;b")")), {}},
      {rels(rel(R"(Id="r" Target="http://x" TargetMode="External")")), {{"r", "http://x"}}},
      {rels(rel(R"(Id="1" Target="a")") + rel(R"(Id="2" Target="b")") + "</Oops>" + rel(R"(Id="3" Target="c")")),
       {{"1", "a"}, {"2", "b"}}},
      // An attribute fault makes that attribute unreadable, not the rest.
      {rels(rel(R"(Id="r" bad Target="t")")), {{"r", "t"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_relationships(c.xml), c.want) << c.xml;
}

TEST(Relationships, FindMainDocumentPartTable) {
  auto office = [](std::string_view target) {
    return rel("Id=\"r\" Type=\"" + std::string(kDocType) + "\" Target=\"" + std::string(target) + "\"");
  };
  struct Case {
    std::string xml;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {rels(office("word/document.xml")), "word/document.xml"},
      {rels(office("/word/document.xml")), "word/document.xml"},
      {rels(office("//word/document.xml")), "word/document.xml"},
      {rels(office("/")), ""},
      {rels(office("first.xml") + office("second.xml")), "first.xml"},
      {rels(rel("Type=\"" + std::string(kDocType) + "\"") + office("second.xml")), "second.xml"},
      {rels(rel(R"(Type="http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument" Target="s.xml")")),
       "s.xml"},
      {rels(rel(R"(Type="officeDocument" Target="x")")), std::nullopt},
      {rels(rel(R"(Type="/officeDocument" Target="x")")), "x"},
      {rels("<pr:Relationship Type=\"" + std::string(kDocType) + "\" Target=\"x\"/>"), std::nullopt},
      {rels("</Bad>" + office("x")), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_main_document_part(c.xml), c.want) << c.xml;
}

TEST(Relationships, PartName) {
  EXPECT_EQ(relationships_part_name("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(relationships_part_name("a/b/c.xml"), "a/b/_rels/c.xml.rels");
  EXPECT_EQ(relationships_part_name("document.xml"), "_rels/document.xml.rels");
}

}  // namespace
}  // namespace quillet::carrel
