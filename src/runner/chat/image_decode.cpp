#include "runner/chat/image_decode.hpp"

#include <array>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <avif/avif.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace quillet::runner::chat {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Checks a picture of `width` x `height` at `bytes_per_pixel` against the
// limit before anything of that size is allocated.
std::optional<std::string> size_refusal(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                        std::uint64_t limit) {
  if (width == 0 || height == 0) return "image has no pixels";
  if (width > limit || height > limit || width * height > limit / bytes_per_pixel) {
    return "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels exceeds the " +
           std::to_string(limit >> 20) + " MiB decoding limit";
  }
  return std::nullopt;
}

DecodedImage rgb_from_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  DecodedImage out;
  out.width = width;
  out.height = height;
  const std::size_t n = std::size_t{width} * height;
  out.pixels.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    out.pixels[i * 3] = rgba[i * 4];
    out.pixels[i * 3 + 1] = rgba[i * 4 + 1];
    out.pixels[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return out;
}

// --- JPEG

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

std::optional<std::uint16_t> jpeg_orientation(jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
    return exif_orientation(Bytes(m->data + 6, m->data_length - 6));
  }
  return std::nullopt;
}

// Kept free of C++ objects with destructors between setjmp and the calls
// that may jump back to it.
bool jpeg_decode(Bytes bytes, std::uint64_t limit, DecodedImage& out, std::uint16_t& orientation,
                 std::string& error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    if (err.mgr.msg_code == JERR_NO_BACKING_STORE) {
      // The coefficient buffers of a multi-scan image outgrew what the
      // output buffer left of the limit.
      std::snprintf(err.message, sizeof err.message, "image of %ux%u pixels exceeds the %llu MiB decoding limit",
                    cinfo.image_width, cinfo.image_height, static_cast<unsigned long long>(limit >> 20));
    }
    error.assign(err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(limit);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  if (size_refusal(cinfo.image_width, cinfo.image_height, 3, limit)) {
    std::snprintf(err.message, sizeof err.message, "image of %ux%u pixels exceeds the %llu MiB decoding limit",
                  cinfo.image_width, cinfo.image_height, static_cast<unsigned long long>(limit >> 20));
    error.assign(err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Progressive and multi-scan images keep every coefficient until the
  // end; they get what the RGB output leaves of the limit.
  cinfo.mem->max_memory_to_use =
      static_cast<long>(limit - std::uint64_t{cinfo.image_width} * cinfo.image_height * 3);
  orientation = jpeg_orientation(cinfo).value_or(1);
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + std::size_t{cinfo.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::expected<DecodedImage, std::string> decode_jpeg(Bytes bytes, std::uint64_t limit) {
  DecodedImage out;
  std::uint16_t orientation = 1;
  std::string error;
  if (!jpeg_decode(bytes, limit, out, orientation, error)) return std::unexpected("JPEG: " + error);
  return apply_orientation(std::move(out), orientation);
}

// --- PNG

std::expected<DecodedImage, std::string> decode_png(Bytes bytes, std::uint64_t limit) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return std::unexpected(std::string("PNG: ") + image.message);
  }
  // RGBA buffer and the RGB copy are alive together: 4 + 3 bytes a pixel.
  if (auto e = size_refusal(image.width, image.height, 7, limit)) {
    png_image_free(&image);
    return std::unexpected("PNG: " + *e);
  }
  image.format = PNG_FORMAT_RGBA;  // alpha kept here and dropped below, not blended
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("PNG: " + why);
  }
  return rgb_from_rgba(rgba.data(), image.width, image.height);
}

// --- WebP

std::expected<DecodedImage, std::string> decode_webp(Bytes bytes, std::uint64_t limit) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected("WebP: the bitstream is invalid");
  if (auto e = size_refusal(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 3, limit)) {
    return std::unexpected("WebP: " + *e);
  }
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), w * 3)) {
    return std::unexpected("WebP: the image data could not be decoded (animated or damaged)");
  }
  std::uint16_t orientation = 1;
  WebPData data{bytes.data(), bytes.size()};
  if (WebPDemuxer* demux = WebPDemux(&data)) {
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
      Bytes exif(it.chunk.bytes, it.chunk.size);
      if (starts_with(exif, std::string_view("Exif\0\0", 6))) exif = exif.subspan(6);
      orientation = exif_orientation(exif).value_or(1);
      WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
  }
  return apply_orientation(std::move(out), orientation);
}

