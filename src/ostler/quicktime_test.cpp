#include "ostler/quicktime.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/image_wrappers.hpp"

namespace quillet::ostler {
namespace {

using namespace quillet::testing;

const ByteVec kFtyp = iso_box("ftyp", join({ascii("isom"), be32(512), ascii("isom"), ascii("mp41")}));

ByteVec mp4(const ByteVec& moov_children, const ByteVec& tail = {}) {
  return join({kFtyp, iso_box("moov", moov_children), tail});
}

ByteVec mvhd0(std::uint32_t timescale, std::uint32_t duration) {
  return full_box("mvhd", 0, 0, join({be32(100), be32(200), be32(timescale), be32(duration), ByteVec(80, 0)}));
}

ByteVec tkhd0(std::uint32_t id, std::uint32_t duration, std::uint32_t width, std::uint32_t height) {
  return full_box("tkhd", 0, 0,
                  join({be32(1), be32(2), be32(id), be32(0), be32(duration), ByteVec(52, 0), be32(width << 16),
                        be32(height << 16)}));
}

ByteVec mdhd0(std::uint32_t timescale, std::uint32_t duration, std::uint16_t language) {
  return full_box("mdhd", 0, 0, join({be32(0), be32(0), be32(timescale), be32(duration), be16(language), be16(0)}));
}

ByteVec hdlr(std::string_view type, const ByteVec& name) {
  return full_box("hdlr", 0, 0, join({be32(0), ascii(type), ByteVec(12, 0), name}));
}

ByteVec video_stsd(std::uint16_t w, std::uint16_t h, std::string_view compressor) {
  ByteVec name(32, 0);
  name[0] = static_cast<std::uint8_t>(compressor.size());
  std::copy(compressor.begin(), compressor.end(), name.begin() + 1);
  const ByteVec entry = join({ByteVec(6, 0), be16(1), ByteVec(16, 0), be16(w), be16(h), ByteVec(12, 0), be16(1), name,
                              be16(24), be16(0xFFFF)});
  return full_box("stsd", 0, 0, join({be32(1), be32(static_cast<std::uint32_t>(entry.size() + 8)), ascii("avc1"), entry}));
}

ByteVec audio_stsd() {
  const ByteVec entry = join({ByteVec(6, 0), be16(1), ByteVec(8, 0), be16(2), be16(16), be16(0), be16(0), be32(48000u << 16)});
  return full_box("stsd", 0, 0, join({be32(1), be32(static_cast<std::uint32_t>(entry.size() + 8)), ascii("mp4a"), entry}));
}

ByteVec stts(std::uint32_t delta) { return full_box("stts", 0, 0, join({be32(1), be32(10), be32(delta)})); }

ByteVec trak(const ByteVec& tkhd, const ByteVec& mdia_children) {
  return iso_box("trak", join({tkhd, iso_box("mdia", mdia_children)}));
}

ByteVec xyz(std::string_view text) {
  return join({be32(static_cast<std::uint32_t>(8 + 4 + text.size())), {0xA9, 'x', 'y', 'z'}, be16(0), be16(0),
               ascii(text)});
}

const ByteVec kXmpUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8, 0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

std::string view_text(const std::optional<Bytes>& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : "<none>";
}

TEST(QuickTime, Refusals) {
  EXPECT_EQ(read_quicktime(iso_box("moov", {})).error().to_string(), "format error: MP4: no ftyp box");
  EXPECT_EQ(read_quicktime(iso_box("ftyp", ascii("isom"))).error(), MetadataError::truncated(8, 4));
}

TEST(QuickTime, BrandsWithoutMoovAndTopLevelXmp) {
  const ByteVec file = join({kFtyp, iso_box("uuid", join({kXmpUuid, ascii("<x/>")}))});
  const auto meta = read_quicktime(file);
  ASSERT_TRUE(meta);
  EXPECT_EQ(std::string(meta->major_brand.begin(), meta->major_brand.end()), "isom");
  EXPECT_EQ(meta->minor_version, 512u);
  EXPECT_EQ(meta->compatible_brands.size(), 2u);
  EXPECT_TRUE(meta->tracks.empty());
  EXPECT_FALSE(meta->creation_time);
  EXPECT_EQ(view_text(meta->xmp), "<x/>");
}

TEST(QuickTime, MovieHeader) {
  auto meta = read_quicktime(mp4(mvhd0(600, 6000)));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->timescale, 600u);
  EXPECT_EQ(meta->duration, 6000u);
  EXPECT_EQ(meta->creation_time, 100u);

