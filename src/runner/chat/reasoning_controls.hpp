#pragma once
// Reasoning controls of a request: `reasoning_effort` turned into a chat
// template argument, the forced ending used when a reasoning budget runs
// out, and the token ids that delimit reasoning for the served family (the
// constraint and the reply builder read them).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/constrained/chat_template.hpp"
#include "runner/constrained/token_constraint.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillet::runner::chat {

using ChatFamily = constrained::OutputFamily;

// What the chat template offers for reasoning effort (from the start-up probe).
struct EffortLevels {
  std::vector<std::string> levels;  // lowest first
  std::optional<std::string> effort_key;
  bool has_enable_thinking = false;
};

// The template arguments with the effort applied: a copy of `args` when it is
// an object, else a new object.
std::expected<nlohmann::json, std::string> apply_reasoning_effort(const EffortLevels& levels,
                                                                  std::string_view effort,
                                                                  const std::optional<nlohmann::json>& args);

// Closing marker of the families whose reasoning is a block ("</think>",
// "<channel|>"); none for the others.
std::optional<std::string_view> reasoning_closing_marker(ChatFamily family);

// Ids forced when the budget runs out (nudge text then the closer), the
// budget, the closer id and the tool-call tag pair (forcing waits while a
// call is open).
using ReasoningBudget = constrained::BudgetSpec;

// `param` names the request field in messages ("reasoning.max_tokens").
std::expected<ReasoningBudget, std::string> reasoning_budget_closer(ChatFamily family,
                                                                    const tokenizer::Tokenizer& tokenizer,
                                                                    std::uint64_t budget, bool opens_reasoning,
                                                                    std::string_view param);

struct ReasoningMarkers {
  enum class Kind : std::uint8_t { None, Closer, ChannelPair, StartPair };
  Kind kind = Kind::None;
  std::uint32_t first = 0;   // closer, "<|channel|>" or "<|start|>"
  std::uint32_t second = 0;  // "<|message|>" of the pairs
  bool opens_reasoning = false;  // StartPair: the prompt ends inside a reasoning message
  bool operator==(const ReasoningMarkers&) const = default;
};

std::expected<ReasoningMarkers, std::string> reasoning_marker_tokens(ChatFamily family,
                                                                     const tokenizer::Tokenizer& tokenizer,
                                                                     bool opens_reasoning, bool forced_tool_call);

}  // namespace quillet::runner::chat
