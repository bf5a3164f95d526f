#include "runner/error_response.hpp"

namespace quillet::runner {

http::Response api_error_response(unsigned status, const records::ApiError& error) {
  return http::Response::json(status, error.serialize());
}

http::Response anthropic_error(unsigned status, std::string_view type, std::string_view message) {
  return http::Response::json(status, records::anthropic_error_body(type, message));
}

http::Response anthropic_no_model() { return anthropic_error(503, "overloaded_error", "no model is loaded"); }

http::Response overloaded_response(std::string_view path, std::string_view retry_after, std::string_view message) {
  http::Response r = path.starts_with("/v1/messages")
                         ? anthropic_error(529, "overloaded_error", message)
                         : api_error_response(503, {std::string(message), "overloaded_error", {}, {}});
  r.headers.set("retry-after", retry_after);
  return r;
}

bool is_inference_path(std::string_view path) {
  return path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/messages" ||
         path == "/v1/messages/count_tokens" || path == "/v1/responses" || path == "/v1/embeddings" ||
         path == "/v1/rerank" || path == "/v1/audio/transcriptions" || path == "/v1/audio/alignments";
}

bool is_generation_path(std::string_view path) {
  return path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/responses" ||
         path == "/v1/responses/compact" || path == "/v1/messages";
}

}  // namespace quillet::runner
