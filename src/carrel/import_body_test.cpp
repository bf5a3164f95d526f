#include "carrel/import_body.hpp"

#include <gtest/gtest.h>

#include "carrel/blocks.hpp"
#include "carrel/containers.hpp"
#include "carrel/read.hpp"
#include "carrel/tables.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

struct Imported {
  Doc doc;
  BodyImportResult result;
};

std::unique_ptr<Imported> import(std::string_view body) {
  auto out = std::make_unique<Imported>();
  configure_text_styles(out->doc, {}, {}, {}, {}, {}, {});
  auto r = import_body(out->doc, testing::document_xml(body));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  if (r) out->result = std::move(*r);
  return out;
}

std::string joined(const ParagraphValue& p) {
  std::string s;
  for (const auto& r : p.runs) s += r.text;
  return s;
}

std::vector<std::string> texts(Doc& doc) {
  std::vector<std::string> out;
  for (const auto& p : read_blocks(doc)) out.push_back(joined(p));
  return out;
}

TEST(ImportBody, ParagraphTextsTable) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>B</w:t></w:r></w:p>", {"A", "", "B"}},
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>", {"a\tb"}},
      {"<w:p><w:r><w:t>x &amp; &foo; &#x41;</w:t></w:r></w:p>", {"x & &foo; A"}},
      {"<w:p><w:r><w:instrText>IGNORED</w:instrText><w:t></w:t><w:t/></w:r></w:p>", {""}},
      {"<w:p><w:r><w:t>in</w:t></w:r><w:r><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent>"
       "</w:r><w:r><w:t>out</w:t></w:r></w:p>",
       {"inout"}},
      {"<x:p><x:r><x:t>other prefix</x:t></x:r></x:p>", {}},
      {"<w:sdt><w:sdtContent><w:p><w:r><w:t>in sdt</w:t></w:r></w:p></w:sdtContent></w:sdt>", {"in sdt"}},
      // PAGE and NUMPAGES results become one placeholder character each.
      {"<w:p><w:r><w:t>Page </w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
       "<w:r><w:instrText> PAGE \\* MERGEFORMAT </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
       "<w:r><w:t>1</w:t></w:r><w:r><w:t>2</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
       "<w:r><w:t> of </w:t></w:r><w:fldSimple w:instr=\"NUMPAGES\"><w:r><w:t>9</w:t></w:r></w:fldSimple>"
       "<w:fldSimple w:instr=\"DATE\"><w:r><w:t>today</w:t></w:r></w:fldSimple></w:p>",
       {"Page \xEE\x80\x80 of \xEE\x80\x81today"}},
  };
  for (const auto& c : cases) {
    auto im = import(c.body);
    EXPECT_EQ(texts(im->doc), c.want) << c.body;
  }
}

TEST(ImportBody, RunProperties) {
  auto im = import(
      "<w:p><w:r><w:rPr><w:b/><w:i w:val=\"0\"/><w:u w:val=\"off\"/><w:sz w:val=\"24\"/><w:color w:val=\"auto\"/>"
      "<w:shd w:fill=\"auto\"/><w:vertAlign w:val=\"baseline\"/><w:rFonts w:ascii=\"Arial\"/><w:lang w:val=\"\"/>"
      "<w:rStyle w:val=\"Em\"/></w:rPr><w:t>x</w:t></w:r>"
      "<w:r><w:rPr><w:sz w:val=\"70000\"/><w:strike w:val=\"false\"/><w:vertAlign w:val=\"superscript\"/>"
      "<w:shd w:fill=\"FF0000\"/><w:rPrChange w:author=\"A\" w:id=\"4\"><w:rPr><w:b/><w:rStyle w:val=\"Old\"/>"
      "</w:rPr></w:rPrChange></w:rPr><w:t>y</w:t></w:r></w:p>");
  auto paras = read_blocks(im->doc);
  ASSERT_EQ(paras.size(), 1u);
  ASSERT_EQ(paras[0].runs.size(), 2u);
  const RunValue& x = paras[0].runs[0];
  EXPECT_TRUE(x.bold);
  EXPECT_FALSE(x.italic);
  EXPECT_TRUE(x.underline);
  EXPECT_EQ(x.size, 24);
  EXPECT_EQ(x.color, "auto");
  EXPECT_FALSE(x.run_shading);
  EXPECT_FALSE(x.vert_align);
  EXPECT_EQ(x.font, "Arial");
  EXPECT_FALSE(x.lang);
  EXPECT_EQ(x.run_style, "Em");
  const RunValue& y = paras[0].runs[1];
  EXPECT_FALSE(y.size);
  EXPECT_FALSE(y.bold);
  EXPECT_EQ(y.vert_align, "superscript");
  EXPECT_EQ(y.run_shading, "FF0000");
  ASSERT_TRUE(y.format_change);
  EXPECT_EQ(y.format_change->author, "A");
  EXPECT_EQ(y.format_change->id, 4u);
  EXPECT_TRUE(y.format_change->old.bold);
  EXPECT_FALSE(y.run_style.has_value() && *y.run_style == "Old");
}

