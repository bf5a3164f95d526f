#include "ostler/tiff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/tiff_builder.hpp"

namespace quillet::ostler {
namespace {

using testing::TiffBuilder;
using testing::TiffEntrySpec;
using Buf = std::vector<std::uint8_t>;

Buf text(const std::string& s) { return Buf(s.begin(), s.end()); }

void expect_truncated(const MetadataError& e, std::uint64_t need, std::uint64_t available) {
  EXPECT_EQ(e.kind(), MetadataError::Kind::Truncated) << e.to_string();
  EXPECT_EQ(e.need(), need);
  EXPECT_EQ(e.available(), available);
}

TEST(TiffHeader, AcceptsEveryMagicInBothOrders) {
  for (bool be : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(be) + std::to_string(big));
      TiffBuilder b(be, big);
      b.set_first_ifd(0x1234);
      auto h = parse_tiff_header(b.bytes());
      ASSERT_TRUE(h.has_value()) << h.error().to_string();
      EXPECT_EQ(h->big_endian, be);
      EXPECT_EQ(h->bigtiff, big);
      EXPECT_EQ(h->first_ifd_offset, 0x1234u);
    }
  }
  for (const char* raw : {"IIRO\x08\0\0\0", "IIRS\x08\0\0\0", "IIU\0\x08\0\0\0", "MMOR\0\0\0\x08"}) {
    auto h = parse_tiff_header(Buf(raw, raw + 8));
    ASSERT_TRUE(h.has_value()) << raw;
    EXPECT_EQ(h->first_ifd_offset, 8u);
    EXPECT_FALSE(h->bigtiff);
  }
}

TEST(TiffHeader, Refusals) {
  struct Case {
    const char* name;
    Buf bytes;
    std::string text;
  };
  const Case cases[] = {
      {"seven bytes", text(std::string("II*\0\x08\0\0", 7)), "truncated: need 8 bytes, only 7 available"},
      {"mixed marks", text(std::string("IM*\0\x08\0\0\0", 8)), "format error: invalid TIFF byte order marker"},
      {"lower case", text(std::string("ii*\0\x08\0\0\0", 8)), "format error: invalid TIFF byte order marker"},
      {"magic 44", text(std::string("II,\0\x08\0\0\0", 8)),
       "format error: invalid TIFF magic number: 44 (expected 42 or 43)"},
      {"BigTIFF offset size 4", text(std::string("MM\0+\0\x04\0\0\0\0\0\0\0\0\0\x10", 16)),
       "format error: BigTIFF offset size must be 8, got 4"},
      {"short BigTIFF", text(std::string("II+\0\x08\0\0\0\0\0\0\0", 12)), "truncated: need 16 bytes, only 12 available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parse_tiff_header(c.bytes);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().to_string(), c.text);
  }
}

// Inline versus out-of-entry values, both layouts and byte orders.
TEST(ReadIfd, InlineRuleAndValues) {
  for (bool be : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(be) + std::to_string(big));
      TiffBuilder b(be, big);
      const Buf two_shorts = {0, 1, 0, 2};
      const Buf three_shorts = {0, 1, 0, 2, 0, 3};
      const Buf rational = {0, 0, 0, 72, 0, 0, 0, 1};
      const auto o = b.add_ifd({{0x0100, 3, 2, two_shorts},
                                {0x0101, 3, 3, three_shorts},
                                {0x011A, 5, 1, rational},
                                {0x010F, 200, 5, text("Canon")}});
      b.set_first_ifd(o);
      auto ifd = read_ifd(b.bytes(), o, be, big);
      ASSERT_TRUE(ifd.has_value()) << ifd.error().to_string();
      ASSERT_EQ(ifd->entries.size(), 4u);
      EXPECT_EQ(ifd->offset, o);
      EXPECT_EQ(ifd->next_ifd_offset, 0u);
      const auto& e = ifd->entries;
      EXPECT_EQ(e[0].tag, 0x0100);
      EXPECT_TRUE(e[0].is_inline);
      EXPECT_EQ(Buf(e[0].data.begin(), e[0].data.end()), two_shorts);
      EXPECT_EQ(e[1].is_inline, big);  // 6 bytes fit only BigTIFF's field
      EXPECT_EQ(Buf(e[1].data.begin(), e[1].data.end()), three_shorts);
      EXPECT_EQ(e[2].is_inline, big);
      EXPECT_EQ(Buf(e[2].data.begin(), e[2].data.end()), rational);
      EXPECT_EQ(e[3].raw_type, 200);
      EXPECT_EQ(e[3].field_type, 7);
      EXPECT_EQ(e[3].count, 5u);
      EXPECT_EQ(Buf(e[3].data.begin(), e[3].data.end()), text("Canon"));
    }
  }
}

