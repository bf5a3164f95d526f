// Test data locations and the pinned template clock (tests only).
#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/source_dir.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillet::runner::constrained::testsupport {

inline std::filesystem::path source_dir() { return quillet::testing::source_dir(); }

// Reads a file; a missing file fails the calling test with what to do.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing test data " << path
                  << " (run scripts/bootstrap.sh to install the npm test packages)";
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden renders' clock: Saturday 2026-03-14 09:26:53.
inline std::tm pinned_time() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 26;
  tm.tm_sec = 53;
  std::tm copy = tm;
  timegm(&copy);  // fills weekday and day of year
  tm.tm_wday = copy.tm_wday;
  tm.tm_yday = copy.tm_yday;
  return tm;
}

// A token text table of the given texts; ids listed in `specials` are
// special tokens.
inline std::shared_ptr<const tokenizer::TokenTextTable> make_table(const std::vector<std::string>& texts,
                                                                   const std::vector<std::uint32_t>& specials = {}) {
  auto t = std::make_shared<tokenizer::TokenTextTable>();
  t->offsets.push_back(0);
  for (const auto& s : texts) {
    t->bytes += s;
    t->offsets.push_back(static_cast<std::uint32_t>(t->bytes.size()));
    t->special.push_back(false);
  }
  for (auto id : specials) t->special[id] = true;
  return t;
}

}  // namespace quillet::runner::constrained::testsupport
