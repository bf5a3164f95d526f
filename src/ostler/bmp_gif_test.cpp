#include "ostler/bmp_gif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;

void put_le(Buf& b, std::size_t at, std::uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Buf bmp(std::uint32_t header_size, std::size_t total) {
  Buf b(total, 0);
  b[0] = 'B';
  b[1] = 'M';
  put_le(b, 2, total, 4);
  put_le(b, 10, 54, 4);
  put_le(b, 14, header_size, 4);
  return b;
}

Buf bytes(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Bmp, Headers) {
  Buf info = bmp(40, 54);
  put_le(info, 18, static_cast<std::uint32_t>(-3), 4);  // width -3
  put_le(info, 22, 7, 4);
  put_le(info, 26, 1, 2);
  put_le(info, 28, 24, 2);
  put_le(info, 38, 2835, 4);
  auto i = parse_bmp(info);
  ASSERT_TRUE(i.has_value()) << i.error().to_string();
  EXPECT_EQ(i->header_kind, BmpHeaderKind::Info);
  EXPECT_EQ(i->width, -3);
  EXPECT_EQ(i->height, 7);
  EXPECT_EQ(i->bits_per_pixel, 24);
  EXPECT_EQ(i->x_pixels_per_meter, 2835);
  EXPECT_EQ(i->file_size, 54u);
  EXPECT_EQ(i->pixel_data_offset, 54u);

  Buf core = bmp(12, 26);
  put_le(core, 18, 0xFFFF, 2);
  put_le(core, 20, 2, 2);
  put_le(core, 24, 8, 2);
  auto c = parse_bmp(core);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->header_kind, BmpHeaderKind::Core);
  EXPECT_EQ(c->width, 65535);  // widened without sign
  EXPECT_EQ(c->height, 2);
  EXPECT_EQ(c->bits_per_pixel, 8);
  EXPECT_EQ(c->compression, 0u);

  Buf v5 = bmp(124, 138);
  EXPECT_FALSE(parse_bmp(v5)->icc_profile.has_value());
  put_le(v5, 126, 1000, 4);
  put_le(v5, 130, 3144, 4);
  auto p = parse_bmp(v5);
  ASSERT_TRUE(p && p->icc_profile);
  EXPECT_EQ(p->header_kind, BmpHeaderKind::V5);
  EXPECT_EQ(p->icc_profile->offset, 1000u);
  EXPECT_EQ(p->icc_profile->size, 3144u);
}

TEST(Bmp, Refusals) {
  EXPECT_EQ(parse_bmp(Buf{'B'}).error().to_string(), "truncated: need 2 bytes, only 1 available");
  EXPECT_EQ(parse_bmp(bytes("BA")).error().to_string(), "format error: not a BMP: missing BM signature");
  EXPECT_EQ(parse_bmp(bmp(64, 80)).error().to_string(), "unsupported: unknown DIB header size: 64");
  EXPECT_EQ(parse_bmp(bmp(40, 40)).error().to_string(), "truncated: need 4 bytes, only 2 available");
  EXPECT_EQ(parse_bmp(bytes(std::string("BM\1\0\0", 5))).error().to_string(),
            "truncated: need 4 bytes, only 3 available");
}

Buf gif_header(const char* version, std::uint8_t packed) {
  Buf b = bytes(std::string("GIF") + version);
  b.insert(b.end(), {10, 0, 20, 0, packed, 3, 0});
  return b;
}

