#pragma once
// Strict readers of plain record structs.
//
// A record is a struct with a static `record()` that describes its fields
// in declaration order; the one reader below reads it from any Source
// (JSON text, a JSON value, a query string):
//
//   struct DrainRequest {
//     std::optional<std::uint64_t> timeout_ms;
//     static const json_record::Record<DrainRequest>& record();
//   };
//   const Record<DrainRequest>& DrainRequest::record() {
//     static const Record<DrainRequest> r{"DrainRequest", Unknown::Skip,
//                                         {field<&DrainRequest::timeout_ms>("timeout_ms")}};
//     return r;
//   }
//   auto req = read_text<DrainRequest>(body);   // Result<DrainRequest>
//
// Object form: keys match field names exactly; an unknown key is refused
// ("unknown field `k`, expected one of `a`, `b`") or skipped, per record; a
// repeated key is "duplicate field `k`"; a missing required field "missing
// field `k`". Array form: the field values in declaration order; a short
// array is "invalid length <n>, expected struct <Name> with <N> elements",
// unless every missing field may be left off (Default, OptionalTrailing).
// A member's kind comes from its C++ type (see Reader below); the refusal
// of a wrong kind is "invalid type: <found>, expected <kind>".
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json_record/query_source.hpp"
#include "json_record/source.hpp"
#include "json_record/text_source.hpp"
#include "json_record/value_source.hpp"

namespace quillet::json_record {

enum class Unknown { Refuse, Skip };

enum class Mode {
  Required,          // must be given, also in the array form
  Optional,          // absent or null: not given; in the array form the element must be there
  OptionalTrailing,  // Optional, and may be left off the end of the array form
  Default,           // absent: the member keeps its initial value; null is refused
};

template <typename R>
struct Field {
  std::string_view name;
  Mode mode;
  Result<void> (*read)(Source&, R&);
};

template <typename R>
struct Record {
  std::string_view name;
  Unknown unknown;
  std::vector<Field<R>> fields;
};

// Reader<T>::read(Source&, T&) reads one value of kind T.
template <typename T, typename Enable = void>
struct Reader;

template <typename T>
concept HasRecord = requires {
  { T::record() } -> std::convertible_to<const Record<T>&>;
};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct member_traits;
template <typename C, typename M>
struct member_traits<M C::*> {
  using Class = C;
  using Member = M;
};

struct FieldInfo {
  std::string_view name;
  Mode mode;
};

// The record reader itself, shared by every record type.
Result<void> read_fields(Source& src, std::string_view record_name, Unknown unknown,
                         std::span<const FieldInfo> fields, void* ctx,
                         Result<void> (*read_field)(void* ctx, Source& src, std::size_t index));

std::string unknown_field_message(std::string_view key, std::span<const FieldInfo> fields);

float to_f32(double v);

}  // namespace detail

template <typename R>
Result<void> read_record(Source& src, const Record<R>& rec, R& out) {
  std::vector<detail::FieldInfo> infos;
  infos.reserve(rec.fields.size());
  for (const auto& f : rec.fields) infos.push_back({f.name, f.mode});
  struct Ctx {
    const Record<R>* rec;
    R* out;
  } ctx{&rec, &out};
  return detail::read_fields(src, rec.name, rec.unknown, infos, &ctx,
                             [](void* c, Source& s, std::size_t i) -> Result<void> {
                               auto* x = static_cast<Ctx*>(c);
                               return x->rec->fields[i].read(s, *x->out);
                             });
}

// A field whose kind and mode come from the member's type: std::optional
// members are Optional, all others Required.
template <auto Member>
auto field(std::string_view name) {
  using Tr = detail::member_traits<decltype(Member)>;
  using C = typename Tr::Class;
  using M = typename Tr::Member;
  constexpr Mode mode = detail::is_optional<M>::value ? Mode::Optional : Mode::Required;
  return Field<C>{name, mode, [](Source& s, C& r) -> Result<void> { return Reader<M>::read(s, r.*Member); }};
}

template <auto Member>
auto field(std::string_view name, Mode mode) {
  auto f = field<Member>(name);
  f.mode = mode;
  return f;
}

template <auto Member>
auto defaulted(std::string_view name) {
  return field<Member>(name, Mode::Default);
}

