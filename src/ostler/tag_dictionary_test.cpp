#include "ostler/tag_dictionary.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ostler/value_names.hpp"

namespace quillet::ostler {
namespace {

TEST(TagDictionary, Lookups) {
  struct Case {
    IfdKind kind;
    std::uint16_t tag;
    const char* name;  // null: no row
  };
  const Case cases[] = {
      {IfdKind::Ifd0, 0x0112, "Orientation"}, {IfdKind::Ifd1, 0x0112, "Orientation"},
      {IfdKind::Gps, 0x0000, "GPSVersionID"}, {IfdKind::Interop, 0x0001, "InteropIndex"},
      {IfdKind::Gps, 0x0001, "GPSLatitudeRef"}, {IfdKind::Gps, 0x001F, "GPSHPositioningError"},
      {IfdKind::Exif, 0x0112, nullptr},       {IfdKind::Ifd0, 0x829A, nullptr},
      {IfdKind::Ifd0, 0x0301, "Gamma"},       {IfdKind::Exif, 0xA500, "Gamma"},
      {IfdKind::Ifd0, 0x9216, "TIFF-EPStandardID"}, {IfdKind::Exif, 0xA002, "ExifImageWidth"},
      {IfdKind::Exif, 0xA432, "LensInfo"},    {IfdKind::Ifd0, 0x8769, "ExifIFD"},
      {IfdKind::Exif, 0xA005, "InteropIFD"},  {IfdKind::Exif, 0x927C, "MakerNote"},
      {IfdKind::Ifd0, 0x9999, nullptr},       {IfdKind::Exif, 0x9999, nullptr},
      {IfdKind::Gps, 0x9999, nullptr},        {IfdKind::Interop, 0x9999, nullptr},
  };
  for (const auto& c : cases) {
    const TagDef* row = find_tag(c.kind, c.tag);
    if (!c.name) {
      EXPECT_EQ(row, nullptr) << c.tag;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.tag;
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->tag, c.tag);
  }
  EXPECT_EQ(find_tag(IfdKind::Ifd0, 0x0112), find_tag(IfdKind::Ifd1, 0x0112));
  EXPECT_EQ(find_tag(IfdKind::Ifd0, 0x0112)->formatter, &name_orientation);
  EXPECT_EQ(find_tag(IfdKind::Exif, 0x829A)->ifd, IfdKind::Exif);
}

TEST(TagDictionary, TablesHaveUniqueTagsAndNamesInStoredOrder) {
  const std::pair<IfdKind, std::size_t> sizes[] = {
      {IfdKind::Ifd0, 59}, {IfdKind::Ifd1, 59}, {IfdKind::Exif, 74}, {IfdKind::Gps, 32}, {IfdKind::Interop, 5}};
  for (const auto& [kind, size] : sizes) {
    const auto table = tag_table(kind);
    EXPECT_EQ(table.size(), size);
    std::set<std::uint16_t> tags;
    std::set<std::string_view> names;
    for (const TagDef& row : table) {
      EXPECT_TRUE(tags.insert(row.tag).second) << row.name;
      EXPECT_TRUE(names.insert(row.name).second) << row.name;
    }
  }
  // Stored order is kept: PageName follows PrimaryChromaticities.
  const auto main = tag_table(IfdKind::Ifd0);
  EXPECT_EQ(main[31].name, "PrimaryChromaticities");
  EXPECT_EQ(main[32].name, "PageName");
  EXPECT_EQ(tag_table(IfdKind::Exif).back().name, "OffsetSchema");
}

TEST(TagDictionary, ValueViews) {
  EXPECT_EQ(tag_value_as_u32(TagValue{std::uint64_t{(1ull << 32) + 1}}), std::nullopt);
  EXPECT_EQ(tag_value_as_u32(TagValue{std::uint64_t{7}}), 7u);
  EXPECT_EQ(tag_value_as_u32(TagValue{std::int16_t{-1}}), std::nullopt);
  EXPECT_EQ(tag_value_as_u32(TagValue{std::int32_t{5}}), 5u);
  EXPECT_EQ(tag_value_as_u32(TagValue{std::int64_t{5}}), std::nullopt);
  EXPECT_EQ(tag_value_as_u32(TagValue{Rational{6, 1}}), std::nullopt);
  EXPECT_EQ(tag_value_as_f64(TagValue{SRational{-1, 4}}), -0.25);
  EXPECT_EQ(tag_value_as_f64(TagValue{Rational{4294967295u, 1}}), 4294967295.0);
  EXPECT_EQ(tag_value_as_f64(TagValue{Rational{1, 0}}), std::nullopt);
  EXPECT_EQ(tag_value_as_f64(TagValue{std::string("1")}), std::nullopt);
  EXPECT_EQ(tag_value_as_byte(TagValue{ByteString{}}), std::nullopt);
  EXPECT_EQ(tag_value_as_byte(TagValue{ByteString{9, 1}}), 9);
  EXPECT_EQ(tag_value_as_byte(TagValue{std::uint16_t{1}}), std::nullopt);
  EXPECT_EQ(tag_value_as_text(TagValue{std::string("N")}), "N");
}

TEST(ValueNames, Formatters) {
  using S = std::string;
  struct Case {
    TagFormatter f;
    TagValue value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {name_compression, std::uint16_t{32773}, "PackBits"},
      {name_compression, std::uint16_t{9}, std::nullopt},
      {name_orientation, std::uint16_t{0}, std::nullopt},
      {name_orientation, std::uint16_t{9}, std::nullopt},
      {name_orientation, std::uint32_t{6}, "Rotate 90 CW"},
      {name_orientation, std::int16_t{-1}, std::nullopt},
      {name_orientation, std::uint64_t{(1ull << 32) + 1}, std::nullopt},
      {name_orientation, std::vector<std::uint16_t>{1}, std::nullopt},
      {name_photometric_interpretation, std::uint16_t{51177}, "Depth"},
      {name_light_source, std::uint16_t{24}, "ISO Roravi Tungsten"},
      {name_color_space, std::uint16_t{65535}, "Uncalibrated"},
      {name_color_space, std::uint16_t{0}, "Unknown (0)"},
      {name_color_space, S("1"), std::nullopt},
      {name_flash, std::uint16_t{16}, "Off, Did not fire"},
      {name_flash, std::uint16_t{0x5F}, "Auto, Fired, Red-eye reduction, Return detected"},
      {name_flash, std::uint16_t{0x41}, "Fired, Red-eye reduction"},
      {name_flash, std::uint32_t{0x10000}, "Unknown (0x10000)"},
      {name_flash, std::uint16_t{2}, "Unknown (0x2)"},
      {name_sensing_method, std::uint16_t{6}, std::nullopt},
      {name_custom_rendered, std::uint16_t{5}, std::nullopt},
      {name_focal_plane_resolution_unit, std::uint16_t{4}, "mm"},
      {name_resolution_unit, std::uint16_t{4}, std::nullopt},
      {name_extra_samples, std::vector<std::uint16_t>{1}, std::nullopt},
      {name_subfile_type, std::uint32_t{1}, "Reduced-resolution image"},
      {name_subfile_type, std::uint32_t{6}, "Single page of multi-page, Transparency mask"},
      {name_subfile_type, std::uint32_t{7}, "Reduced-resolution image, Single page of multi-page, Transparency mask"},
      {name_subfile_type, std::uint32_t{8}, "Full-resolution image"},
      {name_subfile_type, std::uint32_t{16}, "Full-resolution image"},
      {name_sample_format, std::uint16_t{9}, "Unknown"},
      {name_sample_format, std::vector<std::uint16_t>{1, 3, 0}, "Unsigned; Float; Unknown"},
      {name_sample_format, std::vector<std::uint16_t>{}, ""},
      {name_sample_format, std::vector<std::uint32_t>{1}, std::nullopt},
      {name_file_source, std::uint8_t{3}, "Digital Camera"},
      {name_file_source, ByteString{3, 0, 0, 0}, "Sigma Digital Camera"},
      {name_file_source, ByteString{3, 1, 0, 0}, "Digital Camera"},
      {name_file_source, ByteString{9}, "Unknown (9)"},
      {name_file_source, std::uint16_t{3}, std::nullopt},
      {name_scene_type, ByteString{1}, "Directly photographed"},
      {name_scene_type, ByteString{}, std::nullopt},
      {name_scene_type, std::uint8_t{2}, "Unknown (2)"},
      {name_gps_altitude_ref, std::uint8_t{1}, "Below Sea Level"},
      {name_gps_altitude_ref, ByteString{0}, "Above Sea Level"},
      {name_gps_altitude_ref, std::uint16_t{0}, std::nullopt},
      {name_gps_altitude_ref, std::uint8_t{2}, std::nullopt},
      {name_latitude_ref, S("n"), "Unknown (n)"},
      {name_latitude_ref, S("S"), "South"},
      {name_speed_ref, S("KM"), "Unknown (KM)"},
      {name_direction_ref, S("M"), "Magnetic North"},
      {name_distance_ref, S("N"), "Nautical Miles"},
      {name_gps_status, S("X"), std::nullopt},
      {name_gps_status, S("A"), "Measurement Active"},
      {name_gps_measure_mode, S("3"), "3-Dimensional Measurement"},
      {name_latitude_ref, ByteString{'N'}, std::nullopt},
      {name_interop_index, S("R98"), "R98 - DCF basic file (sRGB)"},
      {name_interop_index, S("R9"), "R9"},
      {name_interop_index, S(""), ""},
      {name_components_configuration, ByteString{4, 5, 6, 7}, "R, G, B, ?"},
      {name_components_configuration, ByteString{1, 2, 3, 0}, "Y, Cb, Cr, -"},
      {name_components_configuration, ByteString{}, ""},
      {name_components_configuration, std::uint8_t{1}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].f(cases[i].value), cases[i].text) << "case " << i;
  }
}

}  // namespace
}  // namespace quillet::ostler
