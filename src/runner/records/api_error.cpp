#include "runner/records/api_error.hpp"

namespace quillet::runner::records {

ApiError ApiError::not_found(std::string_view what) {
  return ApiError{std::string(what) + " not found", "not_found_error", std::nullopt, std::nullopt};
}

void ApiError::write(json_record::JsonWriter& w) const {
  w.begin_object().key("error").begin_object();
  w.member("message", message).member("type", type);
  if (param) w.member("param", *param);
  if (code) w.member("code", *code);
  w.end_object().end_object();
}

std::string ApiError::serialize() const {
  std::string out;
  out.reserve(128);
  json_record::JsonWriter w(out);
  write(w);
  return out;
}

std::string anthropic_error_body(std::string_view type, std::string_view message) {
  std::string out;
  json_record::JsonWriter w(out);
  w.begin_object().key("error").begin_object().member("message", message).member("type", type).end_object();
  w.member("type", "error").end_object();
  return out;
}

}  // namespace quillet::runner::records
