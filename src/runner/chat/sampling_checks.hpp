#pragma once
// Request checks shared by the generation APIs that need the model:
// logit-bias entries against the vocabulary, and the prompt (text plus
// estimated media tokens) against the context window. Pure; nothing logged.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/chat/media_pairing.hpp"

namespace quillet::runner::chat {

using LogitBias = std::vector<std::pair<std::uint32_t, float>>;

// One pair per entry in the map's order; the first bad entry is the error.
std::expected<LogitBias, std::string> parse_logit_bias(const std::optional<std::map<std::string, float>>& bias,
                                                       std::uint64_t vocab_size);

// The code every context-length refusal carries.
inline constexpr std::string_view kContextLengthExceeded = "context_length_exceeded";

// The refusal message when the prompt does not fit; a window of 0 never
// refuses (no window known).
std::optional<std::string> check_context_length(const MediaFacts& facts, std::uint64_t text_tokens,
                                                std::span<const PromptPiece> pieces, std::uint64_t window);

}  // namespace quillet::runner::chat
