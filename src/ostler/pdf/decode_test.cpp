#include "ostler/pdf/decode.hpp"
#include "ostler/pdf/parser.hpp"

#include <gtest/gtest.h>

#include "testing/pdf_writer.hpp"

#include "testing/deflate.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::byte_span;
Bytes byte_span(const ByteVec& v) { return Bytes(v.data(), v.size()); }
std::string text(const ByteVec& v) { return std::string(v.begin(), v.end()); }

PdfObject dict_of(std::initializer_list<std::pair<std::string, PdfObject>> entries) {
  PdfDict d;
  for (const auto& [k, v] : entries) d.add(k, v);
  return PdfObject::dict(std::move(d));
}
PdfObject names(std::initializer_list<const char*> list) {
  PdfArray a;
  for (const char* n : list) a.push_back(PdfObject::name(n));
  return PdfObject::array(std::move(a));
}

// Packs codes of the given widths, most significant bit first.
ByteVec pack_codes(const std::vector<std::pair<std::uint32_t, int>>& codes) {
  ByteVec out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc = (acc << width) | code;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

TEST(PdfFilters, FilterAndParameterLists) {
  const auto one = dict_of({{"Filter", PdfObject::name("FlateDecode")}});
  EXPECT_EQ(stream_filter_names(one), std::vector<std::string>{"FlateDecode"});
  const auto mixed = dict_of({{"Filter", PdfObject::array({PdfObject::name("A85"), PdfObject::integer(3), PdfObject::name("Fl")})}});
  EXPECT_EQ(stream_filter_names(mixed), (std::vector<std::string>{"A85", "Fl"}));
  EXPECT_TRUE(stream_filter_names(dict_of({{"Filter", PdfObject::ref(4, 0)}})).empty());
  EXPECT_TRUE(stream_filter_names(PdfObject::integer(1)).empty());

  const auto parms = dict_of({{"Predictor", PdfObject::integer(12)}});
  auto single = stream_decode_parms(dict_of({{"DecodeParms", parms}}), 2);
  ASSERT_EQ(single.size(), 2u);
  EXPECT_TRUE(single[0].has_value());
  EXPECT_FALSE(single[1].has_value());
  auto arr = stream_decode_parms(dict_of({{"DecodeParms", PdfObject::array({PdfObject::null(), parms, PdfObject::integer(1)})}}), 1);
  ASSERT_EQ(arr.size(), 3u);  // the array's own length
  EXPECT_FALSE(arr[0].has_value());
  EXPECT_TRUE(arr[1].has_value());
  EXPECT_TRUE(arr[2].has_value());
  EXPECT_EQ(stream_decode_parms(dict_of({{"DecodeParms", PdfObject::ref(1, 0)}}), 2).size(), 2u);
  EXPECT_TRUE(stream_decode_parms(dict_of({{"DecodeParms", parms}}), 0).empty());
}

TEST(PdfFilters, Chains) {
  const std::string plain = "the quick brown fox";
  const auto packed = testing::zlib_compress(plain);

  // Flate then DCT: DCT copies, and "all but the last" stops after Flate too.
  const auto flate_dct = dict_of({{"Filter", names({"FlateDecode", "DCTDecode"})}});
  EXPECT_EQ(text(*decode_pdf_stream(flate_dct, byte_span(packed))), plain);
  EXPECT_EQ(text(*decode_pdf_stream_except_last(flate_dct, byte_span(packed))), plain);
  const auto dct = dict_of({{"Filter", PdfObject::name("DCTDecode")}});
  EXPECT_EQ(*decode_pdf_stream(dct, byte_span("raw")), ByteVec({'r', 'a', 'w'}));
  EXPECT_EQ(*decode_pdf_stream_except_last(dct, byte_span("raw")), ByteVec({'r', 'a', 'w'}));
  EXPECT_EQ(text(*decode_pdf_stream(dict_of({}), byte_span("as is"))), "as is");

  // A single parameter dictionary belongs to the first filter only.
  std::string hex;
  for (auto b : testing::zlib_compress(std::string("\x02\x01\x01\x01\x01", 5))) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  const auto pred = dict_of({{"Predictor", PdfObject::integer(12)}, {"Columns", PdfObject::integer(4)}});
  const auto first_only = dict_of({{"Filter", names({"ASCIIHexDecode", "FlateDecode"})}, {"DecodeParms", pred}});
  EXPECT_EQ(*decode_pdf_stream(first_only, byte_span(hex + ">")), ByteVec({2, 1, 1, 1, 1}));
  const auto second = dict_of({{"Filter", names({"ASCIIHexDecode", "FlateDecode"})},
                               {"DecodeParms", PdfObject::array({PdfObject::null(), pred})}});
  EXPECT_EQ(*decode_pdf_stream(second, byte_span(hex + ">")), ByteVec({1, 1, 1, 1}));  // Up over a zero row

  EXPECT_EQ(text(*decode_pdf_stream(dict_of({{"Filter", PdfObject::name("Fl")}}), byte_span(packed))), plain);
  auto unknown = decode_pdf_stream(dict_of({{"Filter", PdfObject::name("Foo")}}), byte_span("x"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "unsupported: unknown filter: Foo");
}

TEST(PdfFilters, Predictors) {
  auto bad = png_predictor_decode(byte_span(std::string(11, '\0')), 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "PNG predictor: data length 11 not divisible by row length 5");
  EXPECT_TRUE(png_predictor_decode(byte_span(std::string(3, '\0')), 0)->empty());
  auto wrap = png_predictor_decode(byte_span("abc"), -1);  // row length wraps to 0
  ASSERT_FALSE(wrap.has_value());
  EXPECT_EQ(wrap.error().message(), "PNG predictor: data length 3 not divisible by row length 0");
  EXPECT_TRUE(png_predictor_decode(Bytes{}, -1)->empty());

  // Rows: Sub, Up, Average, Paeth, unknown type 9 (copied).
  const ByteVec rows = {1, 5, 1, 1, 2, 1, 1, 1, 3, 2, 2, 2, 4, 0, 0, 1, 9, 7, 7, 7};
  EXPECT_EQ(*png_predictor_decode(byte_span(rows), 3),
            ByteVec({5, 6, 7, 6, 7, 8, 5, 8, 10, 5, 8, 11, 7, 7, 7}));

  const auto packed = testing::zlib_compress(std::string("\x01\x01\x01", 3));
  const auto colors1 = dict_of({{"Predictor", PdfObject::integer(2)}, {"Columns", PdfObject::integer(3)},
                                {"Colors", PdfObject::integer(1)}});
  auto tiff = flate_decode(byte_span(packed), &colors1);
  EXPECT_EQ(*tiff, ByteVec({1, 2, 3}));
  const auto colors3 = dict_of({{"Predictor", PdfObject::integer(2)}, {"Columns", PdfObject::integer(3)},
                                {"Colors", PdfObject::integer(3)}});
  EXPECT_EQ(*flate_decode(byte_span(packed), &colors3), ByteVec({1, 1, 1}));
  EXPECT_EQ(tiff_predictor_decode(byte_span("\x01\x01\x01\x01\x01"), 2, 1), ByteVec({1, 2, 1, 2, 1}));
  EXPECT_EQ(tiff_predictor_decode(byte_span("\x01\x01"), 0, 1), ByteVec({1, 1}));
  const auto no_pred = dict_of({{"Predictor", PdfObject::integer(5)}});
  EXPECT_EQ(*flate_decode(byte_span(packed), &no_pred), ByteVec({1, 1, 1}));
}

TEST(PdfFilters, Lzw) {
  // "ABAB" with a clear first: 256, 65, 66, 258, 257 (the table reaches 259).
  const auto abab = pack_codes({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}});
  EXPECT_EQ(text(*lzw_decode(byte_span(abab), nullptr)), "ABAB");
  // The KwKwK case: A then code 258 (the entry being made) gives AAA.
  EXPECT_EQ(text(*lzw_decode(byte_span(pack_codes({{65, 9}, {258, 9}})), nullptr)), "AAA");
  auto before = lzw_decode(byte_span(pack_codes({{258, 9}})), nullptr);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "LZW: code before any output");
  auto invalid = lzw_decode(byte_span(pack_codes({{260, 9}})), nullptr);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "LZW: invalid code 260");
  EXPECT_EQ(text(*lzw_decode(byte_span(pack_codes({{65, 9}, {66, 9}})), nullptr)), "AB");  // no end code

  // Width grows at 511 entries with early change, at 512 without.
  for (const bool early : {true, false}) {
    std::vector<std::pair<std::uint32_t, int>> codes;
    std::string expected;
    const std::uint32_t entries_before_wide = early ? 511 : 512;
    // Each code after the first adds one entry: 258 + k entries after k + 1 codes.
    const std::uint32_t n = entries_before_wide - 258 + 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      codes.push_back({'a' + i % 3, 9});
      expected += static_cast<char>('a' + i % 3);
    }
    codes.push_back({'z', 10});
    expected += 'z';
    codes.push_back({257, 10});
    PdfObject parms = dict_of({{"EarlyChange", PdfObject::integer(early ? 1 : 0)}});
    auto out = lzw_decode(byte_span(pack_codes(codes)), &parms);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(text(*out), expected) << "early=" << early;
  }
}

