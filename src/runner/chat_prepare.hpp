#pragma once
// The one step between a decoded /v1/chat/completions body and the engine:
// every request-level check in a fixed order (the first failure is the
// answer), template rendering, tokenizing, media pairing, reasoning
// controls, the output constraint and the sampling values. Keeps nothing
// between requests; reads the clock only for a missing seed. Runs on the
// handler's thread; the model record is shared read-only.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_request.hpp"
#include "runner/chat/media_pairing.hpp"
#include "runner/chat/output_constraint.hpp"
#include "runner/chat/reasoning_controls.hpp"
#include "runner/chat/sampling_checks.hpp"
#include "runner/main_model.hpp"
#include "runner/records/requests.hpp"
#include "runner/sampling_report.hpp"
#include "tokenizer/parsers/output_parser.hpp"

namespace quillet::runner {

struct PreparedChatRequest {
  std::vector<std::uint32_t> prompt_ids;         // BOS included
  std::vector<std::uint32_t> engine_prompt_ids;  // prompt_ids without media placeholders
  chat::LogitBias logit_bias;
  std::uint64_t top_k = 0;
  std::uint64_t repeat_last_n = 0;
  std::uint64_t seed = 0;
  std::array<std::uint64_t, 2> ocr_image_info{};  // both 0: no OCR settings apply
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float repeat_penalty = 1.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  std::vector<std::uint32_t> stop_token_ids;  // empty with ignore_eos
  std::vector<std::string> stop_strings;
  std::optional<std::vector<chat::PromptPiece>> media;  // absent: text only
  std::optional<chat::ReasoningBudget> reasoning_budget;
  chat::ConstraintSpec constraint;
  std::uint64_t max_new_tokens = 0;
  std::optional<tokenizer::parsers::ToolParamIndex> tools_index;  // absent: no tools (or tool_choice "none")
  std::uint64_t n = 1;
  chat::ReasoningMarkers reasoning_markers;
  bool logprobs = false;
  std::uint8_t top_logprobs = 0;
  bool opens_reasoning = false;
  bool single_tool_call = false;
  std::optional<bool> skip_special_tokens;
};

// Errors are answered 400 "invalid_request_error" with the text as message.
std::expected<PreparedChatRequest, std::string> prepare_chat_request(const records::ChatCompletionRequest& request,
                                                                     const MainModel& model,
                                                                     std::optional<std::uint64_t> output_ceiling,
                                                                     const SamplingDefaults& defaults);

// The token constraint of one choice (null: free sampling). Choices share
// the compiled grammar.
std::unique_ptr<engine::TokenConstraint> make_choice_constraint(const PreparedChatRequest& prepared,
                                                                const MainModel& model);

// Sampling of choice `choice`: the prepared values with seed + choice
// (wrapping).
engine::SamplingSettings choice_sampling(const PreparedChatRequest& prepared, std::uint32_t choice);

// What the media estimate reads of the model.
chat::MediaFacts media_facts(const MainModel& model);
// The chat template's reasoning-effort offer, from the start-up probe.
chat::EffortLevels effort_levels(const MainModel& model);

}  // namespace quillet::runner
