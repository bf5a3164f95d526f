#include "runner/chat/content_parts.hpp"

#include <array>

#include "common/display.hpp"
#include "json_record/record.hpp"

namespace quillet::runner::chat {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> kRoles = {"system", "developer", "user", "assistant", "tool", "function"};
constexpr std::array<std::string_view, 11> kPartTypes = {
    "text",  "input_text", "output_text", "image",         "image_url", "input_image",
    "audio", "audio_url",  "input_audio", "file",          "input_file"};

// The member `key` when it is a string, else nothing.
const std::string* string_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool has_member(const json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view v) {
  for (auto n : names) {
    if (n == v) return true;
  }
  return false;
}

json normalize_part(const json& part) {
  if (!part.is_object()) return part;
  const std::string* type = string_member(part, "type");
  auto type_is = [&](std::string_view t) { return type && *type == t; };
  if (has_member(part, "image_url") || has_member(part, "image") || type_is("image_url")) {
    return json{{"type", "image"}};
  }
  if (has_member(part, "input_audio") || has_member(part, "audio_url") || type_is("input_audio") ||
      type_is("audio_url")) {
    return json{{"type", "audio"}};
  }
  if (type_is("input_text") || type_is("output_text")) {
    const std::string* text = string_member(part, "text");
    return json{{"text", text ? *text : std::string()}, {"type", "text"}};
  }
  return part;
}

}  // namespace

std::optional<std::string> check_message_roles(std::span<const json> messages) {
  for (const auto& m : messages) {
    const std::string* role = string_member(m, "role");
    std::string_view r = role ? std::string_view(*role) : std::string_view();
    if (!one_of(kRoles, r)) {
      return "unsupported message role " + common::debug_str(r) +
             " (expected one of system, developer, user, assistant, tool, function)";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_content_parts(std::span<const json> messages) {
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      const std::string* type = string_member(part, "type");
      if (type && one_of(kPartTypes, *type)) continue;
      if (type && *type == "refusal") {
        return std::string("`refusal` parts belong to assistant history the server generated, not to a request");
      }
      return "unsupported content part type " + common::debug_str(type ? *type : std::string()) +
             " (this server accepts text, images, audio and PDF files)";
    }
  }
  return std::nullopt;
}

std::vector<json> normalize_messages_for_template(std::span<const json> messages) {
  std::vector<json> out(messages.begin(), messages.end());
  for (auto& m : out) {
    if (!m.is_object()) continue;
    if (auto content = m.find("content"); content != m.end()) {
      if (content->is_array()) {
        bool all_text = true;
        for (auto& part : *content) {
          part = normalize_part(part);
          const std::string* type = string_member(part, "type");
          if (!type || *type != "text") all_text = false;
        }
        if (all_text) {
          std::string joined;
          for (const auto& part : *content) {
            if (const std::string* text = string_member(part, "text")) joined += *text;
          }
          *content = std::move(joined);
        }
      } else if (content->is_null()) {
        m.erase(content);
      }
    }
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) continue;
    if (!calls->empty() && !m.contains("content")) {
      m["content"] = "";
      calls = m.find("tool_calls");
    }
    for (auto& call : *calls) {
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      auto args = fn->find("arguments");
      if (args == fn->end() || !args->is_string()) continue;
      // The strict reader: bounded nesting for a text that came with the request.
      auto parsed = json_record::parse_text(args->get_ref<const std::string&>());
      if (parsed && parsed->is_object()) *args = std::move(*parsed);
    }
  }
  return out;
}

void flatten_audio_content(std::vector<json>& messages, std::string_view placeholder) {
  for (auto& m : messages) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    std::string audio, text;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const std::string* type = string_member(part, "type");
      if ((type && *type == "audio") || part.contains("audio") || part.contains("audio_url")) audio += placeholder;
      if (const std::string* t = string_member(part, "text")) text += *t;
    }
    *content = audio + text;
  }
}

}  // namespace quillet::runner::chat
