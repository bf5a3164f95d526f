#include "ostler/heif.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/checked.hpp"
#include "common/utf8.hpp"

namespace quillet::ostler {

namespace {

bool is(const FourCc& t, const char* name) { return std::memcmp(t.data(), name, 4) == 0; }

std::uint64_t be(Bytes d, std::size_t at, std::size_t width) { return load_uint(d.subspan(at, width), true); }

// Index of the first occurrence of `needle` at or after `from`, or npos.
std::size_t find(Bytes hay, std::string_view needle, std::size_t from = 0) {
  const std::string_view h(reinterpret_cast<const char*>(hay.data()), hay.size());
  return h.find(needle, from);
}

bool tiff_header_at(Bytes d, std::size_t at) {
  return std::memcmp(d.data() + at, "II*\0", 4) == 0 || std::memcmp(d.data() + at, "MM\0*", 4) == 0;
}

void read_property(const IsoBox& box, HeifInfo& info) {
  const Bytes p = box.payload;
  const FourCc& t = box.box_type;
  if (is(t, "ispe") && p.size() > 11) {
    const auto w = static_cast<std::uint32_t>(be(p, 4, 4));
    const auto h = static_cast<std::uint32_t>(be(p, 8, 4));
    const std::uint64_t area = std::uint64_t{w} * h;
    const std::uint64_t current = std::uint64_t{info.width.value_or(0)} * info.height.value_or(0);
    if (area > current) {
      info.width = w;
      info.height = h;
    }
  } else if (is(t, "irot") && !p.empty()) {
    static constexpr std::uint16_t kClockwise[4] = {0, 270, 180, 90};
    info.rotation = kClockwise[p[0] & 3];
  } else if (is(t, "pixi") && p.size() >= 5) {
    const std::size_t count = p[4];
    if (p.size() >= count + 5) info.bits_per_channel = std::vector<std::uint8_t>(p.begin() + 5, p.begin() + 5 + count);
  } else if (is(t, "auxC") && p.size() >= 5) {
    const Bytes rest = p.subspan(4);
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    if (nul) {
      const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest.data());
      if (common::valid_utf8(rest.data(), n)) info.aux_type = std::string(reinterpret_cast<const char*>(rest.data()), n);
    }
  } else if (is(t, "colr") && p.size() >= 4) {
    if (std::memcmp(p.data(), "prof", 4) == 0 || std::memcmp(p.data(), "rICC", 4) == 0) info.icc_profile = p.subspan(4);
  } else if (is(t, "hvcC") && p.size() > 22 && !info.codec_config) {
    HeifCodecConfig c;
    c.config_type = t;
    c.configuration_version = p[0];
    c.profile_space = p[1] >> 6;
    c.tier_flag = (p[1] >> 5) & 1;
    c.profile_idc = p[1] & 0x1F;
    c.profile_compatibility_flags = static_cast<std::uint32_t>(be(p, 2, 4));
    std::copy_n(p.begin() + 6, 6, c.constraint_indicator_flags.begin());
    c.level_idc = p[12];
    c.min_spatial_segmentation_idc = static_cast<std::uint16_t>(be(p, 13, 2) & 0x0FFF);
    c.parallelism_type = p[15] & 3;
    c.chroma_format = p[16] & 3;
    c.bit_depth_luma = static_cast<std::uint8_t>((p[17] & 7) + 8);
    c.bit_depth_chroma = static_cast<std::uint8_t>((p[18] & 7) + 8);
    c.avg_frame_rate = static_cast<std::uint16_t>(be(p, 19, 2));
    c.constant_frame_rate = p[21] >> 6;
    c.num_temporal_layers = (p[21] >> 3) & 7;
    c.temporal_id_nested = (p[21] >> 2) & 1;
    info.codec_config = c;
  } else if (is(t, "av1C") && p.size() > 3) {
    HeifCodecConfig c;
    c.config_type = t;
    c.configuration_version = p[0] & 0x7F;
    c.profile_idc = p[1] >> 5;
    c.level_idc = p[1] & 0x1F;
    const bool high = (p[2] & 0x40) != 0;
    const bool twelve = (p[2] & 0x20) != 0;
    const std::uint8_t depth = high && twelve ? 12 : high ? 10 : 8;
    c.bit_depth_luma = depth;
    c.bit_depth_chroma = depth;
    const bool mono = (p[2] & 0x10) != 0;
    const bool sx = (p[2] & 0x08) != 0;
    const bool sy = (p[2] & 0x04) != 0;
    c.chroma_format = mono ? 0 : (sx && sy) ? 1 : sx ? 2 : 3;
    info.codec_config = c;
  }
}

}  // namespace

