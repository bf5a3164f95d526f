#include "ostler/value_items.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

Buf rationals_be(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> items) {
  Buf out;
  for (auto [n, d] : items) {
    for (std::uint32_t v : {n, d}) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
  }
  return out;
}

// `data` must outlive the entry, which views it.
IfdEntry entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count, const Buf& data) {
  IfdEntry e;
  e.tag = tag;
  e.raw_type = type;
  e.field_type = normalize_field_type(type);
  e.count = count;
  e.data = data;
  return e;
}

TEST(ValueItems, Texts) {
  const std::vector<Rational> r{{72, 1}, {3, 2}};
  EXPECT_EQ(format_rational_items(r), (Texts{"72/1", "3/2"}));
  const std::vector<SRational> s{{-3, 2}};
  EXPECT_EQ(format_srational_items(s), (Texts{"-3/2"}));
  const std::vector<double> d{1.5, 2.0, 0.1, -0.0, 1e21, std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(format_f64_items(d), (Texts{"1.5", "2", "0.1", "-0", "1000000000000000000000", "NaN", "-inf"}));
  const std::vector<float> f{1.5f, 0.1f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(format_f32_items(f), (Texts{"1.500000", "0.100000", "inf"}));
  const Buf b{0x0A, 0xFF};
  EXPECT_EQ(format_hex_bytes(b), (Texts{"0a", "ff"}));
  EXPECT_EQ(format_decimal_bytes(b), (Texts{"10", "255"}));
}

TEST(FindTag, Number) {
  const Buf gps = rationals_be({{52, 1}, {30, 1}, {36, 1}});
  const Buf zero_den = rationals_be({{52, 1}, {30, 0}, {0, 0}});
  const Buf two = rationals_be({{52, 1}, {30, 1}});
  const Buf single_zero = rationals_be({{1, 0}});
  const Buf single = rationals_be({{7, 2}});
  const Buf one_short = {0, 1};
  const std::vector<IfdEntry> ifd{entry(2, 5, 3, gps), entry(3, 5, 3, zero_den), entry(4, 5, 2, two),
                                  entry(5, 5, 1, single_zero), entry(6, 5, 1, single), entry(7, 3, 1, one_short)};
  EXPECT_DOUBLE_EQ(*find_tag_number(ifd, 2, true), (52.0 + 30.0 / 60.0) + 36.0 / 3600.0);
  EXPECT_NEAR(*find_tag_number(ifd, 2, true), 52.51, 1e-12);
  EXPECT_EQ(find_tag_number(ifd, 3, true), 52.0);
  EXPECT_EQ(find_tag_number(ifd, 4, true), std::nullopt);
  EXPECT_EQ(find_tag_number(ifd, 5, true), std::nullopt);
  EXPECT_EQ(find_tag_number(ifd, 6, true), 3.5);
  EXPECT_EQ(find_tag_number(ifd, 7, true), std::nullopt);  // a SHORT is no number here
  EXPECT_EQ(find_tag_number(ifd, 99, true), std::nullopt);
}

TEST(FindTag, TextTakesOnlyTheFirstEntry) {
  const Buf canon = {'C', 'a', 'n', 'o', 'n', 0};
  const Buf one_short = {0, 1};
  const std::vector<IfdEntry> ifd{entry(0x010F, 3, 1, one_short), entry(0x010F, 2, 6, canon), entry(0x0110, 2, 6, canon)};
  EXPECT_EQ(find_tag_text(ifd, 0x010F, false), std::nullopt);
  EXPECT_EQ(find_tag_text(ifd, 0x0110, false), "Canon");
  EXPECT_EQ(find_tag_text({}, 0x0110, false), std::nullopt);
}

}  // namespace
}  // namespace quillet::ostler
