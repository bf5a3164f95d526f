#pragma once
// What a chat template does with reasoning controls, learned at start-up by
// rendering it with probe messages and arguments and comparing the texts
// (model cards are not trusted for this): whether `enable_thinking` and
// `preserve_thinking` change the prompt, and which reasoning levels it
// takes under `reasoning_effort` or `reasoning_strength`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/constrained/chat_template.hpp"

namespace quillet::runner {

enum class LevelSource : std::uint8_t { Probed = 0, FamilyTable = 1, Assumed = 2 };

struct ReasoningProbe {
  std::vector<std::string> levels;
  std::optional<std::string> default_level;
  std::optional<std::string> level_key;  // "reasoning_effort" or "reasoning_strength"
  bool toggles_thinking = false;
  bool preserves_thinking = false;
  LevelSource level_source = LevelSource::Probed;
  bool operator==(const ReasoningProbe&) const = default;
};

// At most 20 renderings; never fails (a failed rendering equals nothing).
ReasoningProbe probe_reasoning(std::string_view chat_template, constrained::OutputFamily family,
                               const constrained::ChatTemplateOptions& options = {});

}  // namespace quillet::runner
