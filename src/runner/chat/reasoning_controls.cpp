#include "runner/chat/reasoning_controls.hpp"

#include <algorithm>

#include "common/display.hpp"
#include "runner/records/request_fields.hpp"

namespace quillet::runner::chat {

namespace {

constexpr std::string_view kNudge =
    "\n\nConsidering the limited time by the user, I have to give the solution based on the thinking directly "
    "now.\n";

}  // namespace

std::expected<nlohmann::json, std::string> apply_reasoning_effort(const EffortLevels& levels,
                                                                  std::string_view effort,
                                                                  const std::optional<nlohmann::json>& args) {
  auto grade = records::reasoning_effort_grade(effort);
  if (!grade) return std::unexpected(grade.error());
  if (!levels.effort_key && !levels.has_enable_thinking) {
    return std::unexpected(
        "reasoning_effort is not settable on this model: its chat template has no reasoning mode to constrain");
  }
  std::string key;
  nlohmann::json value;
  if (effort == "none" && levels.has_enable_thinking) {
    key = "enable_thinking";
    value = false;
  } else if (levels.effort_key) {
    if (levels.levels.empty()) return std::unexpected("this model grades reasoning effort but publishes no levels");
    key = *levels.effort_key;
    value = levels.levels[std::min<std::size_t>(static_cast<std::size_t>(*grade), levels.levels.size() - 1)];
  } else {
    key = "enable_thinking";
    value = true;
  }
  nlohmann::json out = args && args->is_object() ? *args : nlohmann::json::object();
  out[key] = std::move(value);
  return out;
}

std::optional<std::string_view> reasoning_closing_marker(ChatFamily family) {
  switch (family) {
    case ChatFamily::Qwen:
    case ChatFamily::Laguna:
      return "</think>";
    case ChatFamily::Gemma4:
      return "<channel|>";
    default:
      return std::nullopt;
  }
}

std::expected<ReasoningBudget, std::string> reasoning_budget_closer(ChatFamily family,
                                                                    const tokenizer::Tokenizer& tokenizer,
                                                                    std::uint64_t budget, bool opens_reasoning,
                                                                    std::string_view param) {
  const auto marker = reasoning_closing_marker(family);
  if (!marker) {
    return std::unexpected(std::string(param) +
                           " is not supported on this model family yet (its reasoning is channel-structured, not a "
                           "<think> block)");
  }
  if (!opens_reasoning) {
    return std::unexpected(std::string(param) +
                           " was sent but thinking is not enabled on this request (the rendered prompt does not open "
                           "a think block)");
  }
  const auto closer = tokenizer.token_to_id(*marker);
  if (!closer) return std::unexpected("this model's tokenizer has no single " + std::string(*marker) + " token");
  auto ids = tokenizer.encode_text(kNudge);
  if (!ids) return std::unexpected(ids.error().to_string());
  ReasoningBudget out;
  out.forced_ids = std::move(*ids);
  out.forced_ids.push_back(*closer);
  out.budget = budget;
  out.end_id = *closer;
  if (family != ChatFamily::Gemma4) out.nesting = std::make_pair(std::string("<tool_call>"), std::string("</tool_call>"));
  return out;
}

std::expected<ReasoningMarkers, std::string> reasoning_marker_tokens(ChatFamily family,
                                                                     const tokenizer::Tokenizer& tokenizer,
                                                                     bool opens_reasoning, bool forced_tool_call) {
  using Kind = ReasoningMarkers::Kind;
  auto pair = [&](std::string_view a, std::string_view b, std::string_view model,
                  Kind kind) -> std::expected<ReasoningMarkers, std::string> {
    const auto first = tokenizer.token_to_id(a);
    if (!first) return std::unexpected(std::string(model) + " model has no " + std::string(a) + " token");
    const auto second = tokenizer.token_to_id(b);
    if (!second) return std::unexpected(std::string(model) + " model has no " + std::string(b) + " token");
    return ReasoningMarkers{kind, *first, *second, opens_reasoning};
  };
  if (family == ChatFamily::MuseGlimmer) {
    if (forced_tool_call) return ReasoningMarkers{};
    return pair("<|start|>", "<|message|>", "dudu-vavazor", Kind::StartPair);
  }
  if (family == ChatFamily::GptOss) return pair("<|channel|>", "<|message|>", "gpt-oss", Kind::ChannelPair);
  if (!opens_reasoning) return ReasoningMarkers{};
  if (family == ChatFamily::Gemma4) {
    const auto id = tokenizer.token_to_id("<channel|>");
    if (!id) return std::unexpected("gemma4 model has no <channel|> token");
    return ReasoningMarkers{Kind::Closer, *id, 0, true};
  }
  if (family == ChatFamily::Qwen || family == ChatFamily::Laguna) {
    const auto id = tokenizer.token_to_id("</think>");
    if (!id) return std::unexpected("thinking model has no </think> token");
    return ReasoningMarkers{Kind::Closer, *id, 0, true};
  }
  return ReasoningMarkers{};
}

}  // namespace quillet::runner::chat
