#include "ostler/pdf/forms.hpp"

#include <algorithm>
#include <charconv>

#include "common/utf8.hpp"

namespace quillet::ostler::pdf {

namespace {

std::optional<std::string> lossy_string(const PdfObject* o) {
  if (o == nullptr || o->as_string() == nullptr) return std::nullopt;
  return common::utf8_lossy(o->as_string()->bytes);
}

FormFieldType type_of_name(const PdfObject& name) {
  if (name.is_name("Tx")) return FormFieldType::Text;
  if (name.is_name("Btn")) return FormFieldType::Button;
  if (name.is_name("Ch")) return FormFieldType::Choice;
  if (name.is_name("Sig")) return FormFieldType::Signature;
  return FormFieldType::Other;
}

}  // namespace

std::optional<std::string> pdf_object_text(const PdfObject* object) {
  if (object == nullptr) return std::nullopt;
  switch (object->kind()) {
    case PdfKind::Bool: return std::string(*object->as_bool() ? "true" : "false");
    case PdfKind::Int: return std::to_string(*object->as_int());
    case PdfKind::Real: {
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, *object->as_real(), std::chars_format::fixed);
      if (r.ec != std::errc()) return std::nullopt;
      return std::string(buf, r.ptr);
    }
    case PdfKind::String: return common::utf8_lossy(object->as_string()->bytes);
    case PdfKind::Name: return common::utf8_lossy(object->as_name()->bytes);
    default: return std::nullopt;
  }
}

std::optional<std::string> option_text(const PdfObject& element) {
  if (element.as_string() != nullptr) return common::utf8_lossy(element.as_string()->bytes);
  if (const PdfArray* a = element.as_array(); a != nullptr && a->size() > 1) return lossy_string(&(*a)[1]);
  return std::nullopt;
}

std::vector<std::string> option_texts(const PdfArray& items) {
  std::vector<std::string> out;
  for (const PdfObject& item : items)
    if (auto t = option_text(item)) out.push_back(std::move(*t));
  return out;
}

MetadataResult<std::variant<PdfFormField, FormFieldSkipped>> read_form_field(
    const PdfDocument& doc, const PdfObject& field, const std::string& parent_name,
    std::optional<FormFieldType> parent_type, std::uint32_t depth, FormFieldBudget& budget) {
  if (depth > kMaxFormFieldDepth || budget.remaining == 0) return FormFieldSkipped{};
  --budget.remaining;
  PdfFormField f;
  const PdfObject* ft = PdfDict::get(field, "FT");
  f.field_type = ft != nullptr && ft->as_name() != nullptr ? type_of_name(*ft) : parent_type.value_or(FormFieldType::Other);
  f.partial_name = lossy_string(PdfDict::get(field, "T"));
  if (!f.partial_name)
    f.full_name = parent_name;
  else if (parent_name.empty())
    f.full_name = *f.partial_name;
  else
    f.full_name = parent_name + "." + *f.partial_name;
  f.value = pdf_object_text(PdfDict::get(field, "V"));
  f.default_value = pdf_object_text(PdfDict::get(field, "DV"));
  if (const PdfObject* ff = PdfDict::get(field, "Ff"); ff != nullptr && ff->as_int() != nullptr)
    f.flags = static_cast<std::uint32_t>(*ff->as_int());
  if (const PdfObject* opt = PdfDict::get(field, "Opt"); opt != nullptr && opt->as_array() != nullptr)
    f.options = option_texts(*opt->as_array());
  if (const PdfObject* rect = PdfDict::get(field, "Rect"); rect != nullptr && rect->as_array() != nullptr &&
                                                           rect->as_array()->size() == 4) {
    std::array<double, 4> r{};
    bool ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const PdfObject& e = (*rect->as_array())[i];
      if (const auto* n = e.as_int())
        r[i] = static_cast<double>(*n);
      else if (const auto* d = e.as_real())
        r[i] = *d;
      else
        ok = false;
    }
    if (ok) f.rect = r;
  }
  std::uint64_t text = f.full_name.size() + f.partial_name.value_or("").size() + f.value.value_or("").size() +
                       f.default_value.value_or("").size();
  for (const auto& o : f.options) text += o.size();
  if (text > budget.text_remaining) {
    // Out of text: this field and everything after it are left out.
    budget.remaining = 0;
    budget.text_remaining = 0;
    return FormFieldSkipped{};
  }
  budget.text_remaining -= text;
  const PdfObject* kids = PdfDict::get(field, "Kids");
  if (kids != nullptr && kids->as_array() != nullptr) {
    for (const PdfObject& kid : *kids->as_array()) {
      if (budget.remaining == 0) break;
      auto resolved = doc.resolve(kid);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      if (resolved->dict_of() != nullptr) {
        const PdfObject* subtype = PdfDict::get(*resolved, "Subtype");
        if (subtype != nullptr && subtype->is_name("Widget") && PdfDict::get(*resolved, "T") == nullptr &&
            PdfDict::get(*resolved, "Kids") == nullptr)
          continue;
      }
      auto child = read_form_field(doc, *resolved, f.full_name, f.field_type, depth + 1, budget);
      if (!child) return child;
      if (auto* c = std::get_if<PdfFormField>(&*child)) f.kids.push_back(std::move(*c));
    }
  }
  return f;
}

MetadataResult<std::optional<PdfAcroForm>> PdfDocument::acro_form() const {
  const PdfObject* root = PdfDict::get(trailer, "Root");
  if (root == nullptr) return std::unexpected(MetadataError::format("trailer missing /Root"));
  auto catalog = resolve(*root);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const PdfObject* form = PdfDict::get(*catalog, "AcroForm");
  if (form == nullptr) return std::optional<PdfAcroForm>();
  auto resolved = resolve(*form);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  PdfAcroForm out;
  if (resolved->dict_of() == nullptr) return std::optional(std::move(out));
  if (const PdfObject* na = PdfDict::get(*resolved, "NeedAppearances"); na != nullptr && na->as_bool() != nullptr)
    out.need_appearances = *na->as_bool();
  if (const PdfObject* sf = PdfDict::get(*resolved, "SigFlags"); sf != nullptr && sf->as_int() != nullptr)
    out.sig_flags = static_cast<std::uint32_t>(*sf->as_int());
  const PdfObject* fields = PdfDict::get(*resolved, "Fields");
  if (fields != nullptr && fields->as_array() != nullptr) {
    FormFieldBudget budget;
    for (const PdfObject& item : *fields->as_array()) {
      if (budget.remaining == 0) break;
      auto field = resolve(item);
      if (!field) return std::unexpected(std::move(field.error()));
      auto read = read_form_field(*this, *field, "", std::nullopt, 0, budget);
      if (!read) return std::unexpected(std::move(read.error()));
      if (auto* f = std::get_if<PdfFormField>(&*read)) out.fields.push_back(std::move(*f));
    }
  }
  return std::optional(std::move(out));
}

}  // namespace quillet::ostler::pdf
