// libFuzzer target: the JSON-schema and tool grammars. The input is a JSON
// document (a response schema or a tools list), a NUL byte, then output
// bytes fed to the compiled grammar. The first byte picks what is compiled.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runner/constrained/json_grammar.hpp"
#include "runner/constrained/tool_grammar.hpp"

namespace rc = quillet::runner::constrained;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  std::string_view doc = rest.substr(0, nul);
  std::string_view output = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  auto json = nlohmann::ordered_json::parse(doc, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  if (mode % 3 == 0) {
    auto g = rc::compile_response_format_schema(json);
    if (!g) return 0;
    rc::JsonScanner scanner(g->get());
    for (char c : output) (void)scanner.feed(static_cast<std::uint8_t>(c));
    (void)scanner.may_stop();
    return 0;
  }
  if (mode % 3 == 1) {
    rc::JsonGrammar g;
    g.root = rc::compile_lenient_node(g.nodes, json);
    rc::JsonScanner scanner(&g);
    for (char c : output) (void)scanner.feed(static_cast<std::uint8_t>(c));
    return 0;
  }
  const auto markup = static_cast<rc::ToolMarkup>((mode / 3) % 4);
  std::optional<std::string> forced;
  if (mode & 0x80) forced = "f";
  auto g = rc::compile_tool_grammar(json, forced, markup);
  if (!g) return 0;
  // The starts the constraint machine uses: the bare call only exists in the
  // JSON markup, the invoke-block markup starts at its channel.
  const bool alt_start = mode & 0x40;
  rc::MarkupState state = markup == rc::ToolMarkup::Json && alt_start ? rc::bare_call_state(**g)
                          : markup == rc::ToolMarkup::InvokeBlock   ? rc::channel_state(**g, alt_start)
                                                                    : rc::call_header_state(**g);
  for (char c : output) (void)rc::feed_markup(**g, state, static_cast<std::uint8_t>(c));
  return 0;
}
