#include "json_record/record.hpp"

#include <nlohmann/json.hpp>

namespace quillet::json_record::detail {

float to_f32(double v) { return static_cast<float>(v); }

std::string unknown_field_message(std::string_view key, std::span<const FieldInfo> fields) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (fields.empty()) return out + "there are no fields";
  out += "expected ";
  if (fields.size() == 1) return out + "`" + std::string(fields[0].name) + "`";
  if (fields.size() == 2) {
    return out + "`" + std::string(fields[0].name) + "` or `" + std::string(fields[1].name) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(fields[i].name) + "`";
  }
  return out;
}

Result<void> read_fields(Source& src, std::string_view record_name, Unknown unknown,
                         std::span<const FieldInfo> fields, void* ctx,
                         Result<void> (*read_field)(void* ctx, Source& src, std::size_t index)) {
  const std::string expected = "struct " + std::string(record_name);
  auto kind = src.begin(expected, true, true);
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == Compound::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      auto key = src.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::string& k = **key;
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == k) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        if (unknown == Unknown::Refuse) {
          src.path.push_key(k);
          ReadError e = src.data_error(unknown_field_message(k, fields));
          src.path.pop();
          e.set_unknown_field(k);
          return std::unexpected(std::move(e));
        }
        if (auto r = src.enter_value(); !r) return r;
        src.path.push_key(k);
        if (auto r = src.skip_value(); !r) return r;
        src.path.pop();
        continue;
      }
      if (seen[index]) return std::unexpected(src.data_error("duplicate field `" + k + "`"));
      if (auto r = src.enter_value(); !r) return r;
      src.path.push_key(k);
      if (auto r = read_field(ctx, src, index); !r) return r;
      src.path.pop();
      seen[index] = true;
    }
    if (auto r = src.end(); !r) return r;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].mode == Mode::Required) {
        return std::unexpected(src.data_error("missing field `" + std::string(fields[i].name) + "`"));
      }
    }
    return {};
  }

  // A short array names the position of the first missing field that may
  // not be left off.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = src.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (fields[i].mode == Mode::Default || fields[i].mode == Mode::OptionalTrailing) continue;
      (void)src.end();
      const std::size_t n = fields.size();
      return std::unexpected(src.data_error("invalid length " + std::to_string(i) + ", expected " + expected +
                                            " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
    src.path.push_index(i);
    if (auto r = read_field(ctx, src, i); !r) return r;
    src.path.pop();
  }
  return src.end();
}

}  // namespace quillet::json_record::detail

namespace quillet::json_record {

Result<nlohmann::json> parse_text(std::string_view text) {
  TextSource src(text);
  nlohmann::json out;
  if (auto r = src.read_value(out); !r) return std::unexpected(std::move(r.error()));
  if (auto r = src.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quillet::json_record
