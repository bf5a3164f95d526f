// The addressed-message format: "<|start|>" header "<|message|>" body, with
// reasoning to `self`, the answer to `user` and tool calls as invoke blocks.
#include "common/ascii.hpp"
#include "tokenizer/parsers/json_text.hpp"
#include "tokenizer/parsers/output_parser.hpp"

#include <algorithm>

namespace quillet::tokenizer::parsers {

namespace {

using detail::compact;
using detail::find_from;
using detail::MarkerFinder;

constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kEom = "<|eom|>";
constexpr std::string_view kEot = "<|eot|>";
constexpr std::string_view kInvoke = "<atem:invoke name=\"";
constexpr std::string_view kInvokeEnd = "</atem:invoke>";
constexpr std::string_view kParam = "<atem:parameter name=\"";
constexpr std::string_view kParamEnd = "</atem:parameter>";
constexpr std::string_view kNameClose = "\">";
// "<|message|>" must begin within this many bytes of a header's start.
constexpr std::size_t kHeaderReach = 97;

// The markers of one text, searched from positions that only grow.
struct Markers {
  explicit Markers(std::string_view text)
      : size(text.size()), eom(text, kEom), eot(text, kEot), start(text, kStart), message(text, kMessage) {}

  // Earliest "<|eom|>", "<|eot|>" or "<|start|>" at or after `from`, or the
  // end of the text.
  std::size_t terminator(std::size_t from) {
    return std::min({size, eom.next(from), eot.next(from), start.next(from)});
  }

  std::size_t size;
  MarkerFinder eom, eot, start, message;
};

void add_piece(std::string& to, std::string_view piece) {
  if (piece.empty()) return;
  if (!to.empty()) to.push_back('\n');
  to.append(piece);
}

bool has_whitespace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (unicode::is_whitespace(unicode::next_cp(s, pos))) return true;
  }
  return false;
}

std::size_t word_count(std::string_view s) {
  std::size_t words = 0, pos = 0;
  bool in_word = false;
  while (pos < s.size()) {
    bool ws = unicode::is_whitespace(unicode::next_cp(s, pos));
    if (!ws && !in_word) ++words;
    in_word = !ws;
  }
  return words;
}

// Invoke blocks of one body; returns how many calls were added.
std::size_t parse_invokes(std::string_view body, const ToolParamIndex& index, ParsedOutput& out) {
  std::size_t added = 0;
  std::size_t pos = 0;
  while (true) {
    auto open = find_from(body, kInvoke, pos);
    if (open == std::string_view::npos) break;
    std::size_t name_start = open + kInvoke.size();
    auto close = find_from(body, kNameClose, name_start);
    if (close == std::string_view::npos) break;
    std::string name(unicode::trim(body.substr(name_start, close - name_start)));
    if (name.empty()) break;
    std::size_t inner_start = close + kNameClose.size();
    auto end = find_from(body, kInvokeEnd, inner_start);
    bool complete = end != std::string_view::npos;
    std::string_view inner = body.substr(inner_start, (complete ? end : body.size()) - inner_start);

    const std::map<std::string, bool>* params = nullptr;
    if (auto t = index.find(name); t != index.end()) params = &t->second;
    nlohmann::json args = nlohmann::json::object();
    std::size_t ppos = 0;
    while (true) {
      auto popen = find_from(inner, kParam, ppos);
      if (popen == std::string_view::npos) break;
      std::size_t pname_start = popen + kParam.size();
      auto pclose = find_from(inner, kNameClose, pname_start);
      if (pclose == std::string_view::npos) break;
      std::string pname(unicode::trim(inner.substr(pname_start, pclose - pname_start)));
      std::size_t vstart = pclose + kNameClose.size();
      auto vend = find_from(inner, kParamEnd, vstart);
      if (vend == std::string_view::npos) break;
      bool is_string = false;
      if (params) {
        if (auto p = params->find(pname); p != params->end()) is_string = p->second;
      }
      args[pname] = parse_argument_value(inner.substr(vstart, vend - vstart), is_string);
      ppos = vend + kParamEnd.size();
    }
    out.tool_calls.push_back(ParsedToolCall{std::move(name), compact(args)});
    ++added;
    if (!complete) break;
    out.complete_calls = out.tool_calls.size();
    pos = end + kInvokeEnd.size();
  }
  return added;
}

}  // namespace

ParsedOutput parse_muse_glimmer_output(std::string_view text, bool starts_in_reasoning,
                                       const std::optional<ToolParamIndex>& index) {
  ParsedOutput out;
  std::string answer, reasoning;
  Markers markers(text);
  std::size_t pos = 0;
  bool expect_start = false;
  if (starts_in_reasoning) {
    std::size_t t = markers.terminator(0);
    add_piece(reasoning, unicode::trim(text.substr(0, t)));
    pos = t;
    expect_start = true;
  }
  while (true) {
    if (expect_start) {
      auto s = markers.start.next(pos);
      if (s == std::string_view::npos) break;
      pos = s + kStart.size();
    }
    std::string_view rest = text.substr(pos);
    const std::size_t message_at = markers.message.next(pos);
    const std::size_t m = message_at == std::string_view::npos ? message_at : message_at - pos;
    bool in_reach = m != std::string_view::npos && m < kHeaderReach;
    std::size_t next;  // absolute position of the terminator to continue at
    if (expect_start && rest.size() >= kHeaderReach && !in_reach) {
      // Not a message: text up to its terminator is answer text.
      next = markers.terminator(pos);
      add_piece(answer, unicode::trim(text.substr(pos, next - pos)));
    } else if (in_reach) {
      std::string_view header = unicode::trim(rest.substr(0, m));
      std::string_view role = header, recipient;
      bool has_recipient = false, ok = true;
      if (auto to = header.find("to="); to != std::string_view::npos) {
        has_recipient = true;
        role = unicode::trim(header.substr(0, to));
        recipient = unicode::trim(header.substr(to + 3));
        ok = !recipient.empty() && !has_whitespace(recipient);
      } else {
        ok = word_count(role) <= 1;
      }
      ok = ok && (role.empty() || common::ascii_iequals(role, "assistant"));
      if (!ok) {
        if (!expect_start) add_piece(answer, rest);
        break;
      }
      std::size_t body_start = pos + m + kMessage.size();
      next = markers.terminator(body_start);
      std::string_view body = text.substr(body_start, next - body_start);
      if (has_recipient && recipient == "self") {
        add_piece(reasoning, unicode::trim(body));
      } else if (!has_recipient || recipient == "user") {
        add_piece(answer, unicode::trim(body));
      } else if (!index || parse_invokes(body, *index, out) == 0) {
        add_piece(answer, unicode::trim(body));
      }
    } else {
      if (!expect_start) {
        std::string_view lead = unicode::trim_start(rest);
        bool header_in_progress = lead.empty() || std::string_view("to=").starts_with(lead) ||
                                  (lead.starts_with("to=") && !has_whitespace(lead));
        if (!header_in_progress) add_piece(answer, rest);
      }
      break;
    }
    pos = next;
    if (text.size() - pos > 6) {
      std::string_view at = text.substr(pos, 7);
      if (at == kEom || at == kEot) pos += 7;
    }
    if (pos >= text.size()) break;
    expect_start = true;
  }
  if (!answer.empty()) out.content = std::move(answer);
  if (!reasoning.empty()) out.reasoning = std::move(reasoning);
  return out;
}

}  // namespace quillet::tokenizer::parsers
