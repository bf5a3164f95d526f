#include "ostler/tag_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;

IfdEntry entry(std::uint16_t raw_type, std::uint64_t count, const Buf& data, std::uint16_t tag = 0x0100) {
  IfdEntry e;
  e.data = data;
  e.count = count;
  e.tag = tag;
  e.raw_type = raw_type;
  e.field_type = normalize_field_type(raw_type);
  return e;
}

std::optional<std::string> text_of(const IfdEntry& e, bool be = false) {
  auto v = decode_tag_value(e, be);
  if (!v) return std::nullopt;
  return format_tag_value(*v);
}

TEST(FieldTypes, NormalisationAndWidths) {
  for (std::uint16_t raw : {0, 14, 15, 19, 99, 65535}) EXPECT_EQ(normalize_field_type(raw), 7) << raw;
  for (std::uint16_t raw = 1; raw <= 18; ++raw) {
    if (raw == 14 || raw == 15) continue;
    EXPECT_EQ(normalize_field_type(raw), raw);
    EXPECT_GT(field_type_width(raw), 0u);
  }
  EXPECT_EQ(field_type_width(5), 8u);
  EXPECT_EQ(field_type_width(13), 4u);
  EXPECT_EQ(field_type_width(14), 0u);
}

TEST(ListReaders, StopAtCountOrData) {
  const Buf d = {0, 1, 0, 2, 0, 3};
  EXPECT_EQ(read_u16_list(d, 3, true), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(read_u16_list(d, 2, false), (std::vector<std::uint16_t>{256, 512}));
  EXPECT_EQ(read_u16_list(d, 100, true).size(), 3u);
  EXPECT_EQ(read_u32_list(d, 5, true), (std::vector<std::uint32_t>{0x00010002}));
  EXPECT_TRUE(read_u64_list(d, 1, true).empty());
  EXPECT_EQ(read_i16_list(Buf{0xFF, 0xFE}, 1, true), (std::vector<std::int16_t>{-2}));
  EXPECT_EQ(read_i32_list(Buf{0xFE, 0xFF, 0xFF, 0xFF}, 1, false), (std::vector<std::int32_t>{-2}));
  const Buf r = {0, 0, 0, 3, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 0, 2, 9};
  EXPECT_EQ(read_rational_list(r, 9, true), (std::vector<Rational>{{3, 2}, {0xFFFFFFFD, 2}}));
  EXPECT_EQ(read_srational_list(r, 9, true), (std::vector<SRational>{{3, 2}, {-3, 2}}));
  EXPECT_EQ(xp_text_units(Buf{0x48, 0, 0x69, 0, 7}), (std::vector<std::uint16_t>{0x48, 0x69}));
}

TEST(DecodeTagValue, Singles) {
  auto u16le = decode_tag_value(entry(3, 1, {1, 0}), false);
  ASSERT_TRUE(u16le && kind_of(*u16le) == TagValueKind::U16);
  EXPECT_EQ(std::get<std::uint16_t>(*u16le), 1);
  EXPECT_EQ(std::get<std::uint16_t>(*decode_tag_value(entry(3, 1, {1, 0}), true)), 256);

  auto short_data = decode_tag_value(entry(3, 1, {1}), false);
  ASSERT_TRUE(short_data.has_value());
  EXPECT_EQ(kind_of(*short_data), TagValueKind::U16List);
  EXPECT_EQ(format_tag_value(*short_data), "");

  EXPECT_FALSE(decode_tag_value(entry(1, 1, {}), false).has_value());
  EXPECT_FALSE(decode_tag_value(entry(6, 1, {}), false).has_value());
  EXPECT_EQ(std::get<std::int8_t>(*decode_tag_value(entry(6, 1, {0xFF}), false)), -1);
  EXPECT_EQ(std::get<ByteString>(*decode_tag_value(entry(1, 4, {1, 2}), false)), (ByteString{1, 2}));

  auto slong8 = decode_tag_value(entry(17, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false);
  EXPECT_EQ(std::get<std::int64_t>(*slong8), -1);
  auto slong8s = decode_tag_value(entry(17, 2, Buf(16, 0xFF)), false);
  EXPECT_EQ(kind_of(*slong8s), TagValueKind::U64List);
  EXPECT_EQ(format_tag_value(*slong8s), "18446744073709551615 18446744073709551615");

  auto rationals = decode_tag_value(entry(5, 3, Buf(20, 1)), false);
  EXPECT_EQ(std::get<std::vector<Rational>>(*rationals).size(), 2u);
  for (std::uint16_t raw : {0, 14, 15, 99}) {
    EXPECT_EQ(kind_of(*decode_tag_value(entry(raw, 2, {1, 2}), false)), TagValueKind::Bytes) << raw;
  }
}

TEST(DecodeTagValue, Text) {
  auto s = [](const char* p, std::size_t n) { return Buf(p, p + n); };
  struct Case {
    const char* name;
    Buf data;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"NUL padding", s("Canon\0\0\0", 8), "Canon"},
      {"trailing space", s("  abc  \0", 8), "  abc"},
      {"after NUL ignored", s("abc\0\xFF junk", 9), "abc"},
      {"line feed and no-break space", s("abc \n\xC2\xA0\0", 8), "abc"},
      {"no NUL", s("xyz", 3), "xyz"},
      {"lone 0xFF", s("\xFF", 1), std::nullopt},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(entry(2, 1, c.data)), c.text);
  }
}

