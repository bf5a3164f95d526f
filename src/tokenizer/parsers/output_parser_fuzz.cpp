// libFuzzer target: the model output parsers. The first byte picks the
// family and the flags; the second a cut point; the rest is the output text.
// Streaming parses the text so far again as it grows, so the calls a prefix
// of Harmony or tool-call blocks reports as complete must be the same calls
// in the whole text. (In the families with reasoning blocks a later
// "</think>" turns what came before into reasoning: no such rule there.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tokenizer/parsers/output_parser.hpp"

namespace {

using namespace quillet::tokenizer::parsers;

const std::optional<ToolParamIndex>& index() {
  static const std::optional<ToolParamIndex> idx = index_tools_by_name(nlohmann::json::parse(R"([
    {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
      "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}}}},
    {"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}])"));
  return idx;
}

ParsedOutput parse(std::uint8_t mode, std::string_view text) {
  const bool flag = (mode >> 3) & 1;
  switch (mode & 7) {
    case 0: return parse_harmony(text, flag);
    case 1: return parse_muse_glimmer_output(text, flag, index());
    case 2: {
      ParsedOutput out;
      (void)extract_xml_tool_calls(index(), text, out);
      return out;
    }
    default:
      return parse_tool_calls_from_text(static_cast<OutputFamily>((mode & 7) - 3 + ((mode >> 4) & 3)),
                                        text, flag, index());
  }
}

void check(const ParsedOutput& p) {
  if (p.complete_calls > p.tool_calls.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  ParsedOutput whole = parse(mode, text);
  check(whole);
  if ((mode & 7) != 0 && (mode & 7) != 2) return 0;
  const std::size_t cut = text.size() * data[1] / 255;
  ParsedOutput prefix = parse(mode, text.substr(0, cut));
  check(prefix);
  for (std::size_t i = 0; i < prefix.complete_calls; ++i) {
    if (i < whole.tool_calls.size() && prefix.tool_calls[i] == whole.tool_calls[i]) continue;
    std::fprintf(stderr, "complete call %zu of the first %zu bytes changed in the whole text:\n", i, cut);
    for (const auto* p : {&prefix, &whole})
      for (const auto& c : p->tool_calls) std::fprintf(stderr, "  %s %s\n", c.name.c_str(), c.arguments.c_str());
    __builtin_trap();
  }
  return 0;
}
