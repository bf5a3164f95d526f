#include "ostler/extract/extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testing/image_wrappers.hpp"
#include "testing/pdf_writer.hpp"
#include "testing/tiff_builder.hpp"

namespace quillet::ostler::extract {
namespace {

using namespace quillet::testing;
using V = ParsedContainer::Variant;

ByteVec small_tiff(bool big_endian) {
  TiffBuilder b(big_endian);
  const auto ifd = b.add_ifd({{0x0112, 3, 1, b.u16(6)}});
  b.set_first_ifd(ifd);
  return b.bytes();
}

ByteVec raf(std::uint32_t offset, std::uint32_t length, const ByteVec& tail) {
  ByteVec f = join({ascii("FUJIFILMCCD-RAW "), ByteVec(68, 0), be32(offset), be32(length)});
  return join({f, tail});
}

TEST(Extract, EachKindGetsItsContainer) {
  const ByteVec tiff = small_tiff(false);
  const ByteVec mp4 = iso_box("ftyp", join({ascii("isom"), be32(0)}));
  const ByteVec gif = join({ascii("GIF89a"), {1, 0, 1, 0, 0, 0, 0}, {0x3B}});
  ByteVec icc(40, 0);
  std::copy_n("acsp", 4, icc.begin() + 36);
  struct Case {
    ByteVec data;
    V variant;
  };
  const Case cases[] = {
      {jpeg_with_exif(tiff), V::Jpeg},
      {png_with_exif(tiff), V::Png},
      {webp_with_exif(tiff), V::WebP},
      {heif_with_exif(tiff), V::Heif},
      {gif, V::Gif},
      {tiff, V::Tiff},
      {mp4, V::QuickTime},
      {icc, V::None},
      {ascii("hello world, not an image"), V::None},
  };
  for (const auto& c : cases) {
    const FileKind kind = detect_file_kind(c.data);
    const auto parsed = extract_by_kind(c.data, kind);
    ASSERT_TRUE(parsed) << static_cast<int>(kind) << " " << parsed.error().to_string();
    EXPECT_EQ(parsed->variant(), c.variant) << static_cast<int>(kind);
    EXPECT_EQ(parsed->kind, kind);
    EXPECT_EQ(parsed->data.data(), c.data.data());
  }
}

// The TIFF block each container carries, found where the report builder looks.
std::optional<Bytes> exif_of(const ParsedContainer& p) {
  const auto is = [](const auto& id, const char* name) { return std::memcmp(id.data(), name, 4) == 0; };
  if (const auto* segments = std::get_if<std::vector<JpegSegment>>(&p.container)) {
    for (const auto& s : *segments) {
      if (s.marker == JpegMarker::App1 && s.payload.size() > 6) return s.payload.subspan(6);
    }
  } else if (const auto* chunks = std::get_if<std::vector<PngChunk>>(&p.container)) {
    for (const auto& c : *chunks) {
      if (is(c.chunk_type, "eXIf")) return c.data;
    }
  } else if (const auto* webp = std::get_if<WebpFile>(&p.container)) {
    for (const auto& c : webp->chunks) {
      if (is(c.id, "EXIF")) return c.data;
    }
  } else if (const auto* heif = std::get_if<HeifInfo>(&p.container)) {
    return heif->exif;
  }
  return std::nullopt;
}

TEST(Extract, WrappedExifIsFoundInEveryContainer) {
  for (bool big_endian : {false, true}) {
    const ByteVec tiff = small_tiff(big_endian);
    for (const ByteVec& file : {jpeg_with_exif(tiff), png_with_exif(tiff), webp_with_exif(tiff), heif_with_exif(tiff)}) {
      const auto parsed = extract_by_kind(file, detect_file_kind(file));
      ASSERT_TRUE(parsed);
      const auto exif = exif_of(*parsed);
      ASSERT_TRUE(exif) << static_cast<int>(parsed->kind);
      EXPECT_TRUE(std::equal(exif->begin(), exif->begin() + static_cast<std::ptrdiff_t>(tiff.size()), tiff.begin()));
      const auto header = parse_tiff_header(*exif);
      ASSERT_TRUE(header);
      const auto ifds = read_ifd_chain(*exif, header->first_ifd_offset, header->big_endian, false);
      ASSERT_EQ(ifds.size(), 1u);
      EXPECT_EQ(ifds[0].entries[0].tag, 0x0112);
    }
  }
}

TEST(Extract, PdfOpensTheDocument) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>")
      .end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  const ByteVec file = w.bytes();
  ASSERT_EQ(detect_file_kind(file), FileKind::Pdf);
  const auto parsed = extract_by_kind(file, FileKind::Pdf);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->variant(), V::Pdf);
  const auto& doc = std::get<pdf::PdfDocument>(parsed->container);
  EXPECT_EQ(doc.page_count(), 1u);
  // Damaged input still opens (recovery); it is never an error here.
  EXPECT_TRUE(extract_by_kind(ascii("%PDF-1.4 garbage"), FileKind::Pdf));
}

