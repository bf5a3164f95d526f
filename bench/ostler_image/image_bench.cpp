// A 12 MB camera JPEG (EXIF with 30 entries, a 4 KB XMP packet, an ICC
// profile, 12 MB of entropy-coded data with byte stuffing and restart
// markers): the segment scan alone, then kind detection + dispatch + the
// EXIF tree with every entry named and formatted + the XMP packet parsed.
// Bytes moved = the file's size read once.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostler/exif.hpp"
#include "ostler/extract/extract.hpp"
#include "ostler/tag_dictionary.hpp"
#include "ostler/xmp.hpp"
#include "yardstick/yardstick.hpp"

namespace {

using namespace quillet::ostler;
using Buf = std::vector<std::uint8_t>;

void put16(Buf& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Buf& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Little-endian TIFF: IFD0 with 12 entries (one pointing at the EXIF IFD),
// EXIF IFD with 18 rational/short entries; values after each directory.
Buf exif_block() {
  Buf b(8 + 2 + 12 * 12 + 4 + 12 * 8 + 2 + 18 * 12 + 4 + 18 * 8, 0);
  b[0] = b[1] = 'I';
  put16(b, 2, 42);
  put32(b, 4, 8);
  const std::size_t ifd0 = 8, values0 = ifd0 + 2 + 12 * 12 + 4, exif = values0 + 12 * 8;
  const std::size_t values1 = exif + 2 + 18 * 12 + 4;
  const std::uint16_t tags0[] = {0x0100, 0x0101, 0x0103, 0x0112, 0x011A, 0x011B, 0x0128, 0x0131, 0x0132, 0x0213, 0x013E, 0x8769};
  put16(b, ifd0, 12);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::size_t e = ifd0 + 2 + i * 12;
    put16(b, e, tags0[i]);
    if (tags0[i] == 0x8769) {
      put16(b, e + 2, 4);
      put32(b, e + 4, 1);
      put32(b, e + 8, static_cast<std::uint32_t>(exif));
    } else if (tags0[i] == 0x011A || tags0[i] == 0x011B || tags0[i] == 0x013E) {
      put16(b, e + 2, 5);
      put32(b, e + 4, 1);
      put32(b, e + 8, static_cast<std::uint32_t>(values0 + i * 8));
      put32(b, values0 + i * 8, 300);
      put32(b, values0 + i * 8 + 4, 1);
    } else {
      put16(b, e + 2, 3);
      put32(b, e + 4, 1);
      put16(b, e + 8, static_cast<std::uint16_t>(i + 1));
    }
  }
  const std::uint16_t tags1[] = {0x829A, 0x829D, 0x8822, 0x9201, 0x9202, 0x9204, 0x9205, 0x9206, 0x9207,
                                 0x9208, 0x9209, 0x920A, 0xA001, 0xA402, 0xA403, 0xA404, 0xA406, 0xA408};
  put16(b, exif, 18);
  for (std::size_t i = 0; i < 18; ++i) {
    const std::size_t e = exif + 2 + i * 12;
    put16(b, e, tags1[i]);
    if (i < 8 || i == 11 || i == 15) {
      put16(b, e + 2, 5);
      put32(b, e + 4, 1);
      put32(b, e + 8, static_cast<std::uint32_t>(values1 + i * 8));
      put32(b, values1 + i * 8, static_cast<std::uint32_t>(i + 1));
      put32(b, values1 + i * 8 + 4, 250);
    } else {
      put16(b, e + 2, 3);
      put32(b, e + 4, 1);
      put16(b, e + 8, 1);
    }
  }
  return b;
}

void segment(Buf& out, std::uint8_t marker, const Buf& payload) {
  out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                         static_cast<std::uint8_t>(payload.size() + 2)});
  out.insert(out.end(), payload.begin(), payload.end());
}

Buf bytes_of(std::string_view s) { return Buf(s.begin(), s.end()); }

