#include "runner/chat_stream.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "json_record/writer.hpp"
#include "runner/reply.hpp"
#include "tokenizer/unicode.hpp"

namespace quillet::runner {

using nlohmann::json;
using tokenizer::parsers::ParsedOutput;

namespace {

constexpr std::string_view kTarget = "quillet_runner::chat";

constexpr std::string_view kQwenReasoning[] = {"</think>", "<tool_call>"};
constexpr std::string_view kQwenContent[] = {"<tool_call>", "<think>", "</think>"};
constexpr std::string_view kGemmaReasoning[] = {"<channel|>"};
constexpr std::string_view kGemmaContent[] = {"<|channel>"};
constexpr std::string_view kLagunaReasoning[] = {"</think>"};
constexpr std::string_view kGraniteContent[] = {"<tool_call>", "{\"name\": \""};

}  // namespace

std::span<const std::string_view> reasoning_markers(OutputSyntax syntax) {
  switch (syntax) {
    case OutputSyntax::Qwen: return kQwenReasoning;
    case OutputSyntax::Gemma4: return kGemmaReasoning;
    case OutputSyntax::Laguna: return kLagunaReasoning;
    default: return {};
  }
}

std::span<const std::string_view> content_markers(OutputSyntax syntax) {
  switch (syntax) {
    case OutputSyntax::Qwen:
    case OutputSyntax::Laguna: return kQwenContent;
    case OutputSyntax::Gemma4: return kGemmaContent;
    case OutputSyntax::Granite: return kGraniteContent;
    default: return {};
  }
}

ParsedOutput parse_choice_output(const ChatStreamContext& c, std::span<const std::uint32_t> ids) {
  auto text = c.tokenizer->decode_ids(ids, c.skip_special_tokens);
  ParsedOutput out =
      tokenizer::parsers::parse_tool_calls_from_text(c.output_syntax, text ? *text : std::string(), c.reasoning_open, c.tools);
  if (c.single_tool_call && out.tool_calls.size() > 1) {
    out.tool_calls.resize(1);
    out.complete_calls = std::min<std::size_t>(out.complete_calls, 1);
  }
  return out;
}

// --- StreamingParser

namespace {
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
}  // namespace

StreamingParser::Tail StreamingParser::plain_tail(std::string_view text) const {
  if (syntax_ == OutputSyntax::Other) return out_.content ? Tail::Content : Tail::None;
  if (syntax_ != OutputSyntax::Qwen) return Tail::None;
  // Text after the last marker character must hold something besides white
  // space, so the open region provably runs to the end of the text.
  const std::size_t lt = text.rfind('<');
  const std::size_t gt = text.rfind('>');
  if (lt != std::string_view::npos && (gt == std::string_view::npos || gt < lt)) return Tail::None;
  const std::string_view after = gt == std::string_view::npos ? text : text.substr(gt + 1);
  const std::string_view after_trimmed = tokenizer::unicode::trim(after);
  if (after_trimmed.empty()) return Tail::None;
  const std::size_t open = text.rfind(kCallOpen);
  if (open != std::string_view::npos) {
    const std::size_t close = text.rfind(kCallClose);
    if (close == std::string_view::npos || close < open) return Tail::None;
  }
  Tail tail = Tail::Content;
  if (text.find(kThinkClose) == std::string_view::npos &&
      (reasoning_open_ || tokenizer::unicode::trim_start(text).starts_with(kThinkOpen))) {
    tail = Tail::Reasoning;
  }
  const std::optional<std::string>& region = tail == Tail::Content ? out_.content : out_.reasoning;
  if (!region || !region->ends_with(tokenizer::unicode::trim_end(after))) return Tail::None;
  return tail;
}

void StreamingParser::full_parse(std::string_view text) {
  ++full_parses_;
  out_ = tokenizer::parsers::parse_tool_calls_from_text(syntax_, text, reasoning_open_, *tools_);
  last_.assign(text);
  tail_ = plain_tail(text);
}

const ParsedOutput& StreamingParser::update(std::string_view text) {
  const bool extends = tail_ != Tail::None && text.size() > last_.size() && text.starts_with(last_);
  const std::string_view added = extends ? text.substr(last_.size()) : std::string_view();
  const bool plain = syntax_ == OutputSyntax::Other || added.find_first_of("<>") == std::string_view::npos;
  if (!extends || !plain) {
    full_parse(text);
    return out_;
  }
  // The open region grows by the new text; white space at the end of the
  // text stays trimmed until something follows it.
  const std::string_view grown = tokenizer::unicode::trim_end(added);
  if (!grown.empty()) {
    std::string& region = tail_ == Tail::Content ? *out_.content : *out_.reasoning;
    const std::string_view held = std::string_view(last_).substr(tokenizer::unicode::trim_end(last_).size());
    region.append(held);
    region.append(grown);
  }
  last_.append(added);
  return out_;
}

json tool_call_delta(const tokenizer::parsers::ParsedToolCall& call, std::uint64_t index) {
  return json{{"function", {{"arguments", call.arguments}, {"name", call.name}}},
              {"id", new_reply_id("call_")},
              {"index", index},
              {"type", "function"}};
}

// --- the stream

namespace {

struct ChoiceStream {
  ChoiceStream(const ChatStreamContext& c)
      : decoder(c.skip_special_tokens), parser(c.output_syntax, c.reasoning_open, &c.tools) {}
  std::vector<std::uint32_t> token_ids;
  tokenizer::DecodeStream decoder;
  StreamingParser parser;
  std::vector<engine::TokenLogprobs> logprob_records;
  std::size_t logprobs_sent = 0;
  std::size_t reasoning_sent = 0;
  std::size_t content_sent = 0;
  std::size_t calls_sent = 0;
  std::size_t stop_scanned = 0;  // content bytes already searched for stop strings
  bool stop_hit = false;
  bool done = false;
  bool final_sent = false;
  bool length_flag = true;
};

class ChatStream final : public QueuedEventBody {
 public:
  ChatStream(ChatStreamContext context, std::vector<engine::EventReceiver> receivers)
      : c_(std::move(context)), rx_(std::move(receivers)) {
    prompt_tokens_ = c_.prompt_tokens;
    active_ = rx_.size();
    for (const auto& s : c_.stop) longest_stop_ = std::max(longest_stop_, s.size());
    // Opening: one role chunk per choice, in order.
    for (std::size_t i = 0; i < rx_.size(); ++i) {
      choices_.emplace_back(c_);
      send(i, json{{"role", "assistant"}}, std::nullopt, std::nullopt);
    }
  }

