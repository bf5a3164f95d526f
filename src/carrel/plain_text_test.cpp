#include "carrel/plain_text.hpp"

#include <gtest/gtest.h>

#include "carrel/containers.hpp"
#include "carrel/import_docx.hpp"
#include "carrel/read.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

std::string p(std::string_view runs, std::string_view ppr = "") {
  return "<w:p>" + std::string(ppr) + std::string(runs) + "</w:p>";
}
std::string r(std::string_view text) { return "<w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>"; }
const std::string kDeletedMark = "<w:pPr><w:rPr><w:del w:id=\"1\" w:author=\"A\"/></w:rPr></w:pPr>";

TEST(DocxPlainText, JoiningTable) {
  struct Case {
    std::string body;
    std::string text;
    std::uint64_t paragraphs;
    std::uint64_t changes;
  };
  const std::vector<Case> cases = {
      {p(r("A")) + "<w:p/>" + p(r("B")), "A\n\nB", 2, 0},
      {p(r("  A  ")), "  A", 1, 0},
      {p(r(" \xC2\xA0 ")) + p(r("x")), "x", 1, 0},
      {p(r("A"), kDeletedMark) + p(r("B")), "A B", 1, 1},
      {p(r("A"), kDeletedMark) + "<w:p/>" + p(r("B")), "A\n\nB", 2, 1},
      {p("<w:del><w:r><w:delText>old</w:delText></w:r></w:del><w:ins><w:r><w:t>new</w:t></w:r></w:ins>"), "new", 1, 2},
      {p("<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>") + p(r("kept")), "kept", 1, 1},
      {p("<w:moveFrom><w:r><w:t>from</w:t></w:r></w:moveFrom><w:moveTo><w:r><w:t>to</w:t></w:r></w:moveTo>"), "to", 1,
       2},
      {p("<w:r><w:rPr><w:rPrChange w:id=\"1\"><w:rPr/></w:rPrChange></w:rPr><w:t>fmt</w:t></w:r>"), "fmt", 1, 0},
      {p("<w:del><w:r><w:delText>a</w:delText></w:r></w:del>") + "<w:p/>", "", 0, 1},
      // Tables read row by row, cell by cell.
      {"<w:tbl><w:tr><w:tc>" + p(r("a")) + "</w:tc><w:tc>" + p(r("b")) + "</w:tc></w:tr><w:tr><w:tc>" + p(r("c")) +
           "</w:tc></w:tr></w:tbl>",
       "a\n\nb\n\nc", 3, 0},
  };
  for (const auto& c : cases) {
    auto got = docx_plain_text(testing::make_docx(c.body));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->text, c.text) << c.body;
    EXPECT_EQ(got->paragraphs, c.paragraphs) << c.body;
    EXPECT_EQ(got->tracked_changes, c.changes) << c.body;
  }
}

TEST(DocxPlainText, Refusals) {
  std::vector<std::uint8_t> ole = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 'g', 'a', 'r', 'b'};
  EXPECT_EQ(docx_plain_text(ole).error().to_string(),
            "this document is encrypted or password-protected, which isn't supported");
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> shortish(ole.begin(), ole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(docx_plain_text(shortish).error().message(), "reading the file as a .docx (OPC zip package)");
  }
  std::vector<std::uint8_t> later = {'x'};
  later.insert(later.end(), ole.begin(), ole.end());
  EXPECT_EQ(docx_plain_text(later).error().message(), "reading the file as a .docx (OPC zip package)");

  auto odt = testing::write_zip({{"mimetype", "application/vnd.oasis.opendocument.text", false},
                                 {"content.xml", "<office:document-content/>"}});
  EXPECT_EQ(docx_plain_text(odt).error().to_string(),
            "this looks like an OpenDocument (.odt) file, not a Word (.docx) document");
  auto other = testing::write_zip({{"META-INF/content.xml", "x"}, {"Content.xml", "x"}});
  EXPECT_EQ(docx_plain_text(other).error().to_string(),
            "missing the main document part (word/document.xml) - is this a Word document?");
  auto renamed = testing::write_zip(
      {{"_rels/.rels",
        "<Relationships><Relationship Id=\"r\" Type=\"x/officeDocument\" Target=\"/word/main.xml\"/></Relationships>"}});
  EXPECT_EQ(docx_plain_text(renamed).error().to_string(),
            "missing the main document part (word/main.xml) - is this a Word document?");
  auto broken = testing::make_docx("<w:p><w:r><w:t>x</w:t></w:p>");
  EXPECT_FALSE(docx_plain_text(broken));
}

TEST(ImportDocx, MainPartRelationshipsAndRanges) {
  // The main part named by the package relationships, with its own relationship part.
  const std::string body = testing::document_xml(
      "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>ext</w:t></w:r></w:hyperlink>"
      "<w:hyperlink w:anchor=\"_Toc1\"><w:r><w:t>in</w:t></w:r></w:hyperlink>"
      "<w:hyperlink r:id=\"rId404\"><w:r><w:t>lost</w:t></w:r></w:hyperlink>"
      "<w:bookmarkStart w:id=\"3\" w:name=\"here\"/><w:r><w:t>bm</w:t></w:r><w:bookmarkEnd w:id=\"3\"/>"
      "<w:commentRangeStart w:id=\"5\"/><w:r><w:t>c</w:t></w:r></w:p><w:p><w:r><w:t>d</w:t></w:r>"
      "<w:commentRangeEnd w:id=\"5\"/><w:bookmarkStart w:id=\"4\" w:name=\"pt\"/><w:bookmarkEnd w:id=\"4\"/></w:p>");
  auto file = testing::write_zip(
      {{"_rels/.rels",
        "<Relationships><Relationship Id=\"r\" Type=\"http://x/officeDocument\" Target=\"/word/main.xml\"/>"
        "</Relationships>"},
       {"word/main.xml", body},
       {"word/_rels/main.xml.rels",
        "<Relationships><Relationship Id=\"rId9\" Target=\"http://example.com/?a=1&amp;b=2\" "
        "TargetMode=\"External\"/></Relationships>"}});
  auto pkg = open_opc_package(file);
  ASSERT_TRUE(pkg);
  auto imported = import_docx_package(std::move(*pkg));
  ASSERT_TRUE(imported) << imported.error().to_string();
  Doc& doc = *imported->doc;
  auto links = read_numbered_texts(doc, kHyperlinksRoot);
  EXPECT_EQ(links.at(0), "http://example.com/?a=1&b=2");
  EXPECT_EQ(links.at(1), "#_Toc1");
  EXPECT_EQ(links.at(2), "rid:rId404");
  EXPECT_EQ(read_numbered_texts(doc, kBookmarksRoot).at(3), "here");
  EXPECT_EQ(imported->package_parts.parts.size(), 3u);
  auto paras = read_blocks(doc);
  ASSERT_EQ(paras.size(), 2u);
  const auto& runs = paras[0].runs;
  EXPECT_EQ(runs[0].link, 0u);
  EXPECT_EQ(runs[1].link, 1u);
  ASSERT_GE(runs.size(), 5u);
  EXPECT_EQ(runs[3].bookmarks, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(runs[4].comments, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(paras[1].runs[0].comments, (std::vector<std::uint64_t>{5}));
  // A point bookmark at the paragraph's end sits on its last character.
  EXPECT_EQ(paras[1].runs.back().bookmarks_after, (std::vector<std::uint64_t>{4}));
}

}  // namespace
}  // namespace quillet::carrel
