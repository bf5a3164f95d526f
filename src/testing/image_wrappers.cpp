#include "testing/image_wrappers.hpp"

#include <array>

namespace quillet::testing {

namespace {

ByteVec uint_be(std::uint64_t v, int width) {
  ByteVec out(static_cast<std::size_t>(width));
  for (int i = width - 1; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

std::uint32_t crc32(const ByteVec& data, std::size_t from) {
  static const auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < data.size(); ++i) c = kTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

ByteVec ascii(std::string_view s) { return ByteVec(s.begin(), s.end()); }

ByteVec join(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteVec be16(std::uint16_t v) { return uint_be(v, 2); }
ByteVec be32(std::uint32_t v) { return uint_be(v, 4); }
ByteVec be64(std::uint64_t v) { return uint_be(v, 8); }
ByteVec le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

ByteVec iso_box(std::string_view type, const ByteVec& payload) {
  return join({be32(static_cast<std::uint32_t>(payload.size() + 8)), ascii(type), payload});
}

ByteVec full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, const ByteVec& payload) {
  ByteVec head = be32(flags);
  head[0] = version;
  return iso_box(type, join({head, payload}));
}

ByteVec png_chunk(std::string_view type, const ByteVec& payload) {
  ByteVec out = join({be32(static_cast<std::uint32_t>(payload.size())), ascii(type), payload});
  const std::uint32_t crc = crc32(out, 4);
  return join({out, be32(crc)});
}

ByteVec png_file(std::initializer_list<ByteVec> chunks) {
  ByteVec out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  const ByteVec end = png_chunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

ByteVec riff_chunk(std::string_view id, const ByteVec& payload) {
  ByteVec out = join({ascii(id), le32(static_cast<std::uint32_t>(payload.size())), payload});
  if (payload.size() % 2 == 1) out.push_back(0);
  return out;
}

ByteVec webp_file(std::initializer_list<ByteVec> chunks) {
  ByteVec body = ascii("WEBP");
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  return join({ascii("RIFF"), le32(static_cast<std::uint32_t>(body.size())), body});
}

ByteVec jpeg_with_exif(const ByteVec& tiff) {
  const ByteVec payload = join({ascii(std::string_view("Exif\0\0", 6)), tiff});
  return join({{0xFF, 0xD8, 0xFF, 0xE1}, be16(static_cast<std::uint16_t>(payload.size() + 2)), payload,
               {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9}});
}

ByteVec png_with_exif(const ByteVec& tiff) {
  const ByteVec ihdr = join({be32(1), be32(1), {8, 2, 0, 0, 0}});
  return png_file({png_chunk("IHDR", ihdr), png_chunk("eXIf", tiff)});
}

ByteVec webp_with_exif(const ByteVec& tiff) {
  // VP8X with the EXIF flag, a 1x1 canvas (stored minus one).
  const ByteVec vp8x = {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return webp_file({riff_chunk("VP8X", vp8x), riff_chunk("EXIF", tiff)});
}

ByteVec heif_with_exif(const ByteVec& tiff) {
  const ByteVec ftyp = iso_box("ftyp", join({ascii("heic"), be32(0), ascii("mif1"), ascii("heic")}));
  const ByteVec hdlr = full_box("hdlr", 0, 0, join({be32(0), ascii("pict"), ByteVec(12, 0), {0}}));
  const ByteVec pitm = full_box("pitm", 0, 0, be16(1));
  const ByteVec ispe = full_box("ispe", 0, 0, join({be32(1), be32(1)}));
  const ByteVec iprp = iso_box("iprp", iso_box("ipco", ispe));
  const ByteVec meta = full_box("meta", 0, 0, join({hdlr, pitm, iprp}));
  // The Exif item: a 4-byte offset to the TIFF header, then "Exif\0\0".
  const ByteVec item = join({be32(6), ascii(std::string_view("Exif\0\0", 6)), tiff});
  return join({ftyp, meta, iso_box("mdat", item)});
}

}  // namespace quillet::testing
