// JavaScript detection, hidden optional content, annotations and form fields.
#include <gtest/gtest.h>

#include "ostler/pdf/annotations.hpp"
#include "ostler/pdf/forms.hpp"
#include "ostler/pdf/javascript.hpp"
#include "testing/pdf_writer.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::PdfWriter;
using testing::RevisionOptions;
using testing::XrefStyle;

using testing::byte_span;

// Catalog 1 with extra entries, page tree 2 with one page 3 (extra page entries), plus objects.
std::string pdf(const std::string& catalog, const std::string& page,
                const std::vector<std::pair<std::uint32_t, std::string>>& objects = {}) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page " + page + " >>");
  for (const auto& [num, body] : objects) w.object(num, body);
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  return w.text();
}

std::string js_answer(const std::string& text) {
  auto r = PdfDocument::open(byte_span(text)).has_javascript();
  return r ? (*r ? "true" : "false") : r.error().message();
}

TEST(PdfJavascript, Places) {
  const std::pair<std::string, std::string> cases[] = {
      {pdf("", ""), "false"},
      {pdf("/Names << /JavaScript << /Names [] >> >>", ""), "true"},
      {pdf("/OpenAction [3 0 R /Fit]", ""), "false"},
      {pdf("/OpenAction << /S /JavaScript /JS (x) >>", ""), "true"},
      {pdf("/OpenAction << /S /Launch /Next << /S /JavaScript >> >>", ""), "false"},
      {pdf("", "/Annots [<< /Subtype /Link /A 9 0 R >>]", {{9, "<< /S /JavaScript >>"}}), "true"},
      {pdf("", "/AA << /O << /S /JavaScript >> >>"), "true"},
      {pdf("/AcroForm << /Fields [5 0 R] >>", "",
           {{5, "<< /Kids [6 0 R] >>"}, {6, "<< /Kids [7 0 R] >>"}, {7, "<< /AA << /K << /S /JavaScript >> >> >>"}}),
       "true"},
      {pdf("/AA 12 0 R", ""), "object 12 0 R not in xref"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(js_answer(text), expected);

  // A page tree too deep for the walk answers false.
  std::vector<std::pair<std::uint32_t, std::string>> deep;
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  for (int i = 0; i < 70; ++i) w.object(2 + i, "<< /Kids [" + std::to_string(3 + i) + " 0 R] >>");
  w.object(72, "<< /Type /Page >>");
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  EXPECT_EQ(js_answer(w.text()), "false");
}

// Kids that repeat the same field at every level: every field is examined once.
TEST(PdfJavascript, SharedFieldsAreExaminedOnce) {
  std::vector<std::pair<std::uint32_t, std::string>> objects;
  for (int i = 0; i < 49; ++i) {
    const std::string kid = std::to_string(11 + i) + " 0 R ";
    objects.push_back({static_cast<std::uint32_t>(10 + i), "<< /Kids [" + kid + kid + kid + kid + "] >>"});
  }
  objects.push_back({59, "<< /T (leaf) >>"});
  EXPECT_EQ(js_answer(pdf("/AcroForm << /Fields [10 0 R 10 0 R] >>", "", objects)), "false");
}

TEST(PdfOptionalContent, HiddenGroups) {
  auto hidden = [](const std::string& oc) {
    const std::string text = pdf("/OCProperties " + oc, "", {{20, "[8 0 R << /Name (x) >>]"}});
    std::string out;
    for (const ObjectId& id : PdfDocument::open(byte_span(text)).hidden_ocgs())
      out += std::to_string(id.num) + "." + std::to_string(id.generation) + " ";
    return out;
  };
  EXPECT_EQ(hidden("<< >>"), "");
  EXPECT_EQ(hidden("<< /OCGs [5 0 R 6 0 R 7 0 R] /D << /BaseState /OFF /ON [6 0 R] >> >>"), "5.0 7.0 ");
  EXPECT_EQ(hidden("<< /OCGs [5 0 R 6 0 R] /D << /BaseState /OFF /ON [6 0 R] /OFF [6 0 R] >> >>"), "5.0 6.0 ");
  EXPECT_EQ(hidden("<< /OCGs [8 0 R] /D << /OFF [8 0 R] /ON [8 0 R] >> >>"), "8.0 ");
  EXPECT_EQ(hidden("<< /D << /OFF 20 0 R >> >>"), "8.0 ");
  EXPECT_EQ(PdfDocument::open(byte_span(pdf("", ""))).hidden_ocgs().size(), 0u);
}

TEST(PdfAnnotations, Fields) {
  const std::string text = pdf("", "/Annots 9 0 R",
                               {{9, "[10 0 R 11 0 R 12 0 R 13 0 R 14 0 R 5]"},
                                {10, "<< /Subtype /Link /Rect [100 200 50 20] /A << /S /URI /URI (http://example.test/) >> "
                                     "/Border [0 0 1 [3]] /C [1 0 0] /F 4 /AP << >> >>"},
                                {11, "<< /Subtype /Link /Dest (chapter1) /A << /S /URI /URI (x) >> /Rect 7 0 R /F 4.0 >>"},
                                {12, "<< /Subtype /Link /Dest [3 0 R /XYZ 0 0 0] /Border [0 1] /C [] >>"},
                                {13, "<< /Subtype /FooBar /Contents <FEFF0041> /NM (n) /M (D:2024) >>"},
                                {14, "<< /Subtype (Text) >>"}});
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  auto list = doc.annotations();
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_EQ(list->size(), 4u);
  const PdfAnnotation& link = (*list)[0];
  EXPECT_EQ(link.kind, AnnotationKind::Link);
  EXPECT_EQ(link.target, std::optional<std::string>("http://example.test/"));
  EXPECT_EQ(std::vector<double>(link.rect, link.rect + 4), (std::vector<double>{100, 200, 50, 20}));
  EXPECT_EQ(link.border, (AnnotationBorder{0, 0, 1}));
  EXPECT_EQ(link.color, (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(link.flags, 4u);
  EXPECT_TRUE(link.has_appearance);
  EXPECT_EQ((*list)[1].target, std::optional<std::string>("chapter1"));
  EXPECT_EQ(std::vector<double>((*list)[1].rect, (*list)[1].rect + 4), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ((*list)[1].flags, 0u);
  EXPECT_FALSE((*list)[2].target.has_value());
  EXPECT_FALSE((*list)[2].border.has_value());
  EXPECT_EQ((*list)[2].color, std::vector<double>{});
  EXPECT_EQ((*list)[3].kind, AnnotationKind::Other);
  EXPECT_EQ((*list)[3].contents, std::optional<std::string>(std::string("\xEF\xBF\xBD\xEF\xBF\xBD\x00" "A", 8)));
  EXPECT_EQ((*list)[3].name, std::optional<std::string>("n"));
  EXPECT_EQ(annotation_kind("3D"), AnnotationKind::ThreeD);
  EXPECT_EQ(annotation_kind("Projection"), AnnotationKind::Projection);

  EXPECT_EQ(PdfDocument::open(byte_span(pdf("", "/Annots 9 0 R", {{9, "<< >>"}}))).annotations().error().message(),
            "/Annots is not an array");
  EXPECT_TRUE(PdfDocument::open(byte_span(pdf("", ""))).page_annotations(0)->empty());
  EXPECT_EQ(PdfDocument::open(byte_span(pdf("", ""))).page_annotations(1).error().message(), "page 1 out of range");
  PdfWriter two;
  two.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  two.object(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>").object(3, "<< /Type /Page >>").object(4, "<< /Type /Page >>");
  two.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  EXPECT_EQ(PdfDocument::open(byte_span(two.text())).annotations().error().message(), "page 2 out of range");
}

TEST(PdfAnnotations, SharedAndRepeatedEntriesStopAtTheCaps) {
  // 150 pages share one /Annots array of 10,000 entries (one real annotation):
  // the walk examines 1,000,000 entries, then stops.
  PdfWriter shared;
  shared.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < 150; ++i) {
    kids += std::to_string(100 + i) + " 0 R ";
    shared.object(static_cast<std::uint32_t>(100 + i), "<< /Type /Page /Annots 5 0 R >>");
  }
  shared.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count 150 >>");
  std::string entries = "[6 0 R";
  for (int i = 1; i < 10'000; ++i) entries += " null";
  shared.object(5, entries + "]").object(6, "<< /Subtype /Text >>");
  shared.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  const std::string shared_text = shared.text();
  auto many = PdfDocument::open(byte_span(shared_text)).annotations();
  ASSERT_TRUE(many.has_value()) << many.error().to_string();
  EXPECT_EQ(many->size(), kMaxAnnotationEntries / 10'000);
  EXPECT_EQ(many->back().page_index, kMaxAnnotationEntries / 10'000 - 1);

  // One big annotation listed 2,000 times: kept text stops at its cap.
  const std::string big(64 << 10, 'c');
  std::string annots;
  for (int i = 0; i < 2000; ++i) annots += "7 0 R ";
  const std::string text = pdf("", "/Annots [" + annots + "]", {{7, "<< /Subtype /Text /Contents (" + big + ") >>"}});
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  for (const auto& list : {doc.annotations(), doc.page_annotations(0)}) {
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ(list->size(), kMaxAnnotationTextBytes / big.size());
  }
}

TEST(PdfForms, Tree) {
  const std::string text = pdf(
      "/AcroForm 20 0 R", "",
      {{20, "<< /Fields [21 0 R 24 0 R 25 0 R] /SigFlags 3 /NeedAppearances true >>"},
       {21, "<< /T (person) /Kids [<< /T (name) /FT /Tx /V (Ann) >> 22 0 R] >>"},
       {22, "<< /T (box) /FT /Btn /V /Yes /DV 1.0 /Kids [<< /Subtype /Widget >> << /Subtype /Widget /T (w) >> << /V 12 0 R >>] "
            "/Opt [(Red) [(g) (Green)] /Blue] /Rect [1 2 3 4] /Ff 7 >>"},
       {24, "<< /Kids [<< /T (x) >>] >>"},
       {25, "5"}});
  auto form = PdfDocument::open(byte_span(text)).acro_form();
  ASSERT_TRUE(form.has_value()) << form.error().to_string();
  ASSERT_TRUE(form->has_value());
  const PdfAcroForm& f = **form;
  EXPECT_EQ(f.sig_flags, 3u);
  EXPECT_TRUE(f.need_appearances);
  ASSERT_EQ(f.fields.size(), 3u);
  const PdfFormField& person = f.fields[0];
  EXPECT_EQ(person.full_name, "person");
  EXPECT_EQ(person.field_type, FormFieldType::Other);
  ASSERT_EQ(person.kids.size(), 2u);
  EXPECT_EQ(person.kids[0].full_name, "person.name");
  EXPECT_EQ(person.kids[0].field_type, FormFieldType::Text);
  EXPECT_EQ(person.kids[0].value, std::optional<std::string>("Ann"));
  const PdfFormField& box = person.kids[1];
  EXPECT_EQ(box.value, std::optional<std::string>("Yes"));
  EXPECT_EQ(box.default_value, std::optional<std::string>("1"));
  EXPECT_EQ(box.options, (std::vector<std::string>{"Red", "Green"}));
  EXPECT_EQ(box.flags, 7u);
  EXPECT_EQ(box.rect, (std::array<double, 4>{1, 2, 3, 4}));
  ASSERT_EQ(box.kids.size(), 2u);  // the bare widget is skipped; the named widget is a field
  EXPECT_EQ(box.kids[0].full_name, "person.box.w");
  EXPECT_EQ(box.kids[0].field_type, FormFieldType::Button);
  EXPECT_FALSE(box.kids[1].value.has_value());
  EXPECT_EQ(f.fields[1].full_name, "");
  EXPECT_EQ(f.fields[1].kids[0].full_name, "x");
  EXPECT_EQ(f.fields[2].full_name, "");  // not a dictionary: a bare field

  EXPECT_FALSE(PdfDocument::open(byte_span(pdf("", ""))).acro_form()->has_value());
  EXPECT_EQ(PdfDocument::open(byte_span(pdf("/AcroForm 30 0 R", ""))).acro_form().error().message(),
            "object 30 0 R not in xref");
  EXPECT_EQ(pdf_object_text(nullptr), std::nullopt);
  const PdfObject r = PdfObject::real(1.5), b = PdfObject::boolean(false), n = PdfObject::null();
  EXPECT_EQ(pdf_object_text(&r), std::optional<std::string>("1.5"));
  EXPECT_EQ(pdf_object_text(&b), std::optional<std::string>("false"));
  EXPECT_EQ(pdf_object_text(&n), std::nullopt);
}

TEST(PdfForms, DepthAndFieldCaps) {
  // 52 nested fields: levels 0 to 50 are read.
  std::vector<std::pair<std::uint32_t, std::string>> chain;
  for (int i = 0; i < 52; ++i)
    chain.push_back({static_cast<std::uint32_t>(10 + i),
                     "<< /T (f) " + (i < 51 ? "/Kids [" + std::to_string(11 + i) + " 0 R]" : std::string()) + " >>"});
  auto form = PdfDocument::open(byte_span(pdf("/AcroForm << /Fields [10 0 R] >>", "", chain))).acro_form();
  ASSERT_TRUE(form.has_value());
  int depth = 0;
  for (const PdfFormField* f = &(*form)->fields[0]; !f->kids.empty(); f = &f->kids[0]) ++depth;
  EXPECT_EQ(depth, 50);

  // Kids repeated at every level: 4^49 paths; the read stops at the field cap.
  std::vector<std::pair<std::uint32_t, std::string>> bomb;
  for (int i = 0; i < 49; ++i) {
    const std::string kid = std::to_string(11 + i) + " 0 R ";
    bomb.push_back({static_cast<std::uint32_t>(10 + i), "<< /T (k) /Kids [" + kid + kid + kid + kid + "] >>"});
  }
  bomb.push_back({59, "<< /T (leaf) >>"});
  auto capped = PdfDocument::open(byte_span(pdf("/AcroForm << /Fields [10 0 R 10 0 R] >>", "", bomb))).acro_form();
  ASSERT_TRUE(capped.has_value()) << capped.error().to_string();
  std::function<std::uint64_t(const PdfFormField&)> count = [&](const PdfFormField& f) {
    std::uint64_t n = 1;
    for (const auto& k : f.kids) n += count(k);
    return n;
  };
  std::uint64_t total = 0;
  for (const auto& f : (*capped)->fields) total += count(f);
  EXPECT_EQ(total, kMaxFormFields);

  // One long name over many repeated kids: each kid's full name repeats it,
  // so the read stops at the text cap, not after 128 MiB of names.
  const std::string long_name(64 << 10, 'n');
  std::string kids;
  for (int i = 0; i < 2000; ++i) kids += "11 0 R ";
  auto wide = PdfDocument::open(byte_span(pdf("/AcroForm << /Fields [10 0 R] >>", "",
                                              {{10, "<< /T (" + long_name + ") /Kids [" + kids + "] >>"},
                                               {11, "<< /T (a) /V (v) >>"}})))
                  .acro_form();
  ASSERT_TRUE(wide.has_value()) << wide.error().to_string();
  ASSERT_EQ((*wide)->fields.size(), 1u);
  const auto& under = (*wide)->fields[0].kids;
  ASSERT_FALSE(under.empty());
  EXPECT_EQ(under[0].full_name, long_name + ".a");
  // The root keeps its name twice (full and partial); each kid "<name>.a", "a" and "v".
  EXPECT_EQ(under.size(), (kMaxFormTextBytes - 2 * long_name.size()) / (long_name.size() + 4));
}

}  // namespace
}  // namespace quillet::ostler::pdf
