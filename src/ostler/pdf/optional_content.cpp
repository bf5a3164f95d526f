#include "ostler/pdf/document.hpp"

namespace quillet::ostler::pdf {

namespace {

// The resolved dictionary under `key`, or none on any failure.
std::optional<PdfObject> resolved_dict(const PdfDocument& doc, const PdfObject& holder, std::string_view key) {
  const PdfObject* v = PdfDict::get(holder, key);
  if (v == nullptr) return std::nullopt;
  auto r = doc.resolve_or_none(*v);
  if (!r || r->dict_of() == nullptr) return std::nullopt;
  return r;
}

template <typename F>
void for_each_ref(const PdfDocument& doc, const PdfObject& holder, std::string_view key, F&& f) {
  const PdfObject* v = PdfDict::get(holder, key);
  if (v == nullptr) return;
  auto r = doc.resolve_or_none(*v);
  if (!r || r->as_array() == nullptr) return;
  for (const PdfObject& item : *r->as_array())
    if (const PdfRef* ref = item.as_ref()) f(ObjectId{ref->num, ref->generation});
}

}  // namespace

std::set<ObjectId> PdfDocument::hidden_ocgs() const {
  std::set<ObjectId> hidden;
  auto catalog = resolved_dict(*this, trailer, "Root");
  if (!catalog) return hidden;
  auto properties = resolved_dict(*this, *catalog, "OCProperties");
  if (!properties) return hidden;
  auto config = resolved_dict(*this, *properties, "D");
  if (!config) return hidden;
  if (const PdfObject* base = PdfDict::get(*config, "BaseState"); base != nullptr && base->is_name("OFF")) {
    for_each_ref(*this, *properties, "OCGs", [&](ObjectId id) { hidden.insert(id); });
    for_each_ref(*this, *config, "ON", [&](ObjectId id) { hidden.erase(id); });
  }
  for_each_ref(*this, *config, "OFF", [&](ObjectId id) { hidden.insert(id); });
  return hidden;
}

}  // namespace quillet::ostler::pdf
