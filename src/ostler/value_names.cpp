#include "ostler/value_names.hpp"

#include <cstdio>
#include <string_view>

#include "ostler/tag_dictionary.hpp"

namespace quillet::ostler {

namespace {

struct Code {
  std::uint32_t code;
  std::string_view text;
};

template <std::size_t N>
NameResult lookup(const Code (&table)[N], std::uint32_t code) {
  for (const Code& row : table) {
    if (row.code == code) return std::string(row.text);
  }
  return std::nullopt;
}

// Integer codes, nothing for any other code.
template <std::size_t N>
NameResult by_integer(const Code (&table)[N], const TagValue& v) {
  const auto code = tag_value_as_u32(v);
  if (!code) return std::nullopt;
  return lookup(table, *code);
}

std::string unknown_decimal(std::uint32_t code) { return "Unknown (" + std::to_string(code) + ")"; }

struct Letter {
  char letter;
  std::string_view text;
};

// A one-byte text named by the table; other texts "Unknown (text)" or nothing.
template <std::size_t N>
NameResult by_letter(const Letter (&table)[N], const TagValue& v, bool unknown_text) {
  const auto text = tag_value_as_text(v);
  if (!text) return std::nullopt;
  if (text->size() == 1) {
    for (const Letter& row : table) {
      if (row.letter == (*text)[0]) return std::string(row.text);
    }
  }
  if (!unknown_text) return std::nullopt;
  return "Unknown (" + std::string(*text) + ")";
}

constexpr Code kCompression[] = {{1, "Uncompressed"}, {2, "CCITT 1D"}, {3, "T4/Group 3 Fax"},  {4, "T6/Group 4 Fax"},
                                 {5, "LZW"},          {6, "JPEG (old-style)"}, {7, "JPEG"}, {8, "Adobe Deflate"},
                                 {32773, "PackBits"}};
constexpr Code kPhotometric[] = {{0, "WhiteIsZero"},  {1, "BlackIsZero"},        {2, "RGB"},
                                 {3, "RGB Palette"},  {4, "Transparency Mask"},  {5, "CMYK"},
                                 {6, "YCbCr"},        {8, "CIELab"},             {9, "ICCLab"},
                                 {10, "ITULab"},      {32803, "Color Filter Array"}, {32844, "Pixar LogL"},
                                 {32845, "Pixar LogLuv"}, {34892, "Linear Raw"}, {51177, "Depth"}};
constexpr Code kOrientation[] = {{1, "Horizontal (normal)"},
                                 {2, "Mirror horizontal"},
                                 {3, "Rotate 180"},
                                 {4, "Mirror vertical"},
                                 {5, "Mirror horizontal and rotate 270 CW"},
                                 {6, "Rotate 90 CW"},
                                 {7, "Mirror horizontal and rotate 90 CW"},
                                 {8, "Rotate 270 CW"}};
constexpr Code kPredictor[] = {{1, "None"},
                               {2, "Horizontal differencing"},
                               {3, "Floating point"},
                               {34892, "Horizontal difference X2"},
                               {34893, "Horizontal difference X4"},
                               {34894, "Floating point X2"},
                               {34895, "Floating point X4"}};
constexpr Code kFillOrder[] = {{1, "Normal"}, {2, "Reversed"}};
constexpr Code kPlanar[] = {{1, "Chunky"}, {2, "Planar"}};
constexpr Code kResolutionUnit[] = {{1, "None"}, {2, "inches"}, {3, "cm"}};
constexpr Code kFocalPlaneUnit[] = {{1, "None"}, {2, "inches"}, {3, "cm"}, {4, "mm"}, {5, "um"}};
constexpr Code kExtraSamples[] = {{0, "Unspecified"}, {1, "Associated Alpha"}, {2, "Unassociated Alpha"}};
constexpr Code kYCbCrPositioning[] = {{1, "Centered"}, {2, "Co-sited"}};
constexpr Code kExposureProgram[] = {{0, "Not Defined"},
                                     {1, "Manual"},
                                     {2, "Program AE"},
                                     {3, "Aperture-priority AE"},
                                     {4, "Shutter speed priority AE"},
                                     {5, "Creative (Slow speed)"},
                                     {6, "Action (High speed)"},
                                     {7, "Portrait"},
                                     {8, "Landscape"}};
constexpr Code kSensitivityType[] = {
    {0, "Unknown"},
    {1, "Standard Output Sensitivity"},
    {2, "Recommended Exposure Index"},
    {3, "ISO Speed"},
    {4, "Standard Output Sensitivity and Recommended Exposure Index"},
    {5, "Standard Output Sensitivity and ISO Speed"},
    {6, "Recommended Exposure Index and ISO Speed"},
    {7, "Standard Output Sensitivity, Recommended Exposure Index and ISO Speed"}};
constexpr Code kMeteringMode[] = {{0, "Unknown"},    {1, "Average"},       {2, "Center-weighted average"},
                                  {3, "Spot"},       {4, "Multi-spot"},    {5, "Multi-segment"},
                                  {6, "Partial"},    {255, "Other"}};
constexpr Code kLightSource[] = {{0, "Unknown"},
                                 {1, "Daylight"},
                                 {2, "Fluorescent"},
                                 {3, "Tungsten (Incandescent)"},
                                 {4, "Flash"},
                                 {9, "Fine Weather"},
                                 {10, "Cloudy"},
                                 {11, "Shade"},
                                 {12, "Daylight Fluorescent"},
                                 {13, "Day White Fluorescent"},
                                 {14, "Cool White Fluorescent"},
                                 {15, "White Fluorescent"},
                                 {16, "Warm White Fluorescent"},
                                 {17, "Standard Light A"},
                                 {18, "Standard Light B"},
                                 {19, "Standard Light C"},
                                 {20, "D55"},
                                 {21, "D65"},
                                 {22, "D75"},
                                 {23, "D50"},
                                 {24, "ISO Roravi Tungsten"},
                                 {255, "Other"}};
constexpr Code kSensingMethod[] = {{1, "Not defined"},
                                   {2, "One-chip color area"},
                                   {3, "Two-chip color area"},
                                   {4, "Three-chip color area"},
                                   {5, "Color sequential area"},
                                   {7, "Trilinear"},
                                   {8, "Color sequential linear"}};
constexpr Code kCustomRendered[] = {{0, "Normal"},
                                    {1, "Custom"},
                                    {2, "HDR (no original saved)"},
                                    {3, "HDR (original saved)"},
                                    {4, "Original (for HDR)"},
                                    {6, "Panorama"},
                                    {7, "Portrait HDR"},
                                    {8, "Portrait"}};
constexpr Code kExposureMode[] = {{0, "Auto"}, {1, "Manual"}, {2, "Auto bracket"}};
constexpr Code kWhiteBalance[] = {{0, "Auto"}, {1, "Manual"}};
constexpr Code kSceneCaptureType[] = {{0, "Standard"}, {1, "Landscape"}, {2, "Portrait"}, {3, "Night"}};
constexpr Code kGainControl[] = {
    {0, "None"}, {1, "Low gain up"}, {2, "High gain up"}, {3, "Low gain down"}, {4, "High gain down"}};
constexpr Code kContrastSaturation[] = {{0, "Normal"}, {1, "Low"}, {2, "High"}};
constexpr Code kSharpness[] = {{0, "Normal"}, {1, "Soft"}, {2, "Hard"}};
constexpr Code kSubjectDistanceRange[] = {{0, "Unknown"}, {1, "Macro"}, {2, "Close"}, {3, "Distant"}};
constexpr Code kCompositeImage[] = {{0, "Unknown"},
                                    {1, "Not a Composite Image"},
                                    {2, "General Composite Image"},
                                    {3, "Composite Image Captured While Shooting"}};
constexpr Code kGpsDifferential[] = {{0, "No Correction"}, {1, "Differential Corrected"}};
constexpr Code kColorSpace[] = {{1, "sRGB"}, {2, "Adobe RGB"}, {65535, "Uncalibrated"}};
constexpr Code kFlash[] = {{0, "No Flash"},
                           {1, "Fired"},
                           {5, "Fired, Return not detected"},
                           {7, "Fired, Return detected"},
                           {8, "On, Did not fire"},
                           {9, "On, Fired"},
                           {13, "On, Return not detected"},
                           {15, "On, Return detected"},
                           {16, "Off, Did not fire"},
                           {20, "Off, Did not fire, Return not detected"},
                           {24, "Auto, Did not fire"},
                           {25, "Auto, Fired"},
                           {29, "Auto, Fired, Return not detected"},
                           {31, "Auto, Fired, Return detected"},
                           {32, "No flash function"},
                           {48, "Off, No flash function"},
                           {65, "Fired, Red-eye reduction"},
                           {69, "Fired, Red-eye reduction, Return not detected"},
                           {71, "Fired, Red-eye reduction, Return detected"},
                           {73, "On, Red-eye reduction"},
                           {77, "On, Red-eye reduction, Return not detected"},
                           {79, "On, Red-eye reduction, Return detected"},
                           {80, "Off, Red-eye reduction"},
                           {88, "Auto, Did not fire, Red-eye reduction"},
                           {89, "Auto, Fired, Red-eye reduction"},
                           {93, "Auto, Fired, Red-eye reduction, Return not detected"},
                           {95, "Auto, Fired, Red-eye reduction, Return detected"}};
static_assert(std::size(kFlash) == 27);
constexpr Code kSampleFormat[] = {{1, "Unsigned"}, {2, "Signed"},      {3, "Float"},
                                  {4, "Undefined"}, {5, "Complex int"}, {6, "Complex float"}};

constexpr Letter kLatitude[] = {{'N', "North"}, {'S', "South"}};
constexpr Letter kLongitude[] = {{'E', "East"}, {'W', "West"}};
constexpr Letter kSpeed[] = {{'K', "km/h"}, {'M', "mph"}, {'N', "knots"}};
constexpr Letter kDirection[] = {{'T', "True North"}, {'M', "Magnetic North"}};
constexpr Letter kDistance[] = {{'K', "Kilometers"}, {'M', "Miles"}, {'N', "Nautical Miles"}};
constexpr Letter kGpsStatus[] = {{'A', "Measurement Active"}, {'V', "Measurement Void"}};
constexpr Letter kMeasureMode[] = {{'2', "2-Dimensional Measurement"}, {'3', "3-Dimensional Measurement"}};

}  // namespace

NameResult name_compression(const TagValue& v) { return by_integer(kCompression, v); }
NameResult name_photometric_interpretation(const TagValue& v) { return by_integer(kPhotometric, v); }
NameResult name_orientation(const TagValue& v) { return by_integer(kOrientation, v); }
NameResult name_predictor(const TagValue& v) { return by_integer(kPredictor, v); }
NameResult name_fill_order(const TagValue& v) { return by_integer(kFillOrder, v); }
NameResult name_planar_configuration(const TagValue& v) { return by_integer(kPlanar, v); }
NameResult name_resolution_unit(const TagValue& v) { return by_integer(kResolutionUnit, v); }
NameResult name_focal_plane_resolution_unit(const TagValue& v) { return by_integer(kFocalPlaneUnit, v); }
NameResult name_extra_samples(const TagValue& v) { return by_integer(kExtraSamples, v); }
NameResult name_ycbcr_positioning(const TagValue& v) { return by_integer(kYCbCrPositioning, v); }
NameResult name_exposure_program(const TagValue& v) { return by_integer(kExposureProgram, v); }
NameResult name_sensitivity_type(const TagValue& v) { return by_integer(kSensitivityType, v); }
NameResult name_metering_mode(const TagValue& v) { return by_integer(kMeteringMode, v); }
NameResult name_light_source(const TagValue& v) { return by_integer(kLightSource, v); }
NameResult name_sensing_method(const TagValue& v) { return by_integer(kSensingMethod, v); }
NameResult name_custom_rendered(const TagValue& v) { return by_integer(kCustomRendered, v); }
NameResult name_exposure_mode(const TagValue& v) { return by_integer(kExposureMode, v); }
NameResult name_white_balance(const TagValue& v) { return by_integer(kWhiteBalance, v); }
NameResult name_scene_capture_type(const TagValue& v) { return by_integer(kSceneCaptureType, v); }
NameResult name_gain_control(const TagValue& v) { return by_integer(kGainControl, v); }
NameResult name_contrast_saturation(const TagValue& v) { return by_integer(kContrastSaturation, v); }
NameResult name_sharpness(const TagValue& v) { return by_integer(kSharpness, v); }
NameResult name_subject_distance_range(const TagValue& v) { return by_integer(kSubjectDistanceRange, v); }
NameResult name_composite_image(const TagValue& v) { return by_integer(kCompositeImage, v); }
NameResult name_gps_differential(const TagValue& v) { return by_integer(kGpsDifferential, v); }

NameResult name_color_space(const TagValue& v) {
  const auto code = tag_value_as_u32(v);
  if (!code) return std::nullopt;
  return lookup(kColorSpace, *code).value_or(unknown_decimal(*code));
}

NameResult name_flash(const TagValue& v) {
  const auto code = tag_value_as_u32(v);
  if (!code) return std::nullopt;
  if (auto name = lookup(kFlash, *code)) return name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(*code));
  return "Unknown (0x" + std::string(hex) + ")";
}

