#include "ostler/pdf/annotations.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "ostler/pdf/page_tree.hpp"

namespace quillet::ostler::pdf {

namespace {

constexpr std::string_view kSubtypes[] = {
    "Text",  "Link",  "FreeText",  "Line",           "Square", "Circle", "Polygon", "PolyLine",
    "Highlight", "Underline", "Squiggly", "StrikeOut", "Stamp", "Caret", "Ink", "Popup",
    "FileAttachment", "Sound", "Movie", "Widget", "Screen", "PrinterMark", "TrapNet", "Watermark",
    "3D", "Redact", "RichMedia", "Projection"};

std::optional<std::string> lossy_string(const PdfObject* o) {
  if (o == nullptr || o->as_string() == nullptr) return std::nullopt;
  return common::utf8_lossy(o->as_string()->bytes);
}

double number_or_zero(const PdfObject& o) {
  if (const auto* i = o.as_int()) return static_cast<double>(*i);
  if (const auto* r = o.as_real()) return *r;
  return 0;
}

std::optional<std::string> annotation_target(const PdfDocument& doc, const PdfObject& annot) {
  if (const PdfObject* dest = PdfDict::get(annot, "Dest")) {
    if (dest->as_string() != nullptr) return common::utf8_lossy(dest->as_string()->bytes);
    if (dest->as_name() != nullptr) return common::utf8_lossy(dest->as_name()->bytes);
    return std::nullopt;
  }
  const PdfObject* a = PdfDict::get(annot, "A");
  if (a == nullptr) return std::nullopt;
  auto action = doc.resolve_or_none(*a);
  if (!action) return std::nullopt;
  const PdfObject* s = PdfDict::get(*action, "S");
  const auto type = s != nullptr ? s->as_name_text() : std::nullopt;
  if (!type) return std::nullopt;
  if (*type == "URI") return lossy_string(PdfDict::get(*action, "URI"));
  if (*type == "GoTo") return lossy_string(PdfDict::get(*action, "D"));
  if (*type == "GoToR") return lossy_string(PdfDict::get(*action, "F"));
  return std::nullopt;
}

struct AnnotationBudget {
  std::uint64_t entries = kMaxAnnotationEntries;
  std::uint64_t text = kMaxAnnotationTextBytes;
  bool spent() const { return entries == 0 || text == 0; }
};

std::uint64_t text_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }

MetadataResult<std::vector<PdfAnnotation>> annotations_of(const PdfDocument& doc, const PdfPage& page,
                                                          std::uint64_t index, AnnotationBudget& budget) {
  std::vector<PdfAnnotation> out;
  if (budget.spent()) return out;
  const PdfObject* annots = PdfDict::get(page.page, "Annots");
  if (annots == nullptr) return out;
  auto list = doc.resolve(*annots);
  if (!list) return std::unexpected(std::move(list.error()));
  if (list->as_array() == nullptr) return std::unexpected(MetadataError::format("/Annots is not an array"));
  for (const PdfObject& item : *list->as_array()) {
    if (budget.spent()) break;
    --budget.entries;
    auto annot = doc.resolve(item);
    if (!annot) return std::unexpected(std::move(annot.error()));
    if (annot->dict_of() == nullptr) continue;
    const PdfObject* subtype = PdfDict::get(*annot, "Subtype");
    const auto subtype_text = subtype != nullptr ? subtype->as_name_text() : std::nullopt;
    if (!subtype_text) continue;
    PdfAnnotation a;
    a.page_index = index;
    a.kind = annotation_kind(*subtype_text);
    if (const PdfObject* rect = PdfDict::get(*annot, "Rect"); rect != nullptr && rect->as_array() != nullptr &&
                                                              rect->as_array()->size() == 4) {
      const PdfArray& r = *rect->as_array();
      if (std::all_of(r.begin(), r.end(), [](const PdfObject& o) { return o.as_int() != nullptr || o.as_real() != nullptr; }))
        for (int i = 0; i < 4; ++i) a.rect[i] = number_or_zero(r[static_cast<std::size_t>(i)]);
    }
    a.contents = lossy_string(PdfDict::get(*annot, "Contents"));
    a.name = lossy_string(PdfDict::get(*annot, "NM"));
    a.modified = lossy_string(PdfDict::get(*annot, "M"));
    if (const PdfObject* f = PdfDict::get(*annot, "F"); f != nullptr && f->as_int() != nullptr)
      a.flags = static_cast<std::uint32_t>(*f->as_int());
    if (const PdfObject* c = PdfDict::get(*annot, "C"); c != nullptr && c->as_array() != nullptr)
      a.color = numbers_of_array(*c->as_array());
    if (const PdfObject* b = PdfDict::get(*annot, "Border"); b != nullptr && b->as_array() != nullptr &&
                                                             b->as_array()->size() >= 3) {
      const PdfArray& v = *b->as_array();
      a.border = AnnotationBorder{number_or_zero(v[0]), number_or_zero(v[1]), number_or_zero(v[2])};
    }
    a.target = annotation_target(doc, *annot);
    a.has_appearance = PdfDict::get(*annot, "AP") != nullptr;
    const std::uint64_t text = text_size(a.contents) + text_size(a.name) + text_size(a.modified) + text_size(a.target);
    if (text > budget.text) {
      budget.text = 0;
      break;
    }
    budget.text -= text;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

AnnotationKind annotation_kind(std::string_view subtype) noexcept {
  for (std::size_t i = 0; i < std::size(kSubtypes); ++i)
    if (kSubtypes[i] == subtype) return static_cast<AnnotationKind>(i);
  return AnnotationKind::Other;
}

std::vector<double> numbers_of_array(const PdfArray& items) {
  std::vector<double> out;
  for (const PdfObject& o : items) {
    if (const auto* i = o.as_int())
      out.push_back(static_cast<double>(*i));
    else if (const auto* r = o.as_real())
      out.push_back(*r);
  }
  return out;
}

MetadataResult<std::vector<PdfAnnotation>> PdfDocument::page_annotations(std::uint64_t page_index) const {
  const PdfDocument& doc = *this;
  auto pages = doc.pages();
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (page_index >= pages->size())
    return std::unexpected(MetadataError::format("page " + std::to_string(page_index) + " out of range"));
  AnnotationBudget budget;
  return annotations_of(doc, (*pages)[page_index], page_index, budget);
}

MetadataResult<std::vector<PdfAnnotation>> PdfDocument::annotations() const {
  const PdfDocument& doc = *this;
  auto count = doc.page_count();
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<PdfAnnotation> out;
  if (*count == 0) return out;
  auto pages = doc.pages();
  if (!pages) return std::unexpected(std::move(pages.error()));
  AnnotationBudget budget;
  for (std::uint64_t i = 0; i < *count && !budget.spent(); ++i) {
    if (i >= pages->size()) return std::unexpected(MetadataError::format("page " + std::to_string(i) + " out of range"));
    auto list = annotations_of(doc, (*pages)[i], i, budget);
    if (!list) return std::unexpected(std::move(list.error()));
    out.insert(out.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  return out;
}

}  // namespace quillet::ostler::pdf
