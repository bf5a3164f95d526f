// libFuzzer target: template compile and render. The input is the template
// source; the context holds values of every kind, shaped like a chat.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jinja/jinja.hpp"
#include "jinja/json.hpp"

namespace {

const quillet::jinja::Context& context() {
  static const quillet::jinja::Context ctx = [] {
    auto doc = nlohmann::ordered_json::parse(R"({
      "messages": [{"role": "system", "content": "Be brief."},
                   {"role": "user", "content": "Hi <think>x</think> \u00e9\ud83d\ude42"},
                   {"role": "assistant", "content": null, "tool_calls": [
                     {"type": "function", "function": {"name": "f", "arguments": {"a": [1, 2.5, true]}}}]},
                   {"role": "tool", "content": "42"}],
      "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}],
      "n": 3, "x": -1.5, "flag": true, "none": null, "s": "abc"})");
    quillet::jinja::Context c;
    for (const auto& [k, v] : doc.items()) c[k] = *quillet::jinja::from_json(v);
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::jinja;
  // Small limits keep every run short; hostile work must end at them.
  Limits limits;
  limits.max_steps = 200'000;
  limits.max_output = 1 << 20;
  limits.max_memory = 16 << 20;
  auto t = Template::compile(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!t) {
    (void)t.error().to_string();
    return 0;
  }
  Environment env;
  env.limits = limits;
  env.add_function("f", [](const CallArgs& a) -> std::expected<Value, std::string> {
    if (a.positional.empty()) return std::unexpected("f needs an argument");
    return a.positional[0];
  });
  auto r = t->render(env, context());
  if (r && r->size() > limits.max_output) __builtin_trap();
  if (!r) (void)r.error().to_string();
  return 0;
}
