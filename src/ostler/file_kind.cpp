#include "ostler/file_kind.hpp"

#include <algorithm>
#include <cstring>

namespace quillet::ostler {

namespace {

bool at(Bytes d, std::size_t offset, std::string_view s) {
  return d.size() >= offset + s.size() && std::memcmp(d.data() + offset, s.data(), s.size()) == 0;
}

constexpr std::string_view kHeifBrands[] = {"mif1", "msf1", "heic", "hevc", "avif", "heim",
                                            "hevm", "heis", "avis", "hevs", "heix", "hevx"};

// Sorted by byte value, for binary search.
constexpr std::string_view kIsoMediaBrands[] = {
    "3ge6", "3ge7", "3gp4", "3gp5", "3gp6", "3gp7", "3gs7", "M4A ", "M4B ", "M4P ", "M4V ", "MSNV", "NDAS",
    "NDSC", "NDSH", "NDSM", "NDSP", "NDSS", "NDXH", "NDXM", "NDXP", "NDXS", "av01", "avc1", "dash", "f4v ",
    "hvc1", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mp41", "mp42", "mp71", "qt  "};
static_assert(std::size(kIsoMediaBrands) == 37);
static_assert(std::is_sorted(std::begin(kIsoMediaBrands), std::end(kIsoMediaBrands)));

}  // namespace

std::string_view display_name(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::Jpeg: return "JPEG";
    case FileKind::Png: return "PNG";
    case FileKind::Gif: return "GIF";
    case FileKind::Bmp: return "BMP";
    case FileKind::Tiff: return "TIFF";
    case FileKind::WebP: return "WebP";
    case FileKind::Heif: return "HEIF";
    case FileKind::Pdf: return "PDF";
    case FileKind::IccProfile: return "ICC profile";
    case FileKind::QuickTime: return "QuickTime";
    case FileKind::CanonCr2: return "Canon CR2";
    case FileKind::CanonCr3: return "Canon CR3";
    case FileKind::NikonNef: return "Nikon NEF";
    case FileKind::SonyArw: return "Sony ARW";
    case FileKind::AdobeDng: return "Adobe DNG";
    case FileKind::OlympusOrf: return "Olympus ORF";
    case FileKind::PanasonicRw2: return "Panasonic RW2";
    case FileKind::PentaxPef: return "Pentax PEF";
    case FileKind::FujifilmRaf: return "Fujifilm RAF";
    case FileKind::SamsungSrw: return "Samsung SRW";
    case FileKind::Unknown: return "";
  }
  return "";
}

bool is_iso_media_brand(std::array<std::uint8_t, 4> brand) noexcept {
  const std::string_view b(reinterpret_cast<const char*>(brand.data()), 4);
  return std::binary_search(std::begin(kIsoMediaBrands), std::end(kIsoMediaBrands), b);
}

FileKind detect_file_kind(Bytes d) noexcept {
  const std::size_t len = d.size();
  if (len < 4) return FileKind::Unknown;
  if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return FileKind::Jpeg;
  if (at(d, 0, "\x89PNG\r\n\x1A\n")) return FileKind::Png;
  if (at(d, 0, "GIF87a") || at(d, 0, "GIF89a")) return FileKind::Gif;
  if (at(d, 0, "BM")) return FileKind::Bmp;
  if (at(d, 0, "FUJIFILM")) return FileKind::FujifilmRaf;
  if (d[0] == 'M') {
    if (d[1] == 'M' && d[2] == 0 && (d[3] == 0x2A || d[3] == 0x2B)) return FileKind::Tiff;
  } else if (d[0] == 'I' && d[1] == 'I') {
    if (d[2] == 0x2A && d[3] == 0 && at(d, 8, "CR")) return FileKind::CanonCr2;
    if (d[2] == 'U' && d[3] == 0) return FileKind::PanasonicRw2;
    if (at(d, 2, "RO") || at(d, 2, "RS")) return FileKind::OlympusOrf;
    if ((d[2] == 0x2A || d[2] == 0x2B) && d[3] == 0) return FileKind::Tiff;
  }
  if (len >= 12) {
    if (at(d, 0, "RIFF") && at(d, 8, "WEBP")) return FileKind::WebP;
    if (at(d, 4, "ftyp")) {
      const std::string_view brand(reinterpret_cast<const char*>(d.data()) + 8, 4);
      if (brand == "crx ") return FileKind::CanonCr3;
      if (std::find(std::begin(kHeifBrands), std::end(kHeifBrands), brand) != std::end(kHeifBrands)) {
        return FileKind::Heif;
      }
      if (is_iso_media_brand({d[8], d[9], d[10], d[11]})) return FileKind::QuickTime;
    }
  }
  if (len == 4) return FileKind::Unknown;
  if (at(d, 0, "%PDF-")) return FileKind::Pdf;
  if (at(d, 36, "acsp")) return FileKind::IccProfile;
  return FileKind::Unknown;
}

}  // namespace quillet::ostler