// --- GIF (first frame, on its logical screen)

struct GifSource {
  Bytes bytes;
  std::size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* dst, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(dst, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

std::expected<DecodedImage, std::string> decode_gif(Bytes bytes, std::uint64_t limit) {
  GifSource src{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gif_read, &err));
  auto fail = [&](int code) { return std::unexpected(std::string("GIF: ") + GifErrorString(code)); };
  if (!gif) return fail(err);
  const auto screen_w = static_cast<std::uint64_t>(std::max(gif->SWidth, 0));
  const auto screen_h = static_cast<std::uint64_t>(std::max(gif->SHeight, 0));
  if (auto e = size_refusal(screen_w, screen_h, 3, limit)) return std::unexpected("GIF: " + *e);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected("GIF: the file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(gif->Error);
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return std::unexpected("GIF: the image has no colour table");
    const auto fw = static_cast<std::uint64_t>(std::max(d.Width, 0));
    const auto fh = static_cast<std::uint64_t>(std::max(d.Height, 0));
    // The frame's index buffer comes on top of the screen's RGB buffer.
    const std::uint64_t screen_bytes = screen_w * screen_h * 3;
    if (auto e = size_refusal(fw, fh, 1, limit)) return std::unexpected("GIF: " + *e);
    if (fw * fh > limit - screen_bytes) {
      return std::unexpected("GIF: image of " + std::to_string(fw) + "x" + std::to_string(fh) + " pixels exceeds the " +
                             std::to_string(limit >> 20) + " MiB decoding limit");
    }
    std::vector<GifPixelType> frame(fw * fh);
    if (d.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (std::uint64_t y = kStart[pass]; y < fh; y += kStep[pass]) {
          if (DGifGetLine(gif.get(), frame.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR) return fail(gif->Error);
        }
      }
    } else {
      for (std::uint64_t y = 0; y < fh; ++y) {
        if (DGifGetLine(gif.get(), frame.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR) return fail(gif->Error);
      }
    }
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(screen_w);
    out.height = static_cast<std::uint32_t>(screen_h);
    out.pixels.assign(screen_w * screen_h * 3, 0);
    for (std::uint64_t y = 0; y < fh; ++y) {
      const std::uint64_t sy = y + static_cast<std::uint64_t>(std::max(d.Top, 0));
      if (sy >= screen_h) break;
      for (std::uint64_t x = 0; x < fw; ++x) {
        const std::uint64_t sx = x + static_cast<std::uint64_t>(std::max(d.Left, 0));
        if (sx >= screen_w) break;
        const int index = frame[y * fw + x];
        if (index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* p = out.pixels.data() + (sy * screen_w + sx) * 3;
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
      }
    }
    return out;
  }
}

// --- TIFF

struct TiffSource {
  Bytes bytes;
  toff_t at = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t dst, tsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n < 0 || s->at >= s->bytes.size()) return 0;
  const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), s->bytes.size() - s->at);
  std::memcpy(dst, s->bytes.data() + s->at, take);
  s->at += take;
  return static_cast<tsize_t>(take);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  const toff_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->bytes.size() : 0;
  s->at = base + off;
  return s->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

thread_local std::string* tiff_message = nullptr;
void tiff_error(const char*, const char* fmt, va_list ap) {
  if (!tiff_message || !tiff_message->empty()) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  *tiff_message = buf;
}
void tiff_warning(const char*, const char*, va_list) {}

std::expected<DecodedImage, std::string> decode_tiff(Bytes bytes, std::uint64_t limit) {
  static const bool handlers = [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_warning);
    return true;
  }();
  (void)handlers;
  std::string message;
  tiff_message = &message;
  struct Reset {
    ~Reset() { tiff_message = nullptr; }
  } reset;
  auto fail = [&](std::string_view fallback) {
    return std::unexpected("TIFF: " + (message.empty() ? std::string(fallback) : message));
  };
  TiffSource src{bytes};
  TIFF* tif = TIFFClientOpen("image", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                             tiff_unmap);
  if (!tif) return fail("not a readable TIFF file");
  std::unique_ptr<TIFF, void (*)(TIFF*)> owned(tif, TIFFClose);
  std::uint32_t w = 0, h = 0;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  // Raster and the RGB copy are alive together: 4 + 3 bytes a pixel.
  if (auto e = size_refusal(w, h, 7, limit)) return std::unexpected("TIFF: " + *e);
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  // Read in stored order (asking for the file's own orientation); the
  // orientation is applied below like an EXIF one.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), orientation, 0)) return fail("the image data could not be read");
  DecodedImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(raster.size() * 3);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    out.pixels[i * 3] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    out.pixels[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    out.pixels[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
  }
  return apply_orientation(std::move(out), orientation);
}

// --- BMP (uncompressed and bit-field forms)

std::uint32_t le(Bytes b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

std::uint8_t masked(std::uint32_t px, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const std::uint32_t max = mask >> shift;
  // 64-bit: a full 32-bit mask times 255 would wrap.
  return static_cast<std::uint8_t>(std::uint64_t{(px & mask) >> shift} * 255u / max);
}

std::expected<DecodedImage, std::string> decode_bmp(Bytes b, std::uint64_t limit) {
  auto fail = [](std::string why) { return std::unexpected("BMP: " + why); };
  if (b.size() < 54) return fail("the file is truncated");
  const std::uint32_t data_at = le(b, 10, 4);
  const std::uint32_t header = le(b, 14, 4);
  if (header < 40 || 14 + std::uint64_t{header} > b.size()) return fail("unsupported header");
  const auto width = static_cast<std::int32_t>(le(b, 18, 4));
  const auto signed_h = static_cast<std::int32_t>(le(b, 22, 4));
  const std::uint32_t bpp = le(b, 28, 2);
  const std::uint32_t compression = le(b, 30, 4);
  if (width <= 0 || signed_h == 0 || signed_h == INT32_MIN) return fail("invalid dimensions");
  const bool top_down = signed_h < 0;
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(top_down ? -static_cast<std::int64_t>(signed_h) : signed_h);
  if (auto e = size_refusal(w, h, 3, limit)) return fail(*e);
  std::uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
  if (bpp == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  if (compression == 3) {
    const std::size_t at = header >= 52 ? 14 + 40 : 14 + header;
    if (at + 12 > b.size()) return fail("the file is truncated");
    for (int i = 0; i < 3; ++i) masks[i] = le(b, at + 4 * static_cast<std::size_t>(i), 4);
  } else if (compression != 0) {
    return fail("compressed bitmaps are not supported");
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return fail(std::to_string(bpp) + " bits per pixel are not supported");
  }
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    std::uint32_t colours = le(b, 46, 4);
    if (colours == 0 || colours > (1u << bpp)) colours = 1u << bpp;
    const std::size_t at = 14 + header;
    if (at + 4ull * colours > b.size()) return fail("the file is truncated");
    for (std::uint32_t i = 0; i < colours; ++i) {
      const std::size_t p = at + 4ull * i;
      palette.push_back({b[p + 2], b[p + 1], b[p]});
    }
  }
  const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
  if (data_at > b.size() || stride * h > b.size() - data_at) return fail("the file is truncated");
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint64_t row = data_at + (top_down ? y : h - 1 - y) * stride;
    std::uint8_t* dst = out.pixels.data() + y * w * 3;
    for (std::uint64_t x = 0; x < w; ++x, dst += 3) {
      if (bpp <= 8) {
        const std::uint64_t bit = x * bpp;
        const std::uint8_t byte = b[row + bit / 8];
        const std::uint32_t index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        const auto& c = index < palette.size() ? palette[index] : std::array<std::uint8_t, 3>{0, 0, 0};
        dst[0] = c[0], dst[1] = c[1], dst[2] = c[2];
      } else if (bpp == 24) {
        const std::uint64_t p = row + x * 3;
        dst[0] = b[p + 2], dst[1] = b[p + 1], dst[2] = b[p];
      } else {
        const std::uint32_t px = le(b, row + x * (bpp / 8), static_cast<int>(bpp / 8));
        dst[0] = masked(px, masks[0]), dst[1] = masked(px, masks[1]), dst[2] = masked(px, masks[2]);
      }
    }
  }
  return out;
}

}  // namespace

