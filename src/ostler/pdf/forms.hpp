#pragma once
// The interactive form (/AcroForm) as a tree of fields with their fully
// qualified names. A field listed under two parents is read under both, so
// the walk is bounded twice: kMaxFormFieldDepth levels, and at most
// kMaxFormFields fields read in one call (kids past that are left out),
// which keeps kids repeated at every level from growing exponentially.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostler/pdf/document.hpp"

namespace quillet::ostler::pdf {

inline constexpr std::uint32_t kMaxFormFieldDepth = 50;
inline constexpr std::uint32_t kMaxFormFields = 100'000;
// Text kept per call (names, values, options). Full names repeat their
// parents' names, so repeated kids under a long name would otherwise
// multiply a small file into gigabytes.
inline constexpr std::uint64_t kMaxFormTextBytes = 64ull << 20;

enum class FormFieldType : std::uint8_t { Text, Button, Choice, Signature, Other };

struct PdfFormField {
  std::string full_name;
  std::optional<std::string> partial_name;
  FormFieldType field_type = FormFieldType::Other;
  std::uint32_t flags = 0;
  std::optional<std::string> value;
  std::optional<std::string> default_value;
  std::vector<std::string> options;
  std::optional<std::array<double, 4>> rect;
  std::vector<PdfFormField> kids;
};

struct PdfAcroForm {
  std::vector<PdfFormField> fields;
  std::uint32_t sig_flags = 0;
  bool need_appearances = false;
};

// A field past the depth bound or the field budget: dropped by its parent.
struct FormFieldSkipped {};

// Fields and text bytes still to be read in one call.
struct FormFieldBudget {
  std::uint32_t remaining = kMaxFormFields;
  std::uint64_t text_remaining = kMaxFormTextBytes;
};

MetadataResult<std::variant<PdfFormField, FormFieldSkipped>> read_form_field(
    const PdfDocument& doc, const PdfObject& field, const std::string& parent_name,
    std::optional<FormFieldType> parent_type, std::uint32_t depth, FormFieldBudget& budget);
std::optional<std::string> pdf_object_text(const PdfObject* object);
std::optional<std::string> option_text(const PdfObject& element);
std::vector<std::string> option_texts(const PdfArray& items);

}  // namespace quillet::ostler::pdf
