#include "json_record/body.hpp"

#include <algorithm>
#include <cctype>

namespace quillet::json_record {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string mime = lower(trim(content_type.substr(0, content_type.find(';'))));
  auto slash = mime.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(mime).substr(0, slash);
  std::string_view sub = std::string_view(mime).substr(slash + 1);
  if (type != "application") return false;
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Rejection missing_json_content_type() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_too_large() { return {413, "Failed to buffer the request body"}; }

Rejection body_read_error(const ReadError& e) {
  if (e.is_syntax()) return {400, "Failed to parse the request body as JSON: " + e.to_string()};
  return {422, "Failed to deserialize the JSON body into the target type: " + e.to_string()};
}

Rejection query_read_error(const ReadError& e) { return {400, "Failed to deserialize query string: " + e.to_string()}; }

}  // namespace quillet::json_record
