#include "ostler/exif.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/tiff_builder.hpp"

namespace quillet::ostler {
namespace {

using testing::TiffBuilder;
using testing::TiffEntrySpec;
using Buf = std::vector<std::uint8_t>;

Buf bytes_of(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf padded(std::string prefix, std::size_t n) {
  prefix.resize(n, '\x7F');
  return bytes_of(prefix);
}

// IFD0 -> Exif IFD (-> Interop IFD, maker note) and GPS IFD, IFD1 with a thumbnail.
struct Tree {
  TiffBuilder b;
  std::uint64_t ifd0 = 0;
  std::uint64_t exif = 0;
  std::uint64_t ifd1 = 0;
};

Tree build(bool be, const Buf& note, std::uint32_t thumb_len) {
  Tree t{TiffBuilder(be)};
  auto& b = t.b;
  const auto interop = b.add_ifd({{0x0001, 2, 4, bytes_of(std::string("R98", 4))}});
  const auto gps = b.add_ifd({{0x0000, 1, 4, {2, 3, 0, 0}}});
  t.exif = b.add_ifd({{0x829A, 5, 1, Buf(8, 1)}, {kTagInteropIfd, 4, 1, b.u32(static_cast<std::uint32_t>(interop))},
                      {kTagMakerNote, 7, note.size(), note}});
  const Buf jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  const auto thumb = b.append(jpeg);
  t.ifd1 = b.add_ifd({{kTagThumbnailOffset, 4, 1, b.u32(static_cast<std::uint32_t>(thumb))},
                      {kTagThumbnailLength, 4, 1, b.u32(thumb_len)}});
  t.ifd0 = b.add_ifd({{0x010F, 2, 6, bytes_of(std::string("Canon", 6))},
                      {kTagExifIfd, 4, 1, b.u32(static_cast<std::uint32_t>(t.exif))},
                      {kTagGpsIfd, 13, 1, b.u32(static_cast<std::uint32_t>(gps))}},
                     t.ifd1);
  b.set_first_ifd(t.ifd0);
  return t;
}

TEST(ExifStructure, ReadsTheTreeInBothOrders) {
  for (bool be : {false, true}) {
    SCOPED_TRACE(be);
    const Buf note = padded(std::string("OLYMPUS\0II", 10), 40);
    Tree t = build(be, note, 4);
    auto s = read_exif_structure(t.b.bytes());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->header.big_endian, be);
    EXPECT_EQ(s->ifd0.offset, t.ifd0);
    ASSERT_TRUE(s->ifd1 && s->exif_ifd && s->gps_ifd && s->interop_ifd);
    EXPECT_EQ(s->exif_ifd->offset, t.exif);
    EXPECT_EQ(s->interop_ifd->entries[0].tag, 1);
    EXPECT_EQ(s->maker_note.layout, MakerNoteLayout::IfdAtOffset);
    EXPECT_TRUE(s->maker_note.offsets_from_note);
    EXPECT_EQ(s->maker_note.start, 8u);
    EXPECT_EQ(Buf(s->maker_note.bytes.begin(), s->maker_note.bytes.end()), note);
    EXPECT_EQ(s->maker_note.file_offset, static_cast<std::uint64_t>(s->maker_note.bytes.data() - t.b.bytes().data()));
    ASSERT_TRUE(s->thumbnail.has_value());
    EXPECT_EQ(s->thumbnail->size(), 4u);
    EXPECT_EQ(s->data.size(), t.b.bytes().size());
  }
}

TEST(ExifStructure, ThumbnailEdges) {
  const Buf note = padded("x", 30);
  // A length running past the end is cut to the buffer.
  Tree t = build(false, note, 100000);
  auto s = read_exif_structure(t.b.bytes());
  ASSERT_TRUE(s && s->thumbnail);
  EXPECT_EQ(s->thumbnail->data() + s->thumbnail->size(), t.b.bytes().data() + t.b.bytes().size());

  // Length 0: none.
  Tree z = build(false, note, 0);
  EXPECT_FALSE(read_exif_structure(z.b.bytes())->thumbnail.has_value());

  // An offset tag with count 2: none.
  Tree c = build(true, note, 4);
  c.b.patch(c.ifd1 + 2 + 4, c.b.u32(2));
  EXPECT_FALSE(read_exif_structure(c.b.bytes())->thumbnail.has_value());

  // Not a JPEG start: none.
  Tree j = build(false, note, 4);
  j.b.patch(j.ifd1 + 2 + 8, j.b.u32(0));  // points at the "II" header
  EXPECT_FALSE(read_exif_structure(j.b.bytes())->thumbnail.has_value());
}

TEST(ExifStructure, Failures) {
  TiffBuilder b(false);
  b.set_first_ifd(4096);
  auto s = read_exif_structure(b.bytes());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "format error: EXIF: no IFD0 found");
  EXPECT_EQ(read_exif_structure(Buf{'I', 'I'}).error().kind(), MetadataError::Kind::Truncated);
}

TEST(ExifStructure, PointerRules) {
  // LONG count 2 first, a usable pointer second: the first entry decides.
  TiffBuilder b(true);
  const auto exif = b.add_ifd({{kTagMakerNote, 7, 12, padded("Nikon", 12)}});
  Buf two = b.u32(static_cast<std::uint32_t>(exif));
  const Buf zero = b.u32(0);
  two.insert(two.end(), zero.begin(), zero.end());
  const auto ifd0 = b.add_ifd({{kTagExifIfd, 4, 2, two}, {kTagExifIfd, 4, 1, b.u32(static_cast<std::uint32_t>(exif))}});
  b.set_first_ifd(ifd0);
  auto s = read_exif_structure(b.bytes());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->exif_ifd.has_value());
  EXPECT_FALSE(s->interop_ifd.has_value());
  EXPECT_EQ(s->maker_note.layout, MakerNoteLayout::Absent);
  EXPECT_FALSE(s->ifd1.has_value());

