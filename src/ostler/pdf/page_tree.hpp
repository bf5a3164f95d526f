#pragma once
// The page tree as a list of leaf pages, each with its inherited attributes
// (MediaBox, CropBox, Rotate, Resources) settled. Kids met twice by
// reference are walked once, so shared and cyclic trees end; depth is
// bounded by kMaxPageTreeDepth.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ostler/pdf/document.hpp"
#include "ostler/pdf/object.hpp"

namespace quillet::ostler::pdf {

inline constexpr std::uint32_t kMaxPageTreeDepth = 64;

struct PdfRect {
  double llx = 0;
  double lly = 0;
  double urx = 0;
  double ury = 0;
  friend bool operator==(const PdfRect&, const PdfRect&) = default;
};

inline constexpr PdfRect kDefaultMediaBox{0, 0, 612, 792};

// Resources are shared, not copied: a large /Resources on a /Pages node
// would otherwise be duplicated into every page below it.
struct PdfPage {
  PdfObject page;
  std::shared_ptr<const PdfObject> resources;
  PdfRect media_box;
  PdfRect crop_box;
  std::int64_t rotate = 0;
};

struct InheritedPageAttributes {
  std::optional<PdfRect> media_box;
  std::optional<PdfRect> crop_box;
  std::optional<std::int64_t> rotate;
  std::shared_ptr<const PdfObject> resources;
};

// An Array of exactly four numbers as a normalized rectangle; anything else
// (a reference included) gives none.
std::optional<PdfRect> rect_from_object(const PdfObject* object);
// Every Ref element resolved; one that fails stays the Ref.
PdfArray resolve_array_elements(const PdfArray& items, const PdfDocument& doc);
// The rectangle under `key`, following a reference to it and references inside it.
std::optional<PdfRect> read_rect_entry(const PdfObject& dict, const PdfDocument& doc, std::string_view key);
MetadataResult<void> walk_page_tree(const PdfDocument& doc, const PdfObject& node,
                                    const InheritedPageAttributes& inherited, std::vector<PdfPage>& out,
                                    std::uint32_t depth, std::unordered_set<std::uint32_t>& visited);
// The catalog's /Pages, resolved (shared by the page readers).
MetadataResult<PdfObject> page_tree_root(const PdfDocument& doc);

}  // namespace quillet::ostler::pdf
