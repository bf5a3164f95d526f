// JSON grammars for constrained decoding: a strict compiler for response
// schemas, a lenient one for tool arguments, and the byte-level pushdown
// scanner that checks output against a grammar.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillet::runner::constrained {

enum class JsonNodeKind : std::uint8_t {
  AnyNode = 0,
  ObjectNode = 1,
  LaxObjectNode = 2,
  ArrayNode = 3,
  StringNode = 4,
  EnumNode = 5,
  NumberNode = 6,
  IntegerNode = 7,
  BooleanNode = 8,
  NullNode = 9,
};

struct JsonProperty {
  std::string key;
  std::uint32_t node = 0;
  bool required = true;
};

struct JsonNode {
  JsonNodeKind kind = JsonNodeKind::AnyNode;
  // ObjectNode: in emission order; LaxObjectNode: ascending key order.
  std::vector<JsonProperty> properties;
  std::uint32_t item = 0;            // ArrayNode
  std::vector<std::string> values;   // EnumNode, sorted so that live candidates form a range
};

struct JsonGrammar {
  std::vector<JsonNode> nodes;
  std::uint32_t root = 0;
};

// `response_format.json_schema.schema` in the strict structured-output subset.
std::expected<std::shared_ptr<const JsonGrammar>, std::string> compile_response_format_schema(
    const nlohmann::ordered_json& schema);
// Any JSON value (`response_format` "json_object").
std::shared_ptr<const JsonGrammar> json_object_grammar();

// Lenient compilation into an existing node list; never fails.
std::uint32_t compile_lenient_node(std::vector<JsonNode>& nodes, const nlohmann::ordered_json& schema);
// An arguments object from `properties` and `required` (either may be null).
// `depth` is the nesting of the object in the schema: past 128 levels a
// value compiles to any JSON, so no schema can recurse without end.
std::uint32_t compile_lenient_object(std::vector<JsonNode>& nodes,
                                     const nlohmann::ordered_json* properties,
                                     const nlohmann::ordered_json* required, int depth = 0);

// Byte-level scanner. It refers to its grammar without owning it: the owner
// of the scanner keeps the grammar alive. Copies are cheap (the stack is
// inline up to a modest depth) so candidates are tested on copies.
class JsonScanner {
 public:
  enum class FrameKind : std::uint8_t { Value, Obj, ObjLax, Arr, AnyObj, AnyArr, Str, EnumStr, Num, Lit };
  struct Frame {
    FrameKind kind;
    std::uint8_t phase;  // object phase, string phase or number phase
    std::uint8_t flag;   // Arr/AnyArr: first; objects: empty object still allowed; Num: integer only
    std::uint8_t aux;    // Str/AnyObj key: \u digits due; Num: length
    std::uint32_t node;  // grammar node (AnyObj/AnyArr: the AnyNode of the members)
    std::uint32_t idx;   // Obj: property; ObjLax: key at Colon; EnumStr: range start; Lit: literal
    std::uint32_t pos;   // bytes matched (keys, enum strings, literals); AnyObj: key string phase
    std::uint32_t mask;  // ObjLax: emitted keys; EnumStr: range end
    std::uint32_t alive; // ObjLax: keys still matching
  };

  JsonScanner() = default;
  JsonScanner(const JsonGrammar* grammar, std::uint32_t node);
  explicit JsonScanner(const JsonGrammar* grammar) : JsonScanner(grammar, grammar->root) {}
  // Copies only the open frames: testing a candidate costs one such copy.
  JsonScanner(const JsonScanner& o)
      : grammar_(o.grammar_), big_(o.big_), size_(o.size_), ws_run_(o.ws_run_), complete_(o.complete_) {
    std::copy_n(o.small_.begin(), std::min<std::size_t>(size_, kInline), small_.begin());
  }
  JsonScanner& operator=(const JsonScanner& o) {
    if (this != &o) {
      grammar_ = o.grammar_;
      big_ = o.big_;
      size_ = o.size_;
      ws_run_ = o.ws_run_;
      complete_ = o.complete_;
      std::copy_n(o.small_.begin(), std::min<std::size_t>(size_, kInline), small_.begin());
    }
    return *this;
  }
  JsonScanner(JsonScanner&&) noexcept = default;
  JsonScanner& operator=(JsonScanner&&) noexcept = default;

  // Accepts or rejects one byte; a rejected byte leaves the state unchanged.
  bool feed(std::uint8_t byte);
  bool complete() const { return complete_; }
  // Exactly one frame open and it is a number that may end here.
  bool number_may_end() const;
  bool may_stop() const { return complete_ || number_may_end(); }
  // Inside a string body, where bytes other than '"', '\\' and controls
  // are accepted without any change of state.
  bool in_string_body() const {
    return size_ > 0 && at(size_ - 1).kind == FrameKind::Str && at(size_ - 1).phase == 0;
  }
  std::size_t depth() const { return size_; }

 private:
  static constexpr std::size_t kInline = 12;
  static constexpr std::size_t kMaxDepth = 256;

  Frame& top() { return at(size_ - 1); }
  Frame& at(std::size_t i) { return i < kInline ? small_[i] : big_[i - kInline]; }
  const Frame& at(std::size_t i) const { return i < kInline ? small_[i] : big_[i - kInline]; }
  bool push(const Frame& f);
  void pop();
  void close_top();
  bool step(std::uint8_t b);
  bool value_start(Frame& f, std::uint8_t b);

  const JsonGrammar* grammar_ = nullptr;
  std::array<Frame, kInline> small_;
  std::vector<Frame> big_;
  std::uint32_t size_ = 0;
  std::uint8_t ws_run_ = 0;
  bool complete_ = false;
};

}  // namespace quillet::runner::constrained
