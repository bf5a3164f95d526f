#include "carrel/passthrough.hpp"

#include <gtest/gtest.h>

#include "carrel/containers.hpp"
#include "carrel/import_docx.hpp"
#include "carrel/opc.hpp"
#include "carrel/plain_text.hpp"
#include "carrel/read.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

std::vector<std::string> captured(std::string_view body) {
  std::vector<std::string> out;
  for (const RawRun& r : collect_raw_runs(testing::document_xml(body))) out.push_back(r.xml);
  return out;
}

TEST(RawRuns, WhichRunsAreKeptWhole) {
  struct Case {
    std::string run;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"<w:r><w:br/></w:r>", true},
      {"<w:r><w:br w:type=\"textWrapping\"/></w:r>", true},
      {"<w:r><w:br w:type=\"page\"/></w:r>", false},
      {"<w:r><w:br w:type=\"column\"/></w:r>", false},
      {"<w:r><w:sym w:char=\"F04A\"/></w:r>", true},
      {"<w:r><w:cr/></w:r>", true},
      {"<w:r><w:noBreakHyphen/></w:r>", true},
      {"<w:r><w:sym w:char=\"F04A\"/><w:t>text</w:t></w:r>", false},
      {"<w:r><w:t>a</w:t><w:object><o:OLEObject/></w:object></w:r>", true},
      {"<w:r><w:control r:id=\"x\"/></w:r>", true},
      {"<w:r><w:drawing><wp:inline><a:blip r:embed=\"rId1\"/></wp:inline></w:drawing></w:r>", false},
      {"<w:r><w:drawing><wp:inline><c:chart r:id=\"rId2\"/></wp:inline></w:drawing></w:r>", true},
      {"<w:r><w:pict><v:shape><w:txbxContent><w:p><w:r><w:drawing><a:blip r:embed=\"i\"/></w:drawing></w:r>"
       "</w:p></w:txbxContent></v:shape></w:pict></w:r>",
       true},
      {"<w:r><w:rPr><w:b/><w:oddThing/></w:rPr><w:t>x</w:t></w:r>", false},
      {"<w:r><w:rPr><w:oddThing/></w:rPr></w:r>", false},
      {"<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>", false},
      {"<w:r><w:lastRenderedPageBreak/><w:commentReference w:id=\"1\"/></w:r>", false},
  };
  for (const auto& c : cases) {
    auto got = captured("<w:p>" + c.run + "</w:p>");
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.run;
    if (c.kept && !got.empty()) {
      EXPECT_EQ(got[0], c.run);
    }
  }
}

TEST(RawRuns, PlacesAndChanges) {
  auto runs = collect_raw_runs(testing::document_xml(
      "<w:p><w:r><w:t>ab</w:t><w:tab/><w:t>c</w:t></w:r><w:r><w:br/></w:r></w:p>"
      "<w:p><w:r><w:t>a &amp; b</w:t></w:r><w:ins w:id=\"7\" w:author=\"A\" w:date=\"D\"><w:r><w:sym/></w:r></w:ins>"
      "<w:r><w:cr/></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:delText>xy</w:delText><w:instrText>no</w:instrText></w:r><w:r><w:cr/></w:r>"
      "</w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:cr/></w:r></w:p></w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>"));
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].paragraph, 0u);
  EXPECT_EQ(runs[0].offset, 4u);
  EXPECT_EQ(runs[1].paragraph, 1u);
  EXPECT_EQ(runs[1].offset, 5u);
  EXPECT_EQ(runs[1].change, (TrackedChange{ChangeKind::Insert, "A", "D", 7}));
  EXPECT_FALSE(runs[2].change);
  EXPECT_EQ(runs[3].paragraph, 2u);
  EXPECT_EQ(runs[3].offset, 2u);
  // A byte-order mark changes nothing.
  EXPECT_EQ(collect_raw_runs("\xEF\xBB\xBF" + testing::document_xml("<w:p><w:r><w:br/></w:r></w:p>")),
            collect_raw_runs(testing::document_xml("<w:p><w:r><w:br/></w:r></w:p>")));
}

