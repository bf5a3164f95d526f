#pragma once
#include <string>

namespace quillet::runner {

// The built-in OpenAPI 3.1.0 description of the runner's routes, built on
// first use with the program's version filled in; the same text for the
// life of the process.
const std::string& api_description();

}  // namespace quillet::runner
