#pragma once
// A tracked-change element's "w:author", "w:date" and "w:id" (unsigned
// decimal, 0 when missing or unreadable) with the kind it stands for.
#include "carrel/records.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {

TrackedChange read_change_attrs(const xml::Event& element, ChangeKind kind);

}  // namespace quillet::carrel