TEST(ImportBody, TrackedChanges) {
  auto im = import(
      "<w:p><w:ins w:author=\"A\" w:id=\"3\"><w:r><w:t>i1</w:t></w:r><w:r><w:tab/></w:r></w:ins>"
      "<w:del w:id=\"-3\"><w:r><w:delText>gone</w:delText></w:r></w:del>"
      "<w:r><w:delText>loose</w:delText></w:r></w:p>"
      "<w:moveFromRangeStart w:id=\"10\" w:name=\"m1\"/><w:p><w:moveFrom w:id=\"99\"><w:r><w:t>mv</w:t></w:r>"
      "</w:moveFrom></w:p><w:moveFromRangeEnd w:id=\"10\"/>"
      "<w:moveToRangeStart w:id=\"11\" w:name=\"m1\"/><w:p><w:pPr><w:rPr><w:del w:author=\"B\" w:id=\"7\"/></w:rPr>"
      "</w:pPr><w:moveTo w:id=\"98\"><w:r><w:t>mv</w:t></w:r></w:moveTo></w:p><w:moveToRangeEnd w:id=\"11\"/>");
  auto paras = read_blocks(im->doc);
  ASSERT_EQ(paras.size(), 3u);
  const auto& r = paras[0].runs;
  // Runs with equal marks read back as one: the tab shares the insertion,
  // the wrapped deletion (id -3 reads as 0) equals the loose one.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, "i1\t");
  EXPECT_EQ(r[0].change, (TrackedChange{ChangeKind::Insert, "A", "", 3}));
  EXPECT_EQ(r[1].text, "goneloose");
  EXPECT_EQ(r[1].change, (TrackedChange{ChangeKind::Delete, "", "", 0}));
  EXPECT_EQ(paras[1].runs[0].change->id, 10u);
  EXPECT_EQ(paras[2].runs[0].change->kind, ChangeKind::MoveTo);
  EXPECT_EQ(paras[2].runs[0].change->id, 10u);
  EXPECT_EQ(paras[2].mark_change, (TrackedChange{ChangeKind::Delete, "B", "", 7}));
}

TEST(ImportBody, RangesFieldsLinksBookmarksComments) {
  auto im = import(
      "<w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/><w:bookmarkEnd w:id=\"0\"/>"
      "<w:p><w:commentRangeStart w:id=\"1\"/><w:commentRangeStart w:id=\"2\"/><w:r><w:t>ab</w:t></w:r>"
      "<w:hyperlink w:anchor=\"_Toc1\" r:id=\"rId5\"><w:r><w:t>cd</w:t></w:r></w:hyperlink>"
      "<w:commentRangeStart w:id=\"-1\"/></w:p>"
      "<w:bookmarkStart w:id=\"4\" w:name=\"between\"/><w:bookmarkEnd w:id=\"4\"/>"
      "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>e</w:t></w:r></w:hyperlink>"
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> HYPERLINK "
      "\"http://x\" </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>word</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:commentRangeEnd w:id=\"2\"/>"
      "<w:bookmarkStart w:id=\"5\" w:name=\"open\"/></w:p>");
  const auto& res = im->result;
  EXPECT_EQ(res.top_paragraphs, 2u);
  ASSERT_EQ(res.comments.size(), 1u);
  EXPECT_EQ(res.comments[0], (CommentRange{2, {0, 0}, {1, 5}}));
  ASSERT_EQ(res.hyperlinks.size(), 2u);
  EXPECT_EQ(res.hyperlinks[0], (SpanRecord{"#_Toc1", 0, {0, 2}, {0, 4}}));
  EXPECT_EQ(res.hyperlinks[1], (SpanRecord{"rid:rId9", 1, {1, 0}, {1, 1}}));
  ASSERT_EQ(res.fields.size(), 1u);
  EXPECT_EQ(res.fields[0], (SpanRecord{" HYPERLINK \"http://x\" ", 0, {1, 1}, {1, 5}}));
  ASSERT_EQ(res.bookmarks.size(), 1u);
  EXPECT_EQ(res.bookmarks[0], (BookmarkRange{"between", 4, {0, 4}, {0, 4}}));
}

