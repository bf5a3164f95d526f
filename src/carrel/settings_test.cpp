#include "carrel/settings.hpp"

#include <gtest/gtest.h>

namespace quillet::carrel {
namespace {

TEST(Settings, BackgroundAndFlags) {
  EXPECT_EQ(read_background_color("<w:document><w:background w:color=\"FF0000\"/><w:body/></w:document>"), "FF0000");
  EXPECT_FALSE(read_background_color("<w:document><w:background w:color=\"auto\"/></w:document>"));
  EXPECT_FALSE(read_background_color("<w:document><w:background/></w:document>"));
  EXPECT_FALSE(read_background_color("<w:document><w:body/><w:background w:color=\"FF0000\"/></w:document>"));

  auto compat = [](std::string_view inner) {
    return read_compat_mode("<w:settings>" + std::string(inner) + "</w:settings>");
  };
  const std::string mode = "<w:compatSetting w:name=\"compatibilityMode\" w:val=\"";
  EXPECT_TRUE(compat(mode + "11\"/>"));
  EXPECT_FALSE(compat(mode + "15\"/>"));
  EXPECT_TRUE(compat(mode + "+11\"/>"));
  EXPECT_TRUE(compat(mode + "011\"/>"));
  EXPECT_FALSE(compat(mode + "\"/>"));
  EXPECT_FALSE(compat(mode + "eleven\"/>"));
  EXPECT_FALSE(compat("<w:compatSetting w:name=\"other\" w:val=\"1\"/>"));
  EXPECT_TRUE(compat("<w:doNotUseHTMLParagraphAutoSpacing/>"));
  EXPECT_FALSE(compat("<w:doNotUseHTMLParagraphAutoSpacing w:val=\"false\"/>"));
  EXPECT_FALSE(read_compat_mode("<w:settings></w:x>" + mode + "11\"/></w:settings>"));

  EXPECT_TRUE(read_display_background_shape("<w:settings><w:displayBackgroundShape/></w:settings>"));
  EXPECT_FALSE(read_display_background_shape(
      "<w:settings><w:displayBackgroundShape w:val=\"0\"/><w:displayBackgroundShape/></w:settings>"));
}

TEST(Settings, Numbering) {
  auto defs = read_numbering(
      "<w:numbering>"
      "<w:abstractNum w:abstractNumId=\"3\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"o\"/>"
      "<w:ind w:left=\"720\" w:hanging=\"360\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:start/><w:ind w:start=\"5\"/></w:lvl>"
      "<w:lvl w:ilvl=\"2\"/><w:lvl w:ilvl=\"1\"><w:start w:val=\"4\"/></w:lvl></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"x\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"9\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"3\"/><w:lvlOverride w:ilvl=\"0\"><w:lvl w:ilvl=\"0\">"
      "<w:start w:val=\"7\"/></w:lvl></w:lvlOverride></w:num>"
      "<w:num w:numId=\"2\"><w:abstractNumId/></w:num><w:num w:numId=\"5\"><w:abstractNumId w:val=\"99\"/></w:num>"
      "</w:numbering>");
  ASSERT_EQ(defs.abstracts.size(), 1u);
  const auto& levels = defs.abstracts.at(3);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels.at(0), (LevelDefinition{"bullet", "o", 0, 720, 360}));
  EXPECT_EQ(levels.at(1), (LevelDefinition{"", "", 4, 0, 0}));
  EXPECT_EQ(defs.instances, (std::unordered_map<std::int32_t, std::int32_t>{{1, 3}, {5, 99}}));
}

}  // namespace
}  // namespace quillet::carrel
