#pragma once
// Images and audio inside chat content parts: the collectors walk the
// messages and return the parts in order (reading the JSON shape only), and
// image decoding turns one inline data URI into an RGB picture. Nothing is
// fetched: remote URLs are refused when decoded, audio URLs by the
// collector. Stateless; nothing logged.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/chat/media_pairing.hpp"

namespace quillet::runner::chat {

enum class ImageDetail : std::uint8_t { Auto, Low, High };

struct ImageInput {
  // The part's own URL text (valid while the messages live), or a data URI
  // built from a `source` block.
  std::string_view url_ref;
  std::string built_url;
  ImageDetail detail = ImageDetail::Auto;

  std::string_view url() const { return built_url.empty() ? url_ref : std::string_view(built_url); }
};

struct AudioInput {
  std::string format;  // "wav" when input_audio names none
  std::string data;    // base64 as sent
};

std::expected<std::vector<ImageInput>, std::string> collect_image_inputs(std::span<const nlohmann::json> messages);
std::expected<std::vector<AudioInput>, std::string> collect_audio_inputs(std::span<const nlohmann::json> messages);

// Largest decoder allocation for one image.
inline constexpr std::uint64_t kImageDecodeLimit = 512ull << 20;

std::expected<DecodedImage, std::string> decode_image_data_uri(std::string_view uri,
                                                               const std::optional<VisionGeometry>& geometry,
                                                               ImageDetail detail);

}  // namespace quillet::runner::chat
