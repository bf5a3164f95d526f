#include "runner/reasoning_probe.hpp"

#include <nlohmann/json.hpp>

namespace quillet::runner {

namespace {

using Json = nlohmann::ordered_json;
using Rendering = std::optional<std::string>;

constexpr std::string_view kInvalidLevel = "quillet-probe-not-a-real-level";
constexpr std::string_view kCandidates[] = {"minimal", "low", "medium", "high", "xhigh", "max"};

bool same(const Rendering& a, const Rendering& b) { return a && b && *a == *b; }

struct Prober {
  std::string_view source;
  const constrained::ChatTemplateOptions& options;

  Rendering render(const Json& messages, const Json& kwargs) const {
    auto r = constrained::render_chat_template(source, messages, nullptr, &kwargs, options);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  Rendering probe(const Json& kwargs) const {
    return render(Json::array({Json{{"role", "user"}, {"content", "probe"}}}), kwargs);
  }
  Rendering with_level(std::string_view key, std::string_view level) const {
    Json kwargs{{"enable_thinking", true}};
    kwargs[std::string(key)] = std::string(level);
    return probe(kwargs);
  }
  Rendering history(bool preserve) const {
    Json messages = Json::array({Json{{"role", "user"}, {"content", "probe"}},
                                 Json{{"role", "assistant"},
                                      {"content", "answer"},
                                      {"reasoning_content", "quillet-probe-prior-thinking"}},
                                 Json{{"role", "user"}, {"content", "again"}}});
    return render(messages, Json{{"enable_thinking", true}, {"preserve_thinking", preserve}});
  }
};

std::vector<std::string> list(std::initializer_list<std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

ReasoningProbe probe_reasoning(std::string_view chat_template, constrained::OutputFamily family,
                               const constrained::ChatTemplateOptions& options) {
  const Prober p{chat_template, options};
  ReasoningProbe out;
  const Rendering a = p.probe(Json{{"enable_thinking", true}});
  const Rendering b = p.probe(Json{{"enable_thinking", false}});
  out.toggles_thinking = a && b && *a != *b;
  const Rendering p1 = p.history(true);
  const Rendering p0 = p.history(false);
  out.preserves_thinking = p1 && p0 && *p1 != *p0;
  const ReasoningProbe flags_only = out;
  if (!a) return flags_only;

  for (std::string_view key : {"reasoning_effort", "reasoning_strength"}) {
    const Rendering j = p.with_level(key, kInvalidLevel);
    const Rendering k = p.with_level(key, "low");
    if (!j) {
      // Invalid levels are refused: every candidate is tried; candidates that
      // render alike share the first one's place under the last one's name.
      std::vector<std::pair<std::string, std::string>> entries;  // rendering, name
      for (std::string_view candidate : kCandidates) {
        const Rendering r = p.with_level(key, candidate);
        if (!r) continue;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == *r; });
        if (it != entries.end()) it->second = std::string(candidate);
        else entries.emplace_back(*r, std::string(candidate));
      }
      if (entries.empty()) return flags_only;
      for (auto& e : entries) out.levels.push_back(std::move(e.second));
      out.level_source = LevelSource::Probed;
    } else if (same(j, a) && same(k, a)) {
      continue;
    } else if (family == constrained::OutputFamily::GptOss && key == "reasoning_effort") {
      out.levels = list({"low", "medium", "high"});
      out.level_source = LevelSource::FamilyTable;
    } else if (family == constrained::OutputFamily::MuseGlimmer && key == "reasoning_strength") {
      out.levels = list({"low", "medium", "high", "xhigh"});
      out.level_source = LevelSource::FamilyTable;
    } else {
      out.levels = list({"low", "medium", "high"});
      out.level_source = LevelSource::Assumed;
    }
    out.level_key = std::string(key);
    for (const auto& level : out.levels) {
      if (same(p.with_level(key, level), a)) {
        out.default_level = level;
        break;
      }
    }
    return out;
  }
  return flags_only;
}

}  // namespace quillet::runner
