#include "ostler/heif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf be(std::uint64_t v, int width) {
  Buf b(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  return b;
}

Buf text(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf box(const char* type, const Buf& payload) { return cat({be(payload.size() + 8, 4), text(type), payload}); }

Buf ftyp(const char* brand) { return box("ftyp", cat({text(brand), be(0, 4), text("mif1heic")})); }

std::string type_of(const IsoBox& b) { return std::string(b.box_type.begin(), b.box_type.end()); }

TEST(IsoBoxes, Walk) {
  // Size 0 as the second box: the rest of the region, and the walk ends.
  const Buf zero = cat({box("free", {1, 2}), be(0, 4), text("mdat"), Buf(20, 7)});
  auto b = *parse_iso_boxes(zero);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].size, 28u);
  EXPECT_EQ(b[1].offset, 10u);
  EXPECT_EQ(b[1].payload.size(), 20u);

  // A large size near 2^64 at offset 16 in a 100-byte region: cut, and last.
  Buf large = cat({box("free", Buf(8, 0)), be(1, 4), text("mdat"), be(0xFFFFFFFFFFFFFFF8ull, 8)});
  large.resize(100, 0);
  auto l = *parse_iso_boxes(large);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].size, 0xFFFFFFFFFFFFFFF8ull);
  EXPECT_EQ(l[1].payload.size(), 100u - 32u);

  // Declared sizes of 2 to 7 advance by that much; a box claiming too much is the last.
  const Buf small = cat({be(4, 4), be(12, 4), text("skip"), Buf{9, 9, 9, 9}, box("free", {}), be(500, 4), text("mdat")});
  auto s = *parse_iso_boxes(small);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].payload.size(), 0u);
  EXPECT_EQ(s[1].offset, 4u);
  EXPECT_EQ(type_of(s[3]), "mdat");
  EXPECT_TRUE(s[3].payload.empty());

  // A large size of 0 is recorded once, not repeated.
  EXPECT_EQ(parse_iso_boxes(cat({be(1, 4), text("free"), be(0, 8)}))->size(), 1u);
  EXPECT_TRUE(parse_iso_boxes(Buf(7, 0))->empty());
  EXPECT_EQ(parse_iso_boxes(cat({be(1, 4), text("free"), Buf(7, 0)}))->size(), 0u);
}

TEST(Heif, Summary) {
  const Buf hvcc = cat({Buf{1, 0x61}, be(0x60000000, 4), Buf{0x90, 0, 0, 0, 0, 0}, Buf{93}, be(0xF000, 2),
                        Buf{0xFC, 0xFD, 0xF8, 0xF8}, be(0, 2), Buf{0x0F}, Buf(3, 0)});
  const Buf ipco = cat({box("hvcC", hvcc), box("ispe", cat({be(0, 4), be(64, 4), be(64, 4)})),
                        box("ispe", cat({be(0, 4), be(4000, 4), be(3000, 4)})),
                        box("ispe", cat({be(0, 4), be(3000, 4), be(4000, 4)})), box("irot", {1}),
                        box("pixi", cat({be(0, 4), Buf{3, 8, 8, 8}})),
                        box("auxC", cat({be(0, 4), text(std::string("urn:mpeg:hevc:2015:auxid:1\0", 27))})),
                        box("colr", cat({text("prof"), Buf{1, 2, 3}})), box("colr", cat({text("nclx"), Buf(7, 0)}))});
  const Buf meta = box("meta", cat({be(0, 4), box("hdlr", cat({be(0, 8), text("pict"), Buf(12, 0)})),
                                    box("pitm", cat({be(0, 4), be(7, 2)})), box("iprp", box("ipco", ipco))}));
  const Buf exif = cat({text(std::string("Exif\0\0", 6)), text(std::string("MM\0*", 4)), be(8, 4), Buf(10, 0)});
  const Buf file = cat({box("free", {}), ftyp("heic"), meta, box("mdat", cat({exif, text("<x:xmpmeta>a</x:xmpmeta>")}))});
  auto h = parse_heif(file);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(std::string(h->file_type.major_brand.begin(), h->file_type.major_brand.end()), "heic");
  EXPECT_EQ(h->file_type.compatible_brands.size(), 2u);
  ASSERT_TRUE(h->mdat_offset.has_value());
  EXPECT_EQ(file[*h->mdat_offset + 4], 'm');
  EXPECT_EQ(h->handler_type, (FourCc{'p', 'i', 'c', 't'}));
  EXPECT_EQ(h->primary_item_id, 7u);
  EXPECT_EQ(h->width, 4000u);  // the larger area; the tie keeps the first
  EXPECT_EQ(h->height, 3000u);
  EXPECT_EQ(h->rotation, 270);
  EXPECT_EQ(h->bits_per_channel, (std::vector<std::uint8_t>{8, 8, 8}));
  EXPECT_EQ(h->aux_type, "urn:mpeg:hevc:2015:auxid:1");
  ASSERT_TRUE(h->icc_profile.has_value());
  EXPECT_EQ(h->icc_profile->size(), 3u);
  ASSERT_TRUE(h->codec_config.has_value());
  const auto& c = *h->codec_config;
  EXPECT_EQ(c.profile_space, 1);
  EXPECT_EQ(c.tier_flag, 1);
  EXPECT_EQ(c.profile_idc, 1);
  EXPECT_EQ(c.level_idc, 93);
  EXPECT_EQ(c.min_spatial_segmentation_idc, 0);
  EXPECT_EQ(c.chroma_format, 1);
  EXPECT_EQ(c.bit_depth_luma, 8);
  EXPECT_EQ(c.num_temporal_layers, 1);
  EXPECT_EQ(c.temporal_id_nested, 1);
  ASSERT_TRUE(h->exif.has_value());
  EXPECT_EQ((*h->exif)[0], 'M');
  ASSERT_TRUE(h->xmp.has_value());
  EXPECT_EQ(std::string(h->xmp->begin(), h->xmp->end()), "<x:xmpmeta>a</x:xmpmeta>");
}

