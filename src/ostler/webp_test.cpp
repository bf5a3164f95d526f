#include "ostler/webp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf text(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf le32(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf chunk(const char* id, const Buf& payload, bool pad = true) {
  Buf out = cat({text(id), le32(static_cast<std::uint32_t>(payload.size())), payload});
  if (pad && payload.size() % 2 == 1) out.push_back(0);
  return out;
}

Buf riff(std::initializer_list<Buf> chunks) { return cat({text("RIFF"), le32(0), text("WEBP"), cat(chunks)}); }

const Buf kVp8 = {0, 0, 0, 0x9D, 0x01, 0x2A, 0x40, 0xC1, 0x20, 0x00};  // 320 (top bits cleared) x 32
const Buf kVp8x = {0x3E, 0, 0, 0, 0xFF, 0x03, 0x00, 0x2F, 0x02, 0x00};

TEST(Webp, Refusals) {
  struct Case {
    Buf data;
    std::string text;
  };
  const Case cases[] = {
      {text("RIF"), "truncated: need 4 bytes, only 3 available"},
      {text("RIFXaaaaWEBP"), "format error: not a WebP: missing RIFF header"},
      {text("RIFFaaaaWEBX"), "format error: not a WebP: missing WEBP fourcc"},
      {text("RIFFaa"), "truncated: need 4 bytes, only 2 available"},
      {text("RIFFaaaaWEB"), "truncated: need 4 bytes, only 3 available"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_webp(c.data).error().to_string(), c.text);
}

TEST(Webp, Chunks) {
  for (std::size_t trailing : {0, 7}) {
    Buf empty = riff({});
    empty.resize(12 + trailing, 1);
    auto f = read_webp(empty);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->chunks.empty());
    EXPECT_EQ(f->width, 0u);
    EXPECT_FALSE(f->vp8x.has_value());
  }

  auto f = read_webp(riff({chunk("VP8 ", kVp8), chunk("VP8X", kVp8x), chunk("EXIF", {1, 2, 3, 4, 5}), chunk("XMP ", {9}),
                           chunk("VP8L", {0x2F, 0, 0, 0, 0})}));
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->chunks.size(), 5u);
  EXPECT_EQ(f->width, 1024u);  // VP8X replaces VP8's size; VP8L leaves it
  EXPECT_EQ(f->height, 560u);
  EXPECT_EQ(f->vp8x, (Vp8xFlags{true, true, true, true, true}));
  EXPECT_EQ(f->chunks[2].data.size(), 5u);
  EXPECT_EQ(f->chunks[3].offset, f->chunks[2].offset + 14);  // 8 + 5 + pad
  EXPECT_EQ(f->chunks[3].data.size(), 1u);

  auto vp8 = read_webp(riff({chunk("VP8 ", kVp8)}));
  EXPECT_EQ(vp8->width, 320u & 0x3FFF);
  EXPECT_EQ(vp8->height, 32u);
  Buf bad_code = kVp8;
  bad_code[3] = 0;
  EXPECT_EQ(read_webp(riff({chunk("VP8 ", bad_code)}))->width, 0u);
  auto lossless = read_webp(riff({chunk("VP8L", {0x2F, 0x3F, 0x40, 0x02, 0x00})}));
  EXPECT_EQ(lossless->width, 64u);
  EXPECT_EQ(lossless->height, 10u);
  auto alpha = read_webp(riff({chunk("VP8X", {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0})}));
  EXPECT_EQ(alpha->vp8x, (Vp8xFlags{false, true, false, false, false}));
  EXPECT_FALSE(read_webp(riff({chunk("vp8x", kVp8x)}))->vp8x.has_value());
}

TEST(Webp, DamagedChunks) {
  // A declared size past the end: the payload is cut and the walk ends.
  Buf cut = cat({riff({}), text("VP8 "), le32(1000), Buf(30, 0)});
  auto f = read_webp(cut);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->chunks.size(), 1u);
  EXPECT_EQ(f->chunks[0].data.size(), 30u);
  // An odd last chunk without its pad byte ends the walk.
  auto odd = read_webp(riff({chunk("EXIF", {1, 2, 3}, false)}));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->chunks.size(), 1u);
}

}  // namespace
}  // namespace quillet::ostler
