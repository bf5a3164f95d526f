#include "carrel/text_boxes.hpp"

#include <gtest/gtest.h>

#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

std::string anchor(std::string_view inner, std::string_view body_pr = "<wps:bodyPr vert=\"vert270\"/>") {
  return "<w:r><w:drawing><wp:anchor><wp:positionH relativeFrom=\"page\"><wp:posOffset> -12 </wp:posOffset>"
         "</wp:positionH><wp:positionV><wp:posOffset>+34</wp:posOffset></wp:positionV>"
         "<wp:extent cx=\"100\" cy=\"x\"/><wps:wsp><wps:txbx><w:txbxContent>" +
         std::string(inner) + "</w:txbxContent></wps:txbx>" + std::string(body_pr) +
         "</wps:wsp></wp:anchor></w:drawing></w:r>";
}

TEST(TextBoxes, ScanTable) {
  const std::string xml = testing::document_xml(
      "<w:p/><w:p><w:r><w:t>a</w:t></w:r></w:p>"
      "<w:p>" +
      anchor("<w:p><w:r><w:rPr><w:color w:val=\"auto\"/><w:sz w:val=\"0\"/><w:rFonts w:hAnsi=\"x\"/></w:rPr>"
             "<w:t xml:space=\"preserve\">Hi &amp; </w:t></w:r><w:r><w:rPr><w:color w:val=\"FF0000\"/>"
             "<w:sz w:val=\"+28\"/><w:rFonts w:ascii=\"Arial\"/></w:rPr><w:instrText>PAGE</w:instrText>"
             "<w:t>there</w:t></w:r></w:p>") +
      "</w:p><w:p>" + anchor("<w:p><w:r><w:t>   </w:t></w:r></w:p>") + "</w:p>" +
      "<w:p><w:r><mc:AlternateContent><mc:Choice>" + anchor("<w:p><w:r><w:t>c</w:t></w:r></w:p>", "") +
      "</mc:Choice><mc:Fallback>" + anchor("<w:p><w:r><w:t>fallback</w:t></w:r></w:p>") +
      "</mc:Fallback></mc:AlternateContent></w:r></w:p>");
  auto got = scan_floating_text_boxes(xml);
  ASSERT_EQ(got.size(), 2u);
  const FloatingTextBox& b = got[0];
  EXPECT_EQ(b.text, "Hi & there");
  EXPECT_EQ(b.relative_from_h, "page");
  EXPECT_EQ(b.relative_from_v, "");
  EXPECT_EQ(b.offset_h, -12);
  EXPECT_EQ(b.offset_v, 34);
  EXPECT_EQ(b.cx, 100);
  EXPECT_EQ(b.cy, 0);
  EXPECT_EQ(b.font, "Arial");
  EXPECT_EQ(b.color, "FF0000");
  EXPECT_EQ(b.font_size, 28u);
  EXPECT_EQ(b.text_direction, TextDirection::vertical_270);
  EXPECT_EQ(b.paragraph_index, 2u);
  EXPECT_EQ(got[1].text, "c");
  EXPECT_EQ(got[1].paragraph_index, 4u);
  EXPECT_EQ(got[1].text_direction, TextDirection::horizontal);
}

}  // namespace
}  // namespace quillet::carrel
