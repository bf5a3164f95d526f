#include "ostler/icc.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/utf8.hpp"

namespace quillet::ostler {

namespace {

bool type_is(Bytes d, std::string_view t) { return d.size() >= 4 && std::memcmp(d.data(), t.data(), 4) == 0; }

std::uint32_t be32(Bytes d, std::size_t at) { return static_cast<std::uint32_t>(load_uint(d.subspan(at, 4), true)); }
std::uint16_t be16(Bytes d, std::size_t at) { return static_cast<std::uint16_t>(load_uint(d.subspan(at, 2), true)); }
double s15fixed16(Bytes d, std::size_t at) { return static_cast<std::int32_t>(be32(d, at)) / 65536.0; }

Signature sig(Bytes d, std::size_t at) { return {d[at], d[at + 1], d[at + 2], d[at + 3]}; }

template <std::size_t N>
int index_of(Signature s, const char* const (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (std::memcmp(s.data(), names[i], 4) == 0) return static_cast<int>(i);
  }
  return static_cast<int>(N);
}

// Bytes up to the first NUL, when they are UTF-8.
std::optional<std::string> c_text(Bytes d) {
  const void* nul = d.empty() ? nullptr : std::memchr(d.data(), 0, d.size());
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - d.data()) : d.size();
  if (!common::valid_utf8(d.data(), n)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(d.data()), n);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

IccDeviceClass icc_device_class(Signature s) noexcept {
  static const char* const kNames[] = {"scnr", "mntr", "prtr", "link", "abst", "spac", "nmcl"};
  return {static_cast<IccDeviceClassKind>(index_of(s, kNames)), s};
}

IccColorSpace icc_color_space(Signature s) noexcept {
  static const char* const kNames[] = {"XYZ ", "Lab ", "Luv ", "YCbr", "Yxy ", "RGB ",
                                       "GRAY", "HSV ", "HLS ", "CMYK", "CMY "};
  return {static_cast<IccColorSpaceKind>(index_of(s, kNames)), s};
}

MetadataResult<IccProfile> parse_icc(Bytes d) {
  if (d.size() < 128) return std::unexpected(MetadataError::truncated(128, d.size()));
  IccProfile p;
  // With 128 bytes present, fixed-offset reads cannot fail.
  p.profile_size = be32(d, 0);
  p.cmm_type = sig(d, 4);
  p.version_major = d[8];
  p.version_minor = d[9] >> 4;
  p.version_revision = d[9] & 0x0F;
  p.device_class = icc_device_class(sig(d, 12));
  p.color_space = icc_color_space(sig(d, 16));
  p.connection_space = icc_color_space(sig(d, 20));
  p.created = {be16(d, 24), be16(d, 26), be16(d, 28), be16(d, 30), be16(d, 32), be16(d, 34)};
  if (std::memcmp(d.data() + 36, "acsp", 4) != 0) {
    return std::unexpected(MetadataError::format("ICC: missing 'acsp' signature"));
  }
  p.platform = sig(d, 40);
  p.flags = be32(d, 44);
  p.manufacturer = sig(d, 48);
  p.model = sig(d, 52);
  p.attributes = load_uint(d.subspan(56, 8), true);
  p.rendering_intent = be32(d, 64);
  p.rendering_intent_kind = static_cast<std::uint8_t>(std::min<std::uint32_t>(p.rendering_intent, 4));
  p.illuminant = {s15fixed16(d, 68), s15fixed16(d, 72), s15fixed16(d, 76)};
  p.creator = sig(d, 80);
  std::copy_n(d.begin() + 84, 16, p.profile_id.begin());

  if (d.size() >= 132) {
    const std::uint32_t count = std::min(be32(d, 128), kMaxIccTags);
    std::size_t at = 132;
    while (p.tags.size() < count && d.size() - at >= 12) {
      IccTag t;
      t.signature = sig(d, at);
      t.offset = be32(d, at + 4);
      t.size = be32(d, at + 8);
      if (t.offset < d.size()) {
        const std::size_t end = std::min<std::uint64_t>(std::uint64_t{t.offset} + t.size, d.size());
        t.data = d.subspan(t.offset, end - t.offset);
      }
      p.tags.push_back(t);
      at += 12;
    }
  }
  auto first = [&p](const char* name) -> const IccTag* {
    for (const auto& t : p.tags) {
      if (std::memcmp(t.signature.data(), name, 4) == 0) return &t;
    }
    return nullptr;
  };
  if (const IccTag* t = first("desc")) p.description = icc_desc_text(t->data);
  if (const IccTag* t = first("cprt")) p.copyright = icc_tag_text(t->data);
  return p;
}

std::optional<std::string> icc_mluc_text(Bytes d) {
  if (d.size() < 28) return std::nullopt;
  if (be32(d, 8) == 0 || be32(d, 12) < 12) return std::nullopt;
  const std::uint64_t length = be32(d, 20);
  const std::uint64_t offset = be32(d, 24);
  if (length < 2 || offset + length > d.size()) return std::nullopt;
  const Bytes s = d.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const char32_t u = be16(s, i);
    if (u == 0) break;
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= s.size()) return std::nullopt;
      const char32_t low = be16(s, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      common::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    common::append_utf8(out, u);
  }
  return out;
}

std::optional<std::string> icc_desc_text(Bytes d) {
  if (d.size() < 12) return std::nullopt;
  if (type_is(d, "desc")) {
    const std::uint32_t count = be32(d, 8);
    if (count == 0 || count > d.size() - 12) return std::nullopt;
    return c_text(d.subspan(12, count));
  }
  if (type_is(d, "mluc")) return icc_mluc_text(d);
  return std::nullopt;
}

std::optional<std::string> icc_tag_text(Bytes d) {
  if (d.size() < 8) return std::nullopt;
  if (type_is(d, "desc")) return icc_desc_text(d);
  if (type_is(d, "mluc")) return icc_mluc_text(d);
  return c_text(d.subspan(8));
}

std::optional<std::string> icc_curve_text(Bytes d) {
  if (d.size() < 12) return std::nullopt;
  if (type_is(d, "curv")) {
    const std::uint32_t count = be32(d, 8);
    if (count == 0) return "Linear";
    if (count == 1 && d.size() >= 14) return "Gamma " + fixed(be16(d, 12) / 256.0, 1);
    return "(Binary data " + std::to_string(std::uint64_t{count} * 2) + " bytes, use -b option to extract)";
  }
  if (type_is(d, "para")) {
    const std::string type = std::to_string(be16(d, 8));
    if (d.size() < 16) return "Parametric type " + type;
    return "Parametric type " + type + " gamma " + fixed(s15fixed16(d, 12), 4);
  }
  return std::nullopt;
}

std::optional<std::vector<double>> icc_s15fixed16_list(Bytes d) {
  if (d.size() <= 11) return std::nullopt;
  std::vector<double> out;
  for (std::size_t at = 8; at + 4 <= d.size(); at += 4) out.push_back(s15fixed16(d, at));
  return out;
}

}  // namespace quillet::ostler