TEST(DecodeTagValue, WindowsXpTags) {
  const Buf hi = {'H', 0, 'i', 0, 0, 0, 0xFF, 0xFF, 0x41};
  for (bool be : {false, true}) {
    EXPECT_EQ(text_of(entry(1, 99, hi, 0x9C9F), be), "Hi");
    EXPECT_EQ(text_of(entry(1, 1, hi, 0x9C9B), be), "Hi");
  }
  EXPECT_EQ(text_of(entry(1, 2, {0x00, 0xD8}, 0x9C9C)), "\xEF\xBF\xBD");               // lone high surrogate
  EXPECT_EQ(text_of(entry(1, 4, {0x3D, 0xD8, 0x00, 0xDE}, 0x9C9C)), "\xF0\x9F\x98\x80");  // U+1F600
  EXPECT_EQ(kind_of(*decode_tag_value(entry(7, 9, hi, 0x9C9B), false)), TagValueKind::Bytes);
}

TEST(FormatTagValue, Renderings) {
  struct Case {
    TagValue value;
    std::string text;
  };
  const Case cases[] = {
      {Rational{10, 4}, "10/4"},
      {Rational{10, 5}, "2"},
      {Rational{0, 0}, "undef"},
      {Rational{7, 0}, "7/0"},
      {Rational{0xFFFFFFFF, 1}, "4294967295"},
      {SRational{-6, 3}, "-2"},
      {SRational{std::numeric_limits<std::int32_t>::min(), -1}, "2147483648"},
      {SRational{-7, 0}, "-7/0"},
      {std::vector<Rational>{{10, 4}, {10, 5}, {0, 0}, {7, 0}}, "10/4 10/5 0/0 7/0"},
      {std::vector<SRational>{{-3, 2}}, "-3/2"},
      {1.5f, "1.500000"},
      {0.1, "0.100000"},
      {std::vector<double>{1.5, 2.0, 0.1, -0.0, 1e21}, "1.5 2 0.1 -0 1000000000000000000000"},
      {std::vector<float>{1.5f, 0.1f}, "1.500000 0.100000"},
      {std::vector<double>{std::numeric_limits<double>::infinity()}, "inf"},
      {std::uint8_t{200}, "200"},
      {std::int8_t{-5}, "-5"},
      {std::int64_t{-9}, "-9"},
      {std::vector<std::int16_t>{-1, 2}, "-1 2"},
      {std::vector<std::uint32_t>{}, ""},
      {ByteString{0x0A, 0xFF, 0x00}, "0a ff 00"},
      {std::string("text"), "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_tag_value(c.value), c.text);

  ByteString twenty(20);
  for (std::uint8_t i = 0; i < 20; ++i) twenty[i] = i;
  EXPECT_EQ(format_tag_value(twenty), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ... (20 bytes)");
  twenty.resize(16);
  EXPECT_EQ(format_tag_value(twenty), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
}

}  // namespace
}  // namespace quillet::ostler
