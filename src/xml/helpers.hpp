#pragma once
// Small operations on Office XML elements: reading one attribute, the Word
// on/off convention of "w:val", references and escaping. Names compare byte
// for byte as written, prefix included ("w:val"); prefixes are never resolved
// to namespaces. None of these keep state.
#include <optional>
#include <string>
#include <string_view>

#include "xml/pull_reader.hpp"

namespace quillet::xml {

// The normalized value of the first attribute named `qualified_name` of a
// start or empty-element tag (duplicate-name check on; malformed attributes
// skipped). None when missing, when its value is not UTF-8, or when it holds
// a reference other than a character reference or one of the five
// predefined entities.
std::optional<std::string> xml_attr(const Event& element, std::string_view qualified_name);

// The part of a qualified name after its first ":" ("w:val" gives "val"),
// or the whole name when it has none.
std::string_view local_name(std::string_view qualified_name);

// Word's toggle: no "w:val" gives true; "0", "off", "none" and "false" give
// false; anything else true.
bool val_toggle(const Event& element);
// The same, except "off" gives true.
bool val_toggle_no_off(const Event& element);

// The text a general reference event stands for: character references and
// the five predefined entities resolved; any other name comes back as
// written ("&" name ";"), so no entity is ever expanded. A malformed
// character reference or a name that is not UTF-8 fails.
std::expected<std::string, XmlError> resolve_entity(std::string_view name);

// Escapes "&", "<", ">", double quote and apostrophe for attribute values
// and character data.
std::string xml_escape(std::string_view text);

}  // namespace quillet::xml
