#pragma once
// Formatters that render TIFF/EXIF numbers, units and small structures as
// photographers read them ("1/250", "f/2.8", "24-70mm f/2.8", "12:30:05"),
// and the two number renderings the maker-note decoders share. Each
// formatter returns nothing when the value does not fit. Pure.
#include <cstdint>
#include <optional>
#include <string>

#include "ostler/tag_value.hpp"

namespace quillet::ostler {

// x with `digits` significant digits, fixed notation, trailing zeros (and a
// bare point) removed; "0" for either zero, "NaN", "inf", "-inf".
[[nodiscard]] std::string format_significant(double x, std::int32_t digits);
// Seconds as "1/250", "0.3", "2.0".
[[nodiscard]] std::string format_exposure_time(double seconds);

using FormatResult = std::optional<std::string>;

FormatResult format_number(const TagValue& v);
FormatResult format_ratio(const TagValue& v);
FormatResult format_subject_distance(const TagValue& v);
FormatResult format_altitude(const TagValue& v);
FormatResult format_f_number(const TagValue& v);
FormatResult format_focal_length(const TagValue& v);
FormatResult format_focal_length_35mm(const TagValue& v);
FormatResult format_exposure_time_value(const TagValue& v);
FormatResult format_shutter_speed(const TagValue& v);
FormatResult format_aperture(const TagValue& v);
FormatResult format_exposure_compensation(const TagValue& v);
FormatResult format_lens_info(const TagValue& v);
FormatResult format_gps_time(const TagValue& v);
FormatResult format_cfa_pattern(const TagValue& v);
FormatResult format_version_text(const TagValue& v);
FormatResult format_dotted_version(const TagValue& v);
FormatResult format_user_comment(const TagValue& v);

}  // namespace quillet::ostler