// A field read by a function of its own: Result<void> fn(Source&, M&).
template <auto Member, auto Fn>
auto custom_field(std::string_view name, Mode mode) {
  using Tr = detail::member_traits<decltype(Member)>;
  using C = typename Tr::Class;
  return Field<C>{name, mode, [](Source& s, C& r) -> Result<void> { return Fn(s, r.*Member); }};
}

// ---- value kinds

template <>
struct Reader<std::string> {
  static Result<void> read(Source& s, std::string& v) {
    auto r = s.read_string("a string");
    if (!r) return std::unexpected(std::move(r.error()));
    v = std::move(*r);
    return {};
  }
};

template <>
struct Reader<bool> {
  static Result<void> read(Source& s, bool& v) {
    auto r = s.read_bool("a boolean");
    if (!r) return std::unexpected(std::move(r.error()));
    v = *r;
    return {};
  }
};

template <>
struct Reader<float> {
  static Result<void> read(Source& s, float& v) {
    auto r = s.read_float("f32");
    if (!r) return std::unexpected(std::move(r.error()));
    v = detail::to_f32(*r);
    return {};
  }
};

template <>
struct Reader<double> {
  static Result<void> read(Source& s, double& v) {
    auto r = s.read_float("f64");
    if (!r) return std::unexpected(std::move(r.error()));
    v = *r;
    return {};
  }
};

namespace detail {
template <typename T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <typename T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<void> read(Source& s, T& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = s.read_unsigned(std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return std::unexpected(std::move(r.error()));
      v = static_cast<T>(*r);
    } else {
      auto r = s.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return std::unexpected(std::move(r.error()));
      v = static_cast<T>(*r);
    }
    return {};
  }
};

// A u64 that refusals name "usize".
struct Usize {
  static Result<void> read(Source& s, std::uint64_t& v) {
    auto r = s.read_unsigned(UINT64_MAX, "usize");
    if (!r) return std::unexpected(std::move(r.error()));
    v = *r;
    return {};
  }
  static Result<void> read_optional(Source& s, std::optional<std::uint64_t>& v) {
    auto null = s.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      v.reset();
      return {};
    }
    return read(s, v.emplace());
  }
};

template <>
struct Reader<nlohmann::json> {
  static Result<void> read(Source& s, nlohmann::json& v) { return s.read_value(v); }
};

template <typename T>
struct Reader<std::optional<T>> {
  static Result<void> read(Source& s, std::optional<T>& v) {
    auto null = s.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      v.reset();
      return {};
    }
    return Reader<T>::read(s, v.emplace());
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Result<void> read(Source& s, std::vector<T>& v) {
    auto kind = s.begin("a sequence", false, true);
    if (!kind) return std::unexpected(std::move(kind.error()));
    v.clear();
    for (std::uint64_t i = 0;; ++i) {
      auto more = s.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      s.path.push_index(i);
      auto r = Reader<T>::read(s, v.emplace_back());
      if (!r) return r;
      s.path.pop();
    }
    return s.end();
  }
};

template <typename T>
struct Reader<std::map<std::string, T>> {
  static Result<void> read(Source& s, std::map<std::string, T>& v) {
    auto kind = s.begin("a map", true, false);
    if (!kind) return std::unexpected(std::move(kind.error()));
    v.clear();
    for (;;) {
      auto key = s.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (auto r = s.enter_value(); !r) return r;
      s.path.push_key(**key);
      T value{};
      auto r = Reader<T>::read(s, value);
      if (!r) return r;
      s.path.pop();
      v.insert_or_assign(std::move(**key), std::move(value));
    }
    return s.end();
  }
};

template <HasRecord R>
struct Reader<R> {
  static Result<void> read(Source& s, R& v) { return read_record(s, R::record(), v); }
};

// ---- whole inputs

template <typename R>
Result<R> read(Source& src) {
  R out{};
  if (auto r = Reader<R>::read(src, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// One JSON text: the value, then only whitespace.
template <typename R>
Result<R> read_text(std::string_view text) {
  TextSource src(text);
  auto out = read<R>(src);
  if (!out) return out;
  if (auto r = src.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <typename R>
Result<R> read_value(const nlohmann::json& value) {
  ValueSource src(value);
  return read<R>(src);
}

// The query part of a target (after '?'), without the '?'.
template <typename R>
Result<R> read_query(std::string_view query) {
  QuerySource src(query);
  return read<R>(src);
}

// Parses one JSON text into a value tree with the same strict texts.
Result<nlohmann::json> parse_text(std::string_view text);

}  // namespace quillet::json_record
