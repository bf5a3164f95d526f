#include "ostler/webp.hpp"

#include <algorithm>
#include <cstring>

namespace quillet::ostler {

namespace {

bool id_is(const std::array<std::uint8_t, 4>& id, const char* name) { return std::memcmp(id.data(), name, 4) == 0; }

std::uint32_t le(Bytes d, std::size_t at, std::size_t width) {
  return static_cast<std::uint32_t>(load_uint(d.subspan(at, width), false));
}

}  // namespace

MetadataResult<WebpFile> read_webp(Bytes d) {
  const std::size_t n = d.size();
  if (n < 4) return std::unexpected(MetadataError::truncated(4, n));
  if (std::memcmp(d.data(), "RIFF", 4) != 0) return std::unexpected(MetadataError::format("not a WebP: missing RIFF header"));
  WebpFile f;
  auto size = ByteReader(d).read_u32_at(4, false);
  if (!size) return std::unexpected(std::move(size.error()));
  f.riff_size = *size;
  if (n < 12) return std::unexpected(MetadataError::truncated(4, n - 8));
  if (std::memcmp(d.data() + 8, "WEBP", 4) != 0) {
    return std::unexpected(MetadataError::format("not a WebP: missing WEBP fourcc"));
  }
  std::size_t pos = 12;
  while (n - pos >= 8 && f.chunks.size() < kMaxWebpChunks) {
    WebpChunk c;
    c.offset = pos;
    std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(pos), 4, c.id.begin());
    const std::uint32_t declared = le(d, pos + 4, 4);
    pos += 8;
    const std::size_t take = std::min<std::size_t>(declared, n - pos);
    c.data = d.subspan(pos, take);
    pos += take;
    if ((declared & 1) != 0 && pos < n) ++pos;
    const Bytes p = c.data;
    if (id_is(c.id, "VP8X") && take >= 10) {
      f.vp8x = Vp8xFlags{(p[0] & 0x20) != 0, (p[0] & 0x10) != 0, (p[0] & 0x08) != 0, (p[0] & 0x04) != 0,
                         (p[0] & 0x02) != 0};
      f.width = 1 + le(p, 4, 3);
      f.height = 1 + le(p, 7, 3);
    } else if (id_is(c.id, "VP8 ") && take >= 10 && f.width == 0) {
      if (p[3] == 0x9D && p[4] == 0x01 && p[5] == 0x2A) {
        f.width = le(p, 6, 2) & 0x3FFF;
        f.height = le(p, 8, 2) & 0x3FFF;
      }
    } else if (id_is(c.id, "VP8L") && take >= 5 && f.width == 0) {
      if (p[0] == 0x2F) {
        const std::uint32_t b = le(p, 1, 4);
        f.width = (b & 0x3FFF) + 1;
        f.height = ((b >> 14) & 0x3FFF) + 1;
      }
    }
    f.chunks.push_back(c);
  }
  return f;
}

}  // namespace quillet::ostler
