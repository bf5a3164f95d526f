#include "carrel/styles.hpp"

#include <gtest/gtest.h>

#include "carrel/import_docx.hpp"
#include "carrel/opc.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

std::string style(std::string_view attrs, std::string_view inner) {
  return "<w:style " + std::string(attrs) + ">" + std::string(inner) + "</w:style>";
}

TEST(Styles, SheetReading) {
  const std::string part =
      "<w:styles><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
      "<w:spacing w:after=\"200\"/></w:pPr></w:pPrDefault></w:docDefaults>" +
      style("w:default=\"1\" w:styleId=\"Body\"",
            "<w:name w:val=\"Body Text\"/><w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:jc w:val=\"both\"/>"
            "<w:ind w:start=\"100\" w:right=\"x\"/><w:numPr><w:numId w:val=\"3\"/></w:numPr><w:keepNext/>"
            "<w:tabs><w:tab w:val=\"clear\" w:pos=\"720\"/><w:tab w:val=\"bar\" w:pos=\"10\"/>"
            "<w:tab w:val=\"right\" w:pos=\"-100\"/></w:tabs><w:pBdr><w:top w:val=\"single\"/></w:pBdr>"
            "<w:spacing w:line=\"300\" w:lineRule=\"atLeast\"/></w:pPr><w:rPr><w:b></w:b><w:sz w:val=\"21.5\"/>"
            "<w:color w:val=\"auto\"/></w:rPr>") +
      style("w:type=\"character\" w:styleId=\"Em\"", "<w:qFormat/><w:rPr><w:i/><w:sz></w:sz></w:rPr>") +
      style("w:type=\"table\" w:styleId=\"Grid\"",
            "<w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\"/><w:insideV w:val=\"nil\"/></w:tblBorders>"
            "<w:tblCellMar><w:left w:w=\"108\"/></w:tblCellMar></w:tblPr>"
            "<w:tblStylePr w:type=\"firstRow\"><w:rPr><w:shd w:val=\"solid\"/></w:rPr><w:tcPr>"
            "<w:shd w:val=\"pct50\" w:color=\"000000\" w:fill=\"FFFFFF\"/><w:tblBorders><w:top w:val=\"double\"/>"
            "</w:tblBorders></w:tcPr></w:tblStylePr>"
            "<w:tblStylePr w:type=\"lastRow\"><w:tcPr><w:shd w:fill=\"123456\"/></w:tcPr></w:tblStylePr>") +
      style("w:type=\"paragraph\"", "<w:name w:val=\"no id\"/>") + "<w:style w:styleId=\"Broken\"></w:x>";
  const StyleSheet s = read_style_sheet(part);
  EXPECT_EQ(s.doc_defaults.size, 24);
  EXPECT_EQ(s.doc_defaults.space_after, 200u);
  EXPECT_EQ(s.default_paragraph_style, "Body");
  EXPECT_EQ(s.quick_styles, (std::vector<std::string>{"Body"}));
  const StyleProps& body = s.style_props.at("Body");
  EXPECT_EQ(body.alignment, 3);
  EXPECT_EQ(body.indent_left, 100);
  EXPECT_FALSE(body.indent_right);
  EXPECT_EQ(body.num_id, 3);
  EXPECT_EQ(body.keep_next, kTrue);
  EXPECT_EQ(body.cleared_tabs, (std::vector<std::int32_t>{720}));
  EXPECT_EQ(body.tab_positions, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(body.tab_kinds, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(body.borders, "t=single,4,0,auto");
  EXPECT_FALSE(body.space_after);  // the later spacing cleared it
  EXPECT_FALSE(body.line);         // an at-least rule leaves line alone
  EXPECT_EQ(body.bold, kTrue);
  EXPECT_FALSE(body.size);
  EXPECT_FALSE(body.color);
  EXPECT_EQ(s.style_names.at("Body"), "Body Text");
  EXPECT_EQ(s.based_on.at("Body"), "Normal");
  EXPECT_EQ(s.style_props.at("Em").italic, kTrue);
  EXPECT_EQ(s.first_row_fill.at("Grid"), "808080");
  ASSERT_TRUE(s.table_borders.at("Grid").top);
  EXPECT_EQ(s.table_borders.at("Grid").top->color, "000000");
  EXPECT_FALSE(s.table_borders.at("Grid").inside_v);
  EXPECT_EQ(s.cell_margins.at("Grid").left, 108u);
  EXPECT_FALSE(s.style_props.contains("Broken"));
  EXPECT_EQ(s.style_props.size(), 3u);
}

TEST(Styles, FirstRowFills) {
  struct Case {
    std::string shd;
    std::optional<std::string> fill;
  };
  const std::vector<Case> cases = {
      {"w:val=\"pct25\" w:color=\"FF0000\" w:fill=\"auto\"", "FFBFBF"},
      {"w:val=\"pct120\" w:color=\"00ff00\" w:fill=\"FFFFFF\"", "00FF00"},
      {"w:val=\"solid\" w:color=\"auto\"", "000000"},
      {"w:val=\"clear\" w:fill=\"d9e2f3\"", "D9E2F3"},
      {"w:fill=\"auto\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = read_style_sheet("<w:styles>" +
                              style("w:type=\"table\" w:styleId=\"T\"",
                                    "<w:tblStylePr w:type=\"firstRow\"><w:tcPr><w:shd " + c.shd +
                                        "/></w:tcPr></w:tblStylePr>") +
                              "</w:styles>");
    if (c.fill) {
      EXPECT_EQ(s.first_row_fill.at("T"), *c.fill) << c.shd;
    } else {
      EXPECT_FALSE(s.first_row_fill.contains("T")) << c.shd;
    }
  }
}

TEST(Styles, BuiltInStyles) {
  StyleSheet d = default_style_sheet();
  EXPECT_EQ(d.style_props.size(), 10u);
  EXPECT_EQ(d.quick_styles.front(), "Normal");
  EXPECT_EQ(d.style_names.at("Heading1"), "Heading 1");
  EXPECT_EQ(d.doc_defaults.font, "Calibri");
  EXPECT_EQ(d.doc_defaults.line, 259);

  StyleSheet s = read_style_sheet(
      "<w:styles>" + style("w:styleId=\"Heading1\"", "<w:rPr><w:sz w:val=\"28\"/></w:rPr>") +
      style("w:styleId=\"heading1\"", "") + style("w:styleId=\"MyStyle\"", "<w:qFormat/>") +
      style("w:styleId=\"Normal\"", "<w:name w:val=\"Body\"/>") +
      style("w:styleId=\"Title\"", "<w:basedOn w:val=\"Heading1\"/>") + "</w:styles>");
  s.quick_styles = {"MyStyle", "Heading1", "MyStyle"};
  add_default_styles(s);
  EXPECT_EQ(s.style_props.at("Heading1").size, 28);
  EXPECT_FALSE(s.style_props.at("Heading1").color);
  EXPECT_EQ(s.style_names.at("Heading1"), "Heading 1");
  EXPECT_TRUE(s.style_props.contains("heading1"));
  EXPECT_EQ(s.quick_styles.size(), 11u);
  EXPECT_EQ(s.quick_styles.back(), "MyStyle");
  EXPECT_EQ(s.style_names.at("Normal"), "Body");
  EXPECT_EQ(s.based_on.at("Title"), "Heading1");
  StyleSheet twice = s;
  add_default_styles(twice);
  EXPECT_EQ(twice.quick_styles, s.quick_styles);

  auto imported = import_docx_package(std::move(*open_opc_package(testing::make_docx("<w:p/>"))));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->styles.style_props.size(), 10u);
  EXPECT_EQ(imported->live_styles.style_props.size(), 10u);
}

}  // namespace
}  // namespace quillet::carrel
