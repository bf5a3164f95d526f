#pragma once
// The source tree, for tests and fuzz targets that read its data files:
// $QL_SOURCE_DIR (ctest and scripts/fuzz.sh set it), else the tree this
// header was compiled from.
#include <filesystem>

#include "common/env.hpp"

namespace quillet::testing {

inline std::filesystem::path source_dir() {
  if (auto dir = common::env::get("QL_SOURCE_DIR"); dir && !dir->empty()) return *dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

}  // namespace quillet::testing
