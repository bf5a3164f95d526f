#include "ostler/jpeg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf segment(std::uint8_t code, const Buf& payload) {
  const std::size_t len = payload.size() + 2;
  Buf out = {0xFF, code, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> codes(const std::vector<JpegSegment>& segs) {
  std::vector<std::uint8_t> out;
  for (const auto& s : segs) out.push_back(s.code);
  return out;
}

Buf icc_chunk(std::uint8_t seq, std::uint8_t count, const Buf& data) {
  const std::string sig("ICC_PROFILE\0", 12);
  Buf p(sig.begin(), sig.end());
  p.push_back(seq);
  p.push_back(count);
  p.insert(p.end(), data.begin(), data.end());
  return segment(0xE2, p);
}

TEST(JpegSegments, WalksAStream) {
  const Buf exif = {'E', 'x', 'i', 'f', 0, 0};
  const Buf data = cat({{0xFF, 0xD8}, segment(0xE1, exif), {0xFF, 0xFF}, segment(0xDB, {1, 2}),
                        segment(0xF5, {9}),  // unknown code: walked over, not recorded
                        segment(0xDA, {3}), {0x11, 0xFF, 0x00, 0x22, 0xFF, 0xD3, 0x33, 0xFF, 0xFF},
                        {0xFF, 0xD9}, {0xFF, 0xE0}});
  auto segs = parse_jpeg_segments(data);
  ASSERT_TRUE(segs.has_value()) << segs.error().to_string();
  EXPECT_EQ(codes(*segs), (std::vector<std::uint8_t>{0xD8, 0xE1, 0xDB, 0xDA, 0xD9}));
  const auto& app1 = (*segs)[1];
  EXPECT_EQ(app1.marker, JpegMarker::App1);
  EXPECT_EQ(app1.offset, 2u);
  EXPECT_EQ(Buf(app1.payload.begin(), app1.payload.end()), exif);
  EXPECT_EQ((*segs)[2].offset, 14u);  // the FF right before the code, after two fill bytes
  const auto& sos = (*segs)[3];
  ASSERT_TRUE(sos.scan.has_value());
  EXPECT_EQ(sos.scan->length, 9u);  // fill bytes before the EOI marker stay in the scan
  EXPECT_EQ(data[sos.scan->start], 0x11);
  EXPECT_FALSE((*segs)[1].scan.has_value());
}

TEST(JpegSegments, LeadingJunkAndEdges) {
  Buf junk(100, 0x00);
  junk.insert(junk.end(), {0xFF, 0xD8, 0xFF, 0xD9});
  auto segs = parse_jpeg_segments(junk);
  ASSERT_TRUE(segs.has_value());
  EXPECT_EQ((*segs)[0].offset, 100u);
  EXPECT_EQ(segs->size(), 2u);

  EXPECT_EQ(parse_jpeg_segments(Buf{0xFF}).error().to_string(), "truncated: need 2 bytes, only 1 available");
  EXPECT_EQ(parse_jpeg_segments(Buf(70000, 0)).error().to_string(), "format error: not a JPEG: SOI marker not found");
  Buf late(65535, 0);  // FF at 65535, D8 at 65536: outside the window
  late.insert(late.end(), {0xFF, 0xD8});
  EXPECT_FALSE(parse_jpeg_segments(late).has_value());

  // A header cut after the marker code, or inside the length: what came before.
  for (const Buf& cut : {Buf{0xFF, 0xD8, 0xFF, 0xE1}, Buf{0xFF, 0xD8, 0xFF, 0xE1, 0x00}}) {
    auto s = parse_jpeg_segments(cut);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), 1u);
  }
  // A payload cut at the end is shortened.
  auto shortened = parse_jpeg_segments(Buf{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 1, 2});
  ASSERT_TRUE(shortened.has_value());
  EXPECT_EQ((*shortened)[1].payload.size(), 2u);

  auto bad = parse_jpeg_segments(Buf{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "format error: invalid segment length 1 at offset 2");

  // Restart markers and TEM are not recorded, a second SOI is; stuffed zeros are skipped.
  auto marks = parse_jpeg_segments(Buf{0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0x00, 0xFF, 0xD8, 0xFF, 0xD9});
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(codes(*marks), (std::vector<std::uint8_t>{0xD8, 0xD8, 0xD9}));
}

TEST(JpegSegments, MarkerKinds) {
  for (int c = 0; c < 256; ++c) {
    const bool known = (c >= 0xC0 && c <= 0xCF && c != 0xC8) || (c >= 0xD8 && c <= 0xDB) || c == 0xDD ||
                       (c >= 0xE0 && c <= 0xEF) || c == 0xFE;
    const auto kind = jpeg_marker_kind(static_cast<std::uint8_t>(c));
    EXPECT_EQ(kind.has_value(), known) << c;
    if (kind) {
      EXPECT_EQ(static_cast<int>(*kind), c);
    }
  }
}

TEST(JpegIcc, Assembly) {
  const Buf soi = {0xFF, 0xD8};
  auto profile = [&](std::initializer_list<Buf> chunks) {
    Buf data = soi;
    for (const auto& c : chunks) data.insert(data.end(), c.begin(), c.end());
    return assemble_jpeg_icc_profile(*parse_jpeg_segments(data));
  };
  EXPECT_EQ(profile({icc_chunk(2, 2, {3, 4}), icc_chunk(1, 2, {1, 2})}), (Buf{1, 2, 3, 4}));
  EXPECT_EQ(profile({icc_chunk(1, 2, {1}), icc_chunk(2, 2, {2}), icc_chunk(3, 2, {3})}), std::nullopt);
  EXPECT_EQ(profile({icc_chunk(1, 0, {1})}), std::nullopt);
  EXPECT_EQ(profile({icc_chunk(1, 1, {})}), Buf{});
  EXPECT_EQ(profile({segment(0xE2, {'I', 'C', 'C'})}), std::nullopt);
  // Equal sequence numbers keep stream order.
  EXPECT_EQ(profile({icc_chunk(1, 2, {7}), icc_chunk(1, 2, {8})}), (Buf{7, 8}));
}

}  // namespace
}  // namespace quillet::ostler