NameResult name_sample_format(const TagValue& v) {
  const auto name = [](std::uint32_t code) { return lookup(kSampleFormat, code).value_or("Unknown"); };
  if (const auto* list = std::get_if<std::vector<std::uint16_t>>(&v)) {
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += "; ";
      out += name((*list)[i]);
    }
    return out;
  }
  const auto code = tag_value_as_u32(v);
  if (!code) return std::nullopt;
  return name(*code);
}

NameResult name_subfile_type(const TagValue& v) {
  const auto code = tag_value_as_u32(v);
  if (!code) return std::nullopt;
  static constexpr std::string_view kBits[] = {"Reduced-resolution image", "Single page of multi-page",
                                               "Transparency mask"};
  std::string out;
  for (std::uint32_t bit = 0; bit < 3; ++bit) {
    if ((*code >> bit & 1) == 0) continue;
    if (!out.empty()) out += ", ";
    out += kBits[bit];
  }
  return out.empty() ? "Full-resolution image" : out;
}

NameResult name_file_source(const TagValue& v) {
  if (const auto* bytes = std::get_if<ByteString>(&v);
      bytes && *bytes == ByteString{3, 0, 0, 0}) {
    return "Sigma Digital Camera";
  }
  const auto b = tag_value_as_byte(v);
  if (!b) return std::nullopt;
  switch (*b) {
    case 1: return "Film Scanner";
    case 2: return "Reflection Print Scanner";
    case 3: return "Digital Camera";
    default: return unknown_decimal(*b);
  }
}

