#include "runner/model_listing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/display.hpp"
#include "runner/chat/media_pairing.hpp"
#include "runner/chat/reasoning_controls.hpp"
#include "runner/filters.hpp"
#include "runner/live_settings.hpp"
#include "runner/main_model.hpp"
#include "runner/records/responses.hpp"
#include "runner/sampling_report.hpp"
#include "runner/server_state.hpp"
#include "runner/version.hpp"

namespace quillet::runner {

namespace {

// Assembled objects keep their keys sorted; the records keep declared order.
using Json = nlohmann::json;

std::vector<std::string> base_parameters() {
  return {"chat_template_kwargs", "frequency_penalty", "ignore_eos", "logit_bias",  "logprobs",
          "max_tokens",           "min_p",             "n",          "parallel_tool_calls", "presence_penalty",
          "repeat_last_n",        "repeat_penalty",    "response_format", "seed",   "stop",
          "stream",               "stream_options",    "temperature", "tool_choice", "tools",
          "top_k",                "top_p"};
}

Json deepseek_ocr_capability() {
  return Json{{"modes", {"document", "multipage", "free", "layout", "figure"}},
              {"crop", {"auto", "gundam", "base"}},
              {"grounding", true}};
}

Json paddleocr_capability() {
  return Json{{"modes", {"ocr", "table", "formula", "chart", "spotting", "seal"}},
              {"crop", Json::array()},
              {"grounding", false}};
}

std::optional<Json> ocr_capability(const MainModel& m) {
  if (m.deepseek_ocr) return deepseek_ocr_capability();
  if (m.paddle_ocr) return paddleocr_capability();
  return std::nullopt;
}

// The main model's language detection (audio models only).
std::optional<Json> main_language_detection(const MainModel& m) {
  if (!m.audio_input) return std::nullopt;
  return Json{{"supported", m.audio_kind == 1}, {"probabilities", false}, {"hints", false}, {"languages", Json::array()}};
}

records::ModelCard entry_head(const std::string& id) {
  records::ModelCard card;
  card.id = id;
  card.owned_by = "quillet";
  return card;
}

records::ModelCard main_entry(const ServerState& state, const MainModel& m, const RequestFilters& filters) {
  records::ModelCard e = entry_head(m.served_name);
  e.vision = m.image_input;
  // No served family records image-input limits or task tags yet, so
  // `vision_budget` and `task_tags` stay out.
  std::vector<std::string> inputs{"text"};
  if (m.image_input) inputs.emplace_back("image");
  if (m.audio_input) inputs.emplace_back("audio");
  std::string modality;
  for (const auto& i : inputs) modality += (modality.empty() ? "" : "+") + i;
  Json caps{{"function_calling", true},
            {"vision", m.image_input},
            {"document_parser", m.ocr_model},
            {"transcription", m.audio_input},
            {"timestamp_granularities", m.speech_plus ? Json::array({"word"}) : Json::array()}};
  if (auto ld = main_language_detection(m)) caps["language_detection"] = *ld;
  std::vector<std::string> params = base_parameters();
  const ReasoningProbe& r = m.reasoning;
  if (r.level_key || r.toggles_thinking) params.emplace_back("reasoning_effort");
  if (!r.levels.empty()) {
    caps["reasoning_effort"] = Json{{"levels", r.levels},
                                    {"default", r.default_level ? Json(*r.default_level) : Json(nullptr)},
                                    {"off", r.toggles_thinking}};
  }
  caps["thinking_budget"] = thinking_budget_supported(m);
  if (auto ocr = ocr_capability(m)) {
    params.emplace_back("ocr");
    caps["ocr"] = *ocr;
  }
  std::stable_sort(params.begin(), params.end());
  e.architecture = Json{{"input_modalities", inputs}, {"output_modalities", {"text"}}, {"modality", modality + "->text"}};
  e.capabilities = std::move(caps);
  e.supported_parameters = std::move(params);
  e.context_length = state.max_ctx;
  if (!filters.aliases.empty()) e.aliases = filters.aliases;
  return e;
}

records::ModelCard role_entry(const std::string& id, Json architecture, Json caps, std::vector<std::string> params,
                              std::uint64_t context) {
  records::ModelCard e = entry_head(id);
  e.architecture = std::move(architecture);
  e.capabilities = std::move(caps);
  e.supported_parameters = std::move(params);
  e.context_length = context;
  return e;
}

// A 32-bit value as the double its shortest text reads back as; null when
// not finite.
Json f32_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return std::stod(common::float_display(v));
}

}  // namespace