 private:
  bool advance(const http::Waker& waker) override {
    if (ending_ || active_ == 0) {
      finish();
      return true;
    }
    if (take_event()) return true;
    if (all_closed()) {
      ending_ = true;
      return true;
    }
    if (wakers_set_) return false;
    for (auto& r : rx_) {
      if (r.valid()) r.set_waker(waker);
    }
    wakers_set_ = true;
    return true;
  }

  void send(std::size_t index, json delta, std::optional<std::string_view> finish, std::optional<json> logprobs) {
    push_event(chat_chunk_json(c_.id, c_.model, c_.created, index, std::move(delta), finish, std::move(logprobs)));
  }

  // Every receiver found closed and drained.
  bool all_closed() const {
    return std::none_of(rx_.begin(), rx_.end(), [](const engine::EventReceiver& r) { return r.valid(); });
  }

  // One event from the next receiver that has one, taking turns.
  bool take_event() {
    for (std::size_t k = 0; k < rx_.size(); ++k) {
      const std::size_t i = (next_ + k) % rx_.size();
      if (!rx_[i].valid()) continue;
      auto r = rx_[i].try_recv();
      if (r.status == concurrency::RecvStatus::Closed) {
        rx_[i] = engine::EventReceiver();
        continue;
      }
      if (r.status != concurrency::RecvStatus::Value) continue;
      next_ = i + 1;
      on_event(i, std::move(*r.value));
      return true;
    }
    return false;
  }

