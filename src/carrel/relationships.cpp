#include "carrel/relationships.hpp"

#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {
namespace {

// Calls `f(event)` for each "Relationship" start or empty tag until it
// returns false, the input ends or the reader fails.
template <typename F>
void for_each_relationship(std::string_view xml, F&& f) {
  xml::PullReader reader(xml);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == xml::EventKind::eof) return;
    if ((ev->kind == xml::EventKind::start || ev->kind == xml::EventKind::empty) &&
        ev->name() == "Relationship") {
      if (!f(*ev)) return;
    }
  }
}

}  // namespace

RelationshipMap read_relationships(std::string_view xml) {
  RelationshipMap map;
  for_each_relationship(xml, [&](const xml::Event& ev) {
    auto id = xml::xml_attr(ev, "Id");
    auto target = xml::xml_attr(ev, "Target");
    if (id && target) map.insert_or_assign(std::move(*id), std::move(*target));
    return true;
  });
  return map;
}

std::optional<std::string> find_main_document_part(std::string_view xml) {
  constexpr std::string_view suffix = "/officeDocument";
  std::optional<std::string> found;
  for_each_relationship(xml, [&](const xml::Event& ev) {
    auto type = xml::xml_attr(ev, "Type");
    if (!type || !type->ends_with(suffix)) return true;
    auto target = xml::xml_attr(ev, "Target");
    if (!target) return true;
    std::size_t skip = target->find_first_not_of('/');
    found = skip == std::string::npos ? std::string() : target->substr(skip);
    return false;
  });
  return found;
}

std::string relationships_part_name(std::string_view part_name) {
  std::size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part_name) + ".rels";
  return std::string(part_name.substr(0, slash)) + "/_rels/" + std::string(part_name.substr(slash + 1)) + ".rels";
}

}  // namespace quillet::carrel
