#include "xml/helpers.hpp"

#include "common/utf8.hpp"

namespace quillet::xml {

std::optional<std::string> xml_attr(const Event& element, std::string_view qualified_name) {
  auto it = element.attributes(true);
  std::expected<Attribute, XmlError> a;
  while (it.next(a)) {
    if (!a || a->name != qualified_name) continue;
    if (!common::valid_utf8(a->raw_value)) return std::nullopt;
    auto v = a->normalized_value();
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  return std::nullopt;
}

std::string_view local_name(std::string_view qualified_name) {
  const std::size_t colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

namespace {

bool toggle(const Event& element, bool off_is_false) {
  auto v = xml_attr(element, "w:val");
  if (!v) return true;
  if (*v == "0" || *v == "none" || *v == "false") return false;
  return !(off_is_false && *v == "off");
}

}  // namespace

bool val_toggle(const Event& element) { return toggle(element, true); }

bool val_toggle_no_off(const Event& element) { return toggle(element, false); }

std::expected<std::string, XmlError> resolve_entity(std::string_view name) {
  if (!name.empty() && name[0] == '#') return resolve_reference(name);
  if (!common::valid_utf8(name))
    return std::unexpected(XmlError(ErrorKind::invalid_reference, 0, "entity name is not UTF-8"));
  if (auto r = resolve_reference(name)) return r;
  std::string out;
  out.reserve(name.size() + 2);
  out += '&';
  out += name;
  out += ';';
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillet::xml
