#include "ostler/file_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

FileKind kind(const std::string& s) {
  return detect_file_kind(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string ftyp(const char* brand) { return std::string("\0\0\0\x18" "ftyp", 8) + brand; }

TEST(DetectFileKind, Table) {
  using K = FileKind;
  std::string icc(40, '\0');
  icc.replace(36, 4, "acsp");
  struct Case {
    const char* name;
    std::string bytes;
    FileKind kind;
  };
  const Case cases[] = {
      {"empty", "", K::Unknown},
      {"JPEG 3 bytes", "\xFF\xD8\xFF", K::Unknown},
      {"JPEG 4 bytes", std::string("\xFF\xD8\xFF\0", 4), K::Jpeg},
      {"PNG", "\x89PNG\r\n\x1A\n", K::Png},
      {"GIF89 cut", "GIF89", K::Unknown},
      {"GIF89a", "GIF89a", K::Gif},
      {"GIF87a", "GIF87a", K::Gif},
      {"GIF88a", "GIF88a", K::Unknown},
      {"BMP", std::string("BM\0\0", 4), K::Bmp},
      {"RAF", "FUJIFILMCCD-RAW", K::FujifilmRaf},
      {"CR2 10 bytes", std::string("II*\0\x10\0\0\0CR", 10), K::CanonCr2},
      {"CR2 9 bytes is TIFF", std::string("II*\0\x10\0\0\0C", 9), K::Tiff},
      {"II 2A 01", std::string("II*\x01", 4), K::Unknown},
      {"BigTIFF MM", std::string("MM\0+", 4), K::Tiff},
      {"BigTIFF II", std::string("II+\0", 4), K::Tiff},
      {"RW2", std::string("IIU\0", 4), K::PanasonicRw2},
      {"ORF RO", "IIRO", K::OlympusOrf},
      {"ORF RS", "IIRS", K::OlympusOrf},
      {"MMOR is not ORF", "MMOR", K::Unknown},
      {"WebP", std::string("RIFF\0\0\0\0WEBP", 12), K::WebP},
      {"RIFF WAVE", std::string("RIFF\0\0\0\0WAVE", 12), K::Unknown},
      {"heic", ftyp("heic"), K::Heif},
      {"avif", ftyp("avif"), K::Heif},
      {"isom", ftyp("isom"), K::QuickTime},
      {"qt", ftyp("qt  "), K::QuickTime},
      {"crx", ftyp("crx "), K::CanonCr3},
      {"jp2", ftyp("jp2 "), K::Unknown},
      {"iso7", ftyp("iso7"), K::Unknown},
      {"PDF 4 bytes", "%PDF", K::Unknown},
      {"PDF", "%PDF-", K::Pdf},
      {"ICC", icc, K::IccProfile},
      {"ICC 39 bytes", icc.substr(0, 39), K::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(c.bytes), c.kind) << c.name;
}

TEST(DetectFileKind, BrandsAndNames) {
  EXPECT_TRUE(is_iso_media_brand({'N', 'D', 'X', 'S'}));
  EXPECT_FALSE(is_iso_media_brand({'N', 'D', 'X', 'C'}));
  EXPECT_FALSE(is_iso_media_brand({'I', 'S', 'O', 'M'}));
  EXPECT_TRUE(is_iso_media_brand({'M', '4', 'A', ' '}));
  EXPECT_EQ(display_name(FileKind::IccProfile), "ICC profile");
  EXPECT_EQ(display_name(FileKind::PanasonicRw2), "Panasonic RW2");
  EXPECT_EQ(display_name(FileKind::Unknown), "");
  EXPECT_EQ(static_cast<int>(FileKind::Unknown), 255);
}

}  // namespace
}  // namespace quillet::ostler
