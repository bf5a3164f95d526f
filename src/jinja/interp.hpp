// Interpreter internals shared by the evaluator and the built-in filters,
// tests and methods.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jinja/ast.hpp"
#include "jinja/jinja.hpp"

namespace quillet::jinja::detail {

// Thrown inside a render; turned into an Error at the API boundary.
struct RenderError {
  std::string message;
  Error::Kind kind = Error::Kind::Render;
};

[[noreturn]] inline void raise(std::string msg) { throw RenderError{std::move(msg)}; }

struct Frame {
  std::unordered_map<std::string, Value> vars;
  std::shared_ptr<Frame> parent;
};

class Interp {
 public:
  Interp(const Environment& env, const Limits& limits)
      : env_(env), limits_(limits), stack_floor_(stack_floor()), outer_(current_) {
    current_ = this;
  }
  ~Interp() { current_ = outer_; }
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // The render running on this thread, for built-ins that count steps.
  static Interp* current() { return current_; }

  const Environment& env() const { return env_; }
  const Limits& limits() const { return limits_; }

  void step(std::uint64_t n = 1) {
    steps_ += n;
    if (steps_ > limits_.max_steps)
      throw RenderError{"template exceeded its evaluation step limit", Error::Kind::Limit};
  }
  // Work on text costs steps by its bytes, at the rate of its kind (bytes
  // per step): copies and byte searches; decoding character by character;
  // case and class lookups per character; one value built per character.
  // A step is some tens of nanoseconds of work whatever its kind, so the
  // step limit bounds a render's time, not just its node count.
  enum class Work : std::uint32_t { Copy = 64, Decode = 16, Transform = 4, PerChar = 1 };
  void charge_text(std::size_t bytes, Work w = Work::Copy) {
    step(bytes / static_cast<std::uint32_t>(w));
  }
  Value charged(Value v) {
    if (v.is_string()) charge_text(v.as_string().size());
    return v;
  }
  // Scanning a string or list (a method call on it, `in`) costs work by its
  // size too; mappings pay in their lookups.
  void charge_scan(const Value& v) {
    if (v.is_string()) charge_text(v.as_string().size());
    else if (v.is_list()) step(v.as_list()->items.size() / 16);
  }
  void charge_built(std::size_t bytes) {
    built_ += bytes;
    if (built_ > limits_.max_memory)
      throw RenderError{"template exceeded its memory limit", Error::Kind::Limit};
  }
  // Evaluation recurses along the template's nesting and its macro calls;
  // whatever the mix, it stops while the thread still has stack to spare.
  void check_stack() const {
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor_)
      throw RenderError{"template recursion too deep", Error::Kind::Limit};
  }
  void check_size(std::size_t n) const {
    if (n > limits_.max_output)
      throw RenderError{"template output exceeds the size limit", Error::Kind::Limit};
  }

  Value call(const Value& callee, const CallArgs& args);
  std::string render_body(const Body& body, const std::shared_ptr<Frame>& frame);
  void exec_body(const Body& body, const std::shared_ptr<Frame>& frame, std::string& out);
  Value eval(const Node& n, const std::shared_ptr<Frame>& frame);
  Value lookup(const std::string& name, const std::shared_ptr<Frame>& frame) const;

  int current_line = 0;
  std::uint32_t call_depth = 0;
  const Context* context = nullptr;

 private:
  void exec(const Node& n, const std::shared_ptr<Frame>& frame, std::string& out);
  void exec_for(const Node& n, const std::shared_ptr<Frame>& frame, std::string& out);
  void assign(const Node& target, const Value& v, const std::shared_ptr<Frame>& frame);
  Value make_macro(const Node& n, const std::shared_ptr<Frame>& frame, const Node* caller_body,
                   const std::shared_ptr<Frame>& caller_frame);
  CallArgs eval_args(const Node& n, const std::shared_ptr<Frame>& frame);

  const Environment& env_;
  const Limits& limits_;
  // Lowest stack address evaluation may reach (0: unknown, unchecked).
  static std::uintptr_t stack_floor();
  std::uintptr_t stack_floor_;

  std::uint64_t steps_ = 0;
  std::uint64_t built_ = 0;
  // Frames that macros close over live until the render ends; macros hold
  // them without owning them, so a frame holding its own macro is no cycle.
  std::vector<std::shared_ptr<Frame>> closures_;
  Interp* outer_;
  static thread_local Interp* current_;
};

// Charges text work to the render running on this thread, if any.
inline void charge_current(std::size_t bytes, Interp::Work w) {
  if (Interp* in = Interp::current()) in->charge_text(bytes, w);
}

// Built-ins (builtins.cpp).
Value get_attr(const Value& obj, const std::string& name);
Value get_item(const Value& obj, const Value& key);
Value slice_value(Interp& in, const Value& obj, const Value& start, const Value& stop,
                  const Value& step);
Value apply_filter(Interp& in, const std::string& name, const Value& v, const CallArgs& args);
bool apply_test(Interp& in, const std::string& name, const Value& v, const CallArgs& args);
Value binary_op(Interp& in, const std::string& op, const Value& a, const Value& b);
bool compare_op(const std::string& op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
// The values a for loop walks (dict keys, string characters, list items).
std::vector<Value> iterate(const Value& v);
Value builtin_global(Interp& in, const std::string& name);
// Refuses to put a container inside itself (directly or deeper).
void refuse_self_insert(const Value& inserted, const Value& container);
// Raises the undefined error of `v` when it is undefined.
void require_defined(const Value& v);

}  // namespace quillet::jinja::detail
