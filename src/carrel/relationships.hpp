#pragma once
// Readers of OPC relationship parts ("_rels/.rels", "{folder}/_rels/{file}.rels").
// Both read one part's text in one pass and never fail: a fault in the XML
// ends the reading and what was read before it counts. Targets are returned
// as written; turning one into a part name is the caller's business.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet::carrel {

using RelationshipMap = std::unordered_map<std::string, std::string>;

// Id -> Target of every unprefixed "Relationship" element that has both; the
// last element with a given Id wins.
RelationshipMap read_relationships(std::string_view xml);

// The Target of the first relationship whose Type ends with
// "/officeDocument" and that has a Target, with every leading "/" removed.
std::optional<std::string> find_main_document_part(std::string_view xml);

// The name of a part's relationship part: "{folder}/_rels/{file}.rels", or
// "_rels/{name}.rels" when the name has no folder.
std::string relationships_part_name(std::string_view part_name);

}  // namespace quillet::carrel
