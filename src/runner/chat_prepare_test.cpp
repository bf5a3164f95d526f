#include "runner/chat_prepare.hpp"

#include <gtest/gtest.h>

#include "json_record/record.hpp"
#include "testing/npm_tokenizer.hpp"

namespace quillet::runner {
namespace {

const char* kTemplate =
    "{%- if tools %}<tools>{% for t in tools %}{{ t.function.name }};{% endfor %}</tools>{% endif %}"
    "{%- for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n"
    "{% if enable_thinking is defined and enable_thinking %}<think>\n{% endif %}{% endif %}";

using quillet::testing::npm_tokenizer;

MainModel qwen_model() {
  MainModel m;
  m.served_name = "tiny";
  m.architecture = "qwen35";
  m.template_family = TemplateFamily::Qwen;
  m.tokenizer = npm_tokenizer("qwen3");
  m.chat_template = kTemplate;
  m.stop_ids = {151645};
  m.reasoning.toggles_thinking = true;
  return m;
}

records::ChatCompletionRequest request(std::string_view extra) {
  std::string body = R"({"model":"tiny")";
  if (extra.find("\"messages\"") == std::string_view::npos) body += R"(,"messages":[{"role":"user","content":"hello"}])";
  if (!extra.empty()) body += "," + std::string(extra);
  body += "}";
  auto r = json_record::read_text<records::ChatCompletionRequest>(body);
  if (!r) throw std::runtime_error("bad test body: " + body);
  return std::move(*r);
}

std::expected<PreparedChatRequest, std::string> prepare(const MainModel& m, std::string_view extra,
                                                        std::optional<std::uint64_t> ceiling = std::nullopt) {
  return prepare_chat_request(request(extra), m, ceiling, SamplingDefaults{});
}

std::string prompt_text(const MainModel& m, const PreparedChatRequest& p) {
  return *m.tokenizer->decode_ids(p.prompt_ids, false);
}

const std::string kTools =
    R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",)"
    R"("properties":{"city":{"type":"string"}},"required":["city"]}}}])";

TEST(ChatPrepare, RefusalsInTheirOrder) {
  const MainModel m = qwen_model();
  struct Case {
    std::string extra;
    std::string error;
  };
  const Case cases[] = {
      {R"("max_tokens":5,"max_completion_tokens":5)",
       "specify either max_completion_tokens or the deprecated max_tokens, not both"},
      {R"("store":true)", "completions are not stored on this server; omit store or pass false"},
      {R"("metadata":{"k":1})", "metadata requires stored completions, which this server does not support"},
      {R"("metadata":"x")", "metadata requires stored completions, which this server does not support"},
      {R"("modalities":[])", "only the \"text\" modality is supported"},
      {R"("modalities":["text","audio"])", "only the \"text\" modality is supported"},
      {R"("tools":[{"type":"custom","custom":{}}])",
       "unsupported tool type \"custom\" (this server serves `function` tools; a custom tool has no schema to "
       "constrain)"},
      {R"("tool_choice":{})", "invalid tool_choice {}"},
      {R"("tool_choice":7)", "invalid tool_choice 7"},
      {R"("tool_choice":{"function":{"name":3}})", R"(invalid tool_choice {"function":{"name":3}})"},
      {R"("response_format":{"type":"json_schema"})", "response_format.json_schema.schema is required"},
      {R"("response_format":{"type":"xml"})", "unsupported response_format type \"xml\""},
      {R"("response_format":{"type":"json_object"},"tool_choice":"required",)" + kTools,
       "response_format cannot be combined with a forced tool_choice (the output cannot be both a JSON answer and a "
       "tool call)"},
      {R"("temperature":2.5,"n":0)", "temperature must be between 0 and 2 (got 2.5)"},
      {R"("n":0)", "n must be 1..=8 (got 0)"},
      {R"("n":9)", "n must be 1..=8 (got 9)"},
      {R"("top_logprobs":3)", "top_logprobs requires logprobs: true"},
      {R"("logprobs":true,"top_logprobs":21)", "top_logprobs must be 0..=20 (got 21)"},
      {R"("stream_options":{"include_usage":true})", "stream_options requires stream: true"},
      {R"("messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AA=="}]}])",
       "this model is not serving vision (a vision-capable model needs its `mmproj` companion file set in the config "
       "to accept image input)"},
      {R"("messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA=="}}]}])",
       "this model is not serving audio (an ASR model needs its audio `mmproj` companion file set in the config to "
       "accept audio input)"},
      {R"("verbosity":"LOW")", "invalid verbosity \"LOW\" (expected low, medium, or high)"},
      {R"("reasoning_effort":"High")",
       "invalid reasoning_effort \"High\" (expected one of none, minimal, low, medium, high, xhigh, max)"},
      {R"("reasoning":"x")", "`reasoning` must be a JSON object"},
      {R"("reasoning":{"max_tokens":0,"effort":"high"})",
       "unsupported reasoning parameter \"effort\" (effort goes on reasoning_effort)"},
      {R"("reasoning":{"max_tokens":1.5})", "reasoning.max_tokens must be a positive integer"},
      {R"("reasoning":{"max_tokens":-3})", "reasoning.max_tokens must be a positive integer"},
      {R"("messages":[{"role":"critic","content":"x"}])",
       "unsupported message role \"critic\" (expected one of system, developer, user, assistant, tool, function)"},
      {R"("ocr":{"mode":"ocr"})", "the `ocr` request object is only served by document-parser models"},
      {R"("chat_template_kwargs":5)", "chat_template_kwargs must be a JSON object"},
      {R"("reasoning":{"max_tokens":10},"chat_template_kwargs":{"enable_thinking":false})",
       "reasoning.max_tokens was sent but thinking is not enabled on this request (the rendered prompt does not open "
       "a think block)"},
      {R"("mm_processor_kwargs":{"min_pixels":0})", "mm_processor_kwargs.min_pixels must be a positive integer"},
      {R"("mm_processor_kwargs":{"size":1})",
       "mm_processor_kwargs key \"size\" is not served (supported: min_pixels, max_pixels)"},
      {R"("mm_processor_kwargs":{"max_pixels":1000000})",
       "mm_processor_kwargs was sent but the request carries no image"},
      {R"("tool_choice":{"function":{"name":"nope"}},)" + kTools, "tool_choice names unknown function \"nope\""},
      {R"("tool_choice":"required")", "tool_choice \"required\" needs at least one tool"},
      {R"("logit_bias":{"x":1})", "logit_bias key \"x\" is not a token id"},
      {R"("logit_bias":{"999999":1})", "logit_bias token id 999999 is out of vocabulary"},
  };
  for (const auto& c : cases) {
    auto r = prepare(m, c.extra);
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(r.error(), c.error) << c.extra;
  }

  MainModel no_template = qwen_model();
  no_template.chat_template.reset();
  EXPECT_EQ(prepare(no_template, R"("store":true)").error(),
            "this model has no chat template; use /v1/completions");

  MainModel gemma = qwen_model();
  gemma.template_family = TemplateFamily::Gemma4;
  EXPECT_EQ(prepare(gemma, R"("tool_choice":"required")").error(),
            "tool_choice \"required\"/named function cannot be enforced on this model (gemma4 tool-call channels are "
            "not parsed yet, so a forced call could not come back as tool_calls); use \"auto\" or \"none\"");

  MainModel parser = qwen_model();
  parser.ocr_model = true;
  EXPECT_EQ(prepare(parser, "").error(),
            "this model is a document parser \u2014 attach an image (or a PDF, which is sent as page images) for it to "
            "read; it cannot answer text-only prompts");
}

TEST(ChatPrepare, PlainRequestDefaults) {
  MainModel m = qwen_model();
  auto p = prepare(m, "");
  ASSERT_TRUE(p) << p.error();
  // The renderer's default is thinking on.
  EXPECT_EQ(prompt_text(m, *p), "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n<think>\n");
  EXPECT_TRUE(p->opens_reasoning);
  EXPECT_EQ(p->engine_prompt_ids, p->prompt_ids);
  EXPECT_FALSE(p->media);
  EXPECT_EQ(p->max_new_tokens, 1024u);
  EXPECT_EQ(p->n, 1u);
  EXPECT_EQ(p->stop_token_ids, m.stop_ids);
  EXPECT_TRUE(p->stop_strings.empty());
  EXPECT_TRUE(std::holds_alternative<chat::ConstraintSpec::None>(p->constraint.kind));
  EXPECT_EQ(make_choice_constraint(*p, m), nullptr);
  EXPECT_EQ(p->temperature, 1.0f);
  EXPECT_EQ(p->repeat_last_n, 64u);

  // A model that wants BOS gets it in front.
  m.bos_token = 151643;
  EXPECT_EQ(prepare(m, "")->prompt_ids.front(), 151643u);

  auto limited = prepare(m, R"("max_completion_tokens":4000,"ignore_eos":true,"stop":"END")", 512);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->max_new_tokens, 512u);
  EXPECT_TRUE(limited->stop_token_ids.empty());
  EXPECT_EQ(limited->stop_strings, std::vector<std::string>{"END"});
  EXPECT_EQ(prepare(m, R"("max_tokens":0)")->max_new_tokens, 0u);
  EXPECT_TRUE(prepare(m, R"("store":false,"metadata":{},"modalities":["text"],"verbosity":"high")"));
  EXPECT_TRUE(prepare(m, R"("response_format":"text","reasoning":{})"));
}

TEST(ChatPrepare, ToolsAndConstraints) {
  const MainModel m = qwen_model();
  auto none = prepare(m, R"("tool_choice":"none",)" + kTools);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(prompt_text(m, *none).find("<tools>"), std::string::npos);
  EXPECT_FALSE(none->tools_index);

  auto autos = prepare(m, R"("parallel_tool_calls":false,)" + kTools);
  ASSERT_TRUE(autos) << autos.error();
  EXPECT_EQ(prompt_text(m, *autos).rfind("<tools>get_weather;</tools>", 0), 0u);
  ASSERT_TRUE(autos->tools_index);
  EXPECT_TRUE(autos->tools_index->at("get_weather").at("city"));
  auto* trig = std::get_if<chat::ConstraintSpec::ToolTriggered>(&autos->constraint.kind);
  ASSERT_TRUE(trig);
  EXPECT_TRUE(trig->single_call);
  EXPECT_TRUE(autos->single_tool_call);
  // Two choices: two constraint objects over one grammar.
  auto a = make_choice_constraint(*autos, m);
  auto b = make_choice_constraint(*autos, m);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(trig->grammar.use_count(), 3);  // the prepared spec and the two gates

  auto forced = prepare(m, R"("tool_choice":{"type":"function","function":{"name":"get_weather"}},)" + kTools);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(std::holds_alternative<chat::ConstraintSpec::ToolFromStart>(forced->constraint.kind));

  auto schema = prepare(m, R"("response_format":{"type":"json_schema","json_schema":{"name":"x","schema":)"
                           R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]}}})");
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_TRUE(std::holds_alternative<chat::ConstraintSpec::JsonAnswer>(schema->constraint.kind));
  EXPECT_NE(make_choice_constraint(*schema, m), nullptr);
}

