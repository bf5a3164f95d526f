#pragma once
// What this runner serves, as clients read it before sending a request:
// `GET /v1/models` (one entry per serving role and configured variant, with
// modalities, capabilities, accepted parameters and context window) and
// `GET /api/server` (the server card: roles, limits, reasoning style,
// effective sampling defaults, media and tool capabilities). Both are built
// fresh per request from facts fixed at start-up (plus the live settings
// for the card's web search and MCP labels); neither can fail.
#include <cstdint>
#include <optional>
#include <string>

namespace quillet::runner {

struct MainModel;
struct ServerState;
struct SamplingDefaults;

// The body of GET /v1/models. `main` is null when no generative model is served.
std::string model_list_json(const ServerState& state, const MainModel* main);

// The body of GET /api/server.
std::string server_card_json(const ServerState& state, const MainModel* main, const SamplingDefaults& sampling);

// Whether "reasoning.max_tokens" can be honoured: thinking is steerable and
// the family's end-of-thinking marker is one token.
bool thinking_budget_supported(const MainModel& main);

// The longest clip in seconds whose audio tokens fit `budget` tokens under
// an audio front end; none for front end 0 or a zero budget.
std::optional<double> max_audio_clip_seconds(std::uint8_t front_end, std::uint64_t budget);

}  // namespace quillet::runner
