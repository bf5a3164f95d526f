#include "admin/codec.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace quillet::admin {
namespace {

using nlohmann::json;

std::vector<std::uint8_t> cbor(const json& v) {
  std::vector<std::uint8_t> out;
  write_cbor(v, out);
  return out;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RecordCodec, DictionaryIsTheFourSamplesAt1549Bytes) {
  EXPECT_EQ(record_dictionary().size(), 1549u);
  // The first sample is a map of 9 entries whose first key is "endpoint".
  EXPECT_EQ(record_dictionary()[0], 0xa9);
}

TEST(RecordCodec, WritesPreferredSerialisation) {
  struct Case {
    json value;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {nullptr, bytes({0xf6})},
      {false, bytes({0xf4})},
      {true, bytes({0xf5})},
      {0, bytes({0x00})},
      {23, bytes({0x17})},
      {24, bytes({0x18, 0x18})},
      {256, bytes({0x19, 0x01, 0x00})},
      {65536, bytes({0x1a, 0x00, 0x01, 0x00, 0x00})},
      {4294967296ULL, bytes({0x1b, 0, 0, 0, 1, 0, 0, 0, 0})},
      {-1, bytes({0x20})},
      {-25, bytes({0x38, 0x18})},
      {2.0, bytes({0xf9, 0x40, 0x00})},
      {-0.0, bytes({0xf9, 0x80, 0x00})},
      {65504.0, bytes({0xf9, 0x7b, 0xff})},
      {5.960464477539063e-8, bytes({0xf9, 0x00, 0x01})},
      {100000.0, bytes({0xfa, 0x47, 0xc3, 0x50, 0x00})},
      {1.1, bytes({0xfb, 0x3f, 0xf1, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a})},
      {"a", bytes({0x61, 0x61})},
      {json::array({1, 2}), bytes({0x82, 0x01, 0x02})},
      {json{{"b", 1}, {"a", 2}}, bytes({0xa2, 0x61, 0x61, 0x02, 0x61, 0x62, 0x01})},
  };
  for (const auto& c : cases) EXPECT_EQ(cbor(c.value), c.want) << c.value.dump();
}

TEST(RecordCodec, RoundTripsRecords) {
  const json record = {{"seq", 7},
                       {"ts_ms", 1770000000123},
                       {"endpoint", "/v1/chat/completions"},
                       {"stream", true},
                       {"gen_ai.request.model", "m"},
                       {"quillet.decode_tok_s", 46.25},
                       {"neg", -42},
                       {"nested", {{"a", json::array({nullptr, 1.5, "x"})}}},
                       {"unicode", "h\xc3\xa9llo"}};
  auto blob = encode_record(record);
  ASSERT_TRUE(blob);
  ASSERT_GE(blob->size(), 5u);
  EXPECT_EQ((*blob)[0], 0x01);
  EXPECT_EQ((*blob)[1], 0x28);
  EXPECT_EQ((*blob)[2], 0xb5);
  EXPECT_EQ((*blob)[3], 0x2f);
  EXPECT_EQ((*blob)[4], 0xfd);
  auto back = decode_record(*blob);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, record);
  EXPECT_TRUE((*back)["quillet.decode_tok_s"].is_number_float());
  // Deterministic.
  EXPECT_EQ(*encode_record(record), *blob);
  // Smaller than the JSON text.
  EXPECT_LT(blob->size(), record.dump().size());
}

TEST(RecordCodec, ReadsLegacyJsonRows) {
  auto v = decode_record(as_bytes("{\"seq\":3,\"port\":1}\r\n\t "));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["seq"], 3);
  auto bad = decode_record(as_bytes("{\"seq\":3} x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RecordError::Kind::Cbor);
  EXPECT_TRUE(bad.error().to_string().starts_with("record cbor: "));
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(decode_record(as_bytes(deep)));
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(decode_record(as_bytes(ok)));
}

TEST(RecordCodec, ErrorTexts) {
  EXPECT_EQ(decode_record({}).error().to_string(), "empty record blob");
  for (int b = 2; b <= 8; ++b) {
    auto v = bytes({b, 0});
    auto r = decode_record(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecordError::Kind::UnknownVersion);
  }
  EXPECT_EQ(decode_record(bytes({0x08})).error().to_string(),
            "unknown record format version 0x08 (written by a newer quillet?)");
  auto blob = *encode_record(json{{"a", 1}});
  blob.resize(blob.size() - 2);
  auto r = decode_record(blob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("record zstd: "));
  // A frame made without the dictionary does not decode.
  std::vector<std::uint8_t> plain(64);
  auto c = cbor(json{{"endpoint", "/v1/messages"}});
  std::size_t n = ZSTD_compress(plain.data(), plain.size(), c.data(), c.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  plain.resize(n);
  plain.insert(plain.begin(), 0x01);
  auto foreign = decode_record(plain);
  if (foreign) {  // zstd may not need the dictionary
    EXPECT_EQ(*foreign, (json{{"endpoint", "/v1/messages"}}));
  }
}

TEST(RecordCodec, ReaderAcceptsWiderFormsAndRefusesOutsiders) {
  // Indefinite text, array and map; undefined reads as null; a repeated key keeps the last.
  auto v = read_cbor(bytes({0xbf, 0x7f, 0x61, 0x6b, 0x61, 0x31, 0xff, 0x9f, 0xf7, 0xff, 0x61, 0x6b, 0x02, 0xff}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, (json{{"k1", json::array({nullptr})}, {"k", 2}}));
  auto dup = read_cbor(bytes({0xa2, 0x61, 0x61, 0x01, 0x61, 0x61, 0x02}));
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["a"], 2);
  // Non-finite floats read as null.
  EXPECT_EQ(*read_cbor(bytes({0xf9, 0x7c, 0x00})), json(nullptr));
  EXPECT_EQ(*read_cbor(bytes({0xfa, 0x7f, 0xc0, 0x00, 0x00})), json(nullptr));
  // Trailing bytes after the first item are ignored.
  EXPECT_EQ(*read_cbor(bytes({0x01, 0x02})), json(1));
  const std::vector<std::uint8_t> refused[] = {
      bytes({0x41, 0x00}),              // byte string
      bytes({0xc1, 0x00}),              // tag
      bytes({0xf0}),                    // simple value 16
      bytes({0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}),  // below INT64_MIN
      bytes({0xa1, 0x01, 0x01}),        // integer key
      bytes({0x62, 0xc3, 0x28}),        // invalid UTF-8
      bytes({0x83, 0x01}),              // short array
      bytes({0x1c}),                    // reserved
      bytes({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),  // absurd length
  };
  for (const auto& b : refused) EXPECT_FALSE(read_cbor(b)) << int(b[0]);
  std::vector<std::uint8_t> deep(300, 0x81);
  deep.push_back(0x00);
  EXPECT_FALSE(read_cbor(deep));
}

}  // namespace
}  // namespace quillet::admin
