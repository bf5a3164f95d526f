#include "runner/chat/media_inputs.hpp"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include "common/base64.hpp"
#include "runner/chat/image_decode.hpp"
#include "testing/tiff_builder.hpp"

namespace quillet::runner::chat {
namespace {

using Json = nlohmann::json;

std::vector<Json> messages_with(const Json& part) {
  return {Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "hi"}}, part})}}};
}

TEST(ImageParts, CollectedInOrderOrRefused) {
  struct Case {
    const char* part;
    std::string want;  // the URL and detail, or the error
  };
  const Case cases[] = {
      {R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"low"}})",
       "data:image/png;base64,AA== low"},
      {R"({"type":"image_url","image_url":"https://example.com/a.png"})", "https://example.com/a.png auto"},
      {R"({"type":"image","source":{"media_type":"image/jpeg","data":"QUJD"}})", "data:image/jpeg;base64,QUJD auto"},
      {R"({"type":"input_image","image_url":"u","detail":null})", "u auto"},
      {R"({"image":{"url":"v"},"detail":"high"})", "v high"},
      {R"({"type":"image_url","image_url":{"url":"x"},"video":1})", "video input is not supported"},
      {R"({"type":"video"})", "video input is not supported"},
      {R"({"type":"image_url","image_url":{"url":7}})", "image content part has no url"},
      {R"({"type":"image_url","image_url":{"url":"x","detail":"medium"}})",
       "invalid image detail \"medium\" (expected auto, low, or high)"},
      {R"({"type":"image","detail":3})", "image detail must be a string"},
      {R"({"type":"image","source":{"type":"url","url":"https://x"}})",
       "image source type \"url\" is not supported (the server does not fetch remote images); send type \"base64\" "
       "instead"},
      {R"({"type":"image","source":{"type":"file"}})", "unsupported image source type \"file\""},
      {R"({"type":"image","source":{"data":"x"}})", "image source has no media_type"},
      {R"({"type":"image","source":{"media_type":"image/png"}})", "image source has no data"},
  };
  const char* details[] = {"auto", "low", "high"};
  for (const auto& c : cases) {
    const auto messages = messages_with(Json::parse(c.part));
    auto r = collect_image_inputs(messages);
    std::string got = r ? (r->size() == 1 ? std::string((*r)[0].url()) + " " + details[int((*r)[0].detail)] : "?")
                        : r.error();
    EXPECT_EQ(got, c.want) << c.part;
  }
  // String content and non-object parts yield nothing.
  const std::vector<Json> plain{Json{{"role", "user"}, {"content", "an image_url"}}, Json("x"),
                                Json{{"role", "user"}, {"content", Json::array({1, "s"})}}};
  EXPECT_TRUE(collect_image_inputs(plain)->empty());
}

TEST(AudioParts, CollectedInOrderOrRefused) {
  struct Case {
    const char* part;
    std::string want;  // format|data, or the error
  };
  const Case cases[] = {
      {R"({"type":"input_audio","input_audio":{"data":"QQ=="}})", "wav|QQ=="},
      {R"({"type":"input_audio","input_audio":{"data":"QQ==","format":7}})", "wav|QQ=="},
      {R"({"type":"input_audio","input_audio":{"data":"QQ==","format":"mp3"},"audio_url":5})", "mp3|QQ=="},
      {R"({"type":"audio_url","audio_url":"data:audio/mpeg,AAA,B"})", "mpeg|AAA,B"},
      {R"({"type":"audio_url","audio_url":{"url":"data:audio/wav;base64,UklG"}})", "wav|UklG"},
      {R"({"type":"input_audio","input_audio":{}})", "input_audio part has no data"},
      {R"({"type":"audio_url","audio_url":{"uri":"x"}})", "audio_url part has no url"},
      {R"({"type":"audio_url","audio_url":"https://x/a.wav"})",
       "only data:audio/... URIs are supported (the server does not fetch remote audio); inline the clip as base64"},
      {R"({"type":"audio_url","audio_url":"data:audio/wav"})", "malformed data:audio URI"},
      {R"({"type":"audio"})", "audio content part has no data (send `input_audio` or a data:audio `audio_url`)"},
  };
  for (const auto& c : cases) {
    const auto messages = messages_with(Json::parse(c.part));
    auto r = collect_audio_inputs(messages);
    std::string got = r ? (r->size() == 1 ? (*r)[0].format + "|" + (*r)[0].data : "?") : r.error();
    EXPECT_EQ(got, c.want) << c.part;
  }
}