TEST(Extract, TiffFamilyKeepsItsKind) {
  const ByteVec tiff = small_tiff(true);
  for (FileKind kind : {FileKind::Tiff, FileKind::NikonNef, FileKind::SamsungSrw}) {
    const auto parsed = extract_by_kind(tiff, kind);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, kind);
    const auto& t = std::get<TiffContainer>(parsed->container);
    EXPECT_TRUE(t.big_endian);
    EXPECT_FALSE(t.big_tiff);
    EXPECT_EQ(t.first_ifd_offset, 8u);
    ASSERT_EQ(t.ifds.size(), 1u);
    EXPECT_EQ(t.ifds[0].entries.size(), 1u);
  }
  EXPECT_EQ(extract_by_kind(ByteVec(tiff.begin(), tiff.begin() + 7), FileKind::Tiff).error(),
            MetadataError::truncated(8, 7));
  // Kinds without a reader succeed with no container.
  EXPECT_EQ(extract_by_kind(tiff, static_cast<FileKind>(20))->variant(), V::None);
  EXPECT_EQ(extract_by_kind(tiff, FileKind::IccProfile)->variant(), V::None);
}

TEST(Extract, ReaderErrorsComeBackUnchanged) {
  EXPECT_EQ(extract_by_kind(ascii("RIFX"), FileKind::WebP).error(), read_webp(ascii("RIFX")).error());
  EXPECT_EQ(extract_by_kind(ascii("\x89PNG...."), FileKind::Png).error().to_string(),
            "format error: not a PNG: invalid signature");
  EXPECT_EQ(extract_by_kind(iso_box("moov", {}), FileKind::CanonCr3).error().to_string(),
            "format error: MP4: no ftyp box");
}

TEST(Extract, FujifilmRafPreview) {
  const ByteVec jpeg = jpeg_with_exif(small_tiff(false));
  struct Case {
    ByteVec data;
    std::optional<MetadataError> error;
    V variant;
  };
  const Case cases[] = {
      {ByteVec(91, 0), MetadataError::truncated(92, 91), V::None},
      {raf(0, 10, {}), std::nullopt, V::None},
      {raf(92, 0, {}), std::nullopt, V::None},
      {raf(92, 100, ByteVec(50, 0)), MetadataError::truncated(192, 142), V::None},
      {raf(0xFFFFFFFF, 0xFFFFFFFF, {}), MetadataError::truncated(0x1FFFFFFFEull, 92), V::None},
      {raf(92, 4, {0xFF, 0xD9, 0, 0}), std::nullopt, V::None},
      {raf(92, 2, {0xFF, 0xD8}), std::nullopt, V::None},
      {raf(92, static_cast<std::uint32_t>(jpeg.size()), jpeg), std::nullopt, V::Jpeg},
  };
  for (const auto& c : cases) {
    const auto parsed = extract_by_kind(c.data, FileKind::FujifilmRaf);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->variant(), c.variant);
    EXPECT_EQ(parsed->kind, FileKind::FujifilmRaf);
    if (c.variant == V::Jpeg) {
      // Segment payloads point into the RAF file itself.
      const auto& segments = std::get<std::vector<JpegSegment>>(parsed->container);
      ASSERT_GE(segments.size(), 2u);
      EXPECT_EQ(segments[1].payload.data(), c.data.data() + 92 + 6);
    }
  }
}

}  // namespace
}  // namespace quillet::ostler::extract