  // 12 bytes after version/flags... 8 of them: two times only.
  meta = read_quicktime(mp4(join({full_box("mvhd", 0, 0, join({be32(7), be32(8)})), trak(tkhd0(3, 0, 0, 0), {})})));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->creation_time, 7u);
  EXPECT_EQ(meta->modification_time, 8u);
  EXPECT_FALSE(meta->timescale);
  EXPECT_FALSE(meta->duration);
  ASSERT_EQ(meta->tracks.size(), 1u);
  EXPECT_EQ(meta->tracks[0].track_id, 3u);

  meta = read_quicktime(mp4(full_box("mvhd", 1, 0, join({be64(1ull << 40), be64(9), be32(1000), be64(1ull << 33)}))));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->creation_time, 1ull << 40);
  EXPECT_EQ(meta->duration, 1ull << 33);

  // A 64-bit field cut short ends the header: no 32-bit field is read in its place.
  meta = read_quicktime(mp4(join({full_box("mvhd", 1, 0, join({be64(5), ascii("abcd")})),
                                  trak(full_box("tkhd", 1, 0, ascii("abcdef")), {})})));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->creation_time, 5u);
  EXPECT_FALSE(meta->modification_time);
  EXPECT_FALSE(meta->timescale);
  ASSERT_EQ(meta->tracks.size(), 1u);
  EXPECT_FALSE(meta->tracks[0].creation_time);
  EXPECT_EQ(meta->tracks[0].track_id, 0u);

  // Payloads of 1 to 3 bytes are skipped and the rest still read.
  for (std::size_t n = 1; n <= 3; ++n) {
    const ByteVec tiny = iso_box("mvhd", ByteVec(n, 0));
    meta = read_quicktime(mp4(join({tiny, trak(iso_box("tkhd", ByteVec(n, 1)), iso_box("mdhd", ByteVec(n, 1)))})));
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->creation_time);
    EXPECT_EQ(meta->tracks.size(), 1u);
  }
}

TEST(QuickTime, Tracks) {
  const ByteVec video_stbl = iso_box("minf", iso_box("stbl", join({video_stsd(1920, 1080, " H.264 "), stts(1001)})));
  const ByteVec audio_stbl = iso_box("minf", iso_box("stbl", join({audio_stsd(), stts(1024)})));
  const ByteVec file = mp4(join({
      mvhd0(600, 6000),
      trak(tkhd0(1, 6000, 0, 0), {}),  // duration from the movie timescale
      trak(tkhd0(2, 6000, 640, 0), join({mdhd0(30000, 60000, 0x55C4), hdlr("vide", ascii("VideoHandler\0\0")), video_stbl})),
      trak(tkhd0(3, 0, 0, 0), join({mdhd0(48000, 96000, 0x7FFF), hdlr("soun", join({{4}, ascii("Snd!xyz")})), audio_stbl})),
      trak(tkhd0(4, 0, 0, 0), join({iso_box("hdlr", ByteVec(11, 0)), iso_box("minf", iso_box("stbl", audio_stsd()))})),
      iso_box("trak", {}),
  }));
  const auto meta = read_quicktime(file);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->tracks.size(), 5u);
  const auto& plain = meta->tracks[0];
  EXPECT_DOUBLE_EQ(plain.duration_seconds, 10.0);
  EXPECT_EQ(plain.handler_kind, HandlerKind::Other);

  const auto& video = meta->tracks[1];
  EXPECT_DOUBLE_EQ(video.duration_seconds, 2.0);
  EXPECT_EQ(video.language, "und");
  EXPECT_EQ(video.handler_kind, HandlerKind::Video);
  EXPECT_EQ(video.handler_name, "VideoHandler");
  EXPECT_EQ(std::string(video.format.begin(), video.format.end()), "avc1");
  EXPECT_EQ(video.width, 640u);    // tkhd's non-zero width stays
  EXPECT_EQ(video.height, 1080u);  // the sample entry fills a zero height
  EXPECT_EQ(video.compressor_name, "H.264");
  EXPECT_NEAR(video.frame_rate, 29.97, 0.001);
  EXPECT_EQ(video.media_timescale, 30000u);

  const auto& audio = meta->tracks[2];
  EXPECT_EQ(audio.handler_kind, HandlerKind::Audio);
  EXPECT_EQ(audio.handler_name, "Snd!");
  EXPECT_EQ(audio.language, "");
  EXPECT_DOUBLE_EQ(audio.duration_seconds, 2.0);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.sample_size, 16);
  EXPECT_EQ(audio.sample_rate, 48000u);
  EXPECT_EQ(audio.frame_rate, 0.0);  // stts is read for video only

  const auto& short_hdlr = meta->tracks[3];
  EXPECT_EQ(short_hdlr.handler_kind, HandlerKind::Other);
  EXPECT_EQ(std::string(short_hdlr.format.begin(), short_hdlr.format.end()), "mp4a");
  EXPECT_EQ(short_hdlr.channels, 0);
}

