#include "json_record/error.hpp"

namespace quillet::json_record {

std::string Path::to_string() const {
  std::string out;
  for (const auto& seg : segments_) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += '[';
      out += std::to_string(std::get<std::uint64_t>(seg));
      out += ']';
    }
  }
  return out;
}

std::string ReadError::without_path() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

std::string ReadError::to_string() const {
  if (path_.empty()) return without_path();
  return path_ + ": " + without_path();
}

}  // namespace quillet::json_record
