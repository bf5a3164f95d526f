#include "ostler/pdf/object.hpp"

#include <charconv>
#include <cmath>

#include "common/utf8.hpp"

namespace quillet::ostler::pdf {

PdfObject::PdfObject() : value(std::in_place_index<9>) {}
PdfObject::PdfObject(Value v) : value(std::move(v)) {}
PdfObject::PdfObject(const PdfObject&) = default;
PdfObject::PdfObject(PdfObject&&) noexcept = default;
PdfObject& PdfObject::operator=(const PdfObject&) = default;
PdfObject& PdfObject::operator=(PdfObject&&) noexcept = default;
PdfObject::~PdfObject() = default;

PdfObject PdfObject::array(PdfArray items) { return PdfObject(Value(std::in_place_index<5>, std::move(items))); }
PdfObject PdfObject::dict(PdfDict d) { return PdfObject(Value(std::in_place_index<6>, std::move(d))); }
PdfObject PdfObject::stream(PdfDict d, std::vector<std::uint8_t> data) {
  return PdfObject(Value(std::in_place_index<7>, PdfStream{std::move(d), std::move(data)}));
}

bool operator==(const PdfObject& a, const PdfObject& b) { return a.value == b.value; }
bool operator==(const PdfDict& a, const PdfDict& b) { return a.entries == b.entries; }

const PdfDict* PdfObject::dict_of() const noexcept {
  if (const auto* d = as_dict()) return d;
  if (const auto* s = as_stream()) return &s->dict;
  return nullptr;
}

std::optional<std::string_view> PdfObject::as_name_text() const noexcept {
  const auto* n = as_name();
  if (n == nullptr || !common::valid_utf8(n->bytes)) return std::nullopt;
  return std::string_view(n->bytes);
}

bool PdfObject::is_name(std::string_view bytes) const noexcept {
  const auto* n = as_name();
  return n != nullptr && n->bytes == bytes;
}

const PdfObject* PdfDict::find(std::string_view key) const noexcept {
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

const PdfObject* PdfDict::get(const PdfObject& object, std::string_view key) noexcept {
  const PdfDict* d = object.dict_of();
  return d != nullptr ? d->find(key) : nullptr;
}

void PdfDict::add(std::string key, PdfObject value) { entries.push_back(PdfDictEntry{std::move(key), std::move(value)}); }

std::string debug_bytes(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

namespace {

std::string debug_u8(const std::vector<std::uint8_t>& bytes) {
  return debug_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void render(std::string& out, const PdfObject& object);

void render_dict(std::string& out, const PdfDict& dict) {
  out += '[';
  bool first = true;
  for (const auto& e : dict.entries) {
    if (!first) out += ", ";
    first = false;
    out += '(';
    out += debug_bytes(e.key);
    out += ", ";
    render(out, e.value);
    out += ')';
  }
  out += ']';
}

void render(std::string& out, const PdfObject& object) {
  switch (object.kind()) {
    case PdfKind::Bool:
      out += *object.as_bool() ? "Bool(true)" : "Bool(false)";
      break;
    case PdfKind::Int:
      out += "Int(" + std::to_string(*object.as_int()) + ")";
      break;
    case PdfKind::Real:
      out += "Real(" + debug_real(*object.as_real()) + ")";
      break;
    case PdfKind::String:
      out += "String(" + debug_bytes(object.as_string()->bytes) + ")";
      break;
    case PdfKind::Name:
      out += "Name(" + debug_bytes(object.as_name()->bytes) + ")";
      break;
    case PdfKind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& item : *object.as_array()) {
        if (!first) out += ", ";
        first = false;
        render(out, item);
      }
      out += "])";
      break;
    }
    case PdfKind::Dict:
      out += "Dict(";
      render_dict(out, *object.as_dict());
      out += ')';
      break;
    case PdfKind::Stream:
      out += "Stream { dict: ";
      render_dict(out, object.as_stream()->dict);
      out += ", data: " + debug_u8(object.as_stream()->data) + " }";
      break;
    case PdfKind::Ref:
      out += "Ref { num: " + std::to_string(object.as_ref()->num) +
             ", generation: " + std::to_string(object.as_ref()->generation) + " }";
      break;
    case PdfKind::Null:
      out += "Null";
      break;
  }
}

}  // namespace

std::string debug_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const double mag = std::fabs(value);
  if (value != 0 && (mag < 1e-4 || mag >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // to_chars writes 1e+16 and 1.5e-05; the debug form is 1e16 and 1.5e-5.
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_string(const PdfObject& object) {
  std::string out;
  render(out, object);
  return out;
}

}  // namespace quillet::ostler::pdf