// A w x h picture whose pixel (x, y) is (x, y, 7): orientation is visible.
DecodedImage ramp(std::uint32_t w, std::uint32_t h) {
  DecodedImage img{{}, w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7});
    }
  }
  return img;
}

std::string png_of(const DecodedImage& img, bool alpha) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> src;
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    src.insert(src.end(), img.pixels.begin() + i, img.pixels.begin() + i + 3);
    if (alpha) src.push_back(0);  // fully transparent: dropping alpha keeps the colour
  }
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, src.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, src.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string exif_block(std::uint16_t orientation) {
  quillet::testing::TiffBuilder b(false);
  b.set_first_ifd(b.add_ifd({{0x0112, 3, 1, b.u16(orientation)}}));
  std::string s("Exif\0\0", 6);
  s.append(b.bytes().begin(), b.bytes().end());
  return s;
}

std::string jpeg_of(const DecodedImage& img, std::optional<std::uint16_t> orientation, bool progressive = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (orientation) {
    const std::string exif = exif_block(*orientation);
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), static_cast<unsigned>(exif.size()));
  }
  for (std::uint32_t y = 0; y < img.height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + std::size_t{y} * img.width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

std::string webp_of(const DecodedImage& img) {
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(img.pixels.data(), static_cast<int>(img.width),
                                              static_cast<int>(img.height), static_cast<int>(img.width * 3), &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// 2x1 GIF, palette red/blue, first frame only.
std::string tiny_gif() {
  const unsigned char b[] = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,  // screen, 2-entry table
                             255, 0, 0, 0, 0, 255,                                  // red, blue
                             0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                       // image 2x1
                             2, 2, 0x44, 0x0A, 0,                                   // LZW: clear 0 1 end
                             0x3B};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// 2x2 24-bit bottom-up BMP.
std::string tiny_bmp() {
  std::vector<std::uint8_t> b(54 + 16, 0);
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put(2, 70, 4), put(10, 54, 4), put(14, 40, 4), put(18, 2, 4), put(22, 2, 4), put(26, 1, 2), put(28, 24, 2);
  // Bottom row first (y = 1), BGR, rows padded to 8 bytes.
  const std::uint8_t rows[2][6] = {{7, 1, 0, 7, 1, 1}, {7, 0, 0, 7, 0, 1}};
  std::memcpy(&b[54], rows[0], 6);
  std::memcpy(&b[62], rows[1], 6);
  return std::string(b.begin(), b.end());
}

// 3x2 RGB TIFF, stored order, orientation tag 6.
std::string tiny_tiff(const DecodedImage& img, std::uint16_t orientation) {
  quillet::testing::TiffBuilder t(false);
  const std::uint64_t data = t.append(img.pixels);
  auto u32 = [&](std::uint32_t v) { return t.u32(v); };
  std::vector<std::uint8_t> bits;
  for (int i = 0; i < 3; ++i) {
    auto s = t.u16(8);
    bits.insert(bits.end(), s.begin(), s.end());
  }
  t.set_first_ifd(t.add_ifd({{256, 4, 1, u32(img.width)},
                             {257, 4, 1, u32(img.height)},
                             {258, 3, 3, bits},
                             {259, 3, 1, t.u16(1)},
                             {262, 3, 1, t.u16(2)},
                             {273, 4, 1, u32(static_cast<std::uint32_t>(data))},
                             {274, 3, 1, t.u16(orientation)},
                             {277, 3, 1, t.u16(3)},
                             {278, 4, 1, u32(img.height)},
                             {279, 4, 1, u32(static_cast<std::uint32_t>(img.pixels.size()))}}));
  return std::string(t.bytes().begin(), t.bytes().end());
}

std::string uri(const std::string& bytes) { return "data:image/whatever;base64," + common::base64_encode(bytes); }

std::expected<DecodedImage, std::string> decode(const std::string& bytes) {
  return decode_image_data_uri(uri(bytes), std::nullopt, ImageDetail::Auto);
}

TEST(ImageDecode, EveryFormatToRgb) {
  const DecodedImage r = ramp(3, 2);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"png", png_of(r, false)}, {"png+alpha", png_of(r, true)}, {"webp", webp_of(r)},
           {"tiff", tiny_tiff(r, 1)}}) {
    auto d = decode(bytes);
    ASSERT_TRUE(d) << name << ": " << d.error();
    EXPECT_EQ(d->width, 3u) << name;
    EXPECT_EQ(d->pixels, r.pixels) << name;
  }
  auto j = decode(jpeg_of(r, std::nullopt));
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->width, 3u);
  EXPECT_EQ(j->height, 2u);
  auto g = decode(tiny_gif());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));
  auto b = decode(tiny_bmp());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->pixels, (std::vector<std::uint8_t>{0, 0, 7, 1, 0, 7, 0, 1, 7, 1, 1, 7}));
}