NameResult name_scene_type(const TagValue& v) {
  const auto b = tag_value_as_byte(v);
  if (!b) return std::nullopt;
  return *b == 1 ? std::string("Directly photographed") : unknown_decimal(*b);
}

NameResult name_gps_altitude_ref(const TagValue& v) {
  const auto b = tag_value_as_byte(v);
  if (b == 0) return "Above Sea Level";
  if (b == 1) return "Below Sea Level";
  return std::nullopt;
}

NameResult name_latitude_ref(const TagValue& v) { return by_letter(kLatitude, v, true); }
NameResult name_longitude_ref(const TagValue& v) { return by_letter(kLongitude, v, true); }
NameResult name_speed_ref(const TagValue& v) { return by_letter(kSpeed, v, true); }
NameResult name_direction_ref(const TagValue& v) { return by_letter(kDirection, v, true); }
NameResult name_distance_ref(const TagValue& v) { return by_letter(kDistance, v, true); }
NameResult name_gps_status(const TagValue& v) { return by_letter(kGpsStatus, v, false); }
NameResult name_gps_measure_mode(const TagValue& v) { return by_letter(kMeasureMode, v, false); }

NameResult name_interop_index(const TagValue& v) {
  const auto text = tag_value_as_text(v);
  if (!text) return std::nullopt;
  if (*text == "R98") return "R98 - DCF basic file (sRGB)";
  if (*text == "THM") return "THM - DCF thumbnail file";
  if (*text == "R03") return "R03 - DCF option file (Adobe RGB)";
  return std::string(*text);
}

NameResult name_components_configuration(const TagValue& v) {
  const auto* bytes = std::get_if<ByteString>(&v);
  if (!bytes) return std::nullopt;
  static constexpr std::string_view kNames[] = {"-", "Y", "Cb", "Cr", "R", "G", "B"};
  std::string out;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0) out += ", ";
    const std::uint8_t b = (*bytes)[i];
    out += b < std::size(kNames) ? kNames[b] : "?";
  }
  return out;
}

}  // namespace quillet::ostler