const Buf& camera_jpeg() {
  static const Buf file = [] {
    Buf f = {0xFF, 0xD8};
    Buf app1 = bytes_of(std::string_view("Exif\0\0", 6));
    const Buf tiff = exif_block();
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    segment(f, 0xE1, app1);
    std::string xmp =
        "http://ns.adobe.com/xap/1.0/\0<?xpacket begin=\"\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmp:CreatorTool=\"Camera 1.0\" xmp:Rating=\"4\"><dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">A "
        "title &amp; more</rdf:li></rdf:Alt></dc:title><dc:subject><rdf:Bag>";
    xmp[28] = '\0';
    for (int i = 0; i < 100; ++i) xmp += "<rdf:li>keyword" + std::to_string(i) + "</rdf:li>";
    xmp += "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    segment(f, 0xE1, bytes_of(xmp));
    Buf icc = bytes_of(std::string_view("ICC_PROFILE\0\x01\x01", 14));
    icc.resize(14 + 3144, 0);
    segment(f, 0xE2, icc);
    segment(f, 0xDB, Buf(65, 1));
    segment(f, 0xC0, {8, 0x0F, 0xA0, 0x0B, 0xB8, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    segment(f, 0xDD, {0x00, 0x40});
    segment(f, 0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
    // Entropy-coded data: random bytes, every 0xFF stuffed with 0x00, a
    // restart marker every 64 KB.
    std::mt19937_64 rng(7);
    const std::size_t target = 12u << 20;
    f.reserve(f.size() + target + target / 128);
    std::uint8_t rst = 0;
    while (f.size() < target) {
      const std::uint64_t r = rng();
      for (int k = 0; k < 8; ++k) {
        const auto byte = static_cast<std::uint8_t>(r >> (8 * k));
        f.push_back(byte);
        if (byte == 0xFF) f.push_back(0x00);
      }
      if ((f.size() & 0xFFFF) < 8) f.insert(f.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + (rst++ & 7))});
    }
    f.insert(f.end(), {0xFF, 0xD9});
    return f;
  }();
  return file;
}

void BM_JpegSegmentScan(benchmark::State& state) {
  const Buf& file = camera_jpeg();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    auto segments = parse_jpeg_segments(file);
    benchmark::DoNotOptimize(segments);
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(file.size()));
}
BENCHMARK(BM_JpegSegmentScan)->Unit(benchmark::kMillisecond);

std::size_t walk(const Ifd& ifd, bool big_endian, IfdKind kind) {
  std::size_t chars = 0;
  for (const IfdEntry& e : ifd.entries) {
    const auto value = decode_tag_value(e, big_endian);
    if (!value) continue;
    const TagDef* row = find_tag(kind, e.tag);
    std::optional<std::string> text;
    if (row && row->formatter) text = row->formatter(*value);
    chars += text ? text->size() : format_tag_value(*value).size();
  }
  return chars;
}

void BM_JpegDispatchExifXmp(benchmark::State& state) {
  const Buf& file = camera_jpeg();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    const auto parsed = extract::extract_by_kind(file, detect_file_kind(file));
    std::size_t chars = 0;
    for (const JpegSegment& s : std::get<std::vector<JpegSegment>>(parsed->container)) {
      if (s.marker != JpegMarker::App1) continue;
      if (s.payload.size() > 6 && std::memcmp(s.payload.data(), "Exif\0\0", 6) == 0) {
        const auto exif = read_exif_structure(s.payload.subspan(6));
        chars += walk(exif->ifd0, exif->header.big_endian, IfdKind::Ifd0);
        if (exif->exif_ifd) chars += walk(*exif->exif_ifd, exif->header.big_endian, IfdKind::Exif);
      } else if (s.payload.size() > 29) {
        const std::string_view packet(reinterpret_cast<const char*>(s.payload.data()) + 29, s.payload.size() - 29);
        chars += parse_xmp_packet(packet).size();
      }
    }
    benchmark::DoNotOptimize(chars);
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(file.size()));
}
BENCHMARK(BM_JpegDispatchExifXmp)->Unit(benchmark::kMillisecond);

}  // namespace


