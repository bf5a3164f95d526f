#include "runner/chat/media_inputs.hpp"

#include "common/base64.hpp"
#include "common/checked.hpp"
#include "common/display.hpp"
#include "runner/chat/image_decode.hpp"

namespace quillet::runner::chat {

namespace {

using Json = nlohmann::json;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_type(const Json& part, std::string_view type) {
  const Json* t = member(part, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Calls `visit(part)` for every object part of every array content, in
// order; the first error ends the walk.
template <typename F>
std::optional<std::string> for_each_part(std::span<const Json> messages, F&& visit) {
  for (const Json& message : messages) {
    const Json* content = member(message, "content");
    if (!content || !content->is_array()) continue;
    for (const Json& part : *content) {
      if (!part.is_object()) continue;
      if (auto e = visit(part)) return e;
    }
  }
  return std::nullopt;
}

std::expected<ImageDetail, std::string> detail_of(const Json& part) {
  const Json* value = nullptr;
  if (const Json* u = member(part, "image_url"); u && u->is_object() && !u->empty()) value = member(*u, "detail");
  if (!value) value = member(part, "detail");
  if (!value || value->is_null()) return ImageDetail::Auto;
  if (!value->is_string()) return std::unexpected("image detail must be a string");
  const auto& s = value->get_ref<const std::string&>();
  if (s == "auto") return ImageDetail::Auto;
  if (s == "low") return ImageDetail::Low;
  if (s == "high") return ImageDetail::High;
  return std::unexpected("invalid image detail " + common::debug_str(s) + " (expected auto, low, or high)");
}

}  // namespace

std::expected<std::vector<ImageInput>, std::string> collect_image_inputs(std::span<const Json> messages) {
  std::vector<ImageInput> out;
  auto e = for_each_part(messages, [&](const Json& part) -> std::optional<std::string> {
    if (member(part, "video") || is_type(part, "video")) return "video input is not supported";
    if (!member(part, "image") && !member(part, "image_url") && !is_type(part, "image")) return std::nullopt;
    auto detail = detail_of(part);
    if (!detail) return detail.error();
    ImageInput input;
    input.detail = *detail;
    bool found = false;
    for (std::string_view key : {"image_url", "image"}) {
      const Json* v = member(part, key);
      if (!v) continue;
      if (v->is_string()) {
        input.url_ref = v->get_ref<const std::string&>();
        found = true;
      } else if (const std::string* url = string_member(*v, "url")) {
        input.url_ref = *url;
        found = true;
      }
      break;
    }
    if (!found) {
      const Json* source = member(part, "source");
      if (!source) return "image content part has no url";
      std::string type = "base64";
      if (source->is_object() && !source->empty()) {
        if (const std::string* t = string_member(*source, "type")) type = *t;
      }
      if (type == "url") {
        return "image source type \"url\" is not supported (the server does not fetch remote images); send type "
               "\"base64\" instead";
      }
      if (type != "base64") return "unsupported image source type " + common::debug_str(type);
      const std::string* media_type = source->is_object() ? string_member(*source, "media_type") : nullptr;
      if (!media_type) return "image source has no media_type";
      const std::string* data = string_member(*source, "data");
      if (!data) return "image source has no data";
      input.built_url = "data:" + *media_type + ";base64," + *data;
    }
    out.push_back(std::move(input));
    return std::nullopt;
  });
  if (e) return std::unexpected(std::move(*e));
  return out;
}

std::expected<std::vector<AudioInput>, std::string> collect_audio_inputs(std::span<const Json> messages) {
  std::vector<AudioInput> out;
  auto e = for_each_part(messages, [&](const Json& part) -> std::optional<std::string> {
    if (const Json* v = member(part, "input_audio")) {
      const std::string* data = v->is_object() ? string_member(*v, "data") : nullptr;
      if (!data) return "input_audio part has no data";
      const std::string* format = string_member(*v, "format");
      out.push_back({format ? *format : "wav", *data});
      return std::nullopt;
    }
    if (const Json* v = member(part, "audio_url")) {
      const std::string* url = v->is_string() ? &v->get_ref<const std::string&>() : string_member(*v, "url");
      if (!url) return "audio_url part has no url";
      constexpr std::string_view kPrefix = "data:audio/";
      if (!url->starts_with(kPrefix)) {
        return "only data:audio/... URIs are supported (the server does not fetch remote audio); inline the clip as "
               "base64";
      }
      const std::size_t comma = url->find(',', kPrefix.size());
      if (comma == std::string::npos) return "malformed data:audio URI";
      const std::string_view header = std::string_view(*url).substr(kPrefix.size(), comma - kPrefix.size());
      out.push_back({std::string(header.substr(0, header.find(';'))), url->substr(comma + 1)});
      return std::nullopt;
    }
    if (is_type(part, "audio")) {
      return "audio content part has no data (send `input_audio` or a data:audio `audio_url`)";
    }
    return std::nullopt;
  });
  if (e) return std::unexpected(std::move(*e));
  return out;
}

}  // namespace quillet::runner::chat

namespace quillet::runner::chat {

namespace {

// Length of the Unicode white space character that ends at `end` (0: none).
std::size_t white_space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  const auto c = static_cast<unsigned char>(s[end - 1]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    std::string_view tail = s.substr(end - len, len);
    static constexpr std::string_view kSpaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (std::string_view sp : kSpaces) {
      if (tail == sp) return len;
    }
  }
  return 0;
}

std::size_t white_space_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  for (std::size_t len = 2; len <= 3 && at + len <= s.size(); ++len) {
    if (white_space_before(s.substr(0, at + len), at + len) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (std::size_t n = white_space_at(s, b)) b += n;
  while (e > b) {
    const std::size_t n = white_space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::expected<DecodedImage, std::string> decode_image_data_uri(std::string_view uri,
                                                               const std::optional<VisionGeometry>& geometry,
                                                               ImageDetail detail) {
  if (!uri.starts_with("data:")) {
    return std::unexpected(
        "only data: image URIs are supported (the server does not fetch remote URLs); inline the image as base64");
  }
  const std::size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return std::unexpected("malformed data: URI");
  if (!uri.substr(5, comma - 5).ends_with(";base64")) return std::unexpected("data: image URI must be base64-encoded");
  auto raw = common::base64_decode(trim_unicode(uri.substr(comma + 1)));
  if (!raw) return std::unexpected("image base64: " + raw.error());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
  std::expected<DecodedImage, std::string> image;
  switch (classify_isobmff_brand(bytes)) {
    case IsobmffClass::Hevc:
      return std::unexpected(heif_decode_error_text(HeifKind::Heic, true, {}));
    case IsobmffClass::Avif: {
      image = decode_avif_image(bytes, kImageDecodeLimit);
      if (!image) return std::unexpected(heif_decode_error_text(HeifKind::Avif, false, image.error()));
      const auto plane = common::checked_mul<std::uint64_t>(std::uint64_t{image->width} * image->height, 3);
      if (!plane || image->pixels.size() < *plane) return std::unexpected(wrong_plane_size_text());
      break;
    }
    case IsobmffClass::Other:
      image = decode_still_image(bytes, kImageDecodeLimit);
      if (!image) return std::unexpected(image_decode_error_text(image.error()));
      break;
  }
  if (detail == ImageDetail::Low && geometry) {
    const FittedSize target = fit_image_to_geometry(*geometry, image->width, image->height, geometry->min_tokens);
    if (target.width < image->width || target.height < image->height) {
      return resize_triangle(*image, target.width, target.height);
    }
  }
  return std::move(*image);
}

}  // namespace quillet::runner::chat