// A table filled past 4095 entries keeps decoding at 12 bits with the same output.
TEST(PdfFilters, LzwFullTableKeepsDecoding) {
  std::vector<std::pair<std::uint32_t, int>> codes;
  std::string expected;
  std::uint32_t table = 258;
  int width = 9;
  bool first = true;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t c = 'a' + i % 26;
    codes.push_back({c, width});
    expected += static_cast<char>(c);
    if (!first) ++table;
    first = false;
    if (width < 12 && table >= (1u << width) - 1) ++width;
  }
  codes.push_back({'a' + 1, width});
  expected += 'b';
  codes.push_back({257, width});
  auto out = lzw_decode(byte_span(pack_codes(codes)), nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(text(*out), expected);
}

TEST(PdfFilters, Ascii85AndHex) {
  EXPECT_EQ(*ascii85_decode(byte_span("z~>")), ByteVec({0, 0, 0, 0}));
  EXPECT_EQ(text(*ascii85_decode(byte_span("87cURD]i,\"Ebo80~>"))), "Hello World!");
  EXPECT_EQ(text(*ascii85_decode(byte_span("87cU RD]i,\n\"Ebo80"))), "Hello World!");  // spaces, no end marker
  EXPECT_EQ(text(*ascii85_decode(byte_span("87cURD]i,\"Ebo8"))), "Hello World");      // partial group
  EXPECT_TRUE(ascii85_decode(byte_span("8"))->empty());
  auto z = ascii85_decode(byte_span("!z"));
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().message(), "ASCII85: 'z' inside group");
  auto brace = ascii85_decode(byte_span("{"));
  ASSERT_FALSE(brace.has_value());
  EXPECT_EQ(brace.error().message(), "ASCII85: invalid byte 0x7B");
  EXPECT_EQ(*ascii85_decode(byte_span("uuuuu")), ByteVec({0x08, 0x78, 0x0E, 0xC4}));  // low 32 bits of an overflow

  EXPECT_EQ(*ascii_hex_decode(byte_span("61 6>")), ByteVec({0x61, 0x60}));
  EXPECT_EQ(*ascii_hex_decode(byte_span("4 1\n4a")), ByteVec({0x41, 0x4A}));
  auto g = ascii_hex_decode(byte_span("6G"));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "ASCIIHex: invalid digit 0x47");
}

