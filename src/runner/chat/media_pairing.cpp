#include "runner/chat/media_pairing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/saturating_cast.hpp"

namespace quillet::runner::chat {

FittedSize fit_image_to_geometry(const VisionGeometry& g, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t token_target) {
  const std::uint64_t tokens = std::clamp(token_target, g.min_tokens, g.max_tokens);
  const std::uint64_t pixel_target =
      std::clamp<std::uint64_t>(tokens * g.pixels_per_token, g.min_pixels, g.max_pixels);
  double w = std::max<std::uint32_t>(width, 1);
  double h = std::max<std::uint32_t>(height, 1);
  if (g.max_side) {
    const double longer = std::max(w, h);
    if (longer > *g.max_side) {
      const double s = *g.max_side / longer;
      w *= s;
      h *= s;
    }
  }
  if (w * h > static_cast<double>(pixel_target)) {
    const double s = std::sqrt(static_cast<double>(pixel_target) / (w * h));
    w *= s;
    h *= s;
  }
  auto side = [](double v) { return std::max<std::uint32_t>(common::saturating_cast<std::uint32_t>(std::trunc(v)), 1); };
  return {side(w), side(h)};
}

std::expected<SplitPrompt, std::string> split_prompt_at_media_markers(std::span<const std::uint32_t> prompt,
                                                                      std::uint32_t placeholder,
                                                                      std::vector<PromptPiece> media) {
  SplitPrompt out;
  out.text_ids.reserve(prompt.size());
  std::vector<std::uint32_t> run;
  std::size_t slots = 0;
  std::size_t next = 0;
  for (std::uint32_t id : prompt) {
    if (id != placeholder) {
      run.push_back(id);
      out.text_ids.push_back(id);
      continue;
    }
    ++slots;
    if (next < media.size()) {
      out.pieces.push_back({PromptPiece::Text{std::move(run)}});
      run.clear();
      out.pieces.push_back(std::move(media[next++]));
    }
  }
  if (slots != media.size()) {
    return std::unexpected("template rendered " + std::to_string(slots) + " media slot(s) for " +
                           std::to_string(media.size()) + " media item(s)");
  }
  out.pieces.push_back({PromptPiece::Text{std::move(run)}});
  return out;
}

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::uint64_t image_tokens(const VisionGeometry& g, const DecodedImage& image) {
  const FittedSize f = fit_image_to_geometry(g, image.width, image.height, g.max_tokens);
  const std::uint64_t per = g.pixels_per_token == 0 ? 1 : g.pixels_per_token;
  const std::uint64_t area = static_cast<std::uint64_t>(f.width) * f.height;
  const std::uint64_t tokens = (area + per - 1) / per;
  return std::clamp<std::uint64_t>(tokens, g.min_tokens, g.max_tokens);
}

}  // namespace

std::uint64_t audio_tokens(std::uint8_t front_end, std::uint64_t n) {
  switch (front_end) {
    case 1: {
      const std::uint64_t frames = n <= 480'000 ? (std::max<std::uint64_t>(n, 8000) + 159) / 160 : n / 160;
      const std::int64_t l = static_cast<std::int64_t>(frames);
      const std::int64_t r = l % 100;
      const std::int64_t t = floor_div(floor_div(floor_div(r - 1, 2), 2), 2) + 1 + 13 * (l / 100);
      return static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0));
    }
    case 2: {
      const std::uint64_t halved = (n / 160 + 1) / 2;
      return 3 * ((halved + 14) / 15);
    }
    default:
      return 0;
  }
}

MediaEstimate estimate_media_tokens(const MediaFacts& facts, std::uint64_t text_tokens,
                                    std::span<const PromptPiece> pieces) {
  MediaEstimate e;
  for (const PromptPiece& p : pieces) {
    if (const auto* img = std::get_if<PromptPiece::Image>(&p.value)) {
      ++e.image_count;
      if (facts.vision_geometry) e.media_tokens += image_tokens(*facts.vision_geometry, img->image);
    } else if (const auto* a = std::get_if<PromptPiece::Audio>(&p.value)) {
      e.media_tokens += audio_tokens(facts.audio_front_end, a->clip.samples.size());
    }
  }
  e.total = text_tokens + e.media_tokens;
  return e;
}

}  // namespace quillet::runner::chat
