// Token constraints: what the engine asks at every sampling step of a
// request whose output must follow a tool-call markup or a JSON grammar.
// Each candidate token is tested by walking its text through a copy of the
// output machine; there are no precomputed masks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/token_constraint.hpp"
#include "runner/constrained/chat_template.hpp"
#include "runner/constrained/json_grammar.hpp"
#include "runner/constrained/tool_grammar.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillet::runner::constrained {

using tokenizer::TokenTextTable;

// The engine's constraint interface (allows, accept, stop_allowed), so a
// request's constraint moves into its engine request as it is.
class TokenConstraint : public engine::TokenConstraint {
 public:
  // No constrained span is open: every token is allowed right now.
  virtual bool unconstrained() const = 0;
};

// The byte machine behind a grammar gate.
class OutputMachine {
 public:
  struct Waiting {
    std::uint64_t matched1 = 0;
    std::uint64_t matched2 = 0;
    bool at_start = true;
  };
  struct AfterCall {};
  struct Json {
    JsonScanner scanner;
  };
  struct Markup {
    MarkupState inner;
  };
  struct Call {
    MarkupState inner;
  };
  using State = std::variant<AfterCall, Waiting, Json, Markup, Call>;

  static OutputMachine json(std::shared_ptr<const JsonGrammar> grammar);
  static OutputMachine tool_triggered(std::shared_ptr<const ToolGrammar> grammar, bool single_call);
  static OutputMachine tool_forced(std::shared_ptr<const ToolGrammar> grammar);

  bool feed(std::uint8_t byte) { return feed_state(state_, byte); }
  // Feeds a byte to `state` (a copy of this machine's state) under this
  // machine's grammar and triggers.
  bool feed_state(State& state, std::uint8_t byte) const;
  bool free_text() const {
    return std::holds_alternative<Waiting>(state_) || std::holds_alternative<AfterCall>(state_);
  }
  bool stop_allowed() const;
  const State& state() const { return state_; }
  // Free text whose next bytes `text` could complete a trigger: such a token
  // must also be a valid start of the call it opens.
  bool may_trigger(std::string_view text) const;

 private:
  State state_;
  std::shared_ptr<const ToolGrammar> tools_;
  std::shared_ptr<const JsonGrammar> json_;
  std::string_view trigger1_;
  std::optional<std::string_view> trigger2_;
  bool single_call_ = false;
};

enum class GateMode : std::uint8_t { Immediate = 0, AfterMarker = 1, NamedChannel = 2, AddressedMessage = 3 };

struct GateSpec {
  GateMode mode = GateMode::Immediate;
  std::uint32_t marker1 = 0;  // activation marker, or header-opening token
  std::uint32_t marker2 = 0;  // header-closing token
  bool collecting = false;    // AddressedMessage: a header is already open

  // Constrained from the first token.
  static GateSpec immediate() { return {}; }
  // Free until `marker` (say the reasoning closer) has been generated.
  static GateSpec after_marker(std::uint32_t marker) { return {GateMode::AfterMarker, marker, 0, false}; }
  // Constrained inside a channel named "final" (header between open and close).
  static GateSpec named_channel(std::uint32_t open, std::uint32_t close) {
    return {GateMode::NamedChannel, open, close, false};
  }
  // Constrained inside messages not addressed to=self; `header_open` when the
  // prompt ends inside a header.
  static GateSpec addressed_message(std::uint32_t open, std::uint32_t close, bool header_open) {
    return {GateMode::AddressedMessage, open, close, header_open};
  }
};

class GrammarGate final : public TokenConstraint {
 public:
  GrammarGate(OutputMachine machine, const GateSpec& gate, std::vector<std::uint32_t> allowed_specials,
              std::shared_ptr<const TokenTextTable> table);

  bool allows(std::uint32_t id) const override;
  void accept(std::uint32_t id) override;
  bool stop_allowed() const override;
  bool unconstrained() const override { return !active_ || machine_.free_text(); }

  bool active() const { return active_; }
  const OutputMachine& machine() const { return machine_; }

 private:
  bool is_allowed_special(std::uint32_t id) const;

  // Per-step cache of the machine after each possible first byte: most
  // candidates are decided by their first byte. Cleared by accept().
  mutable std::array<std::uint8_t, 256> first_status_{};  // 0 unknown, 1 refused, 2 accepted
  mutable std::vector<OutputMachine::State> first_state_;
  // The same for the first two bytes: status only (0 unknown, 1 refused, 2 accepted).
  mutable std::vector<std::uint8_t> second_status_;
  mutable bool cache_valid_ = false;

  std::vector<std::uint32_t> allowed_specials_;
  OutputMachine machine_;
  GateMode mode_;
  bool collecting_;
  std::uint32_t marker1_;
  std::uint32_t marker2_;
  std::string header_;
  std::shared_ptr<const TokenTextTable> table_;
  bool active_;
};

struct BudgetSpec {
  std::vector<std::uint32_t> forced_ids;
  std::uint64_t budget = 0;
  std::uint32_t end_id = 0;
  // Open and close texts of the nesting watch (forcing waits while open).
  std::optional<std::pair<std::string, std::string>> nesting;
};

class BudgetGate final : public TokenConstraint {
 public:
  enum class Phase : std::uint64_t { Free = 0, Forcing = 1, Ended = 2 };

  BudgetGate(const BudgetSpec& spec, std::unique_ptr<GrammarGate> inner,
             std::shared_ptr<const TokenTextTable> table);

  bool allows(std::uint32_t id) const override;
  void accept(std::uint32_t id) override;
  bool stop_allowed() const override;
  bool unconstrained() const override;

  Phase phase() const { return phase_; }
  std::uint64_t depth() const { return depth_; }

 private:
  Phase phase_ = Phase::Free;
  std::uint64_t position_ = 0;
  std::vector<std::uint32_t> forced_;
  std::string tail_;
  std::unique_ptr<GrammarGate> inner_;
  std::optional<std::pair<std::string, std::string>> nesting_;
  std::shared_ptr<const TokenTextTable> table_;
  std::uint64_t budget_;
  std::uint64_t counted_ = 0;
  std::uint64_t depth_ = 0;
  std::uint32_t end_id_;
};

// What a request constrains.
struct ConstraintSpec {
  struct None {};
  struct JsonAnswer {
    std::shared_ptr<const JsonGrammar> grammar;
  };
  struct ToolTriggered {
    std::shared_ptr<const ToolGrammar> grammar;
    bool single_call = false;
  };
  struct ToolFromStart {
    std::shared_ptr<const ToolGrammar> grammar;
  };
  std::variant<None, JsonAnswer, ToolTriggered, ToolFromStart> kind;
};

// Ids of the special tokens a MuseGlimmer call writes; empty for other families.
std::vector<std::uint32_t> allowed_specials_for(OutputFamily family, const tokenizer::Tokenizer& tokenizer);

// The request's constraint, or null when nothing is constrained.
std::unique_ptr<TokenConstraint> make_token_constraint(const ConstraintSpec& spec, const GateSpec& gate,
                                                       const std::optional<BudgetSpec>& budget,
                                                       std::vector<std::uint32_t> allowed_specials,
                                                       std::shared_ptr<const TokenTextTable> table);

}  // namespace quillet::runner::constrained
