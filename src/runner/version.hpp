#pragma once
#include <string_view>

namespace quillet::runner {

// The build version and source revision, e.g. "0.1.0 (gbecfb7d1)".
std::string_view version_text();
// The release number alone, e.g. "0.1.0".
std::string_view version_number();

}  // namespace quillet::runner