Buf sub_blocks(const std::string& s) {
  Buf out;
  for (std::size_t i = 0; i < s.size(); i += 255) {
    const std::size_t n = std::min<std::size_t>(255, s.size() - i);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  out.push_back(0);
  return out;
}

TEST(Gif, WalksExtensions) {
  const std::string packet = "<x:xmpmeta>hello</x:xmpmeta>";
  // The packet is stored raw; its "magic trailer" (01, FF down to 00) makes
  // any length byte that the walk lands on lead to the final terminator.
  Buf xmp_data = bytes(packet);
  xmp_data.push_back(0x01);
  for (int v = 0xFF; v >= 0; --v) xmp_data.push_back(static_cast<std::uint8_t>(v));
  xmp_data.push_back(0);
  const Buf data = cat({gif_header("89a", 0x81), Buf(12, 0),  // global table of 3 * 4 bytes
                        {0x21, 0xFE}, sub_blocks(std::string("\xFF\xFE", 2)),
                        {0x21, 0xFE}, sub_blocks("made here"),
                        {0x21, 0xF9, 4, 0, 0, 0, 0, 0},
                        {0x21, 0xFF, 11}, bytes("NETSCAPE2.0"), {3, 1, 0, 0, 0},
                        {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80}, Buf(6, 0), {2}, {1, 0x44, 0},
                        {0x21, 0xFF, 11}, bytes("XMP DataXMP"), xmp_data,
                        {0x3B}, bytes("ignored")});
  auto g = parse_gif(data);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(g->version, "89a");
  EXPECT_EQ(g->width, 10);
  EXPECT_EQ(g->height, 20);
  EXPECT_TRUE(g->has_global_color_table);
  EXPECT_EQ(g->background_color_index, 3);
  EXPECT_EQ(g->comments, (std::vector<std::string>{"made here"}));
  ASSERT_EQ(g->application_extensions.size(), 2u);
  const auto& net = g->application_extensions[0];
  EXPECT_EQ(std::string(net.identifier.begin(), net.identifier.end()), "NETSCAPE");
  EXPECT_EQ(std::string(net.auth_code.begin(), net.auth_code.end()), "2.0");
  EXPECT_EQ(Buf(net.data.begin(), net.data.end()), (Buf{3, 1, 0, 0, 0}));
  ASSERT_TRUE(g->xmp.has_value());
  EXPECT_EQ(Buf(g->xmp->begin(), g->xmp->end()), Buf(xmp_data.begin(), xmp_data.end() - 1));
}

TEST(Gif, Edges) {
  auto g = parse_gif(gif_header("87a", 0));
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->comments.empty() && g->application_extensions.empty() && !g->xmp);

  struct Case {
    const char* name;
    Buf data;
    std::string text;
  };
  const Case cases[] = {
      {"short", bytes("GIF8"), "truncated: need 6 bytes, only 4 available"},
      {"not GIF", bytes("GIT89a"), "format error: not a GIF: invalid header"},
      {"version 90a", bytes("GIF90a"), "format error: unsupported GIF version: 90a"},
      {"version not UTF-8", bytes("GIF\xFF" "9a"), "format error: invalid GIF version"},
      {"no screen", bytes("GIF89a\x01"), "truncated: need 2 bytes, only 1 available"},
      {"no packed byte", bytes(std::string("GIF89a\1\0\1\0", 10)), "truncated: need 1 bytes, only 0 available"},
      {"short global table", cat({gif_header("89a", 0x80), Buf(5, 0)}), "truncated: need 6 bytes, only 5 available"},
      {"short image header", cat({gif_header("89a", 0), {0x2C, 0, 0, 0}}), "truncated: need 8 bytes, only 3 available"},
      {"no image packed byte", cat({gif_header("89a", 0), {0x2C}, Buf(8, 0)}), "truncated: need 1 bytes, only 0 available"},
      {"no LZW size", cat({gif_header("89a", 0), {0x2C}, Buf(8, 0), {0}}), "truncated: need 1 bytes, only 0 available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_gif(c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Cut sub-block chains and a missing label end the walk quietly.
  EXPECT_TRUE(parse_gif(cat({gif_header("89a", 0), {0x21}})).has_value());
  auto cut = parse_gif(cat({gif_header("89a", 0), {0x21, 0xFE, 10, 'a', 'b'}}));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->comments, (std::vector<std::string>{"ab"}));
  // A short application block is walked as sub-blocks and not recorded.
  auto small = parse_gif(cat({gif_header("89a", 0), {0x21, 0xFF, 3, 'a', 'b', 'c', 0}}));
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(small->application_extensions.empty());
}

TEST(Gif, SubBlocks) {
  const Buf d = {2, 'a', 'b', 1, 'c', 0, 9};
  ByteReader r(d);
  EXPECT_EQ(read_gif_sub_blocks(r), (Buf{'a', 'b', 'c'}));
  EXPECT_EQ(r.position(), 6u);
  ByteReader end(d);
  end.seek(7);
  EXPECT_TRUE(read_gif_sub_blocks(end).empty());
}

}  // namespace
}  // namespace quillet::ostler
