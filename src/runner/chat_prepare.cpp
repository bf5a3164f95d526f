#include "runner/chat_prepare.hpp"

#include <nlohmann/json.hpp>

#include "common/display.hpp"
#include "common/log.hpp"
#include "runner/chat/content_parts.hpp"
#include "runner/chat/media_inputs.hpp"
#include "runner/constrained/chat_template.hpp"
#include "runner/constrained/json_grammar.hpp"
#include "runner/constrained/tool_grammar.hpp"
#include "runner/records/request_fields.hpp"

namespace quillet::runner {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using chat::ChatFamily;
using chat::ConstraintSpec;

constexpr std::string_view kTarget = "quillet_runner::chat";

// The same value with its members in the sorted order they have.
OJson to_ordered(const Json& j) { return OJson(j); }

const Json* json_get(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool nonempty_object(const Json* v) { return v && v->is_object() && !v->empty(); }

struct ToolChoice {
  bool drop_tools = false;
  bool forced = false;
  std::optional<std::string> forced_name;
};

std::expected<ToolChoice, std::string> resolve_tool_choice(const std::optional<Json>& choice) {
  if (!choice) return ToolChoice{};
  const Json& c = *choice;
  if (c.is_string()) {
    const auto& s = c.get_ref<const std::string&>();
    if (s == "auto") return ToolChoice{};
    if (s == "none") return ToolChoice{true, false, std::nullopt};
    if (s == "required") return ToolChoice{false, true, std::nullopt};
  } else if (nonempty_object(&c)) {
    const Json* f = json_get(c, "function");
    if (nonempty_object(f)) {
      const Json* name = json_get(*f, "name");
      if (name && name->is_string()) return ToolChoice{false, true, name->get<std::string>()};
    }
  }
  return std::unexpected("invalid tool_choice " + c.dump());
}

// The response grammar of step 8; null: none asked.
std::expected<std::shared_ptr<const constrained::JsonGrammar>, std::string> response_grammar(
    const std::optional<Json>& format) {
  if (!format || !nonempty_object(&*format)) return nullptr;
  const Json* type = json_get(*format, "type");
  if (!type || !type->is_string()) return nullptr;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "text") return nullptr;
  if (t == "json_object") return constrained::json_object_grammar();
  if (t == "json_schema") {
    const Json* js = json_get(*format, "json_schema");
    const Json* schema = js ? json_get(*js, "schema") : nullptr;
    if (!schema) return std::unexpected("response_format.json_schema.schema is required");
    auto g = constrained::compile_response_format_schema(to_ordered(*schema));
    if (!g) return std::unexpected(g.error());
    return *g;
  }
  return std::unexpected("unsupported response_format type " + common::debug_str(t));
}

bool positive_integer(const Json& v) {
  return (v.is_number_unsigned() && v.get<std::uint64_t>() >= 1) ||
         (v.is_number_integer() && v.get<std::int64_t>() >= 1);
}

// `reasoning`: only `max_tokens`, a positive integer; gives the budget.
std::expected<std::optional<std::uint64_t>, std::string> reasoning_budget_of(const std::optional<Json>& reasoning) {
  if (!reasoning) return std::nullopt;
  if (!reasoning->is_object()) return std::unexpected("`reasoning` must be a JSON object");
  std::optional<std::uint64_t> budget;
  for (const auto& [key, value] : reasoning->items()) {
    if (key != "max_tokens") {
      return std::unexpected("unsupported reasoning parameter " + common::debug_str(key) +
                             " (effort goes on reasoning_effort)");
    }
    if (!positive_integer(value)) return std::unexpected("reasoning.max_tokens must be a positive integer");
    budget = value.get<std::uint64_t>();
  }
  return budget;
}

}  // namespace

chat::MediaFacts media_facts(const MainModel& model) {
  // No served family publishes image limits yet.
  return chat::MediaFacts{std::nullopt, model.audio_kind};
}

chat::EffortLevels effort_levels(const MainModel& model) {
  return chat::EffortLevels{model.reasoning.levels, model.reasoning.level_key, model.reasoning.toggles_thinking};
}

