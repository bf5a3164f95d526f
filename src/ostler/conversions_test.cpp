#include "ostler/conversions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ostler/value_text.hpp"

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

Buf bytes(std::string_view s) { return Buf(s.begin(), s.end()); }

TEST(Conversions, TitleCaseWords) {
  struct Case {
    std::string_view text;
    Texts pieces;
  };
  const Case cases[] = {
      {"CANON EOS 5D MARK-II", {"Canon", "Eos", "5d", "MARK-II"}},
      {"AF-S  DX", {"AF-S", "", "DX"}},
      {"eos MARK-II2 nikon", {"Eos", "Mark-ii2", "Nikon"}},
      {"", {""}},
      {"\xC3\x9F" "ER", {"SSer"}},                        // sharp s upper-cases to two letters
      {"\xC3\xA9LAN", {"\xC3\x89lan"}},                   // É
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3", {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"}},  // final sigma
      {"A", {"A"}},
      {"A-", {"A-"}},
      {"ab-", {"Ab-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(title_case_words(c.text), c.pieces) << c.text;
}

TEST(Conversions, UnitsAndValues) {
  const Buf five = {0x00, 0x48, 0x00, 0x69, 0x00};
  EXPECT_EQ(utf16_units(five, true), (std::vector<std::uint16_t>{0x0048, 0x0069}));
  EXPECT_EQ(utf16_units(five, false), (std::vector<std::uint16_t>{0x4800, 0x6900}));
  EXPECT_EQ(utf16be_units_until_nul(Buf{0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), (std::vector<std::uint16_t>{0x41}));
  EXPECT_EQ(utf16be_units_until_nul(Buf{0x00, 0x41, 0x00}), (std::vector<std::uint16_t>{0x41}));

  const Buf seven = {1, 0, 2, 0, 3, 0, 4};
  EXPECT_EQ(read_i16_values(seven, false, 2).size(), 3u);
  EXPECT_EQ(read_i16_values(seven, false, 4), (std::vector<std::int16_t>{1}));
  EXPECT_EQ(read_i16_values(seven, true, 2), (std::vector<std::int16_t>{256, 512, 768}));
  EXPECT_EQ(read_i16_values_range(seven, false, 1, 3), (std::vector<std::int16_t>{2, 3}));
  EXPECT_TRUE(read_i16_values_range(seven, false, 2, 2).empty());
  EXPECT_EQ(read_i16_values_range(seven, false, 2, 9), (std::vector<std::int16_t>{3}));  // stops at the end
  EXPECT_EQ(be_u16_range(seven, 1, 0, 2), (std::vector<std::uint16_t>{0x0002, 0x0003}));
  Buf block(42 + 30, 0);
  block[42] = 0x34;
  block[43] = 0x12;
  block[42 + 28] = 0xFF;
  block[42 + 29] = 0xFF;
  const auto fifteen = le_u16_at_42(block, 0, 15);
  ASSERT_EQ(fifteen.size(), 15u);
  EXPECT_EQ(fifteen.front(), 0x1234);
  EXPECT_EQ(fifteen.back(), 0xFFFF);
  EXPECT_EQ(le_u16_at_42(block, 14, 20).size(), 1u);

  EXPECT_EQ(u16_values_to_strings(std::vector<std::uint16_t>{65535, 0}), (Texts{"65535", "0"}));
  EXPECT_EQ(i16_values_to_strings(std::vector<std::int16_t>{-1, 7}), (Texts{"-1", "7"}));
  EXPECT_EQ(i16_value_texts(Buf{0xFF, 0xFF, 1, 0, 9}, false, 3), (Texts{"-1", "1"}));
  EXPECT_EQ(i16_value_texts(Buf{0xFF, 0xFE}, true, 0), Texts{});
}

TEST(Conversions, ByteFilters) {
  EXPECT_EQ(hex_pairs_to_bytes(bytes("0aZZ1")), Buf{0x0A});
  EXPECT_EQ(hex_pairs_to_bytes(bytes("0aA0+f")), (Buf{0x0A, 0xA0, 0x0F}));
  EXPECT_EQ(hex_pairs_to_bytes(bytes("-1+-f+")), Buf{});
  EXPECT_EQ(nul_separated_fields(std::string_view(" a \0b\0", 6)), (Texts{"a", "b", ""}));
  EXPECT_EQ(nul_separated_fields(""), Texts{""});
  EXPECT_EQ(ascii_digits(bytes("S/N 0123-45")), "012345");
  EXPECT_EQ(invert_bytes(Buf{0x00, 0xF0, 0xFF}), (Buf{0xFF, 0x0F, 0x00}));
}

TEST(ValueText, Renderings) {
  Texts t;
  format_i16_values(Buf{0xFF, 0xFE}, false, 0, 0, 1, t);
  format_i16_values(Buf{0xFF, 0xFE}, true, 0, 0, 1, t);
  format_i16_values(Buf{9, 0xFF, 0xFE, 1}, true, 1, 0, 5, t);  // stops at the end
  EXPECT_EQ(t, (Texts{"-257", "-2", "-2"}));

  t.clear();
  format_rationals(std::vector<Rational>{{1, 3}, {5, 0}, {0, 0}, {4294967295u, 1}}, t);
  EXPECT_EQ(t, (Texts{"0.3333333333", "inf", "undef", "4294967295"}));

  t.clear();
  eighth_steps_text(Buf{0, 255, 56, 48, 1}, t);
  EXPECT_EQ(t, (Texts{"0", "n/a", "1.0", "0.0", "-5.9"}));

  std::string hex = "x";
  hex_text(Buf{}, hex);
  EXPECT_EQ(hex, "x");
  hex_text(Buf{0x0A, 0x1F}, hex);
  EXPECT_EQ(hex, "x0a1f");

  t.clear();
  fourcc_texts(bytes("crx avc1\xFF" "abc  x "), t);
  EXPECT_EQ(t, (Texts{"crx", "avc1", "\xEF\xBF\xBD" "abc", "x"}));

  std::map<std::string, std::string> m{{"Make", "old"}};
  const std::vector<MetadataEntry> entries = {{"Make", "Canon", std::nullopt, "EXIF"},
                                              {"Model", "EOS", std::nullopt, "EXIF"},
                                              {"Make", "Nikon", std::nullopt, "EXIF"}};
  tag_value_map(entries, m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"Make", "Nikon"}, {"Model", "EOS"}}));

  std::vector<std::int16_t> values;
  read_i16_chunks(Buf{1, 0, 2, 0, 3}, false, 2, values);
  read_i16_chunks(Buf{1, 0}, false, 1, values);  // a chunk under 2 reads nothing
  read_i16_range(Buf{1, 0, 2, 0}, false, 1, 4, values);
  EXPECT_EQ(values, (std::vector<std::int16_t>{1, 2, 2}));
}

}  // namespace
}  // namespace quillet::ostler
