#include "ostler/value_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostler/tag_dictionary.hpp"

namespace quillet::ostler {
namespace {

TEST(ValueFormat, Significant) {
  struct Case {
    double x;
    int digits;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {123456789012.0, 10, "123456789012"}, {0.1, 10, "0.1"},     {-0.0, 10, "0"},     {1.0 / 3, 10, "0.3333333333"},
      {72, 10, "72"},                       {0.000125, 10, "0.000125"}, {2.5, 10, "2.5"}, {-1.25, 10, "-1.25"},
      {0.700007, 3, "0.7"},                 {1e20, 10, "100000000000000000000"},    {std::nan(""), 10, "NaN"},
      {inf, 10, "inf"},                     {-inf, 10, "-inf"},   {100, 3, "100"},     {99.96, 3, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_significant(c.x, c.digits), c.text) << c.x;
  EXPECT_EQ(format_significant(5e-324, 10).substr(0, 6), "0.0000");
  EXPECT_EQ(format_significant(1.5, std::numeric_limits<std::int32_t>::max()), "1.5");
}

TEST(ValueFormat, ExposureTime) {
  struct Case {
    double t;
    const char* text;
  };
  const Case cases[] = {{0.000125, "1/8000"}, {0.25, "1/4"},  {0.26, "0.3"}, {1, "1.0"},  {0, "0"},
                        {-1, "0"},            {std::nan(""), "0"}, {2, "2.0"}, {1.5, "1.5"}, {0.004, "1/250"},
                        {0.5, "0.5"},         {0.97, "1"},    {1e-300, "1/18446744073709551615"}};
  for (const auto& c : cases) EXPECT_EQ(format_exposure_time(c.t), c.text) << c.t;
}

TEST(ValueFormat, Formatters) {
  using RL = std::vector<Rational>;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    TagFormatter f;
    TagValue value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {format_number, Rational{72, 1}, "72"},
      {format_number, Rational{300, 0}, "inf"},
      {format_number, Rational{0, 0}, "undef"},
      {format_number, SRational{-1, 0}, std::nullopt},
      {format_number, RL{{0, 1}, {255, 1}, {128, 1}, {255, 1}, {128, 1}, {255, 1}}, "0 255 128 255 128 255"},
      {format_number, RL{{1, 0}, {0, 0}, {1, 4}}, "inf undef 0.25"},
      {format_number, RL{}, ""},
      {format_number, std::string("x"), std::nullopt},
      {format_ratio, Rational{0, 0}, "undef"},
      {format_ratio, Rational{1, 0}, std::nullopt},
      {format_ratio, Rational{3, 2}, "1.5"},
      {format_subject_distance, Rational{0, 0}, "undef"},
      {format_subject_distance, Rational{4294967295u, 1}, "4294967295 m"},
      {format_subject_distance, Rational{5, 0}, std::nullopt},
      {format_altitude, Rational{12345, 10}, "1234.5 m"},
      {format_f_number, Rational{28, 10}, "2.8"},
      {format_f_number, Rational{8, 1}, "8.0"},
      {format_f_number, Rational{1, 1}, "1.0"},
      {format_f_number, Rational{1, 2}, "0.50"},
      {format_f_number, Rational{95, 100}, "0.95"},
      {format_focal_length, Rational{50, 1}, "50.0 mm"},
      {format_focal_length, Rational{54, 10}, "5.4 mm"},
      {format_focal_length_35mm, std::uint16_t{50}, "50 mm"},
      {format_focal_length_35mm, Rational{50, 1}, std::nullopt},
      {format_exposure_time_value, Rational{1, 8000}, "1/8000"},
      {format_shutter_speed, 100.0, "0"},
      {format_shutter_speed, inf, "0"},
      {format_shutter_speed, 7.965784, "1/250"},
      {format_shutter_speed, -1.0, "2.0"},
      {format_aperture, 5.0, "5.7"},
      {format_aperture, Rational{4, 1}, "4.0"},
      {format_exposure_compensation, SRational{0, 1}, "0"},
      {format_exposure_compensation, 0.00005, "0"},
      {format_exposure_compensation, SRational{-1, 3}, "-1/3"},
      {format_exposure_compensation, SRational{2, 1}, "+2"},
      {format_exposure_compensation, 0.7, "+0.7"},
      {format_exposure_compensation, -0.7, "-0.7"},
      {format_exposure_compensation, 1.5, "+3/2"},
      {format_exposure_compensation, 0.3, "+0.3"},
      {format_exposure_compensation, SRational{4, 3}, "+4/3"},
      {format_exposure_compensation, SRational{-2, 3}, "-2/3"},
      {format_lens_info, RL{{24, 1}, {70, 1}, {28, 10}, {28, 10}}, "24-70mm f/2.8"},
      {format_lens_info, RL{{50, 1}, {50, 1}, {18, 10}, {18, 10}}, "50mm f/1.8"},
      {format_lens_info, RL{{18, 1}, {55, 1}, {35, 10}, {56, 10}}, "18-55mm f/3.5-5.6"},
      {format_lens_info, RL{{50, 1}, {0, 1}, {18, 10}, {0, 1}}, "50mm f/1.8-0"},
      {format_lens_info, RL{{0, 0}, {0, 0}, {0, 0}, {0, 0}}, "?mm f/?"},
      {format_lens_info, RL{{0, 0}, {70, 1}, {0, 0}, {56, 10}}, "?mm f/?"},
      {format_lens_info, RL{{24, 1}, {70, 1}, {28, 10}}, std::nullopt},
      {format_lens_info, RL{{24, 1}, {70, 1}, {28, 10}, {4, 1}, {9, 1}}, "24-70mm f/2.8-4"},
      {format_gps_time, RL{{12, 1}, {30, 1}, {5, 1}}, "12:30:05"},
      {format_gps_time, RL{{12, 1}, {30, 1}, {595, 100}}, "12:30:05.95"},
      {format_gps_time, RL{{12, 1}, {30, 1}, {0, 0}}, "12:30:00"},
      {format_gps_time, RL{{7, 1}, {5, 1}, {3025, 100}}, "07:05:30.25"},
      {format_gps_time, RL{{123, 1}, {5, 1}, {9, 1}}, "123:05:09"},
      {format_gps_time, RL{{12, 1}, {30, 1}}, std::nullopt},
      {format_cfa_pattern, ByteString{0, 2, 0, 2, 0, 1, 1, 2}, "[Red,Green][Green,Blue]"},
      {format_cfa_pattern, ByteString{0, 2, 0, 2, 0, 1, 1}, std::nullopt},
      {format_cfa_pattern, ByteString{0, 1, 0, 1, 9}, "[Unknown]"},
      {format_cfa_pattern, ByteString{0, 0, 0, 1}, std::nullopt},
      {format_version_text, std::string("0230"), "0230"},
      {format_version_text, ByteString{0x30, 0x32, 0x33, 0x30}, "0230"},
      {format_version_text, ByteString{0x30, 0x32, 0x33, 0x01}, "023."},
      {format_version_text, ByteString{0x30, 0x32, 0x33}, std::nullopt},
      {format_dotted_version, ByteString{2, 3, 0, 0}, "2.3.0.0"},
      {format_dotted_version, ByteString{2, 3, 0}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].f(cases[i].value), cases[i].text) << "case " << i;
  }
}

TEST(ValueFormat, UserComment) {
  const auto bytes = [](std::string_view s) { return TagValue{ByteString(s.begin(), s.end())}; };
  using namespace std::string_view_literals;
  struct Case {
    TagValue value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {bytes("ASCII\0\0\0"sv), ""},
      {bytes("ASCII\0\0\0 \t\r\n\0"sv), ""},
      {bytes("ASCII\0\0\0hello\0junk"sv), "hello"},
      {bytes("\0\0\0\0\0\0\0\0caf\xC3\xA9"sv), "caf\xC3\xA9"},
      {bytes("UNICODE\0\0H\0i\0\0"sv), "Hi"},
      {bytes("UNICODE\0\xD8\x00\0A\0"sv), "\xEF\xBF\xBD" "A"},
      {bytes("JIS\0\0\0\0\0text"sv), "JIS"},
      {bytes("Plain comment here"sv), "Plain comment here"},
      {bytes("  spaced  \xFF"sv), "  spaced  \xEF\xBF\xBD"},
      {std::string("ASCII"), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(format_user_comment(cases[i].value), cases[i].text) << "case " << i;
  }
}

}  // namespace
}  // namespace quillet::ostler
