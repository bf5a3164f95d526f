#include "carrel/sections.hpp"

#include <gtest/gtest.h>

#include "carrel/import_docx.hpp"
#include "carrel/opc.hpp"
#include "carrel/read.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

TEST(Sections, Readers) {
  const std::string text =
      "\xEF\xBB\xBF<w:body><w:p><w:pPr><w:sectPr><w:headerReference w:type=\"first\" r:id=\"h1\"/>"
      "<w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"-720\" w:header=\"-5\" w:left=\"+100\"/>"
      "<w:cols w:num=\"70000\" w:space=\"300\" w:equalWidth=\"0\"><w:col w:space=\"5\"/></w:cols>"
      "<w:sectPrChange><w:sectPr><w:cols w:num=\"3\"/><w:titlePg w:val=\"0\"/></w:sectPr></w:sectPrChange>"
      "</w:sectPr></w:pPr></w:p>"
      "<w:p><w:pPr><w:pPrChange><w:pPr><w:sectPr/></w:pPr></w:pPrChange></w:pPr></w:p>"
      "<w:sectPr><w:footerReference r:id=\"f1\"/><w:headerReference w:type=\"even\"/><w:pgSz w:w=\"1\"/>"
      "<w:cols w:equalWidth=\"False\"/></w:sectPr><w:sectPr/></w:body>";
  auto fragments = split_section_fragments(text);
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0].rfind("<w:sectPr><w:headerReference", 0), 0u);
  EXPECT_EQ(fragments[2], "<w:sectPr/>");
  EXPECT_TRUE(has_title_page(text));
  EXPECT_FALSE(has_title_page(fragments[1]));
  const PageGeometry g = read_page_geometry(text);
  EXPECT_EQ(g.width, 12240u);
  EXPECT_EQ(g.top, -720);
  EXPECT_EQ(g.left, 100);
  EXPECT_EQ(g.header, 720u);
  EXPECT_TRUE(g.multi_column);
  auto sets = read_column_sets(text);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].count, 1);
  EXPECT_EQ(sets[0].space, 300u);
  EXPECT_FALSE(sets[0].equal_width);
  EXPECT_EQ(sets[0].columns, (std::vector<ColumnDef>{{0, 5}}));
  EXPECT_TRUE(sets[1].equal_width);
  auto refs = read_header_footer_refs(text);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], (HeaderFooterRefElement{"first", "h1", true}));
  EXPECT_EQ(refs[1], (HeaderFooterRefElement{"default", "f1", false}));
}

TEST(Sections, HeaderAndFooterStories) {
  auto file = testing::make_docx(
      "<w:p><w:pPr><w:sectPr><w:headerReference w:type=\"default\" r:id=\"rH\"/>"
      "<w:footerReference w:type=\"first\" r:id=\"rH\"/><w:titlePg/></w:sectPr></w:pPr>"
      "<w:r><w:t>one</w:t></w:r></w:p>"
      "<w:sectPr><w:headerReference w:type=\"even\" r:id=\"rF\"/><w:footerReference r:id=\"rMissing\"/></w:sectPr>",
      {{"word/_rels/document.xml.rels",
        "<Relationships><Relationship Id=\"rH\" Target=\"header1.xml\"/><Relationship Id=\"rF\" Target=\"/word/f.xml\"/>"
        "<Relationship Id=\"rImg\" Target=\"media/image1.png\"/></Relationships>"},
       {"word/header1.xml",
        testing::document_xml("<w:p><w:r><w:drawing><a:blip r:embed=\"rP\"/></w:drawing></w:r><w:r><w:t>head</w:t>"
                              "</w:r></w:p>")},
       {"word/_rels/header1.xml.rels", "<Relationships><Relationship Id=\"rP\" Target=\"media/logo.png\"/>"
                                       "</Relationships>"}});
  auto imported = import_docx_package(std::move(*open_opc_package(file)));
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->sections.size(), 2u);
  EXPECT_EQ(imported->sections[0].default_header, "word/header1.xml");
  EXPECT_EQ(imported->sections[0].first_footer, "word/header1.xml");
  EXPECT_TRUE(imported->sections[0].title_page);
  EXPECT_EQ(imported->sections[1].default_header, "word/header1.xml");  // repeated from the section before
  EXPECT_FALSE(imported->sections[1].title_page);
  EXPECT_TRUE(imported->title_page);
  ASSERT_EQ(imported->header_footer_stories.size(), 1u);
  const HeaderFooterStory& story = imported->header_footer_stories.at("word/header1.xml");
  EXPECT_TRUE(story.is_header);
  auto paras = read_blocks(*story.document->doc);
  ASSERT_EQ(paras.size(), 1u);
  EXPECT_EQ(paras[0].runs.front().text, "head");  // the picture anchor goes to the paragraph end
  EXPECT_EQ(read_images(*story.document->doc).at(0).media, "word/media/logo.png");
  ASSERT_EQ(imported->media_refs.size(), 1u);
  EXPECT_EQ(imported->media_refs[0].story, "word/header1.xml");
  EXPECT_EQ(imported->header_footer_refs.size(), 2u);
  EXPECT_TRUE(imported->header_footer_text_boxes.empty());
}

TEST(Sections, SettingsAndNumberingReachTheRecord) {
  const std::string doc = "<?xml version=\"1.0\"?><w:document><w:background w:color=\"00FF00\"/><w:body><w:p/>"
                          "</w:body></w:document>";
  auto file = testing::write_zip(
      {{"word/document.xml", doc},
       {"word/settings.xml", "<w:settings><w:displayBackgroundShape/><w:compatSetting w:name=\"compatibilityMode\" "
                             "w:val=\"11\"/></w:settings>"},
       {"word/numbering.xml", "<w:numbering><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                              "</w:numbering>"}});
  auto imported = import_docx_package(std::move(*open_opc_package(file)));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->background_color, "00FF00");
  EXPECT_TRUE(imported->display_background_shape);
  EXPECT_TRUE(imported->compat_mode);
  EXPECT_EQ(imported->numbering.instances.at(1), 0);
}

TEST(Sections, NoSectionGivesOneEmptySet) {
  auto imported = import_docx_package(std::move(*open_opc_package(testing::make_docx("<w:p/>"))));
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->sections.size(), 1u);
  EXPECT_EQ(imported->sections[0], HeaderFooterSet{});
}

TEST(Sections, ImportLeavesNothingToUndoAndRecordsLaterEdits) {
  auto imported = import_docx_package(
      std::move(*open_opc_package(testing::make_docx("<w:p><w:r><w:t>Hi</w:t></w:r></w:p>"))));
  ASSERT_TRUE(imported);
  ImportedDocument record = std::move(*imported);  // the manager follows the record
  EXPECT_FALSE(record.undo.can_undo());
  EXPECT_EQ(record.undo.max_steps(), 100u);
  EXPECT_EQ(record.undo.merge_interval_ms(), 400u);
  Doc& doc = *record.doc;
  ContainerId extra = doc.root("extra", ContainerKind::map);
  ASSERT_TRUE(doc.set_text_entry(extra, "k", "v"));
  doc.commit();
  EXPECT_EQ(record.undo.step_count(), 1u);
  ASSERT_TRUE(record.undo.undo());
  EXPECT_EQ(doc.map_get(extra, "k"), nullptr);
  ASSERT_EQ(read_blocks(doc).size(), 1u);
  EXPECT_FALSE(record.undo.undo());
}

}  // namespace
}  // namespace quillet::carrel
