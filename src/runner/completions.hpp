#pragma once
// POST /v1/completions: a raw prompt (no chat template) continued by the
// main model, as one "text_completion" body or as a server-sent event
// stream. One choice per request.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_request.hpp"
#include "runner/events.hpp"
#include "runner/http/message.hpp"
#include "runner/records/requests.hpp"
#include "runner/sampling_report.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillet::runner {

struct MainModel;
struct ServerState;

// What `prepare_completion` makes of a request.
struct CompletionPlan {
  std::string prompt_text;
  std::vector<std::uint32_t> prompt_ids;
  engine::SamplingSettings sampling;
  std::vector<std::uint32_t> stop_ids;
  std::vector<std::string> stop_strings;
  std::uint64_t max_new_tokens = 0;
  std::optional<std::uint8_t> logprobs;  // alternatives per token, when asked
};

// Tokenizes the prompt (BOS in front when the model wants one), checks the
// sampling values, logit bias, logprobs count and token budget, and
// resolves sampling: request value, else runner setting, else the family's
// published value, else neutral. The error is the client's 400 text.
std::expected<CompletionPlan, std::string> prepare_completion(const MainModel& model,
                                                              const records::CompletionRequest& request,
                                                              std::optional<std::uint64_t> output_ceiling,
                                                              const SamplingDefaults& defaults);

// The stream's fixed facts, made by the handler.
struct CompletionStreamContext {
  std::string id;
  std::string model;
  std::uint64_t created = 0;
  std::vector<std::string> stop;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t text_offset_start = 0;
  EventScope event_scope;
};

// The body of a streamed completion: a chunk per token that adds text (or
// carries log-probabilities), the finish chunk, the usage chunk, [DONE].
// Pulled by the connection; dropping it drops the reply receiver, which
// tells the engine nobody waits any more.
std::unique_ptr<http::Body> completions_stream(CompletionStreamContext context, engine::EventReceiver receiver);

boost::asio::awaitable<http::Response> completions_handler(const ServerState& state, http::Request req);

// Puts the handlers of /v1/completions and /v1/chat/completions into
// `state.handlers` (they hold the state weakly).
void register_completion_routes(const std::shared_ptr<ServerState>& state);

}  // namespace quillet::runner
