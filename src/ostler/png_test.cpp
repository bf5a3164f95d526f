#include "ostler/png.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/deflate.hpp"
#include "testing/image_wrappers.hpp"

namespace quillet::ostler {
namespace {

using namespace quillet::testing;

const ByteVec kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

ByteVec nul(std::string_view s) { return join({ascii(s), {0}}); }

std::string str(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(Png, ChunkList) {
  EXPECT_EQ(read_png(ByteVec(7, 0x89)).error(), MetadataError::truncated(8, 7));
  EXPECT_EQ(read_png(ascii(std::string_view("GIF89a\0\0", 8))).error().to_string(), "format error: not a PNG: invalid signature");

  const ByteVec file = join({png_file({png_chunk("IHDR", ByteVec(13, 1)), png_chunk("tEXt", nul("a"))}), ascii("junk")});
  const auto chunks = read_png(file);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);  // bytes after IEND ignored
  EXPECT_EQ((*chunks)[0].offset, 8u);
  EXPECT_EQ((*chunks)[0].data.size(), 13u);
  EXPECT_EQ((*chunks)[1].offset, 8u + 25);
  EXPECT_EQ((*chunks)[2].crc, 0xAE426082u);  // the IEND CRC every PNG ends with
  EXPECT_EQ(str((*chunks)[2].chunk_type), "IEND");

  // No IEND: a short last payload, no CRC; a length without a type is dropped.
  struct Case {
    ByteVec tail;
    std::size_t chunks;
    std::size_t last_payload;
    std::uint32_t last_crc;
  };
  const Case cases[] = {
      {join({be32(100), ascii("IDAT"), ascii("abc")}), 1, 3, 0},
      {join({be32(3), ascii("IDAT"), ascii("abc"), {1, 2, 3}}), 1, 3, 0},
      {join({be32(3), ascii("IDAT"), ascii("abc"), be32(7)}), 1, 3, 7},
      {join({be32(0), ascii("IDAT"), be32(7), be32(5), ascii("IDA")}), 1, 0, 7},
      {ascii("abc"), 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ByteVec f = join({kSignature, c.tail});
    const auto list = read_png(f);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.chunks);
    if (c.chunks == 0) continue;
    EXPECT_EQ(list->back().data.size(), c.last_payload);
    EXPECT_EQ(list->back().crc, c.last_crc);
  }
}

TEST(Png, XmpPacket) {
  const ByteVec head = nul("XML:com.adobe.xmp");
  struct Case {
    std::vector<ByteVec> chunks;
    std::string packet;
  };
  const Case cases[] = {
      {{png_chunk("iTXt", join({head, {0, 0}, nul(""), nul(""), ascii("<x:xmpmeta/>")}))}, "<x:xmpmeta/>"},
      {{png_chunk("iTXt", join({head, {1, 0}, nul("en"), nul("t"), ascii("zz")}))}, "zz"},
      {{png_chunk("iTXt", join({head, {0, 0}, ascii("en")})),  // no NULs: passed over
        png_chunk("iTXt", join({head, {0, 0}, nul(""), nul(""), ascii("second")}))},
       "second"},
      {{png_chunk("tEXt", join({head, {0, 0}, nul(""), nul(""), ascii("x")}))}, "<none>"},
      {{png_chunk("iTXt", join({nul("XML:com.adobe.xmq"), {0, 0}, nul(""), nul(""), ascii("x")}))}, "<none>"},
      {{png_chunk("iTXt", join({head, {0, 0}, {0}}))}, "<none>"},  // 20 bytes
  };
  for (const auto& c : cases) {
    ByteVec f = kSignature;
    for (const auto& ch : c.chunks) f.insert(f.end(), ch.begin(), ch.end());
    const auto chunks = read_png(f);
    ASSERT_TRUE(chunks);
    const auto packet = png_xmp_packet(*chunks);
    EXPECT_EQ(packet ? str(*packet) : "<none>", c.packet);
  }
}

TEST(Png, TextRecords) {
  const ByteVec z = zlib_compress(std::string_view("caf\xC3\xA9"));
  const ByteVec latin = zlib_compress(std::string_view("caf\xE9"));
  const ByteVec file = png_file({
      png_chunk("tEXt", join({nul("Title"), ascii("caf\xE9")})),
      png_chunk("tEXt", ascii("no separator")),
      png_chunk("zTXt", join({nul("Comment"), {0}, z})),
      png_chunk("zTXt", join({nul("Bad"), {0}, ascii("not zlib")})),
      png_chunk("zTXt", nul("Short")),
      png_chunk("iTXt", join({nul("Desc"), {0, 0}, nul("en-GB"), nul("Beschreibung"), ascii("plain \xFF")})),
      png_chunk("iTXt", join({nul("Z"), {1, 0}, nul(""), nul(""), z})),
      png_chunk("iTXt", join({nul("L"), {1, 0}, nul(""), nul(""), latin})),  // inflates to invalid UTF-8
      png_chunk("iTXt", join({nul("K"), {0}})),                              // too short after the NUL
      png_chunk("iTXt", join({nul("K"), {0, 0}, ascii("en")})),              // no language NUL
      png_chunk("iTXt", join({nul("K"), {0, 0}, nul("en")})),                // language NUL is the last byte
      png_chunk("zzzz", nul("x")),
  });
  const auto chunks = read_png(file);
  ASSERT_TRUE(chunks);
  const auto records = png_text_records(*chunks);
  struct Want {
    std::string keyword, text;
    std::optional<std::string> language, translated;
  };
  const Want want[] = {
      {"Title", "caf\xC3\xA9", std::nullopt, std::nullopt},
      {"Comment", "caf\xC3\xA9", std::nullopt, std::nullopt},
      {"Bad", "", std::nullopt, std::nullopt},
      {"Desc", "plain \xEF\xBF\xBD", "en-GB", "Beschreibung"},
      {"Z", "caf\xC3\xA9", std::nullopt, std::nullopt},
      {"L", "", std::nullopt, std::nullopt},
  };
  ASSERT_EQ(records.size(), std::size(want));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].keyword, want[i].keyword) << i;
    EXPECT_EQ(records[i].text, want[i].text) << i;
    EXPECT_EQ(records[i].language, want[i].language) << i;
    EXPECT_EQ(records[i].translated_keyword, want[i].translated) << i;
  }
}

