#pragma once
// Does a document carry JavaScript where a viewer would run it? A
// structural test: the /Names JavaScript tree, the open action, additional
// actions of catalog, fields, pages and annotations, annotation actions.
#include <cstdint>
#include <unordered_set>

#include "ostler/pdf/document.hpp"

namespace quillet::ostler::pdf {

inline constexpr std::uint32_t kMaxJavascriptFieldLevel = 50;

MetadataResult<bool> additional_actions_have_javascript(const PdfDocument& doc, const PdfObject& aa);
// Fields met by reference a second time are not examined again (the same
// object gives the same answer), so shared kids cannot make the walk explode.
MetadataResult<bool> form_fields_have_javascript(const PdfDocument& doc, const PdfArray& fields, std::uint32_t level,
                                                 std::unordered_set<std::uint32_t>& visited);

}  // namespace quillet::ostler::pdf
