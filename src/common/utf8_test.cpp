#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace quillet::common {
namespace {

bool valid(std::string_view s) { return valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(Utf8, StrictCheckAndLossyText) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain ascii text, long enough for the fast path", true, "plain ascii text, long enough for the fast path"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"a\xff" "b", false, "a" + r + "b"},
      {"\xc0\x80", false, r + r},  // overlong: neither byte starts a valid sequence
      {"\xe2\x82" "A", false, r + "A"},  // a cut-short sequence is one replacement
      {"\xf0\x9f\x98", false, r},
      {"\xed\xa0\x80", false, r + r + r},  // surrogate: ED A0 is no valid start
      {"\xf4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xe2\x82\xe2\x82\xac", false, r + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
}  // namespace quillet::common

namespace quillet::common {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xaf", "x"},  // U+00A0, U+3000, U+202F
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // U+200B is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},  // stops at bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out);
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));
}

}  // namespace
}  // namespace quillet::common