TEST(ImportBody, ParagraphPropertiesAndSections) {
  auto im = import(
      "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:jc w:val=\"distribute\"/>"
      "<w:ind w:left=\"720\" w:hanging=\"360\"/><w:spacing w:line=\"240\" w:lineRule=\"auto\" w:after=\"+0\"/>"
      "<w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/><w:tab w:val=\"bar\" w:pos=\"1440\"/>"
      "<w:tab w:val=\"right\" w:pos=\"9000\"/><w:tab w:val=\"clear\" w:pos=\"500\"/></w:tabs>"
      "<w:pBdr><w:top w:val=\"single\"/><w:left w:val=\"none\"/><w:bottom w:val=\"double\" w:sz=\"6\" "
      "w:space=\"1\" w:color=\"000000\"/></w:pBdr><w:keepNext w:val=\"false\"/>"
      "<w:pPrChange w:author=\"C\" w:id=\"2\"><w:pPr><w:jc w:val=\"center\"/></w:pPr></w:pPrChange>"
      "<w:sectPr><w:pgSz/></w:sectPr></w:pPr><w:r><w:br w:type=\"page\"/><w:t>x</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>y</w:t></w:r></w:p><w:sectPr><w:type w:val=\"nextColumn\"/></w:sectPr>");
  auto paras = read_blocks(im->doc);
  ASSERT_EQ(paras.size(), 2u);
  const auto& p = paras[0];
  EXPECT_EQ(p.style, "Heading1");
  EXPECT_EQ(p.props.alignment, Alignment::Justify);
  EXPECT_EQ(p.props.indent_left, 720);
  EXPECT_EQ(p.props.indent_first, -360);
  EXPECT_EQ(p.props.line_spacing, 240);
  EXPECT_FALSE(p.props.line_rule);
  EXPECT_EQ(p.props.space_after, 0u);
  EXPECT_EQ(p.props.tab_positions, (std::vector<std::uint32_t>{720, 9000}));
  EXPECT_EQ(p.props.borders, "t=single,4,0,auto|b=double,6,1,000000");
  EXPECT_EQ(p.props.keep_next, false);
  EXPECT_TRUE(p.props.page_break_after);
  ASSERT_TRUE(p.prop_change);
  EXPECT_EQ(p.prop_change->old.alignment, Alignment::Center);
  EXPECT_EQ(p.prop_change->author, "C");
  EXPECT_TRUE(p.props.continuous_section);  // the next section is "nextColumn"
  EXPECT_FALSE(p.props.section_end);
  EXPECT_EQ(paras[1].props, ParagraphProps{});
  ASSERT_TRUE(store_section_properties(im->doc, testing::document_xml("<w:p><w:pPr><w:sectPr><w:pgSz/></w:sectPr>"
                                                                      "</w:pPr></w:p><w:p/><w:sectPr/>")));
  EXPECT_EQ(read_blocks(im->doc)[0].props.section_props, "<w:sectPr><w:pgSz/></w:sectPr>");
}