TEST(Heif, CodecOrderAndAv1) {
  const Buf av1 = box("av1C", {0x81, 0x04, 0x0C, 0});
  const Buf hvc = box("hvcC", Buf(23, 0));
  auto config = [&](const Buf& props) {
    const Buf file = cat({ftyp("avif"), box("meta", cat({be(0, 4), box("iprp", box("ipco", props))}))});
    return parse_heif(file)->codec_config;
  };
  for (const Buf& props : {cat({hvc, av1}), cat({av1, hvc})}) {
    auto c = config(props);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(std::string(c->config_type.begin(), c->config_type.end()), "av1C");
    EXPECT_EQ(c->configuration_version, 1);
    EXPECT_EQ(c->level_idc, 4);
    EXPECT_EQ(c->bit_depth_luma, 8);
    EXPECT_EQ(c->chroma_format, 1);
  }
  EXPECT_EQ(config(box("av1C", {0x81, 0x24, 0x60, 0}))->bit_depth_chroma, 12);
  EXPECT_EQ(config(box("av1C", {0x81, 0x24, 0x50, 0}))->chroma_format, 0);
  EXPECT_EQ(config(box("av1C", {0x81, 0x24, 0x48, 0}))->chroma_format, 2);
  EXPECT_EQ(config(box("av1C", {0x81, 0x24, 0x40, 0}))->chroma_format, 3);
}

TEST(Heif, Failures) {
  EXPECT_EQ(parse_heif(box("free", {})).error().to_string(), "format error: HEIF: no ftyp box");
  EXPECT_EQ(parse_heif(box("ftyp", Buf(7, 0))).error().to_string(), "truncated: need 8 bytes, only 7 available");
  EXPECT_EQ(parse_ftyp(cat({text("heic"), be(1, 4), text("mif1ab")}))->compatible_brands.size(), 1u);
}

TEST(Heif, SignatureScans) {
  const Buf zero_header = cat({Buf{1, 2}, be(0, 4), text(std::string("II*\0", 4)), Buf(8, 0)});
  auto e = find_exif_tiff(zero_header);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data(), zero_header.data() + 6);
  EXPECT_FALSE(find_exif_tiff(Buf(12, 0)).has_value());
  EXPECT_FALSE(find_exif_tiff(text("Exif no header here....")).has_value());

  struct Case {
    std::string data;
    std::optional<std::string> packet;
  };
  const Case cases[] = {
      {"ab<?xpacket begin='x'?><x:xmpmeta/><?xpacket end='w'?>tail", "<?xpacket begin='x'?><x:xmpmeta/><?xpacket end='w'?>"},
      {"<x:xmpmeta>b</x:xmpmeta>zz", "<x:xmpmeta>b</x:xmpmeta>"},
      {std::string("<x:xmpmeta>cut\0after", 20), "<x:xmpmeta>cut"},
      {"<?xpacket", "<?xpacket"},
      {"no packet at all", std::nullopt},
      {"<?xpack", std::nullopt},
  };
  for (const auto& c : cases) {
    const Buf d = text(c.data);
    auto p = find_xmp_packet(d);
    if (!c.packet) {
      EXPECT_FALSE(p.has_value()) << c.data;
    } else {
      ASSERT_TRUE(p.has_value()) << c.data;
      EXPECT_EQ(std::string(p->begin(), p->end()), *c.packet);
    }
  }
}

}  // namespace
}  // namespace quillet::ostler
