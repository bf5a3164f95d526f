#include "json_record/query_source.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/display.hpp"
#include "common/utf8.hpp"

namespace quillet::json_record {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; a '%' not followed by two hex digits stays as it is, and
// bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 &&
               hex_digit(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (!common::valid_utf8(out)) return common::utf8_lossy(out);
  return out;
}

enum class IntError { None, Empty, InvalidDigit, PosOverflow, NegOverflow };

std::string int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty: return "cannot parse integer from empty string";
    case IntError::InvalidDigit: return "invalid digit found in string";
    case IntError::PosOverflow: return "number too large to fit in target type";
    case IntError::NegOverflow: return "number too small to fit in target type";
    case IntError::None: break;
  }
  return {};
}

// Decimal integer as the standard integer parsers take it: an optional '+'
// (or '-' for signed types), then digits only.
IntError parse_int(std::string_view s, bool is_signed, std::uint64_t max_pos, std::uint64_t max_neg_magnitude,
                   bool& negative, std::uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  if (s.empty()) return IntError::Empty;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return IntError::InvalidDigit;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-' && is_signed) {
    negative = true;
    s.remove_prefix(1);
  }
  const std::uint64_t limit = negative ? max_neg_magnitude : max_pos;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return IntError::InvalidDigit;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (!overflow && (magnitude > (limit - d) / 10 || magnitude * 10 + d > limit)) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + d;
  }
  if (overflow) return negative ? IntError::NegOverflow : IntError::PosOverflow;
  return IntError::None;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

ReadError QuerySource::error(Category category, std::string message) const {
  return ReadError(category, std::move(message), path.to_string());
}

Result<std::string> QuerySource::read_string(std::string_view) { return *value_; }

Result<bool> QuerySource::read_bool(std::string_view) {
  if (*value_ == "true") return true;
  if (*value_ == "false") return false;
  return std::unexpected(data_error("provided string was not `true` or `false`"));
}

Result<Number> QuerySource::read_number(std::string_view expected) {
  return std::unexpected(data_error("invalid type: string " + common::debug_str(*value_) + ", expected " +
                                    std::string(expected)));
}

Result<std::uint64_t> QuerySource::read_unsigned(std::uint64_t max, std::string_view) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  const IntError e = parse_int(*value_, false, max, 0, negative, magnitude);
  if (e != IntError::None) return std::unexpected(data_error(int_error_text(e)));
  return magnitude;
}

Result<std::int64_t> QuerySource::read_signed(std::int64_t min, std::int64_t max, std::string_view) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  const std::uint64_t neg_limit = min == INT64_MIN ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(-min);
  const IntError e = parse_int(*value_, true, static_cast<std::uint64_t>(max), neg_limit, negative, magnitude);
  if (e != IntError::None) return std::unexpected(data_error(int_error_text(e)));
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

Result<double> QuerySource::read_float(std::string_view) {
  const std::string& v = *value_;
  if (v.empty()) return std::unexpected(data_error("cannot parse float from empty string"));
  // Decimal or exponent form, or inf / infinity / nan in any case.
  std::size_t i = 0;
  if (v[i] == '+' || v[i] == '-') ++i;
  bool digits = false;
  bool ok = true;
  std::string_view rest(v.data() + i, v.size() - i);
  std::string lower;
  for (char c : rest) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    return std::strtod(v.c_str(), nullptr);
  }
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, digits = true;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, digits = true;
  }
  if (digits && i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, exp_digits = true;
    ok = exp_digits;
  }
  if (!digits || !ok || i != v.size()) return std::unexpected(data_error("invalid float literal"));
  return std::strtod(v.c_str(), nullptr);
}

Result<Compound> QuerySource::begin(std::string_view expected, bool object_ok, bool) {
  if (depth_ == 0 && object_ok) {
    ++depth_;
    return Compound::Object;
  }
  return std::unexpected(data_error("invalid type: string " + common::debug_str(value_ ? *value_ : std::string()) +
                                    ", expected " + std::string(expected)));
}

Result<std::optional<std::string>> QuerySource::next_key() {
  if (next_ >= pairs_.size()) return std::optional<std::string>{};
  const auto& [name, value] = pairs_[next_++];
  value_ = &value;
  return std::optional<std::string>(name);
}

Result<void> QuerySource::end() {
  --depth_;
  return {};
}

Result<void> QuerySource::read_value(nlohmann::json& out) {
  out = *value_;
  return {};
}

}  // namespace quillet::json_record
