#pragma once
// The server-sent event stream of POST /v1/chat/completions with stream
// true: role chunks, then reasoning, tool-call and content deltas of every
// choice as their tokens arrive (a tail that may still become a marker or a
// stop string is held back), a finish chunk per choice, the usage chunk and
// [DONE]. Also the whole-output parse both answer forms share.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_request.hpp"
#include "runner/events.hpp"
#include "runner/http/message.hpp"
#include "tokenizer/parsers/output_parser.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillet::runner {

using OutputSyntax = tokenizer::parsers::OutputFamily;

// What the chat handler hands the stream (and keeps for a whole answer).
struct ChatStreamContext {
  std::string id;
  std::string model;
  std::uint64_t created = 0;
  std::vector<std::string> stop;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t text_tokens = 0;
  bool media_is_audio = false;
  std::optional<tokenizer::parsers::ToolParamIndex> tools;
  OutputSyntax output_syntax = OutputSyntax::Other;
  bool reasoning_open = false;
  bool single_tool_call = false;
  bool logprobs = false;
  bool skip_special_tokens = true;
  EventScope event_scope;
};

// The marker starts a stream holds back: those that can end reasoning, and
// those that can interrupt content.
std::span<const std::string_view> reasoning_markers(OutputSyntax syntax);
std::span<const std::string_view> content_markers(OutputSyntax syntax);

// A choice's whole output decoded and split into reasoning, content and
// tool calls (only the first call with `single_tool_call`).
tokenizer::parsers::ParsedOutput parse_choice_output(const ChatStreamContext& context,
                                                     std::span<const std::uint32_t> ids);

// The parse of one choice's growing text. The family's parser runs again
// only when the new text could change the output's structure (a marker
// character, an open tool call, a partial marker at the end); plain text
// appended to the open content or reasoning is added to it directly. The
// result always equals the parser's over the whole text.
class StreamingParser {
 public:
  StreamingParser(OutputSyntax syntax, bool reasoning_open, const std::optional<tokenizer::parsers::ToolParamIndex>* tools)
      : syntax_(syntax), reasoning_open_(reasoning_open), tools_(tools) {}
  const tokenizer::parsers::ParsedOutput& update(std::string_view text);
  // How many updates ran the family's parser (for tests).
  std::uint64_t full_parses() const { return full_parses_; }

 private:
  enum class Tail : std::uint8_t { None, Content, Reasoning };
  void full_parse(std::string_view text);
  Tail plain_tail(std::string_view text) const;

  OutputSyntax syntax_;
  bool reasoning_open_;
  const std::optional<tokenizer::parsers::ToolParamIndex>* tools_;
  std::string last_;
  tokenizer::parsers::ParsedOutput out_;
  Tail tail_ = Tail::None;
  std::uint64_t full_parses_ = 0;
};

// One tool call of a chunk's delta, with a fresh "call_" id.
nlohmann::json tool_call_delta(const tokenizer::parsers::ParsedToolCall& call, std::uint64_t index);

// The stream body; dropping it drops every reply receiver.
std::unique_ptr<http::Body> chat_stream(ChatStreamContext context, std::vector<engine::EventReceiver> receivers);

}  // namespace quillet::runner
