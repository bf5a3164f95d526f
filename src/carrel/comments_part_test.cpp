#include "carrel/comments_part.hpp"

#include <gtest/gtest.h>

#include "carrel/import_docx.hpp"
#include "carrel/opc.hpp"
#include "testing/docx_writer.hpp"

namespace quillet::carrel {
namespace {

TEST(CommentsPart, ReadsRecordsAndTexts) {
  const std::string part =
      "<w:comments>"
      "<w:comment w:id=\"+7\" w:author=\"jean luc picard\" w:date=\"2024-01-02T03:04:05Z\">"
      "<w:p w14:paraId=\"A1\"><w:r><w:t>Hello</w:t><w:tab/><w:delText>no</w:delText></w:r></w:p>"
      "<w:p w14:paraId=\"A2\"/><w:p><w:r><w:t>R&amp;D &#x41;</w:t></w:r></w:p><w:p><w:r><w:t>world</w:t></w:r></w:p>"
      "</w:comment>"
      "<w:comment w:id=\"-1\" w:author=\"   \" w:initials=\"XY\"><w:p w14:paraId=\"B1\"><w:r><w:t>b</w:t></w:r></w:p>"
      "</w:comment>"
      "<w:comment w:id=\"18446744073709551616\" w:author=\"stra\xC3\x9F" "e x\"/>"
      "<w:comment w:id=\"3\" w:author=\"\xC3\x9F" "a b c\"><w:p w14:paraId=\"C1\"></w:p><w:p/><w:p></w:p></w:comment>"
      "<w:comment w:id=\"4\"><w:p><w:r><w:t>lost</w:t></w:r></w:p>"
      "<w:comment w:id=\"5\"><w:p w14:paraId=\"E1\"><w:r><w:t>kept</w:t></w:r></w:p></w:comment>"
      "<w:comment w:id=\"6\"><w:p><w:r><w:t>broken</w:t></w:r></w:x>";
  auto got = read_comments_part(part);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].record.id, 7u);
  EXPECT_EQ(got[0].record.initials, "JL");
  EXPECT_EQ(got[0].record.text, "Hello\nR&D A\nworld");
  EXPECT_EQ(got[0].paragraph_ids, (std::vector<std::string>{"A1"}));
  EXPECT_EQ(got[1].record.id, 0u);
  EXPECT_EQ(got[1].record.initials, "XY");
  EXPECT_EQ(got[2].record.initials, "SSB");  // full upper case of the sharp s
  EXPECT_EQ(got[2].record.text, "\n");  // two empty paragraphs; the empty tag adds none
  EXPECT_EQ(got[3].record.id, 5u);
  EXPECT_EQ(initials_from_author("   "), "");
  EXPECT_EQ(initials_from_author("\xE3\x80\x80zoe\xC2\xA0" "doe"), "ZD");

  const std::string ext =
      "<w15:commentsEx><w15:commentEx w15:paraId=\"B1\" w15:paraIdParent=\"A1\" w15:done=\"1\"/>"
      "<w15:commentEx w15:paraId=\"E1\" w15:paraIdParent=\"nowhere\" w15:done=\"True\"/>"
      "<w15:commentEx w15:paraId=\"C1\" w15:done=\"true\"/></w15:commentsEx>";
  got[3].record.parent = 99;
  apply_extended_comments(ext, got);
  EXPECT_EQ(got[1].record.parent, 7u);
  EXPECT_TRUE(got[1].record.resolved);
  EXPECT_FALSE(got[3].record.parent);
  EXPECT_FALSE(got[3].record.resolved);
  EXPECT_TRUE(got[2].record.resolved);
}

TEST(CommentsPart, ImportStoresComments) {
  auto file = testing::make_docx(
      "<w:p><w:commentRangeStart w:id=\"1\"/><w:r><w:t>x</w:t></w:r><w:commentRangeEnd w:id=\"1\"/></w:p>",
      {{"word/comments.xml", "<w:comments><w:comment w:id=\"1\" w:author=\"Ann Lee\"><w:p w14:paraId=\"P\">"
                             "<w:r><w:t>note</w:t></w:r></w:p></w:comment></w:comments>"},
       {"word/commentsExtended.xml", "<w15:commentsEx><w15:commentEx w15:paraId=\"P\" w15:done=\"1\"/>"
                                     "</w15:commentsEx>"}});
  auto imported = import_docx_package(std::move(*open_opc_package(file)));
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->comments.size(), 1u);
  EXPECT_EQ(imported->comments[0].text, "note");
  EXPECT_EQ(imported->comments[0].initials, "AL");
  EXPECT_TRUE(imported->comments[0].resolved);
  // The comment's key is registered: text typed at its range's end stays outside it.
  Doc& doc = *imported->doc;
  EXPECT_EQ(doc.text_style("cmt~1"), Expand::none);
  EXPECT_EQ(doc.text_style("b"), Expand::after);
}

}  // namespace
}  // namespace quillet::carrel
