#pragma once
// How a request's output is constrained: tool_choice and response_format
// resolved into a spec once per request, then one token constraint per
// engine request (choice) built from it, the reasoning markers and the
// optional reasoning budget. The compiled grammar is shared by the choices.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runner/chat/reasoning_controls.hpp"
#include "runner/constrained/token_constraint.hpp"
#include "runner/constrained/tool_grammar.hpp"

namespace quillet::runner::chat {

// None, ResponseFormat (JsonAnswer), AutoTool (ToolTriggered), ForcedTool
// (ToolFromStart).
using ConstraintSpec = constrained::ConstraintSpec;

// The family's tool-call grammar kind; none for families without a parsed
// tool-call syntax.
std::optional<constrained::ToolMarkup> grammar_kind(ChatFamily family);

// "tool_choice {} cannot be enforced on this model ({}); use "auto" or "none"".
std::string forced_tool_unsupported_message(ChatFamily family, std::string_view forced_choice);
// The chat form: the choice named ""required"/named function".
std::string forced_tool_choice_error(ChatFamily family);

// The spec of tool_choice auto: AutoTool, or None without tools, without a
// grammar kind, or when the tools do not compile (logged at debug level).
ConstraintSpec build_tool_constraint(ChatFamily family, const nlohmann::ordered_json* tools, bool single_tool_call);

// One choice's constraint; null when nothing is constrained.
std::unique_ptr<constrained::TokenConstraint> make_token_constraint(
    const ConstraintSpec& spec, const ReasoningMarkers& markers, ChatFamily family,
    const tokenizer::Tokenizer& tokenizer, std::shared_ptr<const tokenizer::TokenTextTable> table,
    const std::optional<ReasoningBudget>& budget);

}  // namespace quillet::runner::chat
