#include "ostler/byte_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace quillet::ostler {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void expect_truncated(const MetadataError& e, std::uint64_t need, std::uint64_t available) {
  EXPECT_EQ(e.kind(), MetadataError::Kind::Truncated);
  EXPECT_EQ(e.need(), need);
  EXPECT_EQ(e.available(), available);
}

TEST(MetadataError, TextForms) {
  EXPECT_EQ(MetadataError::io("disk gone").to_string(), "I/O error: disk gone");
  EXPECT_EQ(MetadataError::format("bad").to_string(), "format error: bad");
  EXPECT_EQ(MetadataError::truncated(4, 3).to_string(), "truncated: need 4 bytes, only 3 available");
  EXPECT_EQ(MetadataError::unsupported("LZW").to_string(), "unsupported: LZW");
  EXPECT_EQ(MetadataError::cycle(18446744073709551615u).to_string(),
            "cycle detected at offset 18446744073709551615");
  EXPECT_EQ(offset_overflow().to_string(), "format error: offset overflow");
  EXPECT_EQ(offset_overflow().message().size(), 15u);
}

TEST(ByteReader, ReadsBothByteOrders) {
  const std::array<std::uint8_t, 8> b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteReader r(b);
  EXPECT_EQ(*r.read_u16_be(), 0x0102);
  EXPECT_EQ(*r.read_u16_le(), 0x0403);
  EXPECT_EQ(r.position(), 4u);
  r.seek(0);
  EXPECT_EQ(*r.read_u32_be(), 0x01020304u);
  EXPECT_EQ(*r.read_u32_le(), 0x08070605u);
  r.seek(0);
  EXPECT_EQ(*r.read_u64_be(), 0x0102030405060708u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(*r.read_u16_at(6, true), 0x0708);
  EXPECT_EQ(*r.read_u16_at(6, false), 0x0807);
  EXPECT_EQ(*r.read_u32_at(1, true), 0x02030405u);
  EXPECT_EQ(*r.read_u32_at(1, false), 0x05040302u);
  EXPECT_EQ(r.position(), 8u);  // absolute reads leave the cursor

  const std::array<std::uint8_t, 4> neg{0xFE, 0xFF, 0xFF, 0xFF};
  ByteReader n(neg);
  EXPECT_EQ(*n.read_i32_le(), -2);
}

TEST(ByteReader, EmptyInput) {
  ByteReader r(Bytes{});
  EXPECT_EQ(r.remaining(), 0u);
  expect_truncated(r.read_u8().error(), 1, 0);
  expect_truncated(r.read_u32_be().error(), 4, 0);
  auto empty = r.read_bytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Each sequential read with too few bytes left: the error and an unchanged position.
TEST(ByteReader, ShortReadsLeaveThePosition) {
  const std::array<std::uint8_t, 5> b{1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t need;
    std::uint64_t available;
    MetadataError (*read)(ByteReader&);
  };
  const Case cases[] = {
      {"u16_be", 4, 2, 1, [](ByteReader& r) { return r.read_u16_be().error(); }},
      {"u16_le", 4, 2, 1, [](ByteReader& r) { return r.read_u16_le().error(); }},
      {"u32_be", 2, 4, 3, [](ByteReader& r) { return r.read_u32_be().error(); }},
      {"u32_le", 2, 4, 3, [](ByteReader& r) { return r.read_u32_le().error(); }},
      {"i32_le", 3, 4, 2, [](ByteReader& r) { return r.read_i32_le().error(); }},
      {"u64_be", 0, 8, 5, [](ByteReader& r) { return r.read_u64_be().error(); }},
      {"bytes", 1, 9, 4, [](ByteReader& r) { return r.read_bytes(9).error(); }},
      {"u8 at end", 5, 1, 0, [](ByteReader& r) { return r.read_u8().error(); }},
      {"skip", 3, 3, 2, [](ByteReader& r) { return r.skip(3).error(); }},
      {"past end", 100, 4, 0, [](ByteReader& r) { return r.read_u32_le().error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(b);
    r.seek(c.start);
    expect_truncated(c.read(r), c.need, c.available);
    EXPECT_EQ(r.position(), c.start);
  }
}

TEST(ByteReader, ThreeBytesLeftThenShorterReadSucceeds) {
  const std::array<std::uint8_t, 3> b{0x34, 0x12, 0xFF};
  ByteReader r(b);
  expect_truncated(r.read_u32_le().error(), 4, 3);
  EXPECT_EQ(*r.read_u16_le(), 0x1234);
  EXPECT_EQ(*r.read_u8(), 0xFF);
}

TEST(ByteReader, SeekBeyondEnd) {
  const std::array<std::uint8_t, 4> b{};
  ByteReader r(b);
  r.seek(kMax);
  EXPECT_EQ(r.remaining(), 0u);
  expect_truncated(r.read_u8().error(), 1, 0);
  expect_truncated(r.skip(1).error(), 1, 0);
  EXPECT_TRUE(r.skip(0).has_value());
  // kMax + 2 wraps: the overflow check comes first.
  EXPECT_EQ(r.read_u16_be().error(), offset_overflow());
}

TEST(ByteReader, OverflowComesBeforeTruncation) {
  const std::array<std::uint8_t, 4> b{};
  ByteReader r(b);
  r.seek(2);
  EXPECT_EQ(r.read_bytes(kMax - 1).error(), offset_overflow());
  EXPECT_EQ(r.position(), 2u);
  expect_truncated(r.read_bytes(kMax - 2).error(), kMax - 2, 2);  // fits in 64 bits, just too long
  EXPECT_EQ(r.read_u16_at(kMax, false).error(), offset_overflow());
  EXPECT_EQ(r.read_u32_at(kMax - 3, true).error(), offset_overflow());
  expect_truncated(r.read_u32_at(kMax - 4, true).error(), 4, 0);
}

TEST(ByteReader, AbsoluteReadsAtTheEdge) {
  const std::array<std::uint8_t, 4> b{1, 2, 3, 4};
  ByteReader r(b);
  expect_truncated(r.read_u16_at(3, true).error(), 2, 1);
  expect_truncated(r.read_u32_at(9, false).error(), 4, 0);
  EXPECT_EQ(*r.read_u32_at(0, true), 0x01020304u);
}

TEST(ByteReader, ReadBytesIsAView) {
  const std::vector<std::uint8_t> b{9, 8, 7, 6};
  ByteReader r(b);
  ASSERT_TRUE(r.skip(1).has_value());
  auto s = r.read_bytes(3);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->data(), b.data() + 1);
  EXPECT_EQ(s->size(), 3u);
  auto end = r.read_bytes(0);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(r.position(), 4u);
}

}  // namespace
}  // namespace quillet::ostler
