// libFuzzer target: kind detection and dispatch over any bytes, with every
// container's metadata walked (EXIF, XMP, ICC, IPTC; a PDF's pages and report).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostler/extract/extract.hpp"
#include "ostler/fuzz_walk.hpp"
#include "ostler/pdf/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  const FileKind detected = detect_file_kind(input);
  // The first byte also picks a kind, so every reader meets every input.
  for (FileKind kind : {detected, static_cast<FileKind>(size > 0 ? data[0] % 21 : 255)}) {
    const auto parsed = extract::extract_by_kind(input, kind);
    if (!parsed) continue;
    fuzz::check(parsed->data.data() == input.data() && parsed->kind == kind, "container keeps input and kind");
    if (const auto* tiff = std::get_if<extract::TiffContainer>(&parsed->container)) {
      for (const Ifd& ifd : tiff->ifds) fuzz::walk_ifd(ifd, tiff->big_endian, IfdKind::Ifd0);
    } else if (const auto* segments = std::get_if<std::vector<JpegSegment>>(&parsed->container)) {
      for (const auto& s : *segments) {
        fuzz::check_inside(s.payload, input);
        if (s.marker == JpegMarker::App1 && s.payload.size() > 6) fuzz::walk_exif(s.payload.subspan(6));
      }
    } else if (const auto* chunks = std::get_if<std::vector<PngChunk>>(&parsed->container)) {
      if (const auto exif = png_raw_exif(*chunks)) fuzz::walk_exif(*exif);
    } else if (const auto* heif = std::get_if<HeifInfo>(&parsed->container)) {
      if (heif->exif) fuzz::walk_exif(*heif->exif);
    } else if (const auto* doc = std::get_if<pdf::PdfDocument>(&parsed->container)) {
      (void)doc->page_count();
      (void)doc->metadata();
    } else if (const auto* webp = std::get_if<WebpFile>(&parsed->container)) {
      for (const auto& c : webp->chunks) {
        if (std::memcmp(c.id.data(), "EXIF", 4) == 0) fuzz::walk_exif(c.data);
      }
    }
  }
  return 0;
}