  void retire(ChoiceStream& ch) {
    ch.done = true;
    if (active_ > 0) --active_;
  }

  void on_event(std::size_t i, engine::EngineEvent event) {
    ChoiceStream& ch = choices_[i];
    if (ch.done) return;
    if (auto* a = std::get_if<engine::AdmittedEvent>(&event)) {
      resume_ = std::max<std::uint64_t>(resume_, a->cached_tokens);
      prompt_tokens_ = std::max<std::uint64_t>(prompt_tokens_, a->prompt_tokens);
    } else if (auto* t = std::get_if<engine::TokenEvent>(&event)) {
      on_token(i, *t);
    } else if (auto* d = std::get_if<engine::DoneEvent>(&event)) {
      ch.length_flag = d->token_limit;
      retire(ch);
      c_.event_scope.record_engine_stats(d->stats);
    } else {
      const auto& e = std::get<engine::ErrorEvent>(event);
      common::log::warn(kTarget, "chat stream: engine error mid-generation",
                        {{"choice", static_cast<std::uint64_t>(i)}, {"error", e.message}});
      json error{{"error", {{"message", e.message}, {"type", "engine_error"}}}};
      push_event(json_record::to_json_text(error));
      ch.length_flag = false;
      retire(ch);
    }
  }

  // The pending log-probability entries of a choice, when asked for.
  std::optional<json> pending_logprobs(ChoiceStream& ch) {
    if (!c_.logprobs || ch.logprobs_sent >= ch.logprob_records.size()) return std::nullopt;
    const std::size_t from = ch.logprobs_sent;
    const std::size_t to = std::min(ch.logprob_records.size(), ch.token_ids.size());
    if (from >= to) return std::nullopt;
    ch.logprobs_sent = to;
    return chat_logprobs_json(*c_.tokenizer, std::span(ch.token_ids).subspan(from, to - from),
                              std::span(ch.logprob_records).subspan(from, to - from));
  }

  std::size_t calls_of(const ParsedOutput& p) const {
    return c_.single_tool_call ? std::min<std::size_t>(p.tool_calls.size(), 1) : p.tool_calls.size();
  }

  void send_reasoning(std::size_t i, ChoiceStream& ch, std::string_view reasoning, std::size_t end) {
    ch.reasoning_sent = char_boundary_at_or_after(reasoning, ch.reasoning_sent);
    if (ch.reasoning_sent >= end) return;
    send(i, json{{"reasoning_content", std::string(reasoning.substr(ch.reasoning_sent, end - ch.reasoning_sent))}},
         std::nullopt, pending_logprobs(ch));
    ch.reasoning_sent = end;
  }

  void send_content(std::size_t i, ChoiceStream& ch, std::string_view content, std::size_t end) {
    end = char_boundary_at_or_before(content, end);
    ch.content_sent = char_boundary_at_or_after(content, ch.content_sent);
    if (ch.content_sent >= end) return;
    send(i, json{{"content", std::string(content.substr(ch.content_sent, end - ch.content_sent))}}, std::nullopt,
         pending_logprobs(ch));
    ch.content_sent = end;
  }