TEST(PdfFilters, RunLength) {
  EXPECT_TRUE(run_length_decode(byte_span("\x02\x41\x42"))->empty());
  EXPECT_EQ(text(*run_length_decode(byte_span(std::string("\xFE\x41\x80\x00\x43", 5)))), "AAA");
  EXPECT_EQ(text(*run_length_decode(byte_span(std::string("\x01xy\xFFq", 5)))), "xyqq");
  EXPECT_EQ(text(*run_length_decode(byte_span("\xFF"))), "");
}

// Each growing decoder stops at the budget instead of writing past it.
TEST(PdfFilters, DecodersStopAtTheBudget) {
  const auto zeros = testing::zlib_zeros(1000);
  const ByteVec rl = {0x81, 'x', 0x81, 'x'};  // 2 x 128 bytes
  const auto lzw = pack_codes({{65, 9}, {258, 9}, {259, 9}, {260, 9}, {257, 9}});  // 1+2+3+4 = 10 bytes
  struct Case {
    const char* filter;
    ByteVec input;
    std::uint64_t size;
    std::string prefix;
  };
  const Case cases[] = {
      {"FlateDecode", zeros, 1000, "FlateDecode failed: "},
      {"RunLengthDecode", rl, 256, "RunLengthDecode: "},
      {"ASCII85Decode", ByteVec{'z', 'z', 'z'}, 12, "ASCII85: "},
      {"LZWDecode", lzw, 10, "LZW: "},
  };
  for (const auto& c : cases) {
    DecodeBudget enough(c.size);
    auto ok = apply_stream_filter(c.filter, byte_span(c.input), nullptr, &enough);
    ASSERT_TRUE(ok.has_value()) << c.filter << ": " << ok.error().to_string();
    EXPECT_EQ(ok->size(), c.size) << c.filter;
    EXPECT_EQ(enough.remaining(), 0u) << c.filter;
    DecodeBudget short_by_one(c.size - 1);
    auto over = apply_stream_filter(c.filter, byte_span(c.input), nullptr, &short_by_one);
    ASSERT_FALSE(over.has_value()) << c.filter;
    EXPECT_EQ(over.error().message(), c.prefix + output_limit_text(c.size - 1)) << c.filter;
  }
}

TEST(PdfDecode, LongPassThroughChainCopiesNothingPerFilter) {
  // 200,000 image filters over a 1 MiB body: one copy, not one per filter.
  std::string dict = "<< /Filter [";
  for (int i = 0; i < 200'000; ++i) dict += i % 2 == 0 ? "/DCT " : "/Crypt ";
  dict += "] >>";
  const std::vector<std::uint8_t> body(1 << 20, 0x5A);
  PdfParser parser(byte_span(dict));
  auto parsed = parser.parse_object(0);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  auto out = decode_pdf_stream(*parsed, Bytes(body.data(), body.size()), nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, body);
}

}  // namespace
}  // namespace quillet::ostler::pdf
