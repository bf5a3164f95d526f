#pragma once
// The front door of metadata extraction: a file's bytes and its detected
// kind go in, the parsed container of that kind comes out. Containers hold
// views into the caller's bytes (never copies), so the caller keeps the
// buffer alive while it uses one. Pure: any thread, any number at once; a
// PDF container's document is opened with the empty passwords already tried.
#include <cstdint>
#include <variant>
#include <vector>

#include "ostler/bmp_gif.hpp"
#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/file_kind.hpp"
#include "ostler/heif.hpp"
#include "ostler/jpeg.hpp"
#include "ostler/pdf/document.hpp"
#include "ostler/png.hpp"
#include "ostler/quicktime.hpp"
#include "ostler/tiff.hpp"
#include "ostler/webp.hpp"

namespace quillet::ostler::extract {

struct TiffContainer {
  std::vector<Ifd> ifds;  // chain order
  std::uint64_t first_ifd_offset = 0;
  bool big_endian = false;
  bool big_tiff = false;
};

// No reader for the kind (ICC profiles, unknown files, RAF without a preview).
struct NoContainer {};

class ParsedContainer {
 public:
  // Variant indices, in declaration order.
  enum class Variant : std::uint8_t { Jpeg, Png, WebP, Heif, Gif, Bmp, Tiff, Pdf, QuickTime, None };
  using Container = std::variant<std::vector<JpegSegment>, std::vector<PngChunk>, WebpFile, HeifInfo, GifInfo,
                                 BmpInfo, TiffContainer, pdf::PdfDocument, QuickTimeMeta, NoContainer>;

  Container container;
  Bytes data;
  FileKind kind = FileKind::Unknown;

  [[nodiscard]] Variant variant() const noexcept { return static_cast<Variant>(container.index()); }
};

// Runs the reader of `kind` over the whole input; a reader's error comes back unchanged.
MetadataResult<ParsedContainer> extract_by_kind(Bytes data, FileKind kind);

}  // namespace quillet::ostler::extract
