// A Jinja template engine that renders chat templates as Python's Jinja2
// does with a default Environment (no autoescape, no trimming, the single
// trailing newline of the source dropped). Rendering is bounded: deep
// recursion, long loops and oversized output stop with an error, never a
// crash or a hang.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.hpp"

namespace quillet::jinja {

struct Error {
  enum class Kind : std::uint8_t { Syntax, Render, Limit };
  Kind kind = Kind::Render;
  std::string message;
  int line = 0;  // 1-based template line, 0 when unknown

  // "<message> (template line N)".
  std::string to_string() const;
};

struct Limits {
  std::uint64_t max_steps = 20'000'000;      // evaluation steps of one render
  std::uint64_t max_output = 64ull << 20;    // bytes of output and of any one string
  std::uint32_t max_call_depth = 200;        // nested macro / function calls
  std::uint32_t max_nesting = 200;           // parser nesting of blocks and expressions
  std::uint64_t max_range = 1'000'000;       // elements of one range()
  // Bytes of all the strings and list or dict slots one render builds, in
  // total: memory (and the work of filling it) stays bounded even where the
  // values are freed again.
  std::uint64_t max_memory = 512ull << 20;
};

// Hook for method calls on values: return a value to handle the call, an
// error text to fail, or nullopt to fall back to the Python-compatible
// string, list and mapping methods.
using MethodHook = std::function<std::optional<std::expected<Value, std::string>>(
    const Value& receiver, std::string_view method, const CallArgs& args)>;

struct Environment {
  std::map<std::string, Value, std::less<>> globals;
  MethodHook method_hook;
  Limits limits;

  void add_function(std::string name, Function fn) {
    globals[name] = Value::function(name, std::move(fn));
  }
};

using Context = std::map<std::string, Value, std::less<>>;

class Template {
 public:
  // Parses the source; a syntax error carries the line where it was found.
  static std::expected<Template, Error> compile(std::string_view source,
                                                const Limits& limits = {});

  std::expected<std::string, Error> render(const Environment& env, const Context& ctx) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quillet::jinja
