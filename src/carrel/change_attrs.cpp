#include "carrel/change_attrs.hpp"

#include "carrel/numbers.hpp"
#include "xml/helpers.hpp"

namespace quillet::carrel {

TrackedChange read_change_attrs(const xml::Event& element, ChangeKind kind) {
  TrackedChange c;
  c.kind = kind;
  c.author = xml::xml_attr(element, "w:author").value_or("");
  c.date = xml::xml_attr(element, "w:date").value_or("");
  if (auto id = xml::xml_attr(element, "w:id")) c.id = parse_unsigned(*id).value_or(0);
  return c;
}

}  // namespace quillet::carrel
