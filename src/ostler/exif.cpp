#include "ostler/exif.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quillet::ostler {

namespace {

const IfdEntry* first_with_tag(const Ifd& ifd, std::uint16_t tag) {
  for (const auto& e : ifd.entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

bool begins(Bytes b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

bool bytes_are(Bytes b, std::size_t at, std::string_view s) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

bool is_ascii_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The directory a pointer entry names, read in the header's layout.
std::optional<Ifd> sub_ifd(Bytes buf, const Ifd& parent, std::uint16_t tag, const TiffHeader& h) {
  const IfdEntry* e = first_with_tag(parent, tag);
  if (!e) return std::nullopt;
  std::uint64_t offset = 0;
  if (e->field_type == field_type::kLong8 && e->data.size() >= 8) {
    offset = load_uint(e->data.first(8), h.big_endian);
  } else if (e->count == 1 && e->data.size() >= 4) {
    offset = load_uint(e->data.first(4), h.big_endian);
  } else {
    return std::nullopt;
  }
  auto ifd = read_ifd(buf, offset, h.big_endian, h.bigtiff);
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

std::optional<std::uint32_t> single_u32(const Ifd& ifd, std::uint16_t tag, bool big_endian) {
  const IfdEntry* e = first_with_tag(ifd, tag);
  if (!e || e->count != 1 || e->data.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(load_uint(e->data.first(4), big_endian));
}

std::optional<Bytes> thumbnail_of(Bytes buf, const Ifd& ifd1, bool big_endian) {
  const auto position = single_u32(ifd1, kTagThumbnailOffset, big_endian);
  if (!position) return std::nullopt;
  const auto length = single_u32(ifd1, kTagThumbnailLength, big_endian);
  if (!length || *position >= buf.size() || *length == 0) return std::nullopt;
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{*position} + *length, buf.size());
  const Bytes slice = buf.subspan(*position, static_cast<std::size_t>(end - *position));
  if (slice.size() < 2 || slice[0] != 0xFF || slice[1] != 0xD8) return std::nullopt;
  return slice;
}

bool kodak_like(Bytes b) {
  const std::size_t n = b.size();
  if (n <= 44) return false;
  if (b[0] == 0x01 && b[1] == 0x00 && (b[2] == 0x00 || b[2] == 0x01) && b[3] == 0 && b[4] == 0 && b[5] == 0 &&
      b[6] == 0x04 && b[7] == 0 && std::all_of(b.begin() + 8, b.begin() + 12, is_ascii_letter)) {
    return true;
  }
  if (bytes_are(b, 8, "Eastman Kodak")) return true;
  if (bytes_are(b, 41, "JPG")) return true;
  if (n > 80 && !begins(b, "II") && !begins(b, "MM") && !begins(b, "AOC") && b[12] == 7) return true;
  return n >= 55 && begins(b, "IIII");
}

}  // namespace

MakerNoteLocation classify_maker_note(Bytes b) {
  using namespace std::string_view_literals;
  MakerNoteLocation loc;
  loc.bytes = b;
  const std::size_t n = b.size();
  auto at = [&loc](MakerNoteLayout layout, std::uint64_t start, bool from_note) {
    loc.layout = layout;
    loc.start = start;
    loc.offsets_from_note = from_note;
    return loc;
  };
  constexpr auto kAt = MakerNoteLayout::IfdAtOffset;
  if (n < 10) return at(MakerNoteLayout::Unrecognised, 0, false);
  if (n >= 19 && begins(b, "Nikon\0"sv)) {
    if (b[6] == 2) return at(MakerNoteLayout::TiffHeaderAtOffset, 10, false);
    if (b[6] == 1) return at(kAt, 8, false);
  }
  if (begins(b, "FUJIFILM")) return at(kAt, 12, true);
  if (begins(b, "OLYMP\0"sv)) return at(kAt, 8, false);
  if (begins(b, "OLYMPUS\0"sv)) return at(kAt, 8, true);
  if (begins(b, "Panasonic\0"sv)) return at(kAt, 12, false);
  if (begins(b, "Apple iOS\0"sv)) return at(kAt, 14, true);
  if (n > 10 && begins(b, "AOC\0"sv)) return at(kAt, 6, false);
  if (begins(b, "QVC\0\0\0"sv)) return at(kAt, 6, false);
  if (n >= 13 && begins(b, "SANYO\0"sv)) return at(kAt, 8, false);
  if (begins(b, "SIGMA\0\0\0"sv) || begins(b, "FOVEON\0\0"sv)) return at(kAt, 10, false);
  if (n > 10 && (begins(b, "Ricoh") || begins(b, "RICOH"))) return at(kAt, 8, false);
  if (n >= 21 && begins(b, "GE\0"sv)) return at(kAt, 18, true);
  if (begins(b, "JVC ")) return at(kAt, 4, false);
  if (begins(b, "MOT\0"sv)) return at(kAt, 8, true);
  if (kodak_like(b)) return at(MakerNoteLayout::Unrecognised, 0, false);
  const unsigned le = b[0] | (b[1] << 8);
  const unsigned be = (b[0] << 8) | b[1];
  if ((le >= 1 && le <= 500) || (be >= 1 && be <= 500)) return at(MakerNoteLayout::IfdAtStart, 0, false);
  return at(MakerNoteLayout::Unrecognised, 0, false);
}

MetadataResult<ExifStructure> read_exif_structure(Bytes buf) {
  auto header = parse_tiff_header(buf);
  if (!header) return std::unexpected(std::move(header.error()));
  const TiffHeader& h = *header;
  auto chain = read_ifd_chain(buf, h.first_ifd_offset, h.big_endian, h.bigtiff);
  if (chain.empty()) return std::unexpected(MetadataError::format("EXIF: no IFD0 found"));

  ExifStructure s;
  s.header = h;
  s.data = buf;
  s.ifd0 = std::move(chain.front());
  if (s.ifd0.next_ifd_offset != 0) {
    if (auto ifd1 = read_ifd(buf, s.ifd0.next_ifd_offset, h.big_endian, h.bigtiff)) s.ifd1 = std::move(*ifd1);
  }
  s.exif_ifd = sub_ifd(buf, s.ifd0, kTagExifIfd, h);
  s.gps_ifd = sub_ifd(buf, s.ifd0, kTagGpsIfd, h);
  if (s.exif_ifd) s.interop_ifd = sub_ifd(buf, *s.exif_ifd, kTagInteropIfd, h);

  if (s.exif_ifd) {
    if (const IfdEntry* note = first_with_tag(*s.exif_ifd, kTagMakerNote)) {
      s.maker_note = classify_maker_note(note->data);
      s.maker_note.file_offset =
          note->is_inline ? 0 : static_cast<std::uint64_t>(note->data.data() - buf.data());
    }
  }
  if (s.ifd1) s.thumbnail = thumbnail_of(buf, *s.ifd1, h.big_endian);
  return s;
}

}  // namespace quillet::ostler