TEST(QuickTime, UserDataLocationAndXmp) {
  struct Case {
    ByteVec udta;
    std::optional<std::string> location;
    std::string xmp;
  };
  const ByteVec meta_box = full_box("meta", 0, 0, join({iso_box("XMP_", ascii("<a/>")), iso_box("XMP_", ascii("<b/>")),
                                                        iso_box("xml ", {})}));
  const Case cases[] = {
      {xyz("+48.85+002.29/"), "+48.85+002.29", "<none>"},
      {xyz("///"), std::nullopt, "<none>"},
      {join({xyz("+1+2/"), xyz("+3+4/")}), "+3+4", "<none>"},
      {join({xyz("+1+2/"), join({be32(14), {0xA9, 'x', 'y', 'z'}, be32(0), {0xFF, 0xFE}})}), "+1+2", "<none>"},
      {meta_box, std::nullopt, "<b/>"},
  };
  for (const auto& c : cases) {
    const ByteVec file = mp4(iso_box("udta", c.udta), iso_box("uuid", join({kXmpUuid, ascii("<top/>")})));
    const auto meta = read_quicktime(file);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->location, c.location);
    EXPECT_EQ(view_text(meta->xmp), c.xmp == "<none>" ? "<top/>" : c.xmp);
  }
}

TEST(QuickTime, BrandDescriptions) {
  const auto brand = [](std::string_view s) { return FourCc{std::uint8_t(s[0]), std::uint8_t(s[1]), std::uint8_t(s[2]), std::uint8_t(s[3])}; };
  EXPECT_EQ(brand_description(brand("isom")), "MP4 Base Media v1 [IS0 14496-12:2003]");
  EXPECT_EQ(brand_description(brand("qt  ")), "Apple QuickTime (.MOV/QT)");
  EXPECT_EQ(brand_description(brand("M4A ")), "Apple iTunes AAC-LC (.M4A) Audio");
  EXPECT_EQ(brand_description(brand("heic")), "heic");
  EXPECT_EQ(brand_description(brand("crx ")), "crx");
  EXPECT_EQ(brand_description(FourCc{'a', 0xFF, 'b', 'c'}), "a\xEF\xBF\xBD" "bc");
}

TEST(QuickTime, DateText) {
  struct Case {
    std::uint64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "0000:00:00 00:00:00"},
      {2'082'844'800, "1970:01:01 00:00:00"},
      {2'082'844'799, "2082844799"},
      {1, "1"},
      {2'082'844'800ull + 951'782'400 + 3723, "2000:02:29 01:02:03"},
      {2'082'844'800ull + 4'102'444'800, "2100:01:01 00:00:00"},
      {UINT64_MAX, "584554051157:11:08 07:00:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(quicktime_date_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace quillet::ostler
