#include "ostler/png.hpp"

#include <cstring>
#include <string_view>

#include "common/utf8.hpp"
#include "ostler/iptc.hpp"

namespace quillet::ostler {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool is(const std::array<std::uint8_t, 4>& t, const char* name) { return std::memcmp(t.data(), name, 4) == 0; }

std::string_view chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Index of the first NUL at or after `from`, or npos.
std::size_t find_nul(Bytes b, std::size_t from) {
  if (from >= b.size()) return std::string_view::npos;
  return chars(b).find('\0', from);
}

std::string latin1(Bytes b) {
  std::string out;
  out.reserve(b.size());
  for (std::uint8_t c : b) common::append_utf8(out, c);
  return out;
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<PngText> parse_text(Bytes p) {
  const std::size_t nul = find_nul(p, 0);
  if (p.empty() || nul == std::string_view::npos) return std::nullopt;
  return PngText{latin1(p.first(nul)), latin1(p.subspan(nul + 1)), std::nullopt, std::nullopt};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> raw_profile(const std::vector<PngChunk>& chunks, std::string_view keyword) {
  for (const PngText& record : png_text_records(chunks)) {
    if (record.keyword == keyword) return decode_raw_profile(record.text);
  }
  return std::nullopt;
}

}  // namespace

MetadataResult<std::vector<PngChunk>> read_png(Bytes data) {
  if (data.size() < 8) return std::unexpected(MetadataError::truncated(8, data.size()));
  if (std::memcmp(data.data(), kSignature, 8) != 0) {
    return std::unexpected(MetadataError::format("not a PNG: invalid signature"));
  }
  std::vector<PngChunk> chunks;
  ByteReader r(data);
  r.seek(8);
  while (r.remaining() >= 4 && chunks.size() < kMaxPngChunks) {
    PngChunk c;
    c.offset = r.position();
    const std::uint32_t length = *r.read_u32_be();
    if (r.remaining() < 4) break;
    const Bytes type = *r.read_bytes(4);
    std::memcpy(c.chunk_type.data(), type.data(), 4);
    c.data = *r.read_bytes(std::min<std::uint64_t>(length, r.remaining()));
    if (r.remaining() > 3) c.crc = *r.read_u32_be();
    chunks.push_back(c);
    if (is(c.chunk_type, "IEND")) break;
  }
  return chunks;
}

std::optional<Bytes> png_xmp_packet(const std::vector<PngChunk>& chunks) {
  static constexpr std::string_view kKeyword{"XML:com.adobe.xmp\0", 18};
  for (const PngChunk& c : chunks) {
    if (!is(c.chunk_type, "iTXt") || c.data.size() < 21) continue;
    if (chars(c.data).substr(0, 18) != kKeyword) continue;
    const std::size_t language_end = find_nul(c.data, 20);
    if (language_end == std::string_view::npos) continue;
    const std::size_t translated_end = find_nul(c.data, language_end + 1);
    if (translated_end == std::string_view::npos) continue;
    return c.data.subspan(translated_end + 1);
  }
  return std::nullopt;
}

std::optional<PngText> parse_itxt(Bytes p, DecodeBudget* budget) {
  const std::size_t keyword_end = find_nul(p, 0);
  if (keyword_end == std::string_view::npos) return std::nullopt;
  if (p.size() - keyword_end - 1 < 3) return std::nullopt;
  const std::uint8_t compression = p[keyword_end + 1];
  const std::size_t language_start = keyword_end + 3;
  const std::size_t language_end = find_nul(p, language_start);
  if (language_end == std::string_view::npos) return std::nullopt;
  const std::size_t translated_end = find_nul(p, language_end + 1);
  if (translated_end == std::string_view::npos) return std::nullopt;
  PngText t;
  t.keyword = common::utf8_lossy(chars(p.first(keyword_end)));
  t.language = non_empty(common::utf8_lossy(chars(p.subspan(language_start, language_end - language_start))));
  t.translated_keyword =
      non_empty(common::utf8_lossy(chars(p.subspan(language_end + 1, translated_end - language_end - 1))));
  const Bytes body = p.subspan(translated_end + 1);
  t.text = compression == 1 ? inflate_text(body, budget).value_or("") : common::utf8_lossy(chars(body));
  return t;
}

std::optional<PngText> parse_ztxt(Bytes p, DecodeBudget* budget) {
  const std::size_t nul = find_nul(p, 0);
  if (nul == std::string_view::npos || nul + 1 == p.size()) return std::nullopt;
  return PngText{latin1(p.first(nul)), inflate_text(p.subspan(nul + 2), budget).value_or(""), std::nullopt, std::nullopt};
}

std::vector<PngText> png_text_records(const std::vector<PngChunk>& chunks) {
  std::vector<PngText> out;
  DecodeBudget budget;
  for (const PngChunk& c : chunks) {
    std::optional<PngText> t;
    if (is(c.chunk_type, "iTXt")) {
      t = parse_itxt(c.data, &budget);
    } else if (is(c.chunk_type, "tEXt")) {
      t = parse_text(c.data);
    } else if (is(c.chunk_type, "zTXt")) {
      t = parse_ztxt(c.data, &budget);
    }
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

std::optional<std::string> inflate_text(Bytes compressed, DecodeBudget* budget) {
  auto out = inflate_zlib(compressed, budget);
  if (!out || !common::valid_utf8(out->data(), out->size())) return std::nullopt;
  return std::string(out->begin(), out->end());
}

std::optional<std::vector<std::uint8_t>> decode_raw_profile(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() < 3 || common::trim_white_space(lines[1]).empty()) return std::nullopt;
  std::string digits;
  for (std::size_t i = 3; i < lines.size(); ++i) digits += common::trim_white_space(lines[i]);
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> png_raw_exif(const std::vector<PngChunk>& chunks) {
  return raw_profile(chunks, "Raw profile type exif");
}

std::optional<std::vector<std::uint8_t>> png_raw_iptc(const std::vector<PngChunk>& chunks) {
  auto bytes = raw_profile(chunks, "Raw profile type iptc");
  if (!bytes) return std::nullopt;
  const auto& b = *bytes;
  if (b.empty() || b[0] == 0x1C || b.size() < 4 || std::memcmp(b.data(), "8BIM", 4) != 0) return bytes;
  if (b.size() < 12) return std::nullopt;
  return find_iptc_resource(b, 0);
}

}  // namespace quillet::ostler