TEST(ImageDecode, BmpBitFieldsScaleWideMasks) {
  // 1x1, 32 bits, BITFIELDS masks red = all 32 bits, green, blue = bytes.
  std::vector<std::uint8_t> b(70, 0);
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put(2, 70, 4), put(10, 66, 4), put(14, 40, 4), put(18, 1, 4), put(22, 1, 4), put(26, 1, 2), put(28, 32, 2);
  put(30, 3, 4), put(54, 0xFFFFFFFF, 4), put(58, 0x0000FF00, 4), put(62, 0x000000FF, 4), put(66, 0xFFFFFFFF, 4);
  auto d = decode_still_image(b, kImageDecodeLimit);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->pixels, (std::vector<std::uint8_t>{255, 255, 255}));
}

TEST(ImageDecode, OrientationTurnsThePicture) {
  // Orientation 6: the stored picture is turned a quarter clockwise.
  const DecodedImage r = ramp(3, 2);
  auto t = decode(tiny_tiff(r, 6));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->width, 2u);
  EXPECT_EQ(t->height, 3u);
  // Top-left of the result is the stored bottom-left (0, 1).
  EXPECT_EQ(t->pixels[0], 0);
  EXPECT_EQ(t->pixels[1], 1);
  auto j = decode(jpeg_of(ramp(16, 8), 6));
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->width, 8u);
  EXPECT_EQ(j->height, 16u);
  for (std::uint16_t o = 1; o <= 8; ++o) {
    const DecodedImage turned = apply_orientation(r, o);
    EXPECT_EQ(turned.width * turned.height, 6u);
    EXPECT_EQ(turned.width, o >= 5 ? 2u : 3u) << o;
  }
  EXPECT_EQ(apply_orientation(r, 3).pixels[0], 2);  // bottom-right first
  const std::string exif = exif_block(8);
  EXPECT_EQ(exif_orientation(std::span(reinterpret_cast<const std::uint8_t*>(exif.data()) + 6, exif.size() - 6)), 8);
  EXPECT_EQ(exif_orientation(std::span(reinterpret_cast<const std::uint8_t*>(exif.data()) + 6, 20)), std::nullopt);
}

TEST(ImageDecode, UriAndPayloadRefusals) {
  const std::string png = common::base64_encode(png_of(ramp(2, 2), false));
  struct Case {
    std::string uri;
    std::string error;  // prefix of the error; empty: decodes
  };
  const Case cases[] = {
      {"https://example.com/a.png",
       "only data: image URIs are supported (the server does not fetch remote URLs); inline the image as base64"},
      {"data:image/png;base64", "malformed data: URI"},
      {"data:image/png," + png, "data: image URI must be base64-encoded"},
      {"data:image/png;base64,\n  " + png + " \r\n", ""},
      {"data:image/png;base64," + png.substr(0, 8) + "\n" + png.substr(8), "image base64: invalid byte 0x0a"},
      {"data:image/png;base64,QUJD", "image decode: the image format could not be determined: (accepted formats: "
                                     "png, jpeg, webp, gif, tiff, bmp, avif)"},
      {"data:image/png;base64,QR==", "image base64: invalid last symbol"},
  };
  for (const auto& c : cases) {
    auto d = decode_image_data_uri(c.uri, std::nullopt, ImageDetail::High);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << d.error();
    } else {
      ASSERT_FALSE(d) << c.uri;
      EXPECT_EQ(d.error().substr(0, c.error.size()), c.error);
    }
  }
  std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  EXPECT_EQ(decode(heic).error(),
            "image decode: HEIC photos use HEVC, which this server cannot decode \u2014 convert to JPEG, PNG or AVIF");
  std::string avif("\0\0\0\x14" "ftypavif\0\0\0\0mif1", 20);
  EXPECT_EQ(decode(avif).error(), "image decode: AVIF photo: this AVIF's container is malformed or truncated");
}