  void on_token(std::size_t i, const engine::TokenEvent& t) {
    ChoiceStream& ch = choices_[i];
    ch.token_ids.push_back(t.token);
    if (t.logprobs) ch.logprob_records.push_back(*t.logprobs);
    const std::string text = ch.decoder.step(*c_.tokenizer, t.token);
    const ParsedOutput& parsed = ch.parser.update(text);

    if (parsed.reasoning) {
      const std::string_view reasoning = *parsed.reasoning;
      send_reasoning(i, ch, reasoning, holdback_end(reasoning, reasoning_markers(c_.output_syntax), {}));
    }
    const std::size_t callable = std::min(calls_of(parsed), parsed.complete_calls);
    while (ch.calls_sent < callable) {
      send(i, json{{"tool_calls", json::array({tool_call_delta(parsed.tool_calls[ch.calls_sent], ch.calls_sent)})}},
           std::nullopt, pending_logprobs(ch));
      ++ch.calls_sent;
    }
    bool stop_found = false;
    if (parsed.content) {
      const std::string_view content = *parsed.content;
      // A stop string seen in a shorter content would have ended the choice,
      // so only the tail the new text could complete is searched.
      const std::size_t from =
          ch.stop_scanned + 1 > longest_stop_ && ch.stop_scanned <= content.size() ? ch.stop_scanned + 1 - longest_stop_ : 0;
      const std::size_t cut = find_stop(content, c_.stop, from);
      ch.stop_scanned = content.size();
      stop_found = cut != std::string_view::npos;
      const std::size_t end = stop_found ? cut : holdback_end(content, content_markers(c_.output_syntax), c_.stop);
      send_content(i, ch, content, end);
    }
    if (stop_found) {
      ch.stop_hit = true;
      ch.length_flag = false;
      retire(ch);
      send(i, json::object(), "stop", std::nullopt);
      ch.final_sent = true;
      if (rx_.size() == 1) ending_ = true;
    }
  }

  void finish() {
    ending_ = false;
    end_stream();
    // Nothing more is read: the engine frees the slots of choices that a
    // stop string ended once it finds their receivers gone.
    rx_.clear();
    std::uint64_t completion_tokens = 0;
    for (std::size_t i = 0; i < choices_.size(); ++i) {
      ChoiceStream& ch = choices_[i];
      completion_tokens += ch.token_ids.size();
      if (ch.final_sent) {
        c_.event_scope.push_finish_reason("stop");
        continue;
      }
      ParsedOutput parsed = parse_choice_output(c_, ch.token_ids);
      if (parsed.reasoning) send_reasoning(i, ch, *parsed.reasoning, parsed.reasoning->size());
      if (parsed.content) {
        auto [kept, hit] = truncate_at_stop(*parsed.content, c_.stop);
        if (hit) ch.stop_hit = true;
        send_content(i, ch, kept, kept.size());
      }
      const std::size_t calls = calls_of(parsed);
      std::string_view reason = "stop";
      if (calls > 0) {
        reason = ch.stop_hit ? "stop" : "tool_calls";
      } else if (!ch.stop_hit && ch.length_flag) {
        reason = "length";
      }
      if (!ch.stop_hit && ch.calls_sent < calls) {
        json deltas = json::array();
        for (std::size_t k = ch.calls_sent; k < calls; ++k) deltas.push_back(tool_call_delta(parsed.tool_calls[k], k));
        send(i, json{{"tool_calls", std::move(deltas)}}, std::nullopt, pending_logprobs(ch));
        ch.calls_sent = calls;
      }
      c_.event_scope.push_finish_reason(reason);
      send(i, json::object(), reason, std::nullopt);
    }
    c_.event_scope.set_usage(prompt_tokens_, completion_tokens);
    c_.event_scope.set_prefix_resume_pos(resume_);
    const std::uint64_t media = prompt_tokens_ > c_.text_tokens ? prompt_tokens_ - c_.text_tokens : 0;
    push_event(usage_chunk_json("chat.completion.chunk", c_.id, c_.model, c_.created, prompt_tokens_,
                                completion_tokens,
                                engine::usage_details(prompt_tokens_, resume_, media, c_.media_is_audio)));
    push_event("[DONE]");
  }

  ChatStreamContext c_;
  std::vector<engine::EventReceiver> rx_;
  std::vector<ChoiceStream> choices_;
  std::uint64_t prompt_tokens_ = 0;
  std::uint64_t resume_ = 0;
  std::size_t active_ = 0;
  std::size_t next_ = 0;
  std::size_t longest_stop_ = 0;
  bool wakers_set_ = false;
  bool ending_ = false;
};

}  // namespace

std::unique_ptr<http::Body> chat_stream(ChatStreamContext context, std::vector<engine::EventReceiver> receivers) {
  return std::make_unique<ChatStream>(std::move(context), std::move(receivers));
}

}  // namespace quillet::runner
