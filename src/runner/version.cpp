#include "runner/version.hpp"

#ifndef QUILLET_VERSION_TEXT
#define QUILLET_VERSION_TEXT "0.1.0 (gunknown)"
#endif

namespace quillet::runner {

std::string_view version_text() { return QUILLET_VERSION_TEXT; }

std::string_view version_number() {
  const std::string_view v = version_text();
  return v.substr(0, v.find(' '));
}

}  // namespace quillet::runner