std::expected<PreparedChatRequest, std::string> prepare_chat_request(const records::ChatCompletionRequest& req,
                                                                     const MainModel& model,
                                                                     std::optional<std::uint64_t> output_ceiling,
                                                                     const SamplingDefaults& defaults) {
  using Out = std::expected<PreparedChatRequest, std::string>;
  auto fail = [](std::string text) -> Out { return std::unexpected(std::move(text)); };
  const ChatFamily family = model.template_family;
  const tokenizer::Tokenizer& tok = *model.tokenizer;
  PreparedChatRequest out;

  // 1. Template.
  if (!model.chat_template) return fail("this model has no chat template; use /v1/completions");
  // 2. Output limit.
  if (req.max_tokens && req.max_completion_tokens) {
    return fail("specify either max_completion_tokens or the deprecated max_tokens, not both");
  }
  const std::uint64_t requested = req.max_completion_tokens.value_or(req.max_tokens.value_or(1024));
  out.max_new_tokens = output_ceiling ? std::min(requested, *output_ceiling) : requested;
  // 3-5. Stored completions and modalities.
  if (req.store.value_or(false)) return fail("completions are not stored on this server; omit store or pass false");
  if (req.metadata && !req.metadata->is_null() && !(req.metadata->is_object() && req.metadata->empty())) {
    return fail("metadata requires stored completions, which this server does not support");
  }
  if (req.modalities && !(req.modalities->size() == 1 && req.modalities->front() == "text")) {
    return fail("only the \"text\" modality is supported");
  }
  // 6. Tool types.
  if (req.tools) {
    for (const Json& tool : *req.tools) {
      const Json* type = json_get(tool, "type");
      if (type && type->is_string() && type->get_ref<const std::string&>() != "function") {
        return fail("unsupported tool type " + common::debug_str(type->get_ref<const std::string&>()) +
                    " (this server serves `function` tools; a custom tool has no schema to constrain)");
      }
    }
  }
  // 7. tool_choice.
  auto choice = resolve_tool_choice(req.tool_choice);
  if (!choice) return fail(choice.error());
  if (choice->forced && !chat::grammar_kind(family)) return fail(chat::forced_tool_choice_error(family));
  std::optional<OJson> tools;
  if (req.tools && !choice->drop_tools) {
    tools = OJson::array();
    for (const Json& t : *req.tools) tools->push_back(to_ordered(t));
  }
  // 8. response_format.
  auto grammar = response_grammar(req.response_format);
  if (!grammar) return fail(grammar.error());
  if (*grammar && choice->forced) {
    return fail(
        "response_format cannot be combined with a forced tool_choice (the output cannot be both a JSON answer and a "
        "tool call)");
  }
  // 9. Sampling ranges.
  if (auto e = records::validate_sampling_params(
          {req.temperature, req.top_p, req.min_p, req.frequency_penalty, req.presence_penalty}, 2.0f)) {
    return fail(*e);
  }
  // 10. n.
  if (req.n < 1 || req.n > 8) return fail("n must be 1..=8 (got " + std::to_string(req.n) + ")");
  out.n = req.n;
  // 11. Log probabilities.
  if (req.top_logprobs) {
    if (!req.logprobs) return fail("top_logprobs requires logprobs: true");
    if (*req.top_logprobs > 20) {
      return fail("top_logprobs must be 0..=20 (got " + std::to_string(*req.top_logprobs) + ")");
    }
  }
  out.logprobs = req.logprobs;
  out.top_logprobs = req.top_logprobs.value_or(0);
  // 12. stream_options.
  if (req.stream_options && !req.stream) return fail("stream_options requires stream: true");
  // 13. Images.
  auto images = chat::collect_image_inputs(req.messages);
  if (!images) return fail(images.error());
  if (!images->empty() && !model.image_input) {
    return fail(
        "this model is not serving vision (a vision-capable model needs its `mmproj` companion file set in the config "
        "to accept image input)");
  }
  if (images->empty() && model.ocr_model) {
    return fail(
        "this model is a document parser \u2014 attach an image (or a PDF, which is sent as page images) for it to "
        "read; it cannot answer text-only prompts");
  }
  const chat::MediaFacts facts = media_facts(model);
  std::vector<chat::PromptPiece> decoded_images;
  for (const chat::ImageInput& image : *images) {
    auto d = chat::decode_image_data_uri(image.url(), facts.vision_geometry, image.detail);
    if (!d) return fail(d.error());
    decoded_images.push_back({chat::PromptPiece::Image{std::move(*d)}});
  }
  // 14. Audio.
  auto audio = chat::collect_audio_inputs(req.messages);
  if (!audio) return fail(audio.error());
  if (!audio->empty() && !model.audio_input) {
    return fail(
        "this model is not serving audio (an ASR model needs its audio `mmproj` companion file set in the config to "
        "accept audio input)");
  }
  if (!audio->empty()) {
    // No audio front end is built into this runner yet.
    return fail("this model does not take audio input");
  }
  // 15. verbosity.
  if (req.verbosity && *req.verbosity != "low" && *req.verbosity != "medium" && *req.verbosity != "high") {
    return fail("invalid verbosity " + common::debug_str(*req.verbosity) + " (expected low, medium, or high)");
  }
  // 16. Template arguments.
  std::optional<Json> kwargs = req.chat_template_kwargs;
  if (req.reasoning_effort) {
    auto applied = chat::apply_reasoning_effort(effort_levels(model), *req.reasoning_effort, kwargs);
    if (!applied) return fail(applied.error());
    kwargs = std::move(*applied);
  }
  // 17. reasoning.
  auto budget = reasoning_budget_of(req.reasoning);
  if (!budget) return fail(budget.error());
  // 18. Messages.
  if (auto e = chat::check_message_roles(req.messages)) return fail(*e);
  if (auto e = chat::check_content_parts(req.messages)) return fail(*e);
  std::vector<Json> messages = chat::normalize_messages_for_template(req.messages);
  if (model.audio_placeholder) chat::flatten_audio_content(messages, *model.audio_placeholder);
  // 19. OCR: only document-parser models take the `ocr` object.
  if (req.ocr && !model.deepseek_ocr && !model.paddle_ocr) {
    return fail("the `ocr` request object is only served by document-parser models");
  }
  // 20. Render.
  OJson template_messages = OJson::array();
  for (const Json& m : messages) template_messages.push_back(to_ordered(m));
  std::optional<OJson> template_args;
  if (kwargs) template_args = to_ordered(*kwargs);
  auto rendered = constrained::render_chat_template(*model.chat_template, template_messages,
                                                     tools ? &*tools : nullptr,
                                                     template_args ? &*template_args : nullptr);
  if (!rendered) return fail(rendered.error());
  std::string prompt = std::move(*rendered);
  // 21-24. Reasoning block of the prompt.
  if (family == ChatFamily::MuseGlimmer && !choice->forced) prompt += " to=self<|message|>";
  out.opens_reasoning = constrained::template_opens_reasoning(family, prompt);
  if (*budget) {
    auto b = chat::reasoning_budget_closer(family, tok, **budget, out.opens_reasoning, "reasoning.max_tokens");
    if (!b) return fail(b.error());
    out.reasoning_budget = std::move(*b);
  }
  if (family == ChatFamily::Gemma4 && out.opens_reasoning) prompt += "<|channel>thought\n";
  // 25. Tokenize.
  auto ids = tok.encode_text(prompt);
  if (!ids) return fail(ids.error().to_string());
  out.prompt_ids = std::move(*ids);
  if (model.bos_token && (out.prompt_ids.empty() || out.prompt_ids.front() != *model.bos_token)) {
    out.prompt_ids.insert(out.prompt_ids.begin(), *model.bos_token);
  }
  // 26. Media pairing (with both kinds, only the images are paired).
  if (!decoded_images.empty()) {
    if (!model.image_token) return fail("model has no <|image_pad|> token");
    auto split = chat::split_prompt_at_media_markers(out.prompt_ids, *model.image_token, std::move(decoded_images));
    if (!split) return fail(split.error());
    out.media = std::move(split->pieces);
    out.engine_prompt_ids = std::move(split->text_ids);
  } else {
    out.engine_prompt_ids = out.prompt_ids;
  }
  // 27 (crop marker) needs OCR settings, which no served family produces.
  // 28. Pixel limits.
  if (req.mm_processor_kwargs) {
    auto limits = records::parse_mm_processor_kwargs(*req.mm_processor_kwargs);
    if (!limits) return fail(limits.error());
    if (limits->any()) {
      if (!out.media) return fail("mm_processor_kwargs was sent but the request carries no image");
      out.media->insert(out.media->begin(),
                        {chat::PromptPiece::PixelLimits{limits->min_pixels, limits->max_pixels}});
    }
  }
  // 29. Constraint.
  out.single_tool_call = req.parallel_tool_calls == false;
  if (choice->forced) {
    auto g = constrained::compile_tool_grammar(tools ? *tools : OJson::array(), choice->forced_name,
                                               *chat::grammar_kind(family));
    if (!g) return fail(g.error());
    out.constraint = {ConstraintSpec::ToolFromStart{std::move(*g)}};
  } else if (*grammar) {
    out.constraint = {ConstraintSpec::JsonAnswer{std::move(*grammar)}};
  } else {
    out.constraint = chat::build_tool_constraint(family, tools ? &*tools : nullptr, out.single_tool_call);
  }
  // 30. Reasoning markers.
  const bool forced = std::holds_alternative<ConstraintSpec::ToolFromStart>(out.constraint.kind);
  auto markers = chat::reasoning_marker_tokens(family, tok, out.opens_reasoning, forced);
  if (markers) {
    out.reasoning_markers = *markers;
  } else if (std::holds_alternative<ConstraintSpec::ToolTriggered>(out.constraint.kind)) {
    common::log::debug(kTarget, "no content gate here \u2014 auto tool calls decode free", {{"why", markers.error()}});
    out.constraint = {};
  } else {
    return fail(markers.error());
  }
  // 31. Sampling values.
  const SamplingValues d = default_sampling_values(defaults, out.opens_reasoning);
  out.temperature = req.temperature.value_or(model.ocr_model ? 0.0f : d.temperature);
  out.top_p = req.top_p.value_or(d.top_p);
  out.min_p = req.min_p.value_or(d.min_p);
  out.top_k = req.top_k.value_or(d.top_k);
  out.repeat_penalty = req.repeat_penalty.value_or(d.repeat_penalty);
  out.repeat_last_n = req.repeat_last_n.value_or(defaults.repeat_last_n);
  out.presence_penalty = req.presence_penalty;
  out.frequency_penalty = req.frequency_penalty;
  out.seed = resolve_seed(defaults, req.seed);
  // 32. Logit bias.
  auto bias = chat::parse_logit_bias(req.logit_bias, tok.vocab_size);
  if (!bias) return fail(bias.error());
  out.logit_bias = std::move(*bias);
  // 33. The rest.
  if (!req.ignore_eos) out.stop_token_ids = model.stop_ids;
  if (req.stop) out.stop_strings = req.stop->items;
  if (tools) out.tools_index = tokenizer::parsers::index_tools_by_name(*tools);
  out.skip_special_tokens = req.skip_special_tokens;
  return out;
}

