#include "ostler/pdf/page_tree.hpp"

#include <gtest/gtest.h>

#include "testing/pdf_writer.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::PdfWriter;
using testing::RevisionOptions;
using testing::XrefStyle;

using testing::byte_span;

// A file whose catalog (1) names page tree root 2; `objects` are (num, body) pairs.
std::string pdf(const std::vector<std::pair<std::uint32_t, std::string>>& objects, XrefStyle style = XrefStyle::Table) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  for (const auto& [num, body] : objects) w.object(num, body);
  w.end_revision(RevisionOptions(style, "/Root 1 0 R"));
  return w.text();
}

TEST(PdfPageTree, InheritanceAndBoxes) {
  const std::string text = pdf({
      {2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Rotate 450 /MediaBox [0 0 600 800] /Resources << /R 1 >> >>"},
      {3, "<< /Type /Page /CropBox [-10 100 700 200] >>"},
      {4, "<< /Type /Page /MediaBox [612 792 0 0] /Rotate 7 0 R /Resources 9 0 R >>"},
      {5, "<< /Type /Page /MediaBox [0 0 0 792] /CropBox 8 0 R >>"},
      {8, "[0 0 10 6 0 R]"},
      {6, "20"},
  });
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  auto pages = doc.pages();
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].media_box, (PdfRect{0, 0, 600, 800}));
  EXPECT_EQ((*pages)[0].crop_box, (PdfRect{0, 100, 600, 200}));
  EXPECT_EQ((*pages)[0].rotate, 450);
  EXPECT_EQ(debug_string(*(*pages)[0].resources), "Dict([([82], Int(1))])");
  EXPECT_EQ((*pages)[1].media_box, (PdfRect{0, 0, 612, 792}));
  EXPECT_EQ((*pages)[1].rotate, 450);  // a referenced /Rotate counts as absent
  EXPECT_EQ(debug_string(*(*pages)[1].resources), "Ref { num: 9, generation: 0 }");
  EXPECT_EQ((*pages)[2].media_box, kDefaultMediaBox);
  EXPECT_EQ((*pages)[2].crop_box, (PdfRect{0, 0, 10, 20}));  // references inside the array resolved
  // Inherited resources are one shared value, not a copy per page (a big
  // /Resources over many small pages must not multiply).
  EXPECT_EQ((*pages)[0].resources.get(), (*pages)[2].resources.get());
  EXPECT_EQ(*doc.page_count(), 3u);
  EXPECT_EQ(doc.page(3).error().message(), "page index 3 out of range");
}

TEST(PdfPageTree, CyclesAndSharedKidsAreWalkedOnce) {
  const std::string text = pdf({
      {2, "<< /Type /Pages /Kids [3 0 R 3 0 R 2 0 R << /Type /Page >> << /Type /Page >>] /Count 9 >>"},
      {3, "<< /Type /Page >>"},
  });
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  auto pages = doc.pages();
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  // 3 once; the root, met again as a kid, is walked once more and adds its two direct pages again.
  EXPECT_EQ(pages->size(), 5u);
  EXPECT_EQ(*doc.page_count(), 9u);
}

TEST(PdfPageTree, DepthLimitAndUntypedNodes) {
  auto chain = [](int levels) {
    std::vector<std::pair<std::uint32_t, std::string>> objects;
    for (int i = 0; i < levels; ++i)
      objects.push_back({static_cast<std::uint32_t>(2 + i), "<< /Kids [" + std::to_string(3 + i) + " 0 R] >>"});
    objects.push_back({static_cast<std::uint32_t>(2 + levels), "<< /Type /Page >>"});
    return pdf(objects);
  };
  const std::string at64 = chain(64), at65 = chain(65);
  EXPECT_EQ(PdfDocument::open(byte_span(at64)).pages()->size(), 1u);
  EXPECT_EQ(PdfDocument::open(byte_span(at65)).pages().error().message(), "page tree too deep");

  const std::string odd = pdf({
      {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count -1 >>"},
      {3, "<< /MediaBox [0 0 1 1] >>"},
      {4, "<< /Kids [5 0 R] >>"},
      {5, "<< /Type /Page >>"},
  });
  const PdfDocument doc = PdfDocument::open(byte_span(odd));
  EXPECT_EQ(doc.pages()->size(), 1u);
  EXPECT_EQ(*doc.page_count(), 4294967295u);

  const std::pair<std::string, std::string_view> errors[] = {
      {pdf({{2, "<< /Type /Pages /Count 1 >>"}}), "/Pages node missing /Kids"},
      {pdf({{2, "<< /Type /Pages /Kids [7 0 R] /Count 1 >>"}}), "object 7 0 R not in xref"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(PdfDocument::open(byte_span(text)).pages().error().message(), message);
  PdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  EXPECT_EQ(PdfDocument::open(byte_span(w.text())).pages().error().message(), "catalog missing /Pages");
  PdfWriter n;
  n.object(1, "<< >>");
  n.end_revision(RevisionOptions(XrefStyle::Table, ""));
  EXPECT_EQ(PdfDocument::open(byte_span(n.text())).page_count().error().message(), "trailer missing /Root");
  EXPECT_EQ(PdfDocument::open(byte_span(pdf({{2, "<< /Type /Pages /Kids [] /Count 2 0 R >>"}}))).page_count().error().message(),
            "page tree root missing /Count");
}

TEST(PdfPageTree, RectHelpers) {
  const PdfObject rect = PdfObject::array({PdfObject::integer(612), PdfObject::real(792), PdfObject::integer(0), PdfObject::integer(0)});
  EXPECT_EQ(rect_from_object(&rect), (PdfRect{0, 0, 612, 792}));
  const PdfObject three = PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(612)});
  EXPECT_FALSE(rect_from_object(&three));
  const PdfObject with_ref = PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(1), PdfObject::ref(1, 0)});
  EXPECT_FALSE(rect_from_object(&with_ref));
  EXPECT_FALSE(rect_from_object(nullptr));
}

}  // namespace
}  // namespace quillet::ostler::pdf