TEST(ImageDecode, RefusalTexts) {
  const std::string png = png_of(ramp(4, 4), false);
  auto truncated = decode(png.substr(0, png.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().rfind("image decode: PNG: ", 0), 0u) << truncated.error();
  EXPECT_TRUE(truncated.error().ends_with(": (accepted formats: png, jpeg, webp, gif, tiff, bmp, avif)"));
  EXPECT_EQ(heif_decode_error_text(HeifKind::Avif, true, "x"),
            "image decode: AVIF photos use HEVC, which this server cannot decode \u2014 convert to JPEG, PNG or AVIF");
  EXPECT_EQ(heif_decode_error_text(HeifKind::Heic, false, "bad box"), "image decode: HEIC photo: bad box");
  EXPECT_EQ(wrong_plane_size_text(), "image decode: decoded plane is the wrong size");
}

TEST(ImageDecode, SizeIsCheckedBeforeDecoding) {
  // PNG headers whose claimed size (the body is never read) needs more than
  // the limit once the RGBA buffer and its RGB copy are both counted.
  for (std::uint32_t side : {100000u, 10000u}) {
    std::string png = png_of(ramp(1, 1), false);
    auto put_be = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put_be(16, side);
    put_be(20, side);
    const std::uint32_t crc = static_cast<std::uint32_t>(
        ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(png.data() + 12), 17));
    put_be(29, crc);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
    auto d = decode_still_image(bytes, kImageDecodeLimit);
    ASSERT_FALSE(d) << side;
    EXPECT_NE(d.error().find("exceeds the 512 MiB decoding limit"), std::string::npos) << side << ": " << d.error();
  }
  // The same for a TIFF whose raster and RGB copy are both alive.
  DecodedImage claimed;
  claimed.width = 10000;
  claimed.height = 10000;
  claimed.pixels.assign(6, 0);
  const std::string tiff = tiny_tiff(claimed, 1);
  auto d = decode_still_image(std::span(reinterpret_cast<const std::uint8_t*>(tiff.data()), tiff.size()),
                              kImageDecodeLimit);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("TIFF: image of 10000x10000 pixels exceeds the 512 MiB decoding limit"), std::string::npos)
      << d.error();
}

TEST(ImageDecode, ProgressiveJpegCoefficientsShareTheLimitWithTheOutput) {
  // A progressive header claiming 10000 x 10000: 300 MB of RGB output fits
  // the limit alone, but the whole-image coefficient buffers (another 300 MB
  // at 4:2:0) would come on top.
  std::string jpeg = jpeg_of(ramp(16, 16), std::nullopt, true);
  const std::size_t sof = jpeg.find("\xFF\xC2");
  ASSERT_NE(sof, std::string::npos);
  for (std::size_t at : {sof + 5, sof + 7}) {  // height, width
    jpeg[at] = static_cast<char>(10000 >> 8);
    jpeg[at + 1] = static_cast<char>(10000 & 0xFF);
  }
  auto d = decode_still_image(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()),
                              kImageDecodeLimit);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "JPEG: image of 10000x10000 pixels exceeds the 512 MiB decoding limit");
}

TEST(ImageDecode, GifFrameAndScreenTogetherStayWithinTheLimit) {
  // Screen 12000 x 12000 (432 MB of RGB) with a 12000 x 12000 frame (144 MB
  // of indices): each fits alone, both together do not.
  std::string gif = "GIF89a";
  auto le16 = [&](std::uint32_t v) { gif += static_cast<char>(v & 0xFF), gif += static_cast<char>(v >> 8); };
  le16(12000), le16(12000);
  gif += '\x80', gif += '\0', gif += '\0';  // global table of 2 colours
  gif += std::string(6, '\0');
  gif += ',';
  le16(0), le16(0), le16(12000), le16(12000);
  gif += '\0';
  gif += '\x02';  // LZW minimum code size; no data follows
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(gif.data()), gif.size());
  auto d = decode_still_image(bytes, kImageDecodeLimit);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("GIF: image of 12000x12000 pixels exceeds the 512 MiB decoding limit"), std::string::npos)
      << d.error();
}

TEST(ImageDecode, LowDetailShrinksToTheMinimumTokenSize) {
  const VisionGeometry g{256, 4, 100, 4 * 256, 100 * 256, std::nullopt};
  const std::string big = uri(png_of(ramp(64, 64), false));
  auto low = decode_image_data_uri(big, g, ImageDetail::Low);
  ASSERT_TRUE(low) << low.error();
  EXPECT_EQ(low->width, 32u);  // 4 tokens of 256 pixels
  EXPECT_EQ(low->height, 32u);
  // The ramp's mean survives the triangle filter: the first pixel averages x 0..1.
  EXPECT_LE(low->pixels[0], 1);
  EXPECT_EQ(decode_image_data_uri(big, g, ImageDetail::High)->width, 64u);
  EXPECT_EQ(decode_image_data_uri(big, std::nullopt, ImageDetail::Low)->width, 64u);
  const std::string small = uri(png_of(ramp(8, 8), false));
  EXPECT_EQ(decode_image_data_uri(small, g, ImageDetail::Low)->width, 8u);
}

}  // namespace
}  // namespace quillet::runner::chat
