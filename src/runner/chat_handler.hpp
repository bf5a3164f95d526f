#pragma once
// POST /v1/chat/completions: the request read strictly, prepared (checks,
// template, tokens, constraint, sampling), checked against the context
// window, submitted as one engine request per choice, then streamed or
// collected into one "chat.completion" body.
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runner/http/message.hpp"

namespace quillet::runner {

struct ServerState;

boost::asio::awaitable<http::Response> chat_completions_handler(const ServerState& state, http::Request req);

// The refusal of the first file, input_file or document part of a message
// whose content is an array: the bytes must come inline as base64.
std::optional<std::string> validate_file_attachments(std::span<const nlohmann::json> messages);

}  // namespace quillet::runner