TEST(ImportBody, Tables) {
  auto im = import(
      "<w:p><w:r><w:t>before</w:t></w:r></w:p>"
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"Grid\"/><w:jc w:val=\"center\"/><w:tblLook w:val=\"04A0\" "
      "w:firstRow=\"1\"/><w:tblBorders><w:insideH w:val=\"nil\"/><w:top w:val=\"single\" w:sz=\"x\" "
      "w:color=\"FF0000\"/></w:tblBorders></w:tblPr><w:tblGrid><w:gridCol w:w=\"100\"/><w:gridCol w:w=\"200\"/>"
      "</w:tblGrid>"
      "<w:tr><w:trPr><w:trHeight w:val=\"400\" w:hRule=\"atLeast\"/><w:ins w:author=\"R\" w:id=\"1\"/></w:trPr>"
      "<w:tc><w:tcPr><w:gridSpan w:val=\"0\"/><w:vMerge w:val=\"restart\"/><w:tcPrChange w:id=\"8\"><w:tcPr>"
      "<w:gridSpan w:val=\"2\"/></w:tcPr></w:tcPrChange></w:tcPr><w:p><w:r><w:t>c1</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:tcPr><w:tcW w:w=\"9\"/></w:tcPr><w:p><w:r><w:t>nested</w:t></w:r></w:p></w:tc></w:tr>"
      "</w:tbl><w:p><w:r><w:t>c1b</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p/></w:tc></w:tr>"
      "<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc><w:tc><w:p><w:r><w:t>d</w:t></w:r></w:p></w:tc></w:tr>"
      "</w:tbl><w:p><w:r><w:t>after</w:t></w:r></w:p>");
  EXPECT_EQ(im->result.cell_paragraphs, 5u);
  EXPECT_EQ(im->result.top_paragraphs, 2u);
  EXPECT_EQ(texts(im->doc), (std::vector<std::string>{"before", "c1", "c1b", "", "", "d", "after"}));
  auto blocks = list_top_blocks(im->doc);
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_TRUE(blocks[1].is_table);
  auto table = open_table_block(im->doc, blocks[1].node);
  ASSERT_TRUE(table);
  Doc& doc = im->doc;
  auto text = [&](ContainerId m, std::string_view k) {
    const Value* v = doc.map_get(m, k);
    return v && v->as_text() ? *v->as_text() : std::string("<none>");
  };
  EXPECT_EQ(text(*table, "style"), "Grid");
  EXPECT_EQ(text(*table, "jc"), "center");
  EXPECT_EQ(text(*table, "look"), " w:val=\"04A0\" w:firstRow=\"1\"");
  ContainerId borders = *doc.map_get(*table, "tbl_borders")->as_container();
  ASSERT_EQ(doc.map_entries(borders).size(), 1u);
  ContainerId top = *doc.map_get(borders, "top")->as_container();
  EXPECT_EQ(*doc.map_get(top, "sz")->as_int(), 4);
  EXPECT_EQ(text(top, "color"), "FF0000");
  auto c0 = find_cell(doc, *table, "r0", "c0");
  ASSERT_TRUE(c0);
  EXPECT_EQ(doc.map_get(*c0, "grid_span"), nullptr);  // the change's span stays in the change
  EXPECT_EQ(text(*c0, "vmerge"), "restart");
  const std::string nested = text(*c0, "nested");
  EXPECT_EQ(nested.rfind("[{\"after\":1,\"xml\":\"<w:tbl><w:tr>", 0), 0u) << nested;
  EXPECT_NE(nested.find("</w:tbl>\"}]"), std::string::npos);
  EXPECT_EQ(doc.map_get(*c0, "w"), nullptr);
  EXPECT_EQ(text(*find_cell(doc, *table, "r1", "c0"), "vmerge"), "continue");
  ContainerId row0 = *doc.map_get(*doc.map_get(*table, "row_props")->as_container(), "r0")->as_container();
  EXPECT_EQ(*doc.map_get(row0, "h")->as_int(), 400);
  EXPECT_EQ(*doc.map_get(row0, "exact")->as_bool(), false);
  EXPECT_NE(doc.map_get(row0, "change"), nullptr);
}

TEST(ImportBody, MalformedXmlFailsKeepingEarlierParagraphs) {
  Doc doc;
  configure_text_styles(doc, {}, {}, {}, {}, {}, {});
  auto r = import_body(doc, testing::document_xml("<w:p><w:r><w:t>kept</w:t></w:r></w:p><w:p></w:x>"));
  ASSERT_FALSE(r);
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace quillet::carrel