MetadataResult<std::vector<IsoBox>> parse_iso_boxes(Bytes region) {
  const std::uint64_t len = region.size();
  std::vector<IsoBox> out;
  std::uint64_t offset = 0;
  while (len - offset >= 8 && out.size() < kMaxIsoBoxes) {
    IsoBox box;
    box.offset = offset;
    std::uint64_t size = be(region, static_cast<std::size_t>(offset), 4);
    std::copy_n(region.begin() + static_cast<std::ptrdiff_t>(offset + 4), 4, box.box_type.begin());
    std::uint64_t header = 8;
    if (size == 0) {
      size = len - offset;
    } else if (size == 1) {
      if (len - offset - 8 < 8) break;
      size = be(region, static_cast<std::size_t>(offset + 8), 8);
      header = 16;
    }
    const std::uint64_t start = offset + header;
    if (start > len) break;
    std::uint64_t end = start;
    if (size >= header) end = std::min(common::checked_add(offset, size).value_or(len), len);
    box.size = size;
    box.payload = region.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    const bool last = be(region, static_cast<std::size_t>(offset), 4) == 0;
    out.push_back(box);
    if (last) break;
    const auto next = common::checked_add(offset, size);
    // A large size of 0 would not advance: stop instead of repeating the box.
    if (!next || *next > len || *next == offset) break;
    offset = *next;
  }
  return out;
}

MetadataResult<FileTypeBox> parse_ftyp(Bytes p) {
  if (p.size() < 8) return std::unexpected(MetadataError::truncated(8, p.size()));
  FileTypeBox f;
  std::copy_n(p.begin(), 4, f.major_brand.begin());
  f.minor_version = static_cast<std::uint32_t>(be(p, 4, 4));
  for (std::size_t at = 8; at + 4 <= p.size(); at += 4) {
    FourCc brand;
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), 4, brand.begin());
    f.compatible_brands.push_back(brand);
  }
  return f;
}

MetadataResult<HeifInfo> parse_heif(Bytes data) {
  HeifInfo info;
  info.boxes = *parse_iso_boxes(data);
  const auto ftyp = std::find_if(info.boxes.begin(), info.boxes.end(), [](const IsoBox& b) { return is(b.box_type, "ftyp"); });
  if (ftyp == info.boxes.end()) return std::unexpected(MetadataError::format("HEIF: no ftyp box"));
  auto file_type = parse_ftyp(ftyp->payload);
  if (!file_type) return std::unexpected(std::move(file_type.error()));
  info.file_type = std::move(*file_type);

  for (const auto& b : info.boxes) {
    if (is(b.box_type, "mdat")) {
      info.mdat_offset = b.offset;
      info.mdat_size = b.size;
      break;
    }
  }
  const auto meta = std::find_if(info.boxes.begin(), info.boxes.end(), [](const IsoBox& b) { return is(b.box_type, "meta"); });
  if (meta != info.boxes.end()) {
    const Bytes body = meta->payload.size() < 4 ? meta->payload : meta->payload.subspan(4);
    const std::vector<IsoBox> children = *parse_iso_boxes(body);
    for (const auto& child : children) {
      const Bytes p = child.payload;
      if (is(child.box_type, "hdlr") && p.size() > 11) {
        info.handler_type = FourCc{p[8], p[9], p[10], p[11]};
      } else if (is(child.box_type, "pitm") && p.size() >= 6) {
        if (p[0] == 0) {
          info.primary_item_id = static_cast<std::uint32_t>(be(p, 4, 2));
        } else if (p.size() >= 8) {
          info.primary_item_id = static_cast<std::uint32_t>(be(p, 4, 4));
        }
      } else if (is(child.box_type, "iprp")) {
        const std::vector<IsoBox> groups = *parse_iso_boxes(p);
        for (const auto& ipco : groups) {
          if (!is(ipco.box_type, "ipco")) continue;
          const std::vector<IsoBox> props = *parse_iso_boxes(ipco.payload);
          for (const auto& prop : props) read_property(prop, info);
        }
      }
    }
  }
  info.exif = find_exif_tiff(data);
  info.xmp = find_xmp_packet(data);
  return info;
}

std::optional<Bytes> find_exif_tiff(Bytes d) {
  if (d.size() < 13) return std::nullopt;
  using namespace std::string_view_literals;
  for (std::size_t i = find(d, "Exif\0\0"sv); i != std::string_view::npos && i + 14 < d.size();
       i = find(d, "Exif\0\0"sv, i + 1)) {
    if (tiff_header_at(d, i + 6)) return d.subspan(i + 6);
  }
  for (std::size_t q = find(d, "\0\0\0\0"sv); q != std::string_view::npos && q + 13 <= d.size();
       q = find(d, "\0\0\0\0"sv, q + 1)) {
    if (tiff_header_at(d, q + 4)) return d.subspan(q + 4);
  }
  return std::nullopt;
}

std::optional<Bytes> find_xmp_packet(Bytes d) {
  if (d.size() < 9) return std::nullopt;
  std::size_t start = find(d, "<?xpacket");
  if (start == std::string_view::npos) start = find(d, "<x:xmpmeta");
  if (start == std::string_view::npos) return std::nullopt;
  if (const std::size_t end_pi = find(d, "<?xpacket end", start); end_pi != std::string_view::npos) {
    if (const std::size_t gt = find(d, ">", end_pi); gt != std::string_view::npos) return d.subspan(start, gt + 1 - start);
  }
  constexpr std::string_view kClose = "</x:xmpmeta>";
  if (const std::size_t close = find(d, kClose, start); close != std::string_view::npos) {
    return d.subspan(start, close + kClose.size() - start);
  }
  const void* nul = std::memchr(d.data() + start, 0, d.size() - start);
  std::size_t end = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - d.data()) : d.size();
  end = std::min<std::size_t>(end, start + 1048576);
  return d.subspan(start, end - start);
}

}  // namespace quillet::ostler