TEST(ReadIfd, UnknownTypesAreUndefinedBytes) {
  for (std::uint16_t raw : {0, 14, 15, 200, 65535}) {
    TiffBuilder b(false);
    const auto o = b.add_ifd({{1, raw, 3, {7, 8, 9}}});
    auto ifd = read_ifd(b.bytes(), o, false, false);
    ASSERT_TRUE(ifd.has_value());
    EXPECT_EQ(ifd->entries[0].field_type, 7);
    EXPECT_EQ(ifd->entries[0].data.size(), 3u);
    EXPECT_TRUE(ifd->entries[0].is_inline);
  }
}

TEST(ReadIfd, ValueOffsets) {
  TiffBuilder b(false);
  // A value starting inside the buffer but running past its end is cut.
  const auto o = b.add_ifd({{1, 7, 100, {}, 8}});
  const auto len = b.bytes().size();
  auto ifd = read_ifd(b.bytes(), o, false, false);
  ASSERT_TRUE(ifd.has_value());
  EXPECT_EQ(ifd->entries[0].data.size(), len - 8);
  EXPECT_FALSE(ifd->entries[0].is_inline);

  // An offset equal to the buffer length fails the entry, and a strict read the directory.
  TiffBuilder c(true);
  const auto o2 = c.add_ifd({{1, 3, 1, {0, 5}}, {2, 4, 3, {}, 0}});
  c.patch(o2 + 2 + 12 + 8, c.u32(static_cast<std::uint32_t>(c.bytes().size())));
  auto bad = read_ifd(c.bytes(), o2, true, false);
  ASSERT_FALSE(bad.has_value());
  expect_truncated(bad.error(), 12, 0);
  auto lenient = parse_ifd_entries(c.bytes(), o2, true, false);
  ASSERT_TRUE(lenient.has_value());
  ASSERT_EQ(lenient->entries.size(), 1u);
  EXPECT_EQ(lenient->entries[0].tag, 1);
}

// Counts whose byte length overflows: the value is an out-of-entry view, cut at the end.
TEST(ReadIfd, HugeCounts) {
  TiffBuilder big(false, true);
  const auto o = big.add_ifd({{1, 5, std::numeric_limits<std::uint64_t>::max(), {}, 16}});
  auto ifd = read_ifd(big.bytes(), o, false, true);
  ASSERT_TRUE(ifd.has_value()) << ifd.error().to_string();
  EXPECT_EQ(ifd->entries[0].data.size(), big.bytes().size() - 16);
  EXPECT_FALSE(ifd->entries[0].is_inline);

  TiffBuilder classic(true);
  const auto o2 = classic.add_ifd({{1, 12, 0xFFFFFFFFu, {}, 8}});
  auto ifd2 = read_ifd(classic.bytes(), o2, true, false);
  ASSERT_TRUE(ifd2.has_value());
  EXPECT_EQ(ifd2->entries[0].count, 0xFFFFFFFFu);
  EXPECT_EQ(ifd2->entries[0].data.size(), classic.bytes().size() - 8);
}