bool thinking_budget_supported(const MainModel& m) {
  if (!m.reasoning.level_key && !m.reasoning.toggles_thinking) return false;
  const auto marker = chat::reasoning_closing_marker(m.template_family);
  return marker && m.tokenizer && m.tokenizer->token_to_id(*marker).has_value();
}

std::optional<double> max_audio_clip_seconds(std::uint8_t front_end, std::uint64_t budget) {
  if (front_end == 0 || budget == 0) return std::nullopt;
  // Token counts grow with the clip: find the most samples that still fit.
  std::uint64_t lo = 0, hi = 1;
  while (hi < (1ull << 40) && chat::audio_tokens(front_end, hi) <= budget) hi *= 2;
  if (chat::audio_tokens(front_end, lo) > budget) return std::nullopt;
  while (lo + 1 < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (chat::audio_tokens(front_end, mid) <= budget ? lo : hi) = mid;
  }
  return static_cast<double>(lo) / 16000.0;
}

std::string model_list_json(const ServerState& state, const MainModel* main) {
  const RequestFilters& filters = *state.filters;
  records::ModelList list;
  auto& data = list.data;
  if (main) {
    data.push_back(main_entry(state, *main, filters));
    for (const auto& [name, params] : filters.variants) {
      records::ModelCard v = entry_head(main->served_name + ":" + name);
      v.variant_of = main->served_name;
      v.params = params.is_object() ? params : Json::object();
      data.push_back(std::move(v));
    }
  }
  // The side roles report their names only: no encoder, speech-to-text or
  // aligner family is built into this runner yet.
  if (state.encoder_model_name) {
    data.push_back(role_entry(*state.encoder_model_name,
                              Json{{"input_modalities", {"text"}}, {"output_modalities", Json::array()},
                                   {"modality", "text->embedding"}},
                              Json{{"embeddings", true}, {"reranker", false}}, {"dimensions", "encoding_format"},
                              state.max_ctx));
  }
  if (state.transcriber_model_name) {
    data.push_back(role_entry(
        *state.transcriber_model_name,
        Json{{"input_modalities", {"audio"}}, {"output_modalities", {"text"}}, {"modality", "audio->text"}},
        Json{{"transcription", true},
             {"timestamp_granularities", {"segment", "word"}},
             {"language_detection",
              Json{{"supported", true}, {"probabilities", true}, {"hints", true}, {"languages", Json::array()}}}},
        {"language", "languages", "response_format", "timestamp_granularities"}, 0));
  }
  if (state.aligner_model_name) {
    data.push_back(role_entry(*state.aligner_model_name,
                              Json{{"input_modalities", {"audio", "text"}}, {"output_modalities", {"text"}},
                                   {"modality", "audio+text->timestamps"}},
                              Json{{"alignment", true}, {"alignment_max_clip_s", nullptr}}, {"language", "text"}, 0));
  }
  return list.serialize();
}