IsobmffClass classify_isobmff_brand(std::span<const std::uint8_t> b) {
  if (b.size() <= 11 || std::memcmp(b.data() + 4, "ftyp", 4) != 0) return IsobmffClass::Other;
  const std::uint64_t box = std::min<std::uint64_t>(be32(b.data()), b.size());
  bool generic = false;
  auto brand = [&](std::size_t at) -> std::optional<IsobmffClass> {
    const std::string_view s(reinterpret_cast<const char*>(b.data() + at), 4);
    for (std::string_view h : {"hevc", "hevx", "heic", "heim", "heis", "heix"}) {
      if (s == h) return IsobmffClass::Hevc;
    }
    if (s == "avif" || s == "avis") return IsobmffClass::Avif;
    if (s == "mif1" || s == "msf1" || s == "miaf") generic = true;
    return std::nullopt;
  };
  if (auto c = brand(8)) return *c;
  for (std::uint64_t at = 16; at + 4 <= box; at += 4) {
    if (auto c = brand(at)) return *c;
  }
  return generic ? IsobmffClass::Hevc : IsobmffClass::Other;
}

std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return std::nullopt;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return std::nullopt;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (t[at] | (t[at + 1] << 8)) : ((t[at] << 8) | t[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  if (u16(2) != 42) return std::nullopt;
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return std::nullopt;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t e = ifd + 2 + 12ull * i;
    if (e + 12 > t.size()) return std::nullopt;
    if (u16(e) == 0x0112 && u16(e + 2) == 3) {
      const std::uint32_t v = u16(e + 8);
      if (v >= 1 && v <= 8) return static_cast<std::uint16_t>(v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::uint64_t w = image.width, h = image.height;
  const bool swap = orientation >= 5;
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(swap ? h : w);
  out.height = static_cast<std::uint32_t>(swap ? w : h);
  out.pixels.resize(image.pixels.size());
  for (std::uint64_t y = 0; y < out.height; ++y) {
    for (std::uint64_t x = 0; x < out.width; ++x) {
      std::uint64_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      std::memcpy(out.pixels.data() + (y * out.width + x) * 3, image.pixels.data() + (sy * w + sx) * 3, 3);
    }
  }
  return out;
}

namespace {

struct Taps {
  std::vector<std::uint32_t> first;   // per output index
  std::vector<std::uint32_t> count;
  std::vector<float> weights;         // count[i] weights from offset[i]
  std::vector<std::uint32_t> offset;
};

Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double support = std::max(scale, 1.0);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t a = std::max<std::int64_t>(lo, 0);
    const std::int64_t b = std::min<std::int64_t>(hi, src);
    t.first.push_back(static_cast<std::uint32_t>(a));
    t.offset.push_back(static_cast<std::uint32_t>(t.weights.size()));
    double sum = 0;
    const std::size_t start = t.weights.size();
    for (std::int64_t j = a; j < b; ++j) {
      const double w = std::max(0.0, 1.0 - std::fabs((j + 0.5 - center) / support));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum > 0) {
      for (std::size_t k = start; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    }
    t.count.push_back(static_cast<std::uint32_t>(t.weights.size() - start));
  }
  return t;
}

}  // namespace

DecodedImage resize_triangle(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  const Taps hx = triangle_taps(image.width, width);
  const Taps vy = triangle_taps(image.height, height);
  std::vector<float> mid(std::size_t{width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t{y} * image.width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (std::uint32_t k = 0; k < hx.count[x]; ++k) {
        const float w = hx.weights[hx.offset[x] + k];
        const std::uint8_t* p = row + std::size_t{hx.first[x] + k} * 3;
        acc[0] += w * p[0], acc[1] += w * p[1], acc[2] += w * p[2];
      }
      float* m = mid.data() + (std::size_t{y} * width + x) * 3;
      m[0] = acc[0], m[1] = acc[1], m[2] = acc[2];
    }
  }
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
        const float w = vy.weights[vy.offset[y] + k];
        const float* m = mid.data() + (std::size_t{vy.first[y] + k} * width + x) * 3;
        acc[0] += w * m[0], acc[1] += w * m[1], acc[2] += w * m[2];
      }
      std::uint8_t* d = out.pixels.data() + (std::size_t{y} * width + x) * 3;
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
  return out;
}

std::expected<DecodedImage, std::string> decode_avif_image(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t limit) {
  std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(avifDecoderCreate(), avifDecoderDestroy);
  if (!decoder) return std::unexpected("could not start the AV1 decoder");
  decoder->maxThreads = 1;
  decoder->imageSizeLimit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit / 4, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
  if (avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()) != AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) {
    return std::unexpected("this AVIF's container is malformed or truncated");
  }
  if (decoder->imageCount < 1) return std::unexpected("this AVIF holds no image data");
  if (auto e = size_refusal(decoder->image->width, decoder->image->height, 4, limit)) return std::unexpected(*e);
  const avifResult next = avifDecoderNextImage(decoder.get());
  if (next == AVIF_RESULT_NO_CODEC_AVAILABLE) return std::unexpected("could not start the AV1 decoder");
  if (next != AVIF_RESULT_OK) return std::unexpected(std::string(avifResultToString(next)));
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, decoder->image);
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  DecodedImage out;
  out.width = rgb.width;
  out.height = rgb.height;
  out.pixels.resize(std::size_t{rgb.width} * rgb.height * 3);
  rgb.pixels = out.pixels.data();
  rgb.rowBytes = rgb.width * 3;
  const avifResult conv = avifImageYUVToRGB(decoder->image, &rgb);
  if (conv != AVIF_RESULT_OK) return std::unexpected(std::string(avifResultToString(conv)));
  return out;
}

