#pragma once
// Formatters that name coded TIFF/EXIF values ("Rotate 90 CW", "Auto,
// Fired"). Each returns nothing when the value does not fit its view, or a
// fixed "Unknown (...)" text where that code family has one.
#include <optional>
#include <string>

#include "ostler/tag_value.hpp"

namespace quillet::ostler {

using NameResult = std::optional<std::string>;

NameResult name_compression(const TagValue& v);
NameResult name_photometric_interpretation(const TagValue& v);
NameResult name_orientation(const TagValue& v);
NameResult name_predictor(const TagValue& v);
NameResult name_fill_order(const TagValue& v);
NameResult name_planar_configuration(const TagValue& v);
NameResult name_resolution_unit(const TagValue& v);
NameResult name_focal_plane_resolution_unit(const TagValue& v);
NameResult name_extra_samples(const TagValue& v);
NameResult name_ycbcr_positioning(const TagValue& v);
NameResult name_exposure_program(const TagValue& v);
NameResult name_sensitivity_type(const TagValue& v);
NameResult name_metering_mode(const TagValue& v);
NameResult name_light_source(const TagValue& v);
NameResult name_sensing_method(const TagValue& v);
NameResult name_custom_rendered(const TagValue& v);
NameResult name_exposure_mode(const TagValue& v);
NameResult name_white_balance(const TagValue& v);
NameResult name_scene_capture_type(const TagValue& v);
NameResult name_gain_control(const TagValue& v);
NameResult name_contrast_saturation(const TagValue& v);
NameResult name_sharpness(const TagValue& v);
NameResult name_subject_distance_range(const TagValue& v);
NameResult name_composite_image(const TagValue& v);
NameResult name_gps_differential(const TagValue& v);
NameResult name_color_space(const TagValue& v);
NameResult name_flash(const TagValue& v);
NameResult name_sample_format(const TagValue& v);
NameResult name_subfile_type(const TagValue& v);
NameResult name_file_source(const TagValue& v);
NameResult name_scene_type(const TagValue& v);
NameResult name_gps_altitude_ref(const TagValue& v);
NameResult name_latitude_ref(const TagValue& v);
NameResult name_longitude_ref(const TagValue& v);
NameResult name_speed_ref(const TagValue& v);
NameResult name_direction_ref(const TagValue& v);
NameResult name_distance_ref(const TagValue& v);
NameResult name_gps_status(const TagValue& v);
NameResult name_gps_measure_mode(const TagValue& v);
NameResult name_interop_index(const TagValue& v);
NameResult name_components_configuration(const TagValue& v);

}  // namespace quillet::ostler