std::string server_card_json(const ServerState& state, const MainModel* main, const SamplingDefaults& sampling) {
  const RequestFilters& filters = *state.filters;
  const bool asr = state.transcriber_model_name.has_value();
  Json card;
  card["aliases"] = filters.aliases;
  card["aligner"] = state.aligner_model_name ? Json(*state.aligner_model_name) : Json(nullptr);
  card["alignment_max_clip_s"] = nullptr;
  card["asr"] = asr ? Json(*state.transcriber_model_name) : Json(nullptr);
  card["audio"] = (main && main->audio_input) || asr;
  card["concurrency_limit"] = state.concurrency_limit ? Json(*state.concurrency_limit) : Json(nullptr);
  card["current_time"] = main != nullptr;
  card["default_max_output_tokens"] = state.default_max_output_tokens;
  card["document_parser"] = main ? Json(main->ocr_model) : Json(nullptr);
  card["embedder"] = state.encoder_model_name ? Json(*state.encoder_model_name) : Json(nullptr);
  card["forensics"] = nullptr;  // no forensics engine is set up by this runner
  card["include"] = asr || (main && main->audio_input) ? Json::array({"logprobs"}) : Json::array();
  if (asr) {
    card["language_detection"] =
        Json{{"supported", true}, {"probabilities", true}, {"hints", true}, {"languages", Json::array()}};
  } else if (auto ld = main ? main_language_detection(*main) : std::nullopt) {
    card["language_detection"] = *ld;
  } else {
    card["language_detection"] = nullptr;
  }
  card["max_batch"] = state.max_batch;
  card["max_ctx"] = state.max_ctx;
  std::shared_ptr<const LiveSnapshot> live;
  if (state.live) live = state.live->reload_live_fields();
  Json labels = Json::array();
  if (live) {
    for (const auto& server : live->fields.mcp_servers) {
      if (!server.is_object()) continue;
      auto it = server.find("server_label");
      if (it != server.end() && it->is_string()) labels.push_back(*it);
    }
  }
  card["mcp_servers"] = std::move(labels);
  card["model"] = main ? Json(main->served_name) : Json(nullptr);
  std::optional<Json> ocr = main ? ocr_capability(*main) : std::nullopt;
  card["ocr"] = ocr ? *ocr : Json(nullptr);
  card["pdf"] = Json{{"enabled", true}, {"raster", true}, {"max_pages", state.pdf_max_pages}};
  card["pid"] = static_cast<std::uint64_t>(::getpid());
  if (main) {
    const ReasoningProbe& r = main->reasoning;
    card["reasoning"] = r.level_key ? "effort" : r.toggles_thinking ? "toggle" : "none";
    card["reasoning_default"] = r.default_level ? Json(*r.default_level) : Json(nullptr);
    card["reasoning_levels"] = r.levels;
    card["reasoning_off"] = r.toggles_thinking;
    card["reasoning_preserve"] = r.preserves_thinking;
    card["thinking_budget"] = thinking_budget_supported(*main);
    card["vision"] = main->image_input;
    card["task_tags"] = Json::array();
  } else {
    for (const char* k : {"reasoning", "reasoning_default", "reasoning_levels", "reasoning_off", "reasoning_preserve",
                          "thinking_budget", "vision"}) {
      card[k] = nullptr;
    }
    card["task_tags"] = Json::array();
  }
  card["reranker"] = state.encoder_model_name ? Json(false) : Json(nullptr);
  card["role"] = "runner";
  const auto& p = sampling.published;
  const SamplingValues v = default_sampling_values(sampling, true);
  card["sampling"] = Json{{"temperature", f32_value(v.temperature)},
                          {"top_p", f32_value(v.top_p)},
                          {"top_k", v.top_k},
                          {"min_p", f32_value(v.min_p)},
                          {"repeat_penalty", f32_value(v.repeat_penalty)},
                          {"source", sampling_source_label(sampling)},
                          {"source_detail", p ? Json(std::string(p->cite)) : Json(nullptr)}};
  card["timestamp_granularities"] = asr ? Json::array({"segment", "word"})
                                    : main && main->speech_plus ? Json::array({"word"})
                                                                : Json::array();
  std::optional<double> clip;
  if (!asr && main && main->audio_input) {
    clip = max_audio_clip_seconds(main->audio_kind, state.max_ctx >= 512 ? state.max_ctx - 512 : 0);
  }
  card["transcription_max_clip_s"] = clip && std::isfinite(*clip) ? Json(*clip) : Json(nullptr);
  Json variants = Json::array();
  for (const auto& [name, params] : filters.variants) variants.push_back(name);
  card["variants"] = std::move(variants);
  card["version"] = std::string(version_number());
  card["vision_budget"] = nullptr;
  card["web_search"] = live && live->web_search.has_value();
  return card.dump();
}

}  // namespace quillet::runner