std::string heif_decode_error_text(HeifKind kind, bool hevc, std::string_view error) {
  const std::string_view word = kind == HeifKind::Avif ? "AVIF" : "HEIC";
  if (hevc) {
    return "image decode: " + std::string(word) +
           " photos use HEVC, which this server cannot decode \u2014 convert to JPEG, PNG or AVIF";
  }
  return "image decode: " + std::string(word) + " photo: " + std::string(error);
}

std::string wrong_plane_size_text() { return "image decode: decoded plane is the wrong size"; }

std::string image_decode_error_text(std::string_view error) {
  return "image decode: " + std::string(error) + ": (accepted formats: png, jpeg, webp, gif, tiff, bmp, avif)";
}

std::expected<DecodedImage, std::string> decode_still_image(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t limit) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, limit);
  if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes, limit);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes, limit);
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return decode_webp(bytes, limit);
  }
  if (bytes.size() >= 4) {
    const bool ii = starts_with(bytes, "II") && (bytes[2] == 0x2A || bytes[2] == 0x2B) && bytes[3] == 0;
    const bool mm = starts_with(bytes, "MM") && bytes[2] == 0 && (bytes[3] == 0x2A || bytes[3] == 0x2B);
    if (ii || mm) return decode_tiff(bytes, limit);
  }
  if (starts_with(bytes, "BM")) return decode_bmp(bytes, limit);
  return std::unexpected("the image format could not be determined");
}

}  // namespace quillet::runner::chat
