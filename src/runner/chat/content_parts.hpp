#pragma once
// Chat messages (JSON objects with `role` and `content`) checked and turned
// into the shape chat templates expect, before a prompt is rendered.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::runner::chat {

// The first message whose role is not system, developer, user, assistant,
// tool or function: `unsupported message role "<role>" (expected one of ...)`.
std::optional<std::string> check_message_roles(std::span<const nlohmann::json> messages);

// The first content part that is not text, an image, audio or a file; a
// `refusal` part has a text of its own.
std::optional<std::string> check_content_parts(std::span<const nlohmann::json> messages);

// A copy in which image and audio parts become bare `{"type":"image"}` /
// `{"type":"audio"}` markers, all-text content becomes one string, a null
// content is dropped (or set to "" beside tool calls), and tool-call
// `arguments` texts that hold a JSON object become that object.
std::vector<nlohmann::json> normalize_messages_for_template(std::span<const nlohmann::json> messages);

// For models with an audio placeholder: array content becomes the
// placeholder once per audio part, followed by the parts' texts.
void flatten_audio_content(std::vector<nlohmann::json>& messages, std::string_view placeholder);

}  // namespace quillet::runner::chat
