#include "runner/reasoning_probe.hpp"

#include <gtest/gtest.h>

namespace quillet::runner {
namespace {

using constrained::OutputFamily;

const std::string kHead = "{% for m in messages %}{{ m.role }}:{{ m.content }}\n{% endfor %}";

TEST(ReasoningProbe, TemplatesAndWhatTheyTake) {
  struct Row {
    std::string name;
    std::string tail;
    OutputFamily family;
    ReasoningProbe want;
  };
  const std::string strict_effort =
      "{% if reasoning_effort is defined %}{% if reasoning_effort not in ['low','medium','high'] %}"
      "{{ raise_exception('bad level') }}{% endif %}effort={{ reasoning_effort }}{% else %}effort=medium{% endif %}";
  const std::string aliased = "{% if reasoning_effort is defined %}{% if reasoning_effort not in "
                              "['minimal','low','high'] %}{{ raise_exception('bad') }}{% endif %}"
                              "{% if reasoning_effort == 'minimal' %}e=low{% else %}e={{ reasoning_effort }}{% endif %}"
                              "{% endif %}";
  const std::vector<Row> rows = {
      {"ignores everything", "", OutputFamily::Other, {}},
      {"toggle",
       "{% if enable_thinking %}<think>{% endif %}{% if preserve_thinking %}[kept]{% endif %}",
       OutputFamily::Qwen,
       {{}, std::nullopt, std::nullopt, true, true, LevelSource::Probed}},
      {"strict effort",
       strict_effort,
       OutputFamily::Other,
       {{"low", "medium", "high"}, "medium", "reasoning_effort", false, false, LevelSource::Probed}},
      {"identical levels share one entry",
       aliased,
       OutputFamily::Other,
       {{"low", "high"}, std::nullopt, "reasoning_effort", false, false, LevelSource::Probed}},
      {"prints any effort, harmony",
       "{% if reasoning_effort is defined %}e={{ reasoning_effort }}{% endif %}",
       OutputFamily::GptOss,
       {{"low", "medium", "high"}, std::nullopt, "reasoning_effort", false, false, LevelSource::FamilyTable}},
      {"prints any effort, other family",
       "{% if reasoning_effort is defined %}e={{ reasoning_effort }}{% endif %}",
       OutputFamily::Other,
       {{"low", "medium", "high"}, std::nullopt, "reasoning_effort", false, false, LevelSource::Assumed}},
      {"strength only",
       "{% if reasoning_strength is defined %}s={{ reasoning_strength }}{% endif %}",
       OutputFamily::MuseGlimmer,
       {{"low", "medium", "high", "xhigh"}, std::nullopt, "reasoning_strength", false, false,
        LevelSource::FamilyTable}},
      {"rejects every level",
       "{% if reasoning_effort is defined %}{{ raise_exception('no') }}{% endif %}",
       OutputFamily::Other,
       {{}, std::nullopt, std::nullopt, false, false, LevelSource::Probed}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(probe_reasoning(kHead + row.tail, row.family), row.want) << row.name;
  }
  // A template that fails with thinking on: the empty probe, the history flag
  // still from its own renderings.
  const auto failing = probe_reasoning("{% if enable_thinking %}{{ raise_exception('x') }}{% endif %}" + kHead,
                                       OutputFamily::Other);
  EXPECT_EQ(failing, ReasoningProbe{});
}

}  // namespace
}  // namespace quillet::runner
