#include "json_record/value_source.hpp"

#include <nlohmann/json.hpp>

#include "common/display.hpp"

namespace quillet::json_record {

std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Number n;
  switch (v.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      n.tag = Number::Tag::Unsigned;
      n.u = v.get<std::uint64_t>();
      return describe_number(n);
    case T::number_integer:
      n.tag = Number::Tag::Signed;
      n.i = v.get<std::int64_t>();
      return describe_number(n);
    case T::number_float:
      n.tag = Number::Tag::Float;
      n.f = v.get<double>();
      return describe_number(n);
    case T::string: return "string " + common::debug_str(v.get_ref<const std::string&>());
    case T::array:
    case T::binary: return "sequence";
    case T::object: return "map";
  }
  return "null";
}

ReadError ValueSource::error(Category category, std::string message) const {
  return ReadError(category, std::move(message), path.to_string());
}

ReadError ValueSource::invalid_type(std::string_view expected) const {
  return data_error("invalid type: " + describe_value(*current_) + ", expected " + std::string(expected));
}

Result<bool> ValueSource::take_null() { return current_->is_null(); }

Result<std::string> ValueSource::read_string(std::string_view expected) {
  if (!current_->is_string()) return std::unexpected(invalid_type(expected));
  return current_->get<std::string>();
}

Result<bool> ValueSource::read_bool(std::string_view expected) {
  if (!current_->is_boolean()) return std::unexpected(invalid_type(expected));
  return current_->get<bool>();
}

Result<Number> ValueSource::read_number(std::string_view expected) {
  Number n;
  if (current_->is_number_unsigned()) {
    n.tag = Number::Tag::Unsigned;
    n.u = current_->get<std::uint64_t>();
  } else if (current_->is_number_integer()) {
    const auto i = current_->get<std::int64_t>();
    if (i >= 0) {
      n.tag = Number::Tag::Unsigned;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.tag = Number::Tag::Signed;
      n.i = i;
    }
  } else if (current_->is_number_float()) {
    n.tag = Number::Tag::Float;
    n.f = current_->get<double>();
  } else {
    return std::unexpected(invalid_type(expected));
  }
  return n;
}

Result<Compound> ValueSource::begin(std::string_view expected, bool object_ok, bool array_ok) {
  if (current_->is_object() && object_ok) {
    Frame f{current_, Compound::Object, 0, {}};
    f.members.reserve(current_->size());
    for (auto it = current_->begin(); it != current_->end(); ++it) f.members.emplace_back(it.key(), &it.value());
    frames_.push_back(std::move(f));
    return Compound::Object;
  }
  if (current_->is_array() && array_ok) {
    frames_.push_back(Frame{current_, Compound::Array, 0, {}});
    return Compound::Array;
  }
  return std::unexpected(invalid_type(expected));
}

Result<std::optional<std::string>> ValueSource::next_key() {
  Frame& f = frames_.back();
  if (f.index >= f.members.size()) return std::optional<std::string>{};
  const auto& [key, value] = f.members[f.index++];
  current_ = value;
  return std::optional<std::string>(std::string(key));
}

Result<bool> ValueSource::next_element() {
  Frame& f = frames_.back();
  if (f.index >= f.compound->size()) return false;
  current_ = &(*f.compound)[f.index++];
  return true;
}

Result<void> ValueSource::end() {
  Frame f = frames_.back();
  frames_.pop_back();
  current_ = f.compound;
  if (f.index < f.compound->size()) {
    return std::unexpected(data_error("invalid length " + std::to_string(f.compound->size()) + ", expected fewer elements in " +
                                      (f.kind == Compound::Array ? "array" : "map")));
  }
  return {};
}

Result<void> ValueSource::read_value(nlohmann::json& out) {
  out = *current_;
  return {};
}

}  // namespace quillet::json_record
