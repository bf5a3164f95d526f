#pragma once
// The EXIF directory tree: IFD0, IFD1 and the Exif, GPS and Interop
// sub-directories, where the maker note lies and how its directory is laid
// out, and the JPEG thumbnail. Everything borrows the caller's buffer.
#include <cstdint>
#include <optional>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/tiff.hpp"

namespace quillet::ostler {

enum class MakerNoteLayout : std::uint8_t {
  IfdAtStart = 0,
  IfdAtOffset = 1,
  TiffHeaderAtOffset = 2,
  Unrecognised = 3,
  Absent = 255,
};

struct MakerNoteLocation {
  MakerNoteLayout layout = MakerNoteLayout::Absent;
  // IfdAtOffset only: value offsets count from the note's first byte.
  bool offsets_from_note = false;
  // Where the vendor directory (or vendor TIFF header) begins inside the note.
  std::uint64_t start = 0;
  Bytes bytes;
  // Position of `bytes` in the buffer; 0 when the value sat in its entry.
  std::uint64_t file_offset = 0;
};

struct ExifStructure {
  TiffHeader header;
  Ifd ifd0;
  std::optional<Ifd> ifd1;
  std::optional<Ifd> exif_ifd;
  std::optional<Ifd> gps_ifd;
  std::optional<Ifd> interop_ifd;
  MakerNoteLocation maker_note;
  Bytes data;
  std::optional<Bytes> thumbnail;
};

inline constexpr std::uint16_t kTagExifIfd = 0x8769;
inline constexpr std::uint16_t kTagGpsIfd = 0x8825;
inline constexpr std::uint16_t kTagInteropIfd = 0xA005;
inline constexpr std::uint16_t kTagMakerNote = 0x927C;
inline constexpr std::uint16_t kTagThumbnailOffset = 0x0201;
inline constexpr std::uint16_t kTagThumbnailLength = 0x0202;

// Fails only on the header, or with "EXIF: no IFD0 found"; every later
// problem leaves just that part absent.
MetadataResult<ExifStructure> read_exif_structure(Bytes buf);

// The layout of a maker note's directory, from its vendor signature.
MakerNoteLocation classify_maker_note(Bytes note);

}  // namespace quillet::ostler
