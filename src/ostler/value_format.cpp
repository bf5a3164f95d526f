#include "ostler/value_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "common/saturating_cast.hpp"
#include "common/utf8.hpp"
#include "ostler/conversions.hpp"
#include "ostler/tag_dictionary.hpp"

namespace quillet::ostler {

namespace {

// Fixed notation with `decimals` digits, rounded from the exact binary value.
std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string buf(static_cast<std::size_t>(decimals) + 330, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

std::string signed_text(std::int64_t n) { return (n > 0 ? "+" : "") + std::to_string(n); }

std::string rational_text(const Rational& r) {
  if (r.denominator == 0) return r.numerator == 0 ? "undef" : "inf";
  return format_significant(static_cast<double>(r.numerator) / static_cast<double>(r.denominator), 10);
}

std::optional<std::string> rational_or_absent(const Rational& r) {
  if (r.denominator == 0) return std::nullopt;
  return format_significant(static_cast<double>(r.numerator) / static_cast<double>(r.denominator), 10);
}

bool is_zero_over_zero(const TagValue& v) {
  const auto* r = std::get_if<Rational>(&v);
  return r && r->numerator == 0 && r->denominator == 0;
}

std::uint64_t clamp_u32(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint64_t>(x);
}

double quotient_or_zero(const Rational& r) {
  return r.denominator == 0 ? 0.0 : static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
}

std::string two_digits(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
  return buf;
}

// UTF-8 up to the first NUL (or the end), invalid sequences replaced.
std::string text_until_nul(const ByteString& b, std::size_t from) {
  std::string_view s(reinterpret_cast<const char*>(b.data()) + from, b.size() - from);
  s = s.substr(0, s.find('\0'));
  return common::utf8_lossy(s);
}

}  // namespace

std::string format_significant(double x, std::int32_t digits) {
  if (x == 0) return "0";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const auto e = common::saturating_cast<std::int32_t>(std::floor(std::log10(std::fabs(x))));
  std::int64_t decimals = std::int64_t{digits} - 1 - e;
  // Past 65535 decimals nothing more can show for a double; keep the buffer bounded.
  decimals = std::clamp<std::int64_t>(decimals, 0, 65535);
  std::string s = fixed(x, static_cast<int>(decimals));
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string format_exposure_time(double t) {
  if (t >= 1) return fixed(t, 1);
  if (!(t > 0)) return "0";
  if (t < 0.25001) return "1/" + std::to_string(common::saturating_cast<std::uint64_t>(1 / t + 0.5));
  std::string s = fixed(t, 1);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

FormatResult format_number(const TagValue& v) {
  if (const auto* r = std::get_if<Rational>(&v); r && r->denominator == 0) return rational_text(*r);
  if (const auto* list = std::get_if<std::vector<Rational>>(&v)) {
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      out += rational_text((*list)[i]);
    }
    return out;
  }
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return format_significant(*x, 10);
}

FormatResult format_ratio(const TagValue& v) {
  if (is_zero_over_zero(v)) return "undef";
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return format_significant(*x, 10);
}

FormatResult format_subject_distance(const TagValue& v) {
  if (is_zero_over_zero(v)) return "undef";
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return format_significant(*x, 10) + " m";
}

FormatResult format_altitude(const TagValue& v) {
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return format_significant(*x, 10) + " m";
}

FormatResult format_f_number(const TagValue& v) {
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return fixed(*x, *x < 1 ? 2 : 1);
}

FormatResult format_focal_length(const TagValue& v) {
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return fixed(*x, 1) + " mm";
}

FormatResult format_focal_length_35mm(const TagValue& v) {
  const auto x = tag_value_as_u32(v);
  if (!x) return std::nullopt;
  return std::to_string(*x) + " mm";
}

FormatResult format_exposure_time_value(const TagValue& v) {
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return format_exposure_time(*x);
}

FormatResult format_shutter_speed(const TagValue& v) {
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  if (!std::isfinite(*x) || std::fabs(*x) >= 100) return "0";
  return format_exposure_time(std::exp2(-*x));
}

FormatResult format_aperture(const TagValue& v) {
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  return fixed(std::exp2(*x / 2), 1);
}

FormatResult format_exposure_compensation(const TagValue& v) {
  const auto x = tag_value_as_f64(v);
  if (!x) return std::nullopt;
  const double a = *x * 1.00001;
  if (a == 0 || std::fabs(a) < 0.0001) return "0";
  struct Step {
    double scale;
    const char* suffix;
  };
  for (const Step step : {Step{1, ""}, Step{2, "/2"}, Step{3, "/3"}}) {
    const double scaled = step.scale * a;
    const auto n = common::saturating_cast<std::int64_t>(std::trunc(scaled));
    if (n != 0 && std::fabs(static_cast<double>(n) / scaled) > 0.999) return signed_text(n) + step.suffix;
  }
  std::string s = format_significant(a, 3);
  if (a > 0 && !s.starts_with("+")) s.insert(0, "+");
  return s;
}

FormatResult format_lens_info(const TagValue& v) {
  const auto* list = std::get_if<std::vector<Rational>>(&v);
  if (!list || list->size() < 4) return std::nullopt;
  const auto& l = *list;
  const auto short_focal = rational_or_absent(l[0]);
  const auto long_focal = rational_or_absent(l[1]);
  const auto wide_f = rational_or_absent(l[2]);
  const auto tele_f = rational_or_absent(l[3]);
  std::string out;
  if (!short_focal) {
    out = "?";
  } else {
    out = *short_focal;
    if (long_focal && *long_focal != *short_focal && l[1].numerator != 0) out += "-" + *long_focal;
  }
  out += "mm f/";
  if (!wide_f) {
    out += "?";
  } else {
    out += *wide_f;
    if (tele_f && *tele_f != *wide_f) out += "-" + *tele_f;
  }
  return out;
}

FormatResult format_gps_time(const TagValue& v) {
  const auto* list = std::get_if<std::vector<Rational>>(&v);
  if (!list || list->size() != 3) return std::nullopt;
  const std::uint64_t hours = clamp_u32(quotient_or_zero((*list)[0]));
  const std::uint64_t minutes = clamp_u32(quotient_or_zero((*list)[1]));
  const double s = quotient_or_zero((*list)[2]);
  const std::string head = two_digits(hours) + ":" + two_digits(minutes);
  if (std::fabs(s - std::floor(s)) < 1e-9) return head + ":" + two_digits(clamp_u32(s));
  const std::string t = format_significant(s, 10);
  return head + (s < 10 ? ":0" : ":") + t;
}

FormatResult format_cfa_pattern(const TagValue& v) {
  const auto* b = std::get_if<ByteString>(&v);
  if (!b || b->size() < 4) return std::nullopt;
  const std::size_t columns = std::size_t{(*b)[0]} << 8 | (*b)[1];
  const std::size_t rows = std::size_t{(*b)[2]} << 8 | (*b)[3];
  if (columns == 0 || rows == 0 || b->size() != 4 + columns * rows) return std::nullopt;
  static constexpr std::string_view kColors[] = {"Red", "Green", "Blue", "Cyan", "Magenta", "Yellow", "White"};
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    out += '[';
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += ',';
      const std::uint8_t code = (*b)[4 + r * columns + c];
      out += code < std::size(kColors) ? kColors[code] : "Unknown";
    }
    out += ']';
  }
  return out;
}

FormatResult format_version_text(const TagValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  const auto* b = std::get_if<ByteString>(&v);
  if (!b || b->size() != 4) return std::nullopt;
  std::string out;
  for (std::uint8_t c : *b) out += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
  return out;
}

FormatResult format_dotted_version(const TagValue& v) {
  const auto* b = std::get_if<ByteString>(&v);
  if (!b || b->size() != 4) return std::nullopt;
  return std::to_string((*b)[0]) + "." + std::to_string((*b)[1]) + "." + std::to_string((*b)[2]) + "." +
         std::to_string((*b)[3]);
}

FormatResult format_user_comment(const TagValue& v) {
  const auto* b = std::get_if<ByteString>(&v);
  if (!b) return std::nullopt;
  if (b->size() <= 8) return "";
  bool blank = true;
  for (std::size_t i = 8; i < b->size() && blank; ++i) {
    const std::uint8_t c = (*b)[i];
    blank = c == 0 || c == 9 || c == 10 || c == 13 || c == ' ';
  }
  if (blank) return "";
  const std::string_view code(reinterpret_cast<const char*>(b->data()), 8);
  if (code == std::string_view("UNICODE\0", 8)) {
    std::vector<std::uint16_t> units = utf16_units(Bytes(*b).subspan(8), true);
    while (!units.empty() && units.back() == 0) units.pop_back();
    return common::utf16_lossy(units);
  }
  if (code == std::string_view("ASCII\0\0\0", 8) || code == std::string_view("\0\0\0\0\0\0\0\0", 8)) {
    return text_until_nul(*b, 8);
  }
  return text_until_nul(*b, 0);
}

}  // namespace quillet::ostler
