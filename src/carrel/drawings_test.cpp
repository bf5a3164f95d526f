#include "carrel/drawings.hpp"

#include <gtest/gtest.h>

#include "carrel/containers.hpp"
#include "carrel/import_docx.hpp"
#include "carrel/opc.hpp"
#include "carrel/plain_text.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

std::string inline_picture(std::string_view id, std::string_view extra = "") {
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/>" + std::string(extra) +
         "<a:graphic><pic:pic><pic:blipFill><a:blip r:embed=\"" + std::string(id) +
         "\"/><a:srcRect l=\"1000\" r=\"-5\"/></pic:blipFill></pic:pic></a:graphic></wp:inline></w:drawing></w:r>";
}

TEST(DrawingScan, DrawingMlPictures) {
  const std::string xml = testing::document_xml(
      "<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/>"
      "<w:p>" + inline_picture("rId1") + "</w:p>"
      "<w:p><w:ins w:id=\"4\" w:author=\"A\"><w:r><w:drawing><wp:anchor behindDoc=\"1\">"
      "<wp:positionH relativeFrom=\"column\"><wp:posOffset> 914400 </wp:posOffset></wp:positionH>"
      "<wp:positionV relativeFrom=\"paragraph\"><wp:align>top</wp:align></wp:positionV><wp:extent cx=\"5\" cy=\"6\"/>"
      "<wp:wrapSquare/><a:blip r:embed=\"rId2\"/></wp:anchor></w:drawing></w:r></w:ins>"
      "<w:r><w:drawing><a:blipFill><a:blip r:embed=\"fillOnly\"/></a:blipFill></w:drawing></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl><w:p/></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:pict><w:txbxContent><w:p>" + inline_picture("rId3") + "</w:p></w:txbxContent></w:pict></w:r>"
      "<w:r><mc:AlternateContent><mc:Choice>" + inline_picture("rId4") + "</mc:Choice><mc:Fallback>"
      "<w:pict><v:shape style=\"width:1in;height:1in\"><v:imagedata r:id=\"rIdVml\"/></v:shape></w:pict>"
      "</mc:Fallback></mc:AlternateContent></w:r></w:p>");
  auto got = scan_drawings(xml);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].rel_id, "rId1");
  EXPECT_EQ(got[0].paragraph_index, 2u);
  EXPECT_EQ(got[0].width, 914400);
  EXPECT_FALSE(got[0].floating);
  EXPECT_EQ(got[0].wrap, "");
  EXPECT_EQ(got[0].crop_left, 1000);
  EXPECT_EQ(got[0].crop_right, -5);
  const DrawingRecord& a = got[1];
  EXPECT_EQ(a.paragraph_index, 3u);
  EXPECT_TRUE(a.floating);
  EXPECT_TRUE(a.behind);
  EXPECT_EQ(a.hfrom, "column");
  EXPECT_EQ(a.x, 914400);
  EXPECT_EQ(a.valign, "top");
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.wrap, "square");
  EXPECT_EQ(a.change, (TrackedChange{ChangeKind::Insert, "A", "", 4}));
  // Text-box picture: flagged, counted in the paragraph it stands in. The
  // nested table's paragraph is not counted, the outer cell's is.
  EXPECT_TRUE(got[2].in_text_box);
  EXPECT_EQ(got[2].paragraph_index, 5u);
  EXPECT_EQ(got[3].rel_id, "rId4");
  EXPECT_FALSE(got[3].in_text_box);
}

TEST(DrawingScan, VmlLengthsAndShapes) {
  EXPECT_EQ(style_property("WIDTH : 10pt ; height:2in", "width"), "10pt");
  EXPECT_FALSE(style_property("widthless;x", "width"));
  EXPECT_EQ(length_to_emu("10", nullptr, Axis::horizontal), 127000);
  VmlGroupFrame g;
  g.scale_x = 914400.0 / 1000;
  EXPECT_EQ(length_to_emu("10", &g, Axis::horizontal), 9144);
  EXPECT_EQ(length_to_emu("2cm", nullptr, Axis::vertical), 720000);
  EXPECT_EQ(length_to_emu("1IN", nullptr, Axis::vertical), 12700);
  EXPECT_EQ(length_to_emu("auto", nullptr, Axis::vertical), 0);
  EXPECT_EQ(normalize_relative_from("Page"), "");

  auto got = scan_drawings(
      "<w:p><w:r><w:pict><v:shape style=\"position:absolute;margin-left:1in;margin-top:72pt;width:1in;height:72pt\">"
      "<v:imagedata r:id=\"rId7\"/></v:shape></w:pict></w:r>"
      "<w:r><w:pict><v:shape style=\"width:auto;height:1in\"><v:imagedata r:id=\"rId8\"/></v:shape></w:pict></w:r>"
      "<w:r><w:pict><v:group style=\"position:absolute;width:1in;height:1in\" coordsize=\"1000,1000\">"
      "<v:shape style=\"left:500;top:0;width:500;height:500\"><v:imagedata r:id=\"rId9\"/></v:shape>"
      "</v:group></w:pict></w:r></w:p>");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].x, 914400);
  EXPECT_EQ(got[0].y, 914400);
  EXPECT_EQ(got[0].width, 914400);
  EXPECT_EQ(got[0].height, 914400);
  EXPECT_TRUE(got[0].floating);
  EXPECT_EQ(got[0].wrap, "none");
  EXPECT_EQ(got[1].rel_id, "rId9");
  EXPECT_EQ(got[1].x, 457200);
  EXPECT_EQ(got[1].width, 457200);
  EXPECT_TRUE(got[1].floating);
}

TEST(DrawingScan, PicturesReachTheModelAndThePlainText) {
  auto file = testing::make_docx(
      "<w:p>" + inline_picture("rId1") + "</w:p><w:p><w:r><w:t>x</w:t></w:r></w:p>",
      {{"word/_rels/document.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"media/image1.png\"/></Relationships>"}});
  auto text = docx_plain_text(file);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->text, "\xEF\xBF\xBC\n\nx");
  EXPECT_EQ(text->paragraphs, 2u);
  auto pkg = open_opc_package(file);
  auto imported = import_docx_package(std::move(*pkg));
  ASSERT_TRUE(imported);
  auto images = read_images(*imported->doc);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images.at(0).media, "word/media/image1.png");
  EXPECT_EQ(images.at(0).w, 914400);
}

}  // namespace
}  // namespace quillet::carrel