TEST(Png, InflateText) {
  EXPECT_EQ(inflate_text(zlib_compress(std::string_view("ok"))), "ok");
  EXPECT_EQ(inflate_text(zlib_compress(std::string_view(""))), "");
  EXPECT_FALSE(inflate_text(zlib_compress(std::string_view("\xC3("))));
  // Texts of one file draw on one budget: past it they inflate to nothing.
  DecodeBudget budget(5);
  const ByteVec z = zlib_compress(std::string_view("abc"));
  EXPECT_EQ(parse_ztxt(join({nul("a"), {0}, z}), &budget)->text, "abc");
  EXPECT_EQ(parse_ztxt(join({nul("b"), {0}, z}), &budget)->text, "");
  EXPECT_EQ(parse_itxt(join({nul("c"), {1, 0}, nul(""), nul(""), z}), &budget)->text, "");
  ByteVec cut = zlib_compress(std::string_view("truncated stream"));
  cut.pop_back();
  EXPECT_FALSE(inflate_text(cut));
}

TEST(Png, RawProfiles) {
  struct Case {
    std::string text;
    std::optional<ByteVec> bytes;
  };
  const Case cases[] = {
      {"\nexif\n   6\n4d4d002a\r\n 0000 \n", ByteVec{0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00}},
      {"\nexif\n1\nABc", ByteVec{0xAB}},  // odd last character ignored
      {"\nexif\n0\n", ByteVec{}},
      {"\nexif\n0\nz1", std::nullopt},
      {"\n  \n0\n00", std::nullopt},  // blank profile name
      {"\nexif", std::nullopt},       // no count line
  };
  for (const auto& c : cases) EXPECT_EQ(decode_raw_profile(c.text), c.bytes) << c.text;

  const auto with = [](std::initializer_list<ByteVec> chunks) { return png_file(chunks); };
  const auto text_chunk = [](std::string_view keyword, std::string_view text) {
    return png_chunk("tEXt", join({ascii(keyword), {0}, ascii(text)}));
  };
  // Only the first record with the keyword counts, even when it fails.
  ByteVec f = with({text_chunk("Raw profile type exif", "\nexif\n2\nzz"), text_chunk("Raw profile type exif", "\nexif\n2\n0102")});
  EXPECT_FALSE(png_raw_exif(*read_png(f)));
  f = with({text_chunk("Raw profile type exif", "\nexif\n2\n0102")});
  EXPECT_EQ(png_raw_exif(*read_png(f)), (ByteVec{1, 2}));

  // IPTC: bare IIM passes through; "8BIM" resources are unwrapped.
  f = with({text_chunk("Raw profile type iptc", "\niptc\n5\n1c02050001")});
  EXPECT_EQ(png_raw_iptc(*read_png(f)), (ByteVec{0x1C, 2, 5, 0, 1}));
  const std::string resource = "3842494d04040000000000051c02050000" "00";
  f = with({text_chunk("Raw profile type iptc", "\niptc\n18\n" + resource)});
  EXPECT_EQ(png_raw_iptc(*read_png(f)), (ByteVec{0x1C, 2, 5, 0, 0}));
  f = with({text_chunk("Raw profile type iptc", "\niptc\n5\n3842494d0404")});  // 8BIM under 12 bytes
  EXPECT_FALSE(png_raw_iptc(*read_png(f)));
  f = with({text_chunk("Raw profile type iptc", "\niptc\n3\n414243")});  // neither: unchanged
  EXPECT_EQ(png_raw_iptc(*read_png(f)), (ByteVec{'A', 'B', 'C'}));
  EXPECT_FALSE(png_raw_iptc(*read_png(with({}))));
}

}  // namespace
}  // namespace quillet::ostler
