#include "runner/chat/sampling_checks.hpp"

#include <cmath>

#include "common/display.hpp"

namespace quillet::runner::chat {

namespace {

// Unsigned decimal that fits 32 bits, at most one leading '+', nothing else.
std::optional<std::uint32_t> token_id_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<LogitBias, std::string> parse_logit_bias(const std::optional<std::map<std::string, float>>& bias,
                                                       std::uint64_t vocab_size) {
  LogitBias out;
  if (!bias) return out;
  out.reserve(bias->size());
  for (const auto& [key, value] : *bias) {
    auto id = token_id_key(key);
    if (!id) return std::unexpected("logit_bias key " + common::debug_str(key) + " is not a token id");
    if (*id >= vocab_size) {
      return std::unexpected("logit_bias token id " + std::to_string(*id) + " is out of vocabulary");
    }
    if (!(std::fabs(value) <= 100.0f)) {
      return std::unexpected("logit_bias for token " + std::to_string(*id) + " must be in -100..100 (got " +
                             common::float_display(value) + ")");
    }
    out.emplace_back(*id, value);
  }
  return out;
}

std::optional<std::string> check_context_length(const MediaFacts& facts, std::uint64_t text_tokens,
                                                std::span<const PromptPiece> pieces, std::uint64_t window) {
  if (window == 0) return std::nullopt;
  const MediaEstimate e = estimate_media_tokens(facts, text_tokens, pieces);
  if (e.total <= window) return std::nullopt;
  if (e.media_tokens == 0) {
    return "the prompt is " + std::to_string(e.total) + " tokens but the model's context window is " +
           std::to_string(window) + "; reduce the input (or restart with a larger --max-ctx)";
  }
  return "the prompt needs " + std::to_string(e.total) + " tokens (" + std::to_string(e.media_tokens) +
         " of them from " + std::to_string(e.image_count) + " image" + (e.image_count == 1 ? "" : "s") +
         ") but the model's context window is " + std::to_string(window) +
         "; send fewer or smaller pages (the attachment's `pages` selection, or a lower image `detail`), or restart "
         "with a larger --max-ctx";
}

}  // namespace quillet::runner::chat
