#pragma once
// A multimodal prompt as the engine takes it: runs of text token ids with
// decoded images or audio clips between them. The chat template renders one
// placeholder token per media item; the split cuts the tokenized prompt at
// those placeholders and puts the items in the gaps, in order. The estimate
// counts the prompt positions the media will take once encoded, so context
// checks and usage can be answered before the engine runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quillet::runner::chat {

// Image limits of a vision model. Invariant: min_tokens <= max_tokens and
// min_pixels <= max_pixels.
struct VisionGeometry {
  std::uint32_t pixels_per_token = 0;
  std::uint32_t min_tokens = 0;
  std::uint32_t max_tokens = 0;
  std::uint64_t min_pixels = 0;
  std::uint64_t max_pixels = 0;
  std::optional<std::uint32_t> max_side;
};

struct FittedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FittedSize&) const = default;
};

// The size an image takes under the geometry for about `token_target`
// tokens; never enlarges.
FittedSize fit_image_to_geometry(const VisionGeometry& g, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t token_target);

// 8-bit RGB, three bytes per pixel, rows top to bottom, no padding.
struct DecodedImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A decoded clip at 16 kHz and the features the model's audio front end
// asks for.
struct AudioClip {
  std::vector<float> samples;
  std::vector<float> features;
};

struct PromptPiece {
  struct Text {
    std::vector<std::uint32_t> ids;
  };
  struct Image {
    DecodedImage image;
  };
  struct Audio {
    AudioClip clip;
  };
  struct CropMarker {
    bool crop = false;
  };
  struct PixelLimits {
    std::optional<std::uint64_t> min_pixels;
    std::optional<std::uint64_t> max_pixels;
  };
  std::variant<Text, Image, Audio, CropMarker, PixelLimits> value;
};

struct SplitPrompt {
  // Text, media, Text, ..., Text: a text run (possibly empty) around every item.
  std::vector<PromptPiece> pieces;
  // The prompt without its placeholders.
  std::vector<std::uint32_t> text_ids;
};

// `media` holds Image or Audio pieces, moved into the result.
// Error: "template rendered {} media slot(s) for {} media item(s)".
std::expected<SplitPrompt, std::string> split_prompt_at_media_markers(std::span<const std::uint32_t> prompt,
                                                                      std::uint32_t placeholder,
                                                                      std::vector<PromptPiece> media);

// What the estimate reads of the served model.
struct MediaFacts {
  std::optional<VisionGeometry> vision_geometry;
  std::uint8_t audio_front_end = 0;  // 0 none; 1 and 2 the two feature front ends
};

struct MediaEstimate {
  std::uint64_t total = 0;
  std::uint64_t media_tokens = 0;
  std::uint64_t image_count = 0;
};

MediaEstimate estimate_media_tokens(const MediaFacts& facts, std::uint64_t text_tokens,
                                    std::span<const PromptPiece> pieces);

// Tokens of one clip of `samples` samples at 16 kHz under a front end.
std::uint64_t audio_tokens(std::uint8_t front_end, std::uint64_t samples);

}  // namespace quillet::runner::chat