  // SLONG and LONG8 pointers; a pointer past the end leaves the directory absent.
  TiffBuilder l(false, true);
  const auto e2 = l.add_ifd({{1, 3, 1, {1, 0}}});
  const auto root = l.add_ifd({{kTagExifIfd, 16, 1, l.u64(e2)}, {kTagGpsIfd, 9, 1, l.u32(static_cast<std::uint32_t>(e2))}});
  l.set_first_ifd(root);
  auto s2 = read_exif_structure(l.bytes());
  ASSERT_TRUE(s2.has_value());
  ASSERT_TRUE(s2->exif_ifd.has_value() && s2->gps_ifd.has_value());
  EXPECT_EQ(s2->exif_ifd->offset, e2);
  EXPECT_EQ(s2->gps_ifd->offset, e2);
  l.patch(root + 8 + 20 + 12, l.u64(999999));  // GPS pointer past the end
  auto s3 = read_exif_structure(l.bytes());
  ASSERT_TRUE(s3.has_value());
  EXPECT_FALSE(s3->gps_ifd.has_value());
  EXPECT_TRUE(s3->exif_ifd.has_value());
}

TEST(MakerNote, Signatures) {
  using L = MakerNoteLayout;
  auto s = [](const char* p, std::size_t n) { return std::string(p, n); };
  struct Case {
    const char* name;
    Buf note;
    L layout;
    std::uint64_t start;
    bool from_note;
  };
  Buf kodak = padded(s("\x01\0\x01\0\0\0\x04\0KDAK", 12), 50);
  Buf byte12 = padded(s("\0\x05" "CDEFGHIJKL\x07", 13), 90);  // would otherwise count 5 entries
  const Case cases[] = {
      {"9 bytes", padded("Nikon", 9), L::Unrecognised, 0, false},
      {"Nikon type 2", padded(s("Nikon\0\x02\x10\0\0MM", 12), 19), L::TiffHeaderAtOffset, 10, false},
      {"Nikon type 1", padded(s("Nikon\0\x01\0", 8), 19), L::IfdAtOffset, 8, false},
      {"Nikon 18 bytes", padded(s("Nikon\0\x02\0", 8), 18), L::Unrecognised, 0, false},
      {"Fujifilm", padded("FUJIFILM", 20), L::IfdAtOffset, 12, true},
      {"OLYMP", padded(s("OLYMP\0", 6), 20), L::IfdAtOffset, 8, false},
      {"OLYMPUS", padded(s("OLYMPUS\0", 8), 20), L::IfdAtOffset, 8, true},
      {"Panasonic", padded(s("Panasonic\0", 10), 20), L::IfdAtOffset, 12, false},
      {"Apple", padded(s("Apple iOS\0", 10), 20), L::IfdAtOffset, 14, true},
      {"AOC", padded(s("AOC\0", 4), 11), L::IfdAtOffset, 6, false},
      {"QVC", padded(s("QVC\0\0\0", 6), 20), L::IfdAtOffset, 6, false},
      {"SANYO", padded(s("SANYO\0", 6), 13), L::IfdAtOffset, 8, false},
      {"SIGMA", padded(s("SIGMA\0\0\0", 8), 20), L::IfdAtOffset, 10, false},
      {"FOVEON", padded(s("FOVEON\0\0", 8), 20), L::IfdAtOffset, 10, false},
      {"Ricoh", padded("Ricoh", 11), L::IfdAtOffset, 8, false},
      {"GE", padded(s("GE\0", 3), 21), L::IfdAtOffset, 18, true},
      {"GE short", padded(s("GE\0", 3), 20), L::Unrecognised, 0, false},
      {"JVC", padded("JVC ", 20), L::IfdAtOffset, 4, false},
      {"MOT", padded(s("MOT\0", 4), 20), L::IfdAtOffset, 8, true},
      {"Kodak header", kodak, L::Unrecognised, 0, false},
      {"Eastman Kodak", padded(s("\0\x05\0\0\0\0\0\0Eastman Kodak", 21), 45), L::Unrecognised, 0, false},
      {"byte 12 is 7", byte12, L::Unrecognised, 0, false},
      {"IIII", padded("IIII", 55), L::Unrecognised, 0, false},
      {"entry count 12 big-endian", padded(s("\0\x0C", 2), 30), L::IfdAtStart, 0, false},
      {"entry count 500 little-endian", padded(s("\xF4\x01", 2), 30), L::IfdAtStart, 0, false},
      {"no count", padded(s("\xFF\xFF", 2), 30), L::Unrecognised, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loc = classify_maker_note(c.note);
    EXPECT_EQ(loc.layout, c.layout);
    EXPECT_EQ(loc.start, c.start);
    if (c.layout == L::IfdAtOffset) {
      EXPECT_EQ(loc.offsets_from_note, c.from_note);
    }
  }
}

}  // namespace
}  // namespace quillet::ostler
