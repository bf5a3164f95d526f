#include "ostler/extract/extract.hpp"

namespace quillet::ostler::extract {

namespace {

template <typename T>
MetadataResult<ParsedContainer::Container> wrap(MetadataResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ParsedContainer::Container(std::move(*r));
}

MetadataResult<ParsedContainer::Container> read_tiff(Bytes data) {
  auto header = parse_tiff_header(data);
  if (!header) return std::unexpected(std::move(header.error()));
  TiffContainer t;
  t.first_ifd_offset = header->first_ifd_offset;
  t.big_endian = header->big_endian;
  t.big_tiff = header->bigtiff;
  t.ifds = read_ifd_chain(data, header->first_ifd_offset, header->big_endian, header->bigtiff);
  return ParsedContainer::Container(std::move(t));
}

// A RAF file's embedded JPEG preview, named by its header.
MetadataResult<ParsedContainer::Container> read_raf(Bytes data) {
  const std::uint64_t len = data.size();
  if (len < 92) return std::unexpected(MetadataError::truncated(92, len));
  const std::uint64_t offset = load_uint(data.subspan(84, 4), true);
  const std::uint64_t length = load_uint(data.subspan(88, 4), true);
  if (offset == 0 || length == 0) return NoContainer{};
  const std::uint64_t end = offset + length;  // two 32-bit values cannot overflow 64 bits
  if (end > len) return std::unexpected(MetadataError::truncated(end, len));
  if (length < 3 || data[offset] != 0xFF || data[offset + 1] != 0xD8) return NoContainer{};
  return wrap(parse_jpeg_segments(data.subspan(offset, length)));
}

MetadataResult<ParsedContainer::Container> read_kind(Bytes data, FileKind kind) {
  switch (kind) {
    case FileKind::Jpeg: return wrap(parse_jpeg_segments(data));
    case FileKind::Png: return wrap(read_png(data));
    case FileKind::Gif: return wrap(parse_gif(data));
    case FileKind::Bmp: return wrap(parse_bmp(data));
    case FileKind::Tiff:
    case FileKind::CanonCr2:
    case FileKind::NikonNef:
    case FileKind::SonyArw:
    case FileKind::AdobeDng:
    case FileKind::OlympusOrf:
    case FileKind::PanasonicRw2:
    case FileKind::PentaxPef:
    case FileKind::SamsungSrw: return read_tiff(data);
    case FileKind::WebP: return wrap(read_webp(data));
    case FileKind::Heif: return wrap(parse_heif(data));
    case FileKind::Pdf: return ParsedContainer::Container(pdf::PdfDocument::open(data));
    case FileKind::QuickTime:
    case FileKind::CanonCr3: return wrap(read_quicktime(data));
    case FileKind::FujifilmRaf: return read_raf(data);
    case FileKind::IccProfile:
    case FileKind::Unknown: break;
  }
  return NoContainer{};
}

}  // namespace

MetadataResult<ParsedContainer> extract_by_kind(Bytes data, FileKind kind) {
  auto container = read_kind(data, kind);
  if (!container) return std::unexpected(std::move(container.error()));
  return ParsedContainer{std::move(*container), data, kind};
}

}  // namespace quillet::ostler::extract
