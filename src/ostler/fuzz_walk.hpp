#pragma once
// Shared by the libFuzzer targets: touches everything a reader hands back
// (every IFD entry decoded, named and formatted; every view checked to lie
// inside the input) so that sanitizers see each path.
#include <cstdio>
#include <string>

#include "ostler/byte_reader.hpp"
#include "ostler/exif.hpp"
#include "ostler/icc.hpp"
#include "ostler/iptc.hpp"
#include "ostler/tag_dictionary.hpp"
#include "ostler/tag_value.hpp"
#include "ostler/tiff.hpp"
#include "ostler/xmp.hpp"

namespace quillet::ostler::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  __builtin_trap();
}

inline void check_inside(Bytes view, Bytes input) {
  if (view.empty()) return;
  check(view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size(),
        "view inside the input");
}

inline std::size_t walk_ifd(const Ifd& ifd, bool big_endian, IfdKind kind) {
  std::size_t total = 0;
  for (const IfdEntry& e : ifd.entries) {
    const auto value = decode_tag_value(e, big_endian);
    if (!value) continue;
    total += format_tag_value(*value).size();
    if (const TagDef* row = find_tag(kind, e.tag); row && row->formatter) {
      if (auto text = row->formatter(*value)) total += text->size();
    }
  }
  return total;
}

inline void walk_exif(Bytes tiff) {
  const auto exif = read_exif_structure(tiff);
  if (!exif) return;
  const bool be = exif->header.big_endian;
  walk_ifd(exif->ifd0, be, IfdKind::Ifd0);
  if (exif->ifd1) walk_ifd(*exif->ifd1, be, IfdKind::Ifd1);
  if (exif->exif_ifd) walk_ifd(*exif->exif_ifd, be, IfdKind::Exif);
  if (exif->gps_ifd) walk_ifd(*exif->gps_ifd, be, IfdKind::Gps);
  if (exif->interop_ifd) walk_ifd(*exif->interop_ifd, be, IfdKind::Interop);
  if (exif->thumbnail) check_inside(*exif->thumbnail, tiff);
}

inline void walk_icc(Bytes data) {
  const auto icc = parse_icc(data);
  if (!icc) return;
  for (const IccTag& tag : icc->tags) {
    check_inside(tag.data, data);
    (void)icc_desc_text(tag.data);
    (void)icc_tag_text(tag.data);
    (void)icc_mluc_text(tag.data);
    (void)icc_curve_text(tag.data);
    (void)icc_s15fixed16_list(tag.data);
  }
}

inline void walk_iptc(Bytes block) {
  const IptcData iptc = parse_iptc(block);
  for (const auto& d : iptc.datasets) (void)iptc_dataset_name(d);
}

inline void walk_xmp(std::string_view packet) {
  const auto properties = parse_xmp_packet(packet);
  (void)find_xmp_text(properties, "http://purl.org/dc/elements/1.1/", "title");
}

inline std::string_view chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace quillet::ostler::fuzz