TEST(ChatPrepare, ReasoningControls) {
  const MainModel m = qwen_model();
  auto thinking = prepare(m, R"("reasoning_effort":"high","reasoning":{"max_tokens":16})");
  ASSERT_TRUE(thinking) << thinking.error();
  EXPECT_TRUE(thinking->opens_reasoning);
  EXPECT_TRUE(prompt_text(m, *thinking).ends_with("<think>\n"));
  ASSERT_TRUE(thinking->reasoning_budget);
  EXPECT_EQ(thinking->reasoning_budget->budget, 16u);
  EXPECT_EQ(thinking->reasoning_markers.kind, chat::ReasoningMarkers::Kind::Closer);
  EXPECT_NE(make_choice_constraint(*thinking, m), nullptr);  // the budget layer alone

  auto off = prepare(m, R"("chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"none")");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->opens_reasoning);

  // MuseGlimmer: the reasoning channel is opened unless a call is forced.
  MainModel muse = qwen_model();
  muse.template_family = TemplateFamily::MuseGlimmer;
  muse.tokenizer = npm_tokenizer("gptoss");
  auto open = prepare(muse, "");
  ASSERT_TRUE(open) << open.error();
  EXPECT_TRUE(prompt_text(muse, *open).ends_with(" to=self<|message|>"));
  EXPECT_TRUE(open->opens_reasoning);
  EXPECT_EQ(open->reasoning_markers.kind, chat::ReasoningMarkers::Kind::StartPair);
  auto called = prepare(muse, R"("tool_choice":"required",)" + kTools);
  ASSERT_TRUE(called) << called.error();
  EXPECT_FALSE(prompt_text(muse, *called).ends_with(" to=self<|message|>"));

  // Missing markers drop an automatic tool grammar instead of failing.
  MainModel odd = qwen_model();
  odd.template_family = TemplateFamily::MuseGlimmer;
  auto dropped = prepare(odd, kTools);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_TRUE(std::holds_alternative<chat::ConstraintSpec::None>(dropped->constraint.kind));
  EXPECT_EQ(prepare(odd, "").error(), "dudu-vavazor model has no <|start|> token");
}

