// Tiny records must not blow up memory: every list walk stops at one million entries.
#include <gtest/gtest.h>

#include "ostler/bmp_gif.hpp"
#include "ostler/heif.hpp"
#include "ostler/iptc.hpp"
#include "ostler/jpeg.hpp"
#include "ostler/png.hpp"
#include "ostler/webp.hpp"
#include "testing/image_wrappers.hpp"

namespace quillet::ostler {
namespace {

using namespace quillet::testing;

ByteVec repeated(ByteVec head, const ByteVec& record, std::size_t times) {
  head.reserve(head.size() + record.size() * times);
  for (std::size_t i = 0; i < times; ++i) head.insert(head.end(), record.begin(), record.end());
  return head;
}

TEST(ListCaps, EveryWalkStopsAtOneMillionEntries) {
  constexpr std::size_t kOver = 1'000'001;
  static_assert(kMaxJpegSegments == 1'000'000 && kMaxPngChunks == 1'000'000 && kMaxWebpChunks == 1'000'000 &&
                kMaxIsoBoxes == 1'000'000 && kMaxIptcDatasets == 1'000'000);

  const ByteVec jpeg = repeated({0xFF, 0xD8}, {0xFF, 0xFE, 0x00, 0x02}, kOver);
  EXPECT_EQ(parse_jpeg_segments(jpeg)->size(), kMaxJpegSegments);

  const ByteVec png = repeated({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, png_chunk("tEXt", {}), kOver);
  EXPECT_EQ(read_png(png)->size(), kMaxPngChunks);

  ByteVec webp = repeated(join({ascii("RIFF"), le32(0), ascii("WEBP")}), riff_chunk("JUNK", {}), kOver);
  EXPECT_EQ(read_webp(webp)->chunks.size(), kMaxWebpChunks);

  const ByteVec boxes = repeated({}, iso_box("free", {}), kOver);
  EXPECT_EQ(parse_iso_boxes(boxes)->size(), kMaxIsoBoxes);

  const ByteVec iim = repeated({}, {0x1C, 2, 25, 0, 0}, kOver);
  EXPECT_EQ(parse_iptc(iim).datasets.size(), kMaxIptcDatasets);

  // GIF keeps walking past the cap, so the XMP packet at the end is still found.
  static_assert(kMaxGifExtensions == 1'000'000);
  const ByteVec screen = join({ascii("GIF89a"), {1, 0, 1, 0, 0, 0, 0}});
  const ByteVec netscape = join({{0x21, 0xFF, 0x0B}, ascii("NETSCAPE2.0"), {0x00}});
  const ByteVec xmp = join({{0x21, 0xFF, 0x0B}, ascii("XMP DataXMP"), {0x04}, ascii("<x/>"), {0x00}});
  const ByteVec gif = join({repeated(repeated(screen, {0x21, 0xFE, 0x00}, kOver), netscape, kOver), xmp, {0x3B}});
  const auto info = parse_gif(gif);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->comments.size(), kMaxGifExtensions);
  EXPECT_EQ(info->application_extensions.size(), kMaxGifExtensions);
  EXPECT_TRUE(info->xmp.has_value());
}

}  // namespace
}  // namespace quillet::ostler
