// Harmony channel markup: the final channel is content, analysis is
// reasoning, commentary addressed to a function is a tool call.
#include "tokenizer/parsers/json_text.hpp"
#include "tokenizer/parsers/output_parser.hpp"

#include <algorithm>
#include <vector>

namespace quillet::tokenizer::parsers {

namespace {

using detail::MarkerFinder;
using detail::non_empty_trimmed;

constexpr std::string_view kChannel = "<|channel|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kBodyEnds[] = {"<|end|>", "<|call|>", "<|return|>", "<|start|>", "<|channel|>"};

}  // namespace

ParsedOutput parse_harmony(std::string_view text, bool tool_calls_enabled) {
  ParsedOutput out;
  if (text.find(kChannel) == std::string_view::npos) {
    std::string_view t = text;
    for (std::string_view stop : {std::string_view("<|return|>"), std::string_view("<|call|>"),
                                  std::string_view("<|end|>")}) {
      if (auto p = t.find(stop); p != std::string_view::npos) {
        t = t.substr(0, p);
        break;
      }
    }
    out.content = non_empty_trimmed(t);
    return out;
  }

  std::optional<std::string> content;
  MarkerFinder channels(text, kChannel), messages(text, kMessage);
  std::vector<MarkerFinder> ends;
  for (auto end : kBodyEnds) ends.emplace_back(text, end);
  std::size_t pos = 0;
  while (true) {
    // Each message's header runs from its channel marker to "<|message|>".
    auto channel = channels.next(pos);
    if (channel == std::string_view::npos) break;
    std::size_t header_start = channel + kChannel.size();
    auto message = messages.next(header_start);
    if (message == std::string_view::npos) break;
    std::string_view header = unicode::trim(text.substr(header_start, message - header_start));
    std::size_t body_start = message + kMessage.size();
    std::size_t body_end = text.size();
    for (auto& end : ends) body_end = std::min(body_end, end.next(body_start));
    std::string_view body = text.substr(body_start, body_end - body_start);

    if (header.starts_with("final")) {
      if (!content) content.emplace();
      content->append(body);
    } else if (header.starts_with("analysis")) {
      std::string_view r = unicode::trim(body);
      if (!r.empty()) {
        if (out.reasoning) {
          out.reasoning->push_back('\n');
          out.reasoning->append(r);
        } else {
          out.reasoning = std::string(r);
        }
      }
    } else if (header.starts_with("commentary")) {
      std::string_view recipient;
      if (auto to = header.find("to="); to != std::string_view::npos) {
        std::string_view after = header.substr(to + 3);
        recipient = unicode::trim(after.substr(0, after.find_first_of("< ")));
        if (recipient.starts_with("functions.")) recipient.remove_prefix(10);
      }
      if (!recipient.empty() && tool_calls_enabled) {
        out.tool_calls.push_back(ParsedToolCall{std::string(recipient), std::string(unicode::trim(body))});
        // Only a body closed by an end marker is finished: streaming callers
        // parse partial text and act on the complete calls.
        if (body_end < text.size()) out.complete_calls = out.tool_calls.size();
      } else {
        if (!content) content.emplace();
        content->append(body);
      }
    }
    pos = body_end;
  }
  out.content = std::move(content);
  return out;
}

}  // namespace quillet::tokenizer::parsers
