#include "ostler/value_items.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillet::ostler {

namespace {

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

template <typename T, typename F>
std::vector<std::string> each(std::span<const T> items, F text) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const T& v : items) out.push_back(text(v));
  return out;
}

const IfdEntry* first_with_tag(std::span<const IfdEntry> entries, std::uint16_t tag) {
  for (const auto& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

double quotient_or_zero(const Rational& r) {
  return r.denominator == 0 ? 0.0 : static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
}

}  // namespace

std::vector<std::string> format_rational_items(std::span<const Rational> items) {
  return each(items, [](const Rational& r) { return std::to_string(r.numerator) + "/" + std::to_string(r.denominator); });
}

std::vector<std::string> format_srational_items(std::span<const SRational> items) {
  return each(items,
              [](const SRational& r) { return std::to_string(r.numerator) + "/" + std::to_string(r.denominator); });
}

std::vector<std::string> format_f64_items(std::span<const double> items) {
  return each(items, [](double v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  });
}

std::vector<std::string> format_f32_items(std::span<const float> items) {
  return each(items, [](float f) {
    const double v = f;
    if (!std::isfinite(v)) return non_finite(v);
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    return std::string(buf, static_cast<std::size_t>(n));
  });
}

std::vector<std::string> format_hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  return each(bytes, [](std::uint8_t b) { return std::string{kHex[b >> 4], kHex[b & 0xF]}; });
}

std::vector<std::string> format_decimal_bytes(std::span<const std::uint8_t> bytes) {
  return each(bytes, [](std::uint8_t b) { return std::to_string(b); });
}

std::optional<double> find_tag_number(std::span<const IfdEntry> entries, std::uint16_t tag, bool big_endian) {
  const IfdEntry* e = first_with_tag(entries, tag);
  if (!e) return std::nullopt;
  const auto value = decode_tag_value(*e, big_endian);
  if (!value) return std::nullopt;
  if (const auto* r = std::get_if<Rational>(&*value)) {
    if (r->denominator == 0) return std::nullopt;
    return static_cast<double>(r->numerator) / static_cast<double>(r->denominator);
  }
  if (const auto* list = std::get_if<std::vector<Rational>>(&*value); list && list->size() >= 3) {
    const double d = quotient_or_zero((*list)[0]);
    const double m = quotient_or_zero((*list)[1]);
    const double s = quotient_or_zero((*list)[2]);
    return (d + m / 60.0) + s / 3600.0;
  }
  return std::nullopt;
}

std::optional<std::string> find_tag_text(std::span<const IfdEntry> entries, std::uint16_t tag, bool big_endian) {
  const IfdEntry* e = first_with_tag(entries, tag);
  if (!e) return std::nullopt;
  auto value = decode_tag_value(*e, big_endian);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  return std::nullopt;
}

}  // namespace quillet::ostler
