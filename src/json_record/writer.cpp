#include "json_record/writer.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/display.hpp"

namespace quillet::json_record {
namespace {

// Lays out the shortest digits like the common Rust/ryu writers: plain
// decimal while the decimal exponent stays within `max_plain` digits and
// above 1e-5, exponent form beyond.
template <typename F>
std::string format_float(F v, int max_plain) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;          // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;         // v = digits * 10^k
  if (0 <= k && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_value(JsonWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: w.null(); break;
    case T::boolean: w.boolean(v.get<bool>()); break;
    case T::number_unsigned: w.u64(v.get<std::uint64_t>()); break;
    case T::number_integer: w.i64(v.get<std::int64_t>()); break;
    case T::number_float: w.f64(v.get<double>()); break;
    case T::string: w.string(v.get_ref<const std::string&>()); break;
    case T::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      break;
    case T::object:
      w.begin_object();
      for (const auto& [k, e] : v.items()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      break;
    case T::binary:
      w.begin_array();
      for (auto b : v.get_binary()) w.u64(b);
      w.end_array();
      break;
  }
}

}  // namespace

std::string format_f64(double v) { return format_float(v, 16); }
std::string format_f32(float v) { return format_float(v, 13); }

void JsonWriter::separate() {
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  out_ += common::json_quote(k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view v) {
  separate();
  out_ += common::json_quote(v);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::u64(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::i64(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::f64(double v) {
  if (!std::isfinite(v)) return null();
  separate();
  out_ += format_f64(v);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::f32(float v) {
  if (!std::isfinite(v)) return null();
  separate();
  out_ += format_f32(v);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  write_value(*this, v);
  return *this;
}
JsonWriter& JsonWriter::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  need_comma_ = true;
  return *this;
}

void write_json(std::string& out, const nlohmann::json& v) {
  JsonWriter w(out);
  w.value(v);
}

std::string to_json_text(const nlohmann::json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

}  // namespace quillet::json_record