std::unique_ptr<engine::TokenConstraint> make_choice_constraint(const PreparedChatRequest& prepared,
                                                                const MainModel& model) {
  const bool free = std::holds_alternative<ConstraintSpec::None>(prepared.constraint.kind);
  if (free && !prepared.reasoning_budget) return nullptr;
  return chat::make_token_constraint(prepared.constraint, prepared.reasoning_markers, model.template_family,
                                     *model.tokenizer, model.token_texts->get(*model.tokenizer),
                                     prepared.reasoning_budget);
}

engine::SamplingSettings choice_sampling(const PreparedChatRequest& p, std::uint32_t choice) {
  engine::SamplingSettings s;
  s.logit_bias = p.logit_bias;
  s.top_k = p.top_k;
  s.repeat_last_n = p.repeat_last_n;
  s.seed = p.seed + choice;  // unsigned: wraps
  s.no_repeat_ngram_size = p.ocr_image_info[0];
  s.ngram_window = p.ocr_image_info[1];
  s.temperature = p.temperature;
  s.top_p = p.top_p;
  s.min_p = p.min_p;
  s.repeat_penalty = p.repeat_penalty;
  s.presence_penalty = p.presence_penalty;
  s.frequency_penalty = p.frequency_penalty;
  return s;
}

}  // namespace quillet::runner
