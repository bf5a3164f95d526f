#pragma once
// Compact JSON text for the answer and status records: no whitespace,
// members in the order the writer is called (records keep their declared
// order), texts with the standard escapes and UTF-8 kept as is, floats in
// the shortest form that reads back to the same value of their width (a
// whole value keeps ".0", large and small ones use an exponent: 1e20,
// 1.5e-7), non-finite floats as null. Generic value trees are written with
// their object keys in byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quillet::json_record {

std::string format_f64(double v);  // finite values only
std::string format_f32(float v);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& f32(float v);
  JsonWriter& value(const nlohmann::json& v);
  // Text that already is one JSON value.
  JsonWriter& raw(std::string_view json_text);

  // key + value in one call.
  template <typename Write>
  JsonWriter& member(std::string_view k, Write&& write) {
    key(k);
    write(*this);
    return *this;
  }
  JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const std::string& v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }
  JsonWriter& member_u64(std::string_view k, std::uint64_t v) { return key(k).u64(v); }
  JsonWriter& member_i64(std::string_view k, std::int64_t v) { return key(k).i64(v); }
  JsonWriter& member_f64(std::string_view k, double v) { return key(k).f64(v); }
  JsonWriter& member_f32(std::string_view k, float v) { return key(k).f32(v); }

  std::string& out() { return out_; }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
};

// The compact text of a value tree.
std::string to_json_text(const nlohmann::json& v);
void write_json(std::string& out, const nlohmann::json& v);

}  // namespace quillet::json_record
