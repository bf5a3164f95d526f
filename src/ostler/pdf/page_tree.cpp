#include "ostler/pdf/page_tree.hpp"

#include <algorithm>
#include <cmath>

namespace quillet::ostler::pdf {

namespace {

MetadataError fail(std::string message) { return MetadataError::format(std::move(message)); }

std::optional<double> number_of(const PdfObject& o) {
  if (const auto* i = o.as_int()) return static_cast<double>(*i);
  if (const auto* r = o.as_real()) return *r;
  return std::nullopt;
}

bool has_extent(double a, double b) { return !(a == b) && !std::isnan(a) && !std::isnan(b); }

}  // namespace

std::optional<PdfRect> rect_from_object(const PdfObject* object) {
  if (object == nullptr || object->as_array() == nullptr || object->as_array()->size() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    auto n = number_of((*object->as_array())[static_cast<std::size_t>(i)]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return PdfRect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

PdfArray resolve_array_elements(const PdfArray& items, const PdfDocument& doc) {
  PdfArray out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (item.as_ref() != nullptr) {
      auto r = doc.resolve(item);
      out.push_back(r ? std::move(*r) : item);
    } else {
      out.push_back(item);
    }
  }
  return out;
}

std::optional<PdfRect> read_rect_entry(const PdfObject& dict, const PdfDocument& doc, std::string_view key) {
  const PdfObject* value = PdfDict::get(dict, key);
  if (value == nullptr) return std::nullopt;
  PdfObject resolved;
  if (value->as_ref() != nullptr) {
    auto r = doc.resolve(*value);
    if (!r) return std::nullopt;
    resolved = std::move(*r);
  } else {
    resolved = *value;
  }
  if (const PdfArray* a = resolved.as_array();
      a != nullptr && std::any_of(a->begin(), a->end(), [](const PdfObject& o) { return o.as_ref() != nullptr; }))
    resolved = PdfObject::array(resolve_array_elements(*a, doc));
  return rect_from_object(&resolved);
}

MetadataResult<PdfObject> page_tree_root(const PdfDocument& doc) {
  const PdfObject* root = PdfDict::get(doc.trailer, "Root");
  if (root == nullptr) return std::unexpected(fail("trailer missing /Root"));
  auto catalog = doc.resolve(*root);
  if (!catalog) return catalog;
  const PdfObject* pages = PdfDict::get(*catalog, "Pages");
  if (pages == nullptr) return std::unexpected(fail("catalog missing /Pages"));
  return doc.resolve(*pages);
}

MetadataResult<void> walk_page_tree(const PdfDocument& doc, const PdfObject& node,
                                    const InheritedPageAttributes& inherited, std::vector<PdfPage>& out,
                                    std::uint32_t depth, std::unordered_set<std::uint32_t>& visited) {
  if (depth > kMaxPageTreeDepth) return std::unexpected(fail("page tree too deep"));
  std::optional<std::string_view> type;
  if (const PdfObject* t = PdfDict::get(node, "Type")) type = t->as_name_text();

  InheritedPageAttributes mine;
  mine.media_box = read_rect_entry(node, doc, "MediaBox");
  if (!mine.media_box) mine.media_box = inherited.media_box;
  mine.crop_box = read_rect_entry(node, doc, "CropBox");
  if (!mine.crop_box) mine.crop_box = inherited.crop_box;
  const PdfObject* rotate = PdfDict::get(node, "Rotate");
  mine.rotate = rotate != nullptr && rotate->as_int() != nullptr ? std::optional(*rotate->as_int()) : inherited.rotate;
  const PdfObject* resources = PdfDict::get(node, "Resources");
  mine.resources = resources != nullptr ? std::make_shared<const PdfObject>(*resources) : inherited.resources;

  if (type == "Page") {
    PdfPage page;
    page.media_box = mine.media_box && has_extent(mine.media_box->urx, mine.media_box->llx) &&
                             has_extent(mine.media_box->ury, mine.media_box->lly)
                         ? *mine.media_box
                         : kDefaultMediaBox;
    PdfRect crop = mine.crop_box.value_or(page.media_box);
    const PdfRect& m = page.media_box;
    if (m.urx - m.llx < crop.urx - crop.llx) {
      crop.llx = m.llx;
      crop.urx = m.urx;
    }
    if (m.ury - m.lly < crop.ury - crop.lly) {
      crop.lly = m.lly;
      crop.ury = m.ury;
    }
    page.crop_box = crop;
    page.rotate = mine.rotate.value_or(0);
    page.resources = std::move(mine.resources);
    page.page = node;
    out.push_back(std::move(page));
    return {};
  }
  const PdfObject* kids = PdfDict::get(node, "Kids");
  if (type == "Pages" && (kids == nullptr || kids->as_array() == nullptr))
    return std::unexpected(fail("/Pages node missing /Kids"));
  if (kids == nullptr || kids->as_array() == nullptr) return {};
  for (const PdfObject& kid : *kids->as_array()) {
    if (const PdfRef* ref = kid.as_ref()) {
      if (!visited.insert(ref->num).second) continue;
    }
    auto resolved = doc.resolve(kid);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto walked = walk_page_tree(doc, *resolved, mine, out, depth + 1, visited);
    if (!walked) return walked;
  }
  return {};
}

MetadataResult<std::uint32_t> PdfDocument::page_count() const {
  auto root = page_tree_root(*this);
  if (!root) return std::unexpected(std::move(root.error()));
  const PdfObject* count = PdfDict::get(*root, "Count");
  if (count == nullptr || count->as_int() == nullptr) return std::unexpected(fail("page tree root missing /Count"));
  return static_cast<std::uint32_t>(*count->as_int());
}

MetadataResult<std::vector<PdfPage>> PdfDocument::pages() const {
  auto root = page_tree_root(*this);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<PdfPage> out;
  std::unordered_set<std::uint32_t> visited;
  auto walked = walk_page_tree(*this, *root, {}, out, 0, visited);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

MetadataResult<PdfPage> PdfDocument::page(std::uint32_t index) const {
  auto all = pages();
  if (!all) return std::unexpected(std::move(all.error()));
  if (index >= all->size()) return std::unexpected(fail("page index " + std::to_string(index) + " out of range"));
  return std::move((*all)[index]);
}

}  // namespace quillet::ostler::pdf
