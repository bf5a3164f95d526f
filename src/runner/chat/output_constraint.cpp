#include "runner/chat/output_constraint.hpp"

#include "common/log.hpp"

namespace quillet::runner::chat {

namespace {

constexpr std::string_view kTarget = "quillet_runner::chat";

std::string_view forced_refusal_reason(ChatFamily family) {
  switch (family) {
    case ChatFamily::GptOss:
      return "the gpt-oss Harmony channel grammar is a roadmap item";
    case ChatFamily::Gemma4:
      return "gemma4 tool-call channels are not parsed yet, so a forced call could not come back as tool_calls";
    default:
      return "this model family has no tool-call syntax";
  }
}

bool has_tools(const nlohmann::ordered_json* tools) { return tools && tools->is_array() && !tools->empty(); }

}  // namespace

std::optional<constrained::ToolMarkup> grammar_kind(ChatFamily family) {
  switch (family) {
    case ChatFamily::Qwen:
      return constrained::ToolMarkup::FunctionTag;
    case ChatFamily::Laguna:
      return constrained::ToolMarkup::ArgumentKey;
    case ChatFamily::Granite:
      return constrained::ToolMarkup::Json;
    case ChatFamily::MuseGlimmer:
      return constrained::ToolMarkup::InvokeBlock;
    default:
      return std::nullopt;
  }
}

std::string forced_tool_unsupported_message(ChatFamily family, std::string_view forced_choice) {
  return "tool_choice " + std::string(forced_choice) + " cannot be enforced on this model (" +
         std::string(forced_refusal_reason(family)) + "); use \"auto\" or \"none\"";
}

std::string forced_tool_choice_error(ChatFamily family) {
  return forced_tool_unsupported_message(family, "\"required\"/named function");
}

ConstraintSpec build_tool_constraint(ChatFamily family, const nlohmann::ordered_json* tools, bool single_tool_call) {
  if (!has_tools(tools)) return {};
  const auto kind = grammar_kind(family);
  if (!kind) return {};
  auto grammar = constrained::compile_tool_grammar(*tools, std::nullopt, *kind);
  if (!grammar) {
    common::log::debug(kTarget, "tool grammar not compiled \u2014 auto tool calls decode free",
                       {{"why", grammar.error()}});
    return {};
  }
  return {ConstraintSpec::ToolTriggered{std::move(*grammar), single_tool_call}};
}

std::unique_ptr<constrained::TokenConstraint> make_token_constraint(
    const ConstraintSpec& spec, const ReasoningMarkers& markers, ChatFamily family,
    const tokenizer::Tokenizer& tokenizer, std::shared_ptr<const tokenizer::TokenTextTable> table,
    const std::optional<ReasoningBudget>& budget) {
  using Kind = ReasoningMarkers::Kind;
  constrained::GateSpec gate = constrained::GateSpec::immediate();
  // The markers only steer a grammar; a budget alone wraps nothing.
  if (!std::holds_alternative<ConstraintSpec::None>(spec.kind)) {
    switch (markers.kind) {
      case Kind::None:
        break;
      case Kind::Closer:
        gate = constrained::GateSpec::after_marker(markers.first);
        break;
      case Kind::ChannelPair:
        gate = constrained::GateSpec::named_channel(markers.first, markers.second);
        break;
      case Kind::StartPair:
        // A prompt that does not end inside a reasoning message ends inside
        // the assistant's header.
        gate = constrained::GateSpec::addressed_message(markers.first, markers.second, !markers.opens_reasoning);
        break;
    }
  }
  return constrained::make_token_constraint(spec, gate, budget, constrained::allowed_specials_for(family, tokenizer),
                                            std::move(table));
}

}  // namespace quillet::runner::chat
