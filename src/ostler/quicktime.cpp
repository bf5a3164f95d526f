#include "ostler/quicktime.hpp"

#include <cstring>
#include <cstdio>
#include <string_view>

#include "common/utf8.hpp"

namespace quillet::ostler {

namespace {

bool is(const FourCc& t, const char* name) { return std::memcmp(t.data(), name, 4) == 0; }

std::string_view chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

const IsoBox* first(const std::vector<IsoBox>& boxes, const char* type) {
  for (const IsoBox& b : boxes) {
    if (is(b.box_type, type)) return &b;
  }
  return nullptr;
}

std::optional<std::vector<IsoBox>> children(const IsoBox* box) {
  if (!box) return std::nullopt;
  auto list = parse_iso_boxes(box->payload);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// A full box's reader placed after version and flags; nothing when the
// payload is too short to hold them.
std::optional<ByteReader> full_box(const IsoBox* box, std::uint8_t& version) {
  if (!box || box->payload.size() < 4) return std::nullopt;
  version = box->payload[0];
  ByteReader r(box->payload);
  r.seek(4);
  return r;
}

// Version 1 fields are 64-bit, others 32-bit widened.
std::optional<std::uint64_t> read_time(ByteReader& r, bool wide) {
  if (wide) {
    auto v = r.read_u64_be();
    return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
  }
  auto v = r.read_u32_be();
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

HandlerKind handler_kind(Bytes type) {
  const std::string_view t = chars(type);
  if (t == "vide") return HandlerKind::Video;
  if (t == "soun") return HandlerKind::Audio;
  if (t == "sbtl" || t == "subt" || t == "text") return HandlerKind::TimedText;
  if (t == "meta") return HandlerKind::Metadata;
  return HandlerKind::Other;
}

void parse_mvhd(const IsoBox* box, QuickTimeMeta& meta) {
  std::uint8_t version = 0;
  auto r = full_box(box, version);
  if (!r) return;
  const bool wide = version == 1;
  // Once a field is missing, so are the later ones (a 32-bit field must not
  // be read from where a 64-bit one failed).
  meta.creation_time = read_time(*r, wide);
  if (!meta.creation_time) return;
  meta.modification_time = read_time(*r, wide);
  if (!meta.modification_time) return;
  const auto timescale = r->read_u32_be();
  if (!timescale) return;
  meta.timescale = *timescale;
  meta.duration = read_time(*r, wide);
}

void parse_tkhd(const IsoBox* box, const QuickTimeMeta& meta, QuickTimeTrack& track) {
  std::uint8_t version = 0;
  auto r = full_box(box, version);
  if (!r) return;
  const bool wide = version == 1;
  // Fields are read in a chain, as in the movie header.
  std::uint64_t duration = 0;
  bool complete = false;
  if ((track.creation_time = read_time(*r, wide)) && (track.modification_time = read_time(*r, wide))) {
    if (const auto id = r->read_u32_be()) {
      track.track_id = *id;
      if (r->skip(4)) {
        if (const auto d = read_time(*r, wide)) {
          duration = *d;
          complete = true;
        }
      }
    }
  }
  if (meta.timescale && *meta.timescale != 0) {
    track.duration_seconds = static_cast<double>(duration) / static_cast<double>(*meta.timescale);
  }
  if (complete && r->remaining() >= 60) {
    (void)r->skip(52);
    track.width = *r->read_u32_be() >> 16;
    track.height = *r->read_u32_be() >> 16;
  }
}

void parse_mdhd(const IsoBox* box, QuickTimeTrack& track) {
  std::uint8_t version = 0;
  auto r = full_box(box, version);
  if (!r) return;
  const bool wide = version == 1;
  // A chain again: the language is not read from a stale position.
  if (!r->skip(wide ? 16 : 8)) return;
  const auto timescale = r->read_u32_be();
  if (!timescale) return;
  track.media_timescale = *timescale;
  const auto duration = read_time(*r, wide);
  if (!duration) return;
  if (*timescale != 0) track.duration_seconds = static_cast<double>(*duration) / static_cast<double>(*timescale);
  const auto code = r->read_u16_be();
  if (!code || *code == 0 || *code == 0x7FFF) return;
  std::string letters;
  for (int shift : {10, 5, 0}) {
    const int group = (*code >> shift) & 0x1F;
    if (group < 1 || group > 26) return;
    letters.push_back(static_cast<char>(group + 0x60));
  }
  track.language = std::move(letters);
}

void parse_hdlr(const IsoBox* box, QuickTimeTrack& track) {
  if (!box || box->payload.size() < 12) return;
  const Bytes p = box->payload;
  track.handler_kind = handler_kind(p.subspan(8, 4));
  if (p.size() <= 24) return;
  const std::size_t b = p[24];
  const std::size_t after = p.size() - 25;
  std::string name;
  if (b == 0 || b >= 128 || b > after) {
    name = common::utf8_lossy(chars(p.subspan(24)));
    while (!name.empty() && name.back() == '\0') name.pop_back();
  } else {
    name = common::utf8_lossy(chars(p.subspan(25, b)));
  }
  if (!name.empty()) track.handler_name = std::move(name);
}

void parse_stsd(const IsoBox* box, QuickTimeTrack& track) {
  if (!box || box->payload.size() < 16) return;
  ByteReader r(box->payload);
  (void)r.skip(8);    // version, flags, entry count
  (void)r.skip(4);    // entry size
  const Bytes format = *r.read_bytes(4);
  std::memcpy(track.format.data(), format.data(), 4);
  (void)r.skip(6);  // reserved
  (void)r.skip(2);  // data reference index
  if (track.handler_kind == HandlerKind::Video && r.remaining() >= 66) {
    (void)r.skip(16);
    const std::uint16_t w = *r.read_u16_be();
    const std::uint16_t h = *r.read_u16_be();
    if (w != 0 && h != 0) {
      if (track.width == 0) track.width = w;
      if (track.height == 0) track.height = h;
    }
    (void)r.skip(12 + 2);
    const Bytes field = *r.read_bytes(32);
    const std::size_t n = field[0];
    if (n >= 1 && n <= 31) {
      track.compressor_name = std::string(common::trim_white_space(common::utf8_lossy(chars(field.subspan(1, n)))));
    }
  } else if (track.handler_kind == HandlerKind::Audio && r.remaining() >= 20) {
    (void)r.skip(8);
    track.channels = *r.read_u16_be();
    track.sample_size = *r.read_u16_be();
    (void)r.skip(4);
    track.sample_rate = *r.read_u32_be() >> 16;
  }
}

void parse_stts(const IsoBox* box, QuickTimeTrack& track) {
  if (!box || box->payload.size() < 16 || track.handler_kind != HandlerKind::Video) return;
  ByteReader r(box->payload);
  (void)r.skip(4);
  const auto count = r.read_u32_be();
  if (!count || *count == 0) return;
  (void)r.read_u32_be();  // sample count
  const auto delta = r.read_u32_be();
  if (delta && *delta != 0 && track.media_timescale != 0) {
    track.frame_rate = static_cast<double>(track.media_timescale) / static_cast<double>(*delta);
  }
}

QuickTimeTrack read_track(const std::vector<IsoBox>& trak, const QuickTimeMeta& meta) {
  QuickTimeTrack track;
  parse_tkhd(first(trak, "tkhd"), meta, track);
  const auto mdia = children(first(trak, "mdia"));
  if (!mdia) return track;
  parse_mdhd(first(*mdia, "mdhd"), track);
  parse_hdlr(first(*mdia, "hdlr"), track);
  const auto minf = children(first(*mdia, "minf"));
  if (!minf) return track;
  const auto stbl = children(first(*minf, "stbl"));
  if (!stbl) return track;
  parse_stsd(first(*stbl, "stsd"), track);
  parse_stts(first(*stbl, "stts"), track);
  return track;
}

void parse_udta(const IsoBox* box, QuickTimeMeta& meta) {
  const auto boxes = children(box);
  if (!boxes) return;
  static constexpr std::uint8_t kXyz[4] = {0xA9, 0x78, 0x79, 0x7A};
  for (const IsoBox& b : *boxes) {
    if (std::memcmp(b.box_type.data(), kXyz, 4) != 0 || b.payload.size() <= 4) continue;
    const Bytes text = b.payload.subspan(4);
    if (!common::valid_utf8(text.data(), text.size())) continue;
    std::string_view s = common::trim_white_space(chars(text));
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) meta.location = std::string(s);
  }
  const IsoBox* meta_box = first(*boxes, "meta");
  if (!meta_box) return;
  const Bytes body = meta_box->payload.size() > 3 ? meta_box->payload.subspan(4) : meta_box->payload;
  const auto items = parse_iso_boxes(body);
  if (!items) return;
  for (const IsoBox& item : *items) {
    if ((is(item.box_type, "xml ") || is(item.box_type, "XMP_")) && !item.payload.empty()) meta.xmp = item.payload;
  }
}

constexpr std::uint8_t kXmpUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                       0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

}  // namespace

MetadataResult<QuickTimeMeta> read_quicktime(Bytes data) {
  auto top = parse_iso_boxes(data);
  if (!top) return std::unexpected(std::move(top.error()));
  const IsoBox* ftyp = first(*top, "ftyp");
  if (!ftyp) return std::unexpected(MetadataError::format("MP4: no ftyp box"));
  auto file_type = parse_ftyp(ftyp->payload);
  if (!file_type) return std::unexpected(std::move(file_type.error()));
  QuickTimeMeta meta;
  meta.major_brand = file_type->major_brand;
  meta.minor_version = file_type->minor_version;
  meta.compatible_brands = std::move(file_type->compatible_brands);

  if (const IsoBox* moov_box = first(*top, "moov")) {
    auto moov = parse_iso_boxes(moov_box->payload);
    if (!moov) return std::unexpected(std::move(moov.error()));
    parse_mvhd(first(*moov, "mvhd"), meta);
    for (const IsoBox& b : *moov) {
      if (!is(b.box_type, "trak")) continue;
      if (const auto trak = children(&b)) meta.tracks.push_back(read_track(*trak, meta));
    }
    parse_udta(first(*moov, "udta"), meta);
  }
  if (!meta.xmp) {
    // The walk is deterministic, so the first top-level list serves again.
    for (const IsoBox& b : *top) {
      if (is(b.box_type, "uuid") && b.payload.size() > 16 && std::memcmp(b.payload.data(), kXmpUuid, 16) == 0) {
        meta.xmp = b.payload.subspan(16);
        break;
      }
    }
  }
  return meta;
}

std::string brand_description(const FourCc& brand) {
  struct Row {
    const char* brand;
    const char* text;
  };
  static constexpr Row kBrands[] = {
      {"3gp4", "3GPP Media (.3GP) Release 4"},
      {"3gp5", "3GPP Media (.3GP) Release 5"},
      {"3gp6", "3GPP Media (.3GP) Release 6"},
      {"M4V ", "Apple iTunes Video (.M4V) Video"},
      {"M4A ", "Apple iTunes AAC-LC (.M4A) Audio"},
      {"avc1", "MP4 Base w/ AVC ext [ISO 14496-12:2005]"},
      {"dash", "MPEG-DASH"},
      {"f4v ", "Adobe Flash Video"},
      {"iso2", "MP4 Base Media v2 [ISO 14496-12:2005]"},
      {"isom", "MP4 Base Media v1 [IS0 14496-12:2003]"},
      {"mp41", "MP4 v1 [ISO 14496-1:ch13]"},
      {"mp42", "MP4 v2 [ISO 14496-14]"},
      {"qt  ", "Apple QuickTime (.MOV/QT)"},
  };
  for (const Row& row : kBrands) {
    if (is(brand, row.brand)) return row.text;
  }
  return std::string(common::trim_white_space(common::utf8_lossy(chars(brand))));
}

std::string quicktime_date_text(std::uint64_t s) {
  static constexpr std::uint64_t kUnixEpoch = 2'082'844'800;
  if (s == 0) return "0000:00:00 00:00:00";
  if (s < kUnixEpoch) return std::to_string(s);
  const std::uint64_t t = s - kUnixEpoch;
  const std::uint64_t secs = t % 86400;
  // Civil date from a day count (Gregorian, 400-year eras); days fit easily in 64 bits.
  const std::uint64_t z = t / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[48];
  std::snprintf(text, sizeof text, "%04llu:%02llu:%02llu %02llu:%02llu:%02llu", static_cast<unsigned long long>(year),
                static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                static_cast<unsigned long long>(secs / 3600), static_cast<unsigned long long>(secs / 60 % 60),
                static_cast<unsigned long long>(secs % 60));
  return text;
}

}  // namespace quillet::ostler
