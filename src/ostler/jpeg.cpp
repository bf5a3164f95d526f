#include "ostler/jpeg.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace quillet::ostler {

std::optional<JpegMarker> jpeg_marker_kind(std::uint8_t code) noexcept {
  const bool known = (code >= 0xC0 && code <= 0xC7) || (code >= 0xC9 && code <= 0xCF) ||
                     (code >= 0xD8 && code <= 0xDB) || code == 0xDD || (code >= 0xE0 && code <= 0xEF) ||
                     code == 0xFE;
  if (!known) return std::nullopt;
  return static_cast<JpegMarker>(code);
}

namespace {

bool is_restart(std::uint8_t c) { return c >= 0xD0 && c <= 0xD7; }

// End of the entropy-coded data from `pos`: the first 0xFF followed by a
// real marker code, or the end of the input.
std::size_t scan_end(Bytes d, std::size_t pos) {
  while (pos < d.size()) {
    const void* ff = std::memchr(d.data() + pos, 0xFF, d.size() - pos);
    if (!ff) return d.size();
    const std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - d.data());
    if (i + 1 >= d.size()) return d.size();
    const std::uint8_t next = d[i + 1];
    if (next != 0x00 && next != 0xFF && !is_restart(next)) return i;
    pos = i + 1;
  }
  return d.size();
}

}  // namespace

MetadataResult<std::vector<JpegSegment>> parse_jpeg_segments(Bytes d) {
  const std::size_t n = d.size();
  if (n < 2) return std::unexpected(MetadataError::truncated(2, n));
  std::size_t soi = 0;
  if (!(d[0] == 0xFF && d[1] == 0xD8)) {
    const std::size_t window = std::min<std::size_t>(n, 65536);
    std::size_t i = 0;
    while (i + 1 < window && !(d[i] == 0xFF && d[i + 1] == 0xD8)) ++i;
    if (i + 1 >= window) return std::unexpected(MetadataError::format("not a JPEG: SOI marker not found"));
    soi = i;
  }
  std::vector<JpegSegment> out;
  out.push_back({JpegMarker::Soi, 0xD8, soi, {}, std::nullopt});
  std::size_t pos = soi + 2;
  while (out.size() < kMaxJpegSegments) {
    while (pos < n && d[pos] != 0xFF) ++pos;
    while (pos < n && d[pos] == 0xFF) ++pos;
    if (pos >= n) break;
    const std::uint8_t code = d[pos];
    const std::size_t offset = pos - 1;
    ++pos;
    if (code == 0x00) continue;
    const auto kind = jpeg_marker_kind(code);
    if (code == 0x01 || code == 0xD8 || is_restart(code)) {
      if (kind) out.push_back({*kind, code, offset, {}, std::nullopt});
      continue;
    }
    if (code == 0xD9) {
      out.push_back({JpegMarker::Eoi, code, offset, {}, std::nullopt});
      break;
    }
    if (n - pos < 2) break;
    const std::size_t length = (std::size_t{d[pos]} << 8) | d[pos + 1];
    if (length < 2) {
      return std::unexpected(MetadataError::format("invalid segment length " + std::to_string(length) + " at offset " +
                                                   std::to_string(offset)));
    }
    const std::size_t start = pos + 2;
    const std::size_t end = std::min(n, start + (length - 2));
    pos = start + (length - 2);
    if (!kind) continue;
    JpegSegment seg{*kind, code, offset, d.subspan(std::min(start, n), end - std::min(start, end)), std::nullopt};
    if (code == 0xDA) {
      const std::size_t scan_start = std::min(pos, n);
      const std::size_t stop = scan_end(d, scan_start);
      seg.scan = ByteRange{scan_start, stop - scan_start};
      pos = stop;
    }
    out.push_back(seg);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> assemble_jpeg_icc_profile(const std::vector<JpegSegment>& segments) {
  static constexpr char kSignature[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};
  struct Chunk {
    std::uint8_t sequence;
    Bytes data;
  };
  std::vector<Chunk> chunks;
  std::uint8_t count = 0;
  for (const auto& s : segments) {
    if (s.marker != JpegMarker::App2 || s.payload.size() < 14) continue;
    if (std::memcmp(s.payload.data(), kSignature, sizeof kSignature) != 0) continue;
    chunks.push_back({s.payload[12], s.payload.subspan(14)});
    count = s.payload[13];
  }
  if (chunks.empty() || count == 0) return std::nullopt;
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.sequence < b.sequence; });
  if (chunks.size() != count) return std::nullopt;
  std::vector<std::uint8_t> profile;
  for (const auto& c : chunks) profile.insert(profile.end(), c.data.begin(), c.data.end());
  return profile;
}

}  // namespace quillet::ostler