TEST(ChatPrepare, SamplingAndSeeds) {
  const MainModel m = qwen_model();
  SamplingDefaults d;
  d.published = models::SamplingDefaults{models::SamplingRow{20, 0.7f, 0.8f, 0.0f}, "", 20, 0.6f, 0.95f, 0.0f};
  auto p = prepare_chat_request(request(R"("n":3,"seed":10,"top_p":0.5,"logit_bias":{"+42":5})"), m, std::nullopt, d);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->temperature, 0.6f);  // thinking on: the family's first row
  auto off = prepare_chat_request(request(R"("chat_template_kwargs":{"enable_thinking":false})"), m, std::nullopt, d);
  EXPECT_EQ(off->temperature, 0.7f);  // thinking off: its second row
  EXPECT_EQ(p->top_p, 0.5f);
  EXPECT_EQ(p->top_k, 20u);
  EXPECT_EQ(p->logit_bias, (chat::LogitBias{{42, 5.0f}}));
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(choice_sampling(*p, i).seed, 10u + i);
  auto wrap = prepare(m, R"("seed":18446744073709551615,"n":2)");
  EXPECT_EQ(choice_sampling(*wrap, 1).seed, 0u);
  // Without any seed the clock decides: two requests differ.
  EXPECT_NE(prepare(m, "")->seed, prepare(m, "")->seed);
}

}  // namespace
}  // namespace quillet::runner
