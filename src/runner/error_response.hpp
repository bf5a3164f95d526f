#pragma once
// Error and refusal answers of the runner's HTTP side, and the path classes
// the layers act on.
#include <string_view>

#include "runner/http/message.hpp"
#include "runner/records/api_error.hpp"

namespace quillet::runner {

// The OpenAI-shape body with content type "application/json" and `status`.
http::Response api_error_response(unsigned status, const records::ApiError& error);
// The Anthropic-shape body of the /v1/messages family.
http::Response anthropic_error(unsigned status, std::string_view type, std::string_view message);
// 503, type "overloaded_error", "no model is loaded" (Anthropic shape).
http::Response anthropic_no_model();
// 529 with the Anthropic shape on paths beginning "/v1/messages", else 503
// with the OpenAI shape; type "overloaded_error"; `retry-after` set.
http::Response overloaded_response(std::string_view path, std::string_view retry_after, std::string_view message);

// The nine paths whose requests are counted, refused while draining and
// recorded as request events.
bool is_inference_path(std::string_view path);
// The five text-generation paths that the rate limit counts.
bool is_generation_path(std::string_view path);

}  // namespace quillet::runner