TEST(ReadIfd, DirectoryLimits) {
  TiffBuilder b(false);
  const auto o = b.add_ifd({{1, 3, 1, {1, 0}}});

  // Count 10001 against 10000.
  Buf many = b.bytes();
  many[o] = 0x11;
  many[o + 1] = 0x27;
  auto e = read_ifd(many, o, false, false);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "format error: IFD entry count 10001 exceeds maximum 10000");
  EXPECT_FALSE(parse_ifd_entries(many, o, false, false).has_value());

  // A table that does not fit.
  Buf cut(b.bytes().begin(), b.bytes().begin() + static_cast<std::ptrdiff_t>(o + 2 + 11));
  auto t = read_ifd(cut, o, false, false);
  ASSERT_FALSE(t.has_value());
  expect_truncated(t.error(), 12, 11);
  EXPECT_FALSE(parse_ifd_entries(cut, o, false, false).has_value());

  // The last entry ends exactly at the buffer end: no next offset, no error.
  Buf exact(b.bytes().begin(), b.bytes().begin() + static_cast<std::ptrdiff_t>(o + 2 + 12));
  auto x = read_ifd(exact, o, false, false);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->next_ifd_offset, 0u);

  // Offsets at or past the end, and ones that wrap.
  const std::uint64_t len = b.bytes().size();
  expect_truncated(read_ifd(b.bytes(), len - 1, false, false).error(), 2, 1);
  expect_truncated(read_ifd(b.bytes(), len + 50, false, false).error(), 2, 0);
  expect_truncated(read_ifd(b.bytes(), std::numeric_limits<std::uint64_t>::max() - 3, false, true).error(), 8, 0);
  EXPECT_FALSE(parse_ifd_entries(b.bytes(), len, false, false).has_value());
}

TEST(ReadIfd, WithBase) {
  // A maker note whose offsets count from its own start at 8 in the buffer.
  TiffBuilder b(false);
  const Buf payload = {1, 2, 3, 4, 5, 6};
  const auto value_at = b.append(payload);  // 8
  const auto o = b.add_ifd({{0x10, 7, 6, {}, 0}});
  auto ifd = read_ifd_with_base(b.bytes(), o, false, static_cast<std::int64_t>(value_at));
  ASSERT_TRUE(ifd.has_value());
  EXPECT_EQ(Buf(ifd->entries[0].data.begin(), ifd->entries[0].data.end()), payload);

  // A negative base moves back; one that lands outside fails the entry.
  TiffBuilder c(true);
  c.append(payload);
  const auto o2 = c.add_ifd({{0x10, 7, 6, {}, 108}});
  auto back = read_ifd_with_base(c.bytes(), o2, true, -100);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Buf(back->entries[0].data.begin(), back->entries[0].data.end()), payload);
  auto wrapped = read_ifd_with_base(c.bytes(), o2, true, -200);
  ASSERT_FALSE(wrapped.has_value());
  expect_truncated(wrapped.error(), 6, 0);
}

TEST(ReadIfdChain, FollowsLinksAndStops) {
  for (bool big : {false, true}) {
    TiffBuilder b(true, big);
    const auto a = b.add_ifd({{1, 3, 1, {0, 1}}});
    const auto c = b.add_ifd({{2, 3, 1, {0, 2}}});
    b.set_next_ifd(a, c);
    b.set_first_ifd(a);
    auto chain = read_ifd_chain(b.bytes(), a, true, big);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].entries[0].tag, 2);

    b.set_next_ifd(c, a);  // IFD1 -> IFD0
    EXPECT_EQ(read_ifd_chain(b.bytes(), a, true, big).size(), 2u);

    b.set_next_ifd(c, c);  // IFD1 -> itself
    EXPECT_EQ(read_ifd_chain(b.bytes(), a, true, big).size(), 2u);

    b.set_next_ifd(c, b.bytes().size() + 4);  // a link past the end ends the chain
    EXPECT_EQ(read_ifd_chain(b.bytes(), a, true, big).size(), 2u);
  }
  EXPECT_TRUE(read_ifd_chain({}, 8, false, false).empty());
  EXPECT_TRUE(read_ifd_chain({}, 0, false, false).empty());
}

TEST(ReadIfdChain, StopsAtOneHundred) {
  TiffBuilder b(false);
  std::uint64_t prev = 0;
  for (int i = 0; i < 150; ++i) {
    const auto o = b.add_ifd({{static_cast<std::uint16_t>(i), 3, 1, {0, 0}}});
    if (i == 0) b.set_first_ifd(o);
    else b.set_next_ifd(prev, o);
    prev = o;
  }
  auto chain = read_ifd_chain(b.bytes(), 8, false, false);
  ASSERT_EQ(chain.size(), 100u);
  EXPECT_EQ(chain.back().entries[0].tag, 99);
}

}  // namespace
}  // namespace quillet::ostler
