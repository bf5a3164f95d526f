#include "ostler/pdf/javascript.hpp"

#include "ostler/pdf/page_tree.hpp"

namespace quillet::ostler::pdf {

namespace {

bool is_javascript_action(const PdfObject& action) {
  const PdfObject* s = PdfDict::get(action, "S");
  return s != nullptr && action.dict_of() != nullptr && s->is_name("JavaScript");
}

// Resolves `value` and tests it for a JavaScript action.
MetadataResult<bool> action_is_javascript(const PdfDocument& doc, const PdfObject& value) {
  auto resolved = doc.resolve(value);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return is_javascript_action(*resolved);
}

}  // namespace

MetadataResult<bool> additional_actions_have_javascript(const PdfDocument& doc, const PdfObject& aa) {
  auto resolved = doc.resolve(aa);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const PdfDict* dict = resolved->dict_of();
  if (dict == nullptr) return false;
  for (const auto& entry : dict->entries) {
    auto js = action_is_javascript(doc, entry.value);
    if (!js || *js) return js;
  }
  return false;
}

MetadataResult<bool> form_fields_have_javascript(const PdfDocument& doc, const PdfArray& fields, std::uint32_t level,
                                                 std::unordered_set<std::uint32_t>& visited) {
  for (const PdfObject& field : fields) {
    if (const PdfRef* ref = field.as_ref(); ref != nullptr && !visited.insert(ref->num).second) continue;
    auto resolved = doc.resolve(field);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->dict_of() == nullptr) continue;
    if (const PdfObject* a = PdfDict::get(*resolved, "A")) {
      auto js = action_is_javascript(doc, *a);
      if (!js || *js) return js;
    }
    if (const PdfObject* aa = PdfDict::get(*resolved, "AA")) {
      auto js = additional_actions_have_javascript(doc, *aa);
      if (!js || *js) return js;
    }
    if (const PdfObject* kids = PdfDict::get(*resolved, "Kids"); kids != nullptr && level < kMaxJavascriptFieldLevel) {
      auto list = doc.resolve(*kids);
      if (!list) return std::unexpected(std::move(list.error()));
      if (const PdfArray* a = list->as_array()) {
        auto js = form_fields_have_javascript(doc, *a, level + 1, visited);
        if (!js || *js) return js;
      }
    }
  }
  return false;
}

MetadataResult<bool> PdfDocument::has_javascript() const {
  const PdfObject* root = PdfDict::get(trailer, "Root");
  if (root == nullptr) return std::unexpected(MetadataError::format("trailer missing /Root"));
  auto catalog = resolve(*root);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (catalog->dict_of() != nullptr) {
    if (const PdfObject* names = PdfDict::get(*catalog, "Names")) {
      auto n = resolve(*names);
      if (!n) return std::unexpected(std::move(n.error()));
      if (n->dict_of() != nullptr && PdfDict::get(*n, "JavaScript") != nullptr) return true;
    }
    if (const PdfObject* open = PdfDict::get(*catalog, "OpenAction")) {
      auto js = action_is_javascript(*this, *open);
      if (!js || *js) return js;
    }
    if (const PdfObject* aa = PdfDict::get(*catalog, "AA")) {
      auto js = additional_actions_have_javascript(*this, *aa);
      if (!js || *js) return js;
    }
    if (const PdfObject* form = PdfDict::get(*catalog, "AcroForm")) {
      auto f = resolve(*form);
      if (!f) return std::unexpected(std::move(f.error()));
      if (const PdfObject* fields = PdfDict::get(*f, "Fields")) {
        auto list = resolve(*fields);
        if (!list) return std::unexpected(std::move(list.error()));
        if (const PdfArray* a = list->as_array()) {
          std::unordered_set<std::uint32_t> visited;
          auto js = form_fields_have_javascript(*this, *a, 0, visited);
          if (!js || *js) return js;
        }
      }
    }
  }
  auto all = pages();
  if (!all) return false;
  for (const PdfPage& page : *all) {
    if (const PdfObject* aa = PdfDict::get(page.page, "AA")) {
      auto js = additional_actions_have_javascript(*this, *aa);
      if (!js || *js) return js;
    }
    const PdfObject* annots = PdfDict::get(page.page, "Annots");
    if (annots == nullptr) continue;
    auto list = resolve(*annots);
    if (!list) return std::unexpected(std::move(list.error()));
    const PdfArray* a = list->as_array();
    if (a == nullptr) continue;
    for (const PdfObject& item : *a) {
      auto annot = resolve(item);
      if (!annot) return std::unexpected(std::move(annot.error()));
      if (annot->dict_of() == nullptr) continue;
      if (const PdfObject* action = PdfDict::get(*annot, "A")) {
        auto js = action_is_javascript(*this, *action);
        if (!js || *js) return js;
      }
      if (const PdfObject* aa = PdfDict::get(*annot, "AA")) {
        auto js = additional_actions_have_javascript(*this, *aa);
        if (!js || *js) return js;
      }
    }
  }
  return false;
}

}  // namespace quillet::ostler::pdf
