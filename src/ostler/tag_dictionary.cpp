#include "ostler/tag_dictionary.hpp"

#include <limits>

#include "ostler/value_format.hpp"
#include "ostler/value_names.hpp"

namespace quillet::ostler {

namespace {

constexpr TagDef kMainImage[] = {
    {"SubfileType", name_subfile_type, 0x00FE, IfdKind::Ifd0},
    {"OldSubfileType", nullptr, 0x00FF, IfdKind::Ifd0},
    {"ImageWidth", nullptr, 0x0100, IfdKind::Ifd0},
    {"ImageHeight", nullptr, 0x0101, IfdKind::Ifd0},
    {"BitsPerSample", nullptr, 0x0102, IfdKind::Ifd0},
    {"Compression", name_compression, 0x0103, IfdKind::Ifd0},
    {"PhotometricInterpretation", name_photometric_interpretation, 0x0106, IfdKind::Ifd0},
    {"FillOrder", name_fill_order, 0x010A, IfdKind::Ifd0},
    {"DocumentName", nullptr, 0x010D, IfdKind::Ifd0},
    {"ImageDescription", nullptr, 0x010E, IfdKind::Ifd0},
    {"Make", nullptr, 0x010F, IfdKind::Ifd0},
    {"Model", nullptr, 0x0110, IfdKind::Ifd0},
    {"StripOffsets", nullptr, 0x0111, IfdKind::Ifd0},
    {"Orientation", name_orientation, 0x0112, IfdKind::Ifd0},
    {"SamplesPerPixel", nullptr, 0x0115, IfdKind::Ifd0},
    {"RowsPerStrip", nullptr, 0x0116, IfdKind::Ifd0},
    {"StripByteCounts", nullptr, 0x0117, IfdKind::Ifd0},
    {"MinSampleValue", nullptr, 0x0118, IfdKind::Ifd0},
    {"MaxSampleValue", nullptr, 0x0119, IfdKind::Ifd0},
    {"XResolution", format_number, 0x011A, IfdKind::Ifd0},
    {"YResolution", format_number, 0x011B, IfdKind::Ifd0},
    {"PlanarConfiguration", name_planar_configuration, 0x011C, IfdKind::Ifd0},
    {"XPosition", format_number, 0x011E, IfdKind::Ifd0},
    {"YPosition", format_number, 0x011F, IfdKind::Ifd0},
    {"ResolutionUnit", name_resolution_unit, 0x0128, IfdKind::Ifd0},
    {"Software", nullptr, 0x0131, IfdKind::Ifd0},
    {"DateTime", nullptr, 0x0132, IfdKind::Ifd0},
    {"Artist", nullptr, 0x013B, IfdKind::Ifd0},
    {"HostComputer", nullptr, 0x013C, IfdKind::Ifd0},
    {"Predictor", name_predictor, 0x013D, IfdKind::Ifd0},
    {"WhitePoint", format_number, 0x013E, IfdKind::Ifd0},
    {"PrimaryChromaticities", format_number, 0x013F, IfdKind::Ifd0},
    {"PageName", nullptr, 0x011D, IfdKind::Ifd0},
    {"PageNumber", nullptr, 0x0129, IfdKind::Ifd0},
    {"ColorMap", nullptr, 0x0140, IfdKind::Ifd0},
    {"TileWidth", nullptr, 0x0142, IfdKind::Ifd0},
    {"TileLength", nullptr, 0x0143, IfdKind::Ifd0},
    {"TileOffsets", nullptr, 0x0144, IfdKind::Ifd0},
    {"TileByteCounts", nullptr, 0x0145, IfdKind::Ifd0},
    {"SubIFDs", nullptr, 0x014A, IfdKind::Ifd0},
    {"JPEGTables", nullptr, 0x015B, IfdKind::Ifd0},
    {"ExtraSamples", name_extra_samples, 0x0152, IfdKind::Ifd0},
    {"SampleFormat", name_sample_format, 0x0153, IfdKind::Ifd0},
    {"YCbCrCoefficients", format_number, 0x0211, IfdKind::Ifd0},
    {"YCbCrSubSampling", nullptr, 0x0212, IfdKind::Ifd0},
    {"YCbCrPositioning", name_ycbcr_positioning, 0x0213, IfdKind::Ifd0},
    {"ReferenceBlackWhite", format_number, 0x0214, IfdKind::Ifd0},
    {"Gamma", format_number, 0x0301, IfdKind::Ifd0},
    {"Matteing", nullptr, 0x80E3, IfdKind::Ifd0},
    {"ModelTransform", nullptr, 0x85D8, IfdKind::Ifd0},
    {"TIFF-EPStandardID", format_dotted_version, 0x9216, IfdKind::Ifd0},
    {"Copyright", nullptr, 0x8298, IfdKind::Ifd0},
    {"ExifIFD", nullptr, 0x8769, IfdKind::Ifd0},
    {"GPSIFD", nullptr, 0x8825, IfdKind::Ifd0},
    {"XPTitle", nullptr, 0x9C9B, IfdKind::Ifd0},
    {"XPComment", nullptr, 0x9C9C, IfdKind::Ifd0},
    {"XPAuthor", nullptr, 0x9C9D, IfdKind::Ifd0},
    {"XPKeywords", nullptr, 0x9C9E, IfdKind::Ifd0},
    {"XPSubject", nullptr, 0x9C9F, IfdKind::Ifd0},
};

constexpr TagDef kExif[] = {
    {"ExposureTime", format_exposure_time_value, 0x829A, IfdKind::Exif},
    {"FNumber", format_f_number, 0x829D, IfdKind::Exif},
    {"ExposureProgram", name_exposure_program, 0x8822, IfdKind::Exif},
    {"SpectralSensitivity", nullptr, 0x8824, IfdKind::Exif},
    {"ISO", nullptr, 0x8827, IfdKind::Exif},
    {"OECF", nullptr, 0x8828, IfdKind::Exif},
    {"SensitivityType", name_sensitivity_type, 0x8830, IfdKind::Exif},
    {"StandardOutputSensitivity", nullptr, 0x8831, IfdKind::Exif},
    {"RecommendedExposureIndex", nullptr, 0x8832, IfdKind::Exif},
    {"ISOSpeed", nullptr, 0x8833, IfdKind::Exif},
    {"ExifVersion", format_version_text, 0x9000, IfdKind::Exif},
    {"DateTimeOriginal", nullptr, 0x9003, IfdKind::Exif},
    {"DateTimeDigitized", nullptr, 0x9004, IfdKind::Exif},
    {"OffsetTime", nullptr, 0x9010, IfdKind::Exif},
    {"OffsetTimeOriginal", nullptr, 0x9011, IfdKind::Exif},
    {"OffsetTimeDigitized", nullptr, 0x9012, IfdKind::Exif},
    {"ComponentsConfiguration", name_components_configuration, 0x9101, IfdKind::Exif},
    {"CompressedBitsPerPixel", format_ratio, 0x9102, IfdKind::Exif},
    {"ShutterSpeedValue", format_shutter_speed, 0x9201, IfdKind::Exif},
    {"ApertureValue", format_aperture, 0x9202, IfdKind::Exif},
    {"BrightnessValue", nullptr, 0x9203, IfdKind::Exif},
    {"ExposureCompensation", format_exposure_compensation, 0x9204, IfdKind::Exif},
    {"MaxApertureValue", format_aperture, 0x9205, IfdKind::Exif},
    {"SubjectDistance", format_subject_distance, 0x9206, IfdKind::Exif},
    {"MeteringMode", name_metering_mode, 0x9207, IfdKind::Exif},
    {"LightSource", name_light_source, 0x9208, IfdKind::Exif},
    {"Flash", name_flash, 0x9209, IfdKind::Exif},
    {"FocalLength", format_focal_length, 0x920A, IfdKind::Exif},
    {"SubjectArea", nullptr, 0x9214, IfdKind::Exif},
    {"MakerNote", nullptr, 0x927C, IfdKind::Exif},
    {"UserComment", format_user_comment, 0x9286, IfdKind::Exif},
    {"SubSecTime", nullptr, 0x9290, IfdKind::Exif},
    {"SubSecTimeOriginal", nullptr, 0x9291, IfdKind::Exif},
    {"SubSecTimeDigitized", nullptr, 0x9292, IfdKind::Exif},
    {"FlashpixVersion", format_version_text, 0xA000, IfdKind::Exif},
    {"ColorSpace", name_color_space, 0xA001, IfdKind::Exif},
    {"ExifImageWidth", nullptr, 0xA002, IfdKind::Exif},
    {"ExifImageHeight", nullptr, 0xA003, IfdKind::Exif},
    {"RelatedSoundFile", nullptr, 0xA004, IfdKind::Exif},
    {"InteropIFD", nullptr, 0xA005, IfdKind::Exif},
    {"FlashEnergy", nullptr, 0xA20B, IfdKind::Exif},
    {"FocalPlaneXResolution", format_number, 0xA20E, IfdKind::Exif},
    {"FocalPlaneYResolution", format_number, 0xA20F, IfdKind::Exif},
    {"FocalPlaneResolutionUnit", name_focal_plane_resolution_unit, 0xA210, IfdKind::Exif},
    {"ExposureIndex", format_number, 0xA215, IfdKind::Exif},
    {"SensingMethod", name_sensing_method, 0xA217, IfdKind::Exif},
    {"FileSource", name_file_source, 0xA300, IfdKind::Exif},
    {"SceneType", name_scene_type, 0xA301, IfdKind::Exif},
    {"CFAPattern", format_cfa_pattern, 0xA302, IfdKind::Exif},
    {"CustomRendered", name_custom_rendered, 0xA401, IfdKind::Exif},
    {"ExposureMode", name_exposure_mode, 0xA402, IfdKind::Exif},
    {"WhiteBalance", name_white_balance, 0xA403, IfdKind::Exif},
    {"DigitalZoomRatio", format_ratio, 0xA404, IfdKind::Exif},
    {"FocalLengthIn35mmFormat", format_focal_length_35mm, 0xA405, IfdKind::Exif},
    {"SceneCaptureType", name_scene_capture_type, 0xA406, IfdKind::Exif},
    {"GainControl", name_gain_control, 0xA407, IfdKind::Exif},
    {"Contrast", name_contrast_saturation, 0xA408, IfdKind::Exif},
    {"Saturation", name_contrast_saturation, 0xA409, IfdKind::Exif},
    {"Sharpness", name_sharpness, 0xA40A, IfdKind::Exif},
    {"DeviceSettingDescription", nullptr, 0xA40B, IfdKind::Exif},
    {"SubjectDistanceRange", name_subject_distance_range, 0xA40C, IfdKind::Exif},
    {"ImageUniqueID", nullptr, 0xA420, IfdKind::Exif},
    {"CameraOwnerName", nullptr, 0xA430, IfdKind::Exif},
    {"SerialNumber", nullptr, 0xA431, IfdKind::Exif},
    {"LensInfo", format_lens_info, 0xA432, IfdKind::Exif},
    {"LensMake", nullptr, 0xA433, IfdKind::Exif},
    {"LensModel", nullptr, 0xA434, IfdKind::Exif},
    {"LensSerialNumber", nullptr, 0xA435, IfdKind::Exif},
    {"Gamma", format_number, 0xA500, IfdKind::Exif},
    {"CompositeImage", name_composite_image, 0xA460, IfdKind::Exif},
    {"CompositeImageCount", nullptr, 0xA461, IfdKind::Exif},
    {"CompositeImageExposureTimes", nullptr, 0xA462, IfdKind::Exif},
    {"Padding", nullptr, 0xEA1C, IfdKind::Exif},
    {"OffsetSchema", nullptr, 0xEA1D, IfdKind::Exif},
};

constexpr TagDef kGps[] = {
    {"GPSVersionID", format_dotted_version, 0x0000, IfdKind::Gps},
    {"GPSLatitudeRef", name_latitude_ref, 0x0001, IfdKind::Gps},
    {"GPSLatitude", nullptr, 0x0002, IfdKind::Gps},
    {"GPSLongitudeRef", name_longitude_ref, 0x0003, IfdKind::Gps},
    {"GPSLongitude", nullptr, 0x0004, IfdKind::Gps},
    {"GPSAltitudeRef", name_gps_altitude_ref, 0x0005, IfdKind::Gps},
    {"GPSAltitude", format_altitude, 0x0006, IfdKind::Gps},
    {"GPSTimeStamp", format_gps_time, 0x0007, IfdKind::Gps},
    {"GPSSatellites", nullptr, 0x0008, IfdKind::Gps},
    {"GPSStatus", name_gps_status, 0x0009, IfdKind::Gps},
    {"GPSMeasureMode", name_gps_measure_mode, 0x000A, IfdKind::Gps},
    {"GPSDOP", nullptr, 0x000B, IfdKind::Gps},
    {"GPSSpeedRef", name_speed_ref, 0x000C, IfdKind::Gps},
    {"GPSSpeed", format_number, 0x000D, IfdKind::Gps},
    {"GPSTrackRef", name_direction_ref, 0x000E, IfdKind::Gps},
    {"GPSTrack", format_number, 0x000F, IfdKind::Gps},
    {"GPSImgDirectionRef", name_direction_ref, 0x0010, IfdKind::Gps},
    {"GPSImgDirection", format_number, 0x0011, IfdKind::Gps},
    {"GPSMapDatum", nullptr, 0x0012, IfdKind::Gps},
    {"GPSDestLatitudeRef", name_latitude_ref, 0x0013, IfdKind::Gps},
    {"GPSDestLatitude", nullptr, 0x0014, IfdKind::Gps},
    {"GPSDestLongitudeRef", name_longitude_ref, 0x0015, IfdKind::Gps},
    {"GPSDestLongitude", nullptr, 0x0016, IfdKind::Gps},
    {"GPSDestBearingRef", name_direction_ref, 0x0017, IfdKind::Gps},
    {"GPSDestBearing", format_number, 0x0018, IfdKind::Gps},
    {"GPSDestDistanceRef", name_distance_ref, 0x0019, IfdKind::Gps},
    {"GPSDestDistance", format_number, 0x001A, IfdKind::Gps},
    {"GPSProcessingMethod", nullptr, 0x001B, IfdKind::Gps},
    {"GPSAreaInformation", nullptr, 0x001C, IfdKind::Gps},
    {"GPSDateStamp", nullptr, 0x001D, IfdKind::Gps},
    {"GPSDifferential", name_gps_differential, 0x001E, IfdKind::Gps},
    {"GPSHPositioningError", format_altitude, 0x001F, IfdKind::Gps},
};

constexpr TagDef kInterop[] = {
    {"InteropIndex", name_interop_index, 0x0001, IfdKind::Interop},
    {"InteropVersion", format_version_text, 0x0002, IfdKind::Interop},
    {"RelatedImageFileFormat", nullptr, 0x1000, IfdKind::Interop},
    {"RelatedImageWidth", nullptr, 0x1001, IfdKind::Interop},
    {"RelatedImageHeight", nullptr, 0x1002, IfdKind::Interop},
};

static_assert(std::size(kMainImage) == 59 && std::size(kExif) == 74 && std::size(kGps) == 32 && std::size(kInterop) == 5);

}  // namespace

std::span<const TagDef> tag_table(IfdKind kind) noexcept {
  switch (kind) {
    case IfdKind::Ifd0:
    case IfdKind::Ifd1: return kMainImage;
    case IfdKind::Exif: return kExif;
    case IfdKind::Gps: return kGps;
    case IfdKind::Interop: return kInterop;
  }
  return {};
}

const TagDef* find_tag(IfdKind kind, std::uint16_t tag) noexcept {
  for (const TagDef& row : tag_table(kind)) {
    if (row.tag == tag) return &row;
  }
  return nullptr;
}

std::optional<std::uint32_t> tag_value_as_u32(const TagValue& v) noexcept {
  return std::visit(
      [](const auto& x) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (x <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(x);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t>) {
          if (x >= 0) return static_cast<std::uint32_t>(x);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      v);
}

std::optional<double> tag_value_as_f64(const TagValue& v) noexcept {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, Rational> || std::is_same_v<T, SRational>) {
          if (x.denominator == 0) return std::nullopt;
          return static_cast<double>(x.numerator) / static_cast<double>(x.denominator);
        } else {
          return std::nullopt;
        }
      },
      v);
}

std::optional<std::uint8_t> tag_value_as_byte(const TagValue& v) noexcept {
  if (const auto* b = std::get_if<std::uint8_t>(&v)) return *b;
  if (const auto* bytes = std::get_if<ByteString>(&v); bytes && !bytes->empty()) return bytes->front();
  return std::nullopt;
}

std::optional<std::string_view> tag_value_as_text(const TagValue& v) noexcept {
  if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
  return std::nullopt;
}

}  // namespace quillet::ostler