TEST(RawRuns, AnchorsInTheModel) {
  auto file = testing::make_docx("<w:p><w:r><w:t>abc</w:t></w:r><w:r><w:br/></w:r><w:r><w:t>d</w:t></w:r>"
                                 "<w:r><w:sym w:char=\"1\"/></w:r></w:p>");
  auto imported = import_docx_package(std::move(*open_opc_package(file)));
  ASSERT_TRUE(imported) << imported.error().to_string();
  auto raw = read_raw_xml(*imported->doc);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw.at(0), "<w:r><w:br/></w:r>");
  auto paras = read_blocks(*imported->doc);
  ASSERT_EQ(paras.size(), 1u);
  std::string text;
  for (const auto& r : paras[0].runs) text += r.text;
  EXPECT_EQ(text, "abc\xEF\xBF\xBC" "d\xEF\xBF\xBC");
  EXPECT_EQ(paras[0].runs[1].raw, 0u);
  EXPECT_EQ(paras[0].runs[3].raw, 1u);
}

TEST(RawRuns, AttributesXml) {
  auto first = [](std::string_view tag) {
    xml::PullReader reader(tag);
    return *reader.next();
  };
  const std::string with = "<w:tblLook w:val=\"04A0\" w:x=\"a&lt;b\"/>";
  EXPECT_EQ(attributes_xml(first(with)), " w:val=\"04A0\" w:x=\"a&lt;b\"");
  const std::string none = "<w:tblLook/>";
  EXPECT_FALSE(attributes_xml(first(none)));
  const std::string lone = "<w:tblLook w:a=\"x & y\" w:b=\"ok\" w:b=\"dup\"/>";
  EXPECT_EQ(attributes_xml(first(lone)), " w:b=\"ok\"");
}

}  // namespace
}  // namespace quillet::carrel

namespace quillet::carrel {
namespace {

TEST(BlockWrappers, OpeningsAndBlocks) {
  const std::string sdt_open = "<w:sdt><w:sdtPr><w:alias w:val=\"x\"/></w:sdtPr>\n<w:sdtContent>";
  const std::string body =
      "<w:p/>" + sdt_open + "<w:p><w:r><w:t>a</w:t></w:r></w:p><w:customXml w:element=\"c\">"
      "<w:tbl><w:tr><w:tc><w:sdt><w:sdtContent><w:p/></w:sdtContent></w:sdt><w:p/></w:tc></w:tr></w:tbl>"
      "</w:customXml></w:sdtContent></w:sdt>"
      "<w:sdt><w:sdtContent><w:bookmarkStart w:id=\"1\" w:name=\"b\"/></w:sdtContent></w:sdt>"
      "<w:p><w:sdt><w:sdtContent><w:r><w:t>inline</w:t></w:r></w:sdtContent></w:sdt></w:p>"
      "<w:sdt><w:sdtContent><w:bookmarkStart w:id=\"2\" w:name=\"c\"/><w:p/></w:sdtContent></w:sdt>";
  auto got = collect_block_wrappers(testing::document_xml(body));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (BlockWrapper{"<w:customXml w:element=\"c\">", 1, 2, 2}));
  EXPECT_EQ(got[1], (BlockWrapper{sdt_open, 0, 1, 2}));
  EXPECT_EQ(got[2], (BlockWrapper{"<w:sdt><w:sdtContent>", 3, 4, 4}));

  auto file = testing::make_docx(body);
  auto imported = import_docx_package(std::move(*open_opc_package(file)));
  ASSERT_TRUE(imported) << imported.error().to_string();
  Doc& doc = *imported->doc;
  auto nodes = top_block_nodes(doc);
  ASSERT_EQ(nodes.size(), 5u);
  auto text = [&](TreeId n, std::string_view k) {
    const Value* v = doc.map_get(*open_block_map(doc, n), k);
    return v && v->as_text() ? *v->as_text() : std::string("<none>");
  };
  EXPECT_EQ(text(nodes[1], "wrapopen"), "0");
  EXPECT_EQ(text(nodes[2], "wrapopen"), "1");
  EXPECT_EQ(text(nodes[2], "wrapclose"), "1,0");
  EXPECT_EQ(read_numbered_texts(doc, kBlockWrapRoot).at(0), sdt_open);
}

}  // namespace
}  // namespace quillet::carrel
