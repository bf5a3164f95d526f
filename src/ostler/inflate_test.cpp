#include "ostler/inflate.hpp"

#include <gtest/gtest.h>

#include "testing/deflate.hpp"

namespace quillet::ostler {
namespace {

Bytes span_of(const std::vector<std::uint8_t>& v) { return Bytes(v.data(), v.size()); }

TEST(Inflate, RoundTripAndChargesBudget) {
  const auto packed = testing::zlib_compress("hello, hello, hello");
  DecodeBudget budget(100);
  auto out = inflate_zlib(span_of(packed), &budget);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(std::string(out->begin(), out->end()), "hello, hello, hello");
  EXPECT_EQ(budget.remaining(), 100u - 19u);
}

TEST(Inflate, BadAndTruncatedStreamsFail) {
  const std::vector<std::uint8_t> garbage = {0x12, 0x34, 0x56};
  auto bad = inflate_zlib(span_of(garbage));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MetadataError::Kind::Format);
  EXPECT_EQ(bad.error().message().rfind("FlateDecode failed: ", 0), 0u) << bad.error().message();

  auto packed = testing::zlib_compress(std::string(1000, 'x'));
  packed.resize(packed.size() - 3);
  auto cut = inflate_zlib(span_of(packed));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message().rfind("FlateDecode failed: ", 0), 0u);

  auto empty = inflate_zlib(Bytes{});
  EXPECT_FALSE(empty.has_value());
}

TEST(Inflate, StopsAtTheBudget) {
  const auto packed = testing::zlib_zeros(5000);
  DecodeBudget exact(5000);
  auto fits = inflate_zlib(span_of(packed), &exact);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 5000u);
  EXPECT_EQ(exact.remaining(), 0u);

  DecodeBudget short_budget(4999);
  auto over = inflate_zlib(span_of(packed), &short_budget);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "FlateDecode failed: decoded data exceeds the limit of 4999 bytes");
  EXPECT_EQ(short_budget.remaining(), 4999u);  // a failed decode charges nothing
}

// A 1 GiB bomb (about 1 MiB of deflate data) stops at the 256 MiB stream cap.
TEST(Inflate, GigabyteBombStopsAtTheStreamCap) {
  const auto bomb = testing::zlib_zeros(std::uint64_t{1} << 30);
  auto out = inflate_zlib(span_of(bomb));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "FlateDecode failed: decoded data exceeds the limit of " + std::to_string(kMaxDecodedStreamBytes) + " bytes");
}

TEST(Inflate, OutputLimitIsTheSmallerOfCapAndBudget) {
  EXPECT_EQ(decode_output_limit(nullptr), kMaxDecodedStreamBytes);
  DecodeBudget big;
  EXPECT_EQ(decode_output_limit(&big), kMaxDecodedStreamBytes);
  DecodeBudget small(10);
  EXPECT_EQ(decode_output_limit(&small), 10u);
  EXPECT_FALSE(small.take(11));
  EXPECT_TRUE(small.take(10));
  EXPECT_EQ(small.remaining(), 0u);
}

}  // namespace
}  // namespace quillet::ostler
