#include "json_record/source.hpp"

#include "json_record/writer.hpp"

namespace quillet::json_record {

std::string describe_number(const Number& n) {
  switch (n.tag) {
    case Number::Tag::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Tag::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Tag::Float: break;
  }
  return "floating point `" + format_f64(n.f) + "`";
}

Result<std::uint64_t> Source::read_unsigned(std::uint64_t max, std::string_view name) {
  auto n = read_number(name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->tag) {
    case Number::Tag::Unsigned:
      if (n->u <= max) return n->u;
      break;
    case Number::Tag::Signed: break;
    case Number::Tag::Float:
      return std::unexpected(
          data_error("invalid type: " + describe_number(*n) + ", expected " + std::string(name)));
  }
  return std::unexpected(
      data_error("invalid value: " + describe_number(*n) + ", expected " + std::string(name)));
}

Result<std::int64_t> Source::read_signed(std::int64_t min, std::int64_t max, std::string_view name) {
  auto n = read_number(name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->tag) {
    case Number::Tag::Unsigned:
      if (n->u <= static_cast<std::uint64_t>(max) && max >= 0) return static_cast<std::int64_t>(n->u);
      break;
    case Number::Tag::Signed:
      if (n->i >= min && n->i <= max) return n->i;
      break;
    case Number::Tag::Float:
      return std::unexpected(
          data_error("invalid type: " + describe_number(*n) + ", expected " + std::string(name)));
  }
  return std::unexpected(
      data_error("invalid value: " + describe_number(*n) + ", expected " + std::string(name)));
}

Result<double> Source::read_float(std::string_view name) {
  auto n = read_number(name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->tag) {
    case Number::Tag::Unsigned: return static_cast<double>(n->u);
    case Number::Tag::Signed: return static_cast<double>(n->i);
    case Number::Tag::Float: return n->f;
  }
  return 0.0;
}

}  // namespace quillet::json_record
