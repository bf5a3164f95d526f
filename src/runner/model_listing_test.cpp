#include "runner/model_listing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/chat/media_pairing.hpp"
#include "runner/filters.hpp"
#include "runner/main_model.hpp"
#include "runner/sampling_report.hpp"
#include "runner/server_state.hpp"
#include "testing/npm_tokenizer.hpp"

namespace quillet::runner {
namespace {

using Json = nlohmann::json;

MainModel main_model() {
  MainModel m;
  m.served_name = "m";
  m.architecture = "qwen35";
  m.template_family = TemplateFamily::Qwen;
  m.tokenizer = quillet::testing::npm_tokenizer("qwen3");
  return m;
}

std::shared_ptr<ServerState> state_with(std::vector<std::string> aliases = {},
                                        std::vector<std::pair<std::string, Json>> variants = {}) {
  auto s = std::make_shared<ServerState>();
  s->max_ctx = 4096;
  auto f = std::make_shared<RequestFilters>();
  f->aliases = std::move(aliases);
  f->variants = std::move(variants);
  s->filters = f;
  return s;
}

TEST(ModelList, MainEntryVariantsAndOrder) {
  MainModel m = main_model();
  m.reasoning.toggles_thinking = true;
  auto s = state_with({"alias-a"}, {{"fast", Json{{"temperature", 0.2}}}});
  const Json list = Json::parse(model_list_json(*s, &m));
  const std::string raw = model_list_json(*s, &m);
  ASSERT_EQ(list["data"].size(), 2u);
  const Json& e = list["data"][0];
  EXPECT_EQ(e["id"], "m");
  EXPECT_EQ(e["created"], 0);
  EXPECT_EQ(e["owned_by"], "quillet");
  EXPECT_EQ(e["architecture"]["modality"], "text->text");
  EXPECT_EQ(e["capabilities"]["timestamp_granularities"], Json::array());
  EXPECT_FALSE(e["capabilities"].contains("language_detection"));
  EXPECT_FALSE(e["capabilities"].contains("reasoning_effort"));  // a switch, no levels
  EXPECT_TRUE(e["capabilities"]["thinking_budget"].get<bool>());
  EXPECT_FALSE(e.contains("vision_budget"));
  const auto params = e["supported_parameters"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(params.begin(), params.end()));
  EXPECT_EQ(params.size(), 23u);
  EXPECT_NE(std::find(params.begin(), params.end(), "reasoning_effort"), params.end());
  EXPECT_EQ(e["context_length"], 4096);
  EXPECT_EQ(e["aliases"], Json::array({"alias-a"}));
  // Entry fields keep their declared order; capability keys are sorted.
  EXPECT_LT(raw.find("\"owned_by\""), raw.find("\"vision\""));
  EXPECT_LT(raw.find("\"vision\""), raw.find("\"architecture\""));
  EXPECT_LT(raw.find("\"document_parser\""), raw.find("\"function_calling\""));
  EXPECT_EQ(raw.find("null"), std::string::npos);

  const Json& v = list["data"][1];
  EXPECT_EQ(v["id"], "m:fast");
  EXPECT_EQ(v["variant_of"], "m");
  EXPECT_EQ(v["params"]["temperature"], 0.2);
  EXPECT_FALSE(v.contains("capabilities"));
}

TEST(ModelList, CapabilitiesFollowTheModel) {
  MainModel m = main_model();
  m.image_input = true;
  m.audio_input = true;
  m.audio_kind = 1;
  m.speech_plus = true;
  m.deepseek_ocr = true;
  m.ocr_model = true;
  m.reasoning.levels = {"low", "high"};
  m.reasoning.level_key = "reasoning_effort";
  m.reasoning.default_level = "high";
  const Json e = Json::parse(model_list_json(*state_with(), &m))["data"][0];
  EXPECT_EQ(e["architecture"]["modality"], "text+image+audio->text");
  EXPECT_EQ(e["capabilities"]["language_detection"]["supported"], true);
  EXPECT_EQ(e["capabilities"]["timestamp_granularities"], Json::array({"word"}));
  EXPECT_EQ(e["capabilities"]["reasoning_effort"], (Json{{"levels", {"low", "high"}}, {"default", "high"}, {"off", false}}));
  EXPECT_EQ(e["capabilities"]["ocr"]["crop"], Json::array({"auto", "gundam", "base"}));
  const auto params = e["supported_parameters"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(params.begin(), params.end()));
  EXPECT_EQ(params.size(), 24u);

  MainModel gptoss = main_model();
  gptoss.template_family = TemplateFamily::GptOss;
  gptoss.reasoning.level_key = "reasoning_effort";
  EXPECT_FALSE(thinking_budget_supported(gptoss));
  MainModel gemma = main_model();
  gemma.template_family = TemplateFamily::Gemma4;
  gemma.reasoning.toggles_thinking = true;
  EXPECT_FALSE(thinking_budget_supported(gemma));  // this tokenizer has no "<channel|>"
}

TEST(ModelList, RolesWithoutAMainModel) {
  auto s = state_with({}, {{"fast", Json::object()}});
  EXPECT_EQ(model_list_json(*s, nullptr), R"({"object":"list","data":[]})");
  s->encoder_model_name = "enc";
  const Json list = Json::parse(model_list_json(*s, nullptr));
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["architecture"]["modality"], "text->embedding");
}

TEST(ServerCard, MainModelDefaultsAndNulls) {
  MainModel m = main_model();
  m.reasoning.toggles_thinking = true;
  auto s = state_with({"a"}, {{"fast", Json::object()}});
  const std::string raw = server_card_json(*s, &m, SamplingDefaults{});
  const Json card = Json::parse(raw);
  EXPECT_EQ(card["model"], "m");
  EXPECT_EQ(card["reasoning"], "toggle");
  EXPECT_EQ(card["reasoning_off"], true);
  EXPECT_EQ(card["reasoning_levels"], Json::array());
  EXPECT_TRUE(card["reasoning_default"].is_null());
  EXPECT_EQ(card["current_time"], true);
  EXPECT_EQ(card["variants"], Json::array({"fast"}));
  EXPECT_EQ(card["aliases"], Json::array({"a"}));
  EXPECT_TRUE(card["embedder"].is_null());
  EXPECT_TRUE(card["reranker"].is_null());
  EXPECT_TRUE(card["transcription_max_clip_s"].is_null());
  EXPECT_EQ(card["timestamp_granularities"], Json::array());
  EXPECT_EQ(card["include"], Json::array());
  EXPECT_EQ(card["role"], "runner");
  EXPECT_EQ(card["web_search"], false);
  EXPECT_EQ(card["pdf"], (Json{{"enabled", true}, {"max_pages", 20}, {"raster", true}}));
  EXPECT_EQ(card["sampling"], (Json{{"min_p", 0.0},
                                    {"repeat_penalty", 1.0},
                                    {"source", "the OpenAI API defaults - this model publishes none of its own"},
                                    {"source_detail", nullptr},
                                    {"temperature", 1.0},
                                    {"top_k", 0},
                                    {"top_p", 1.0}}));
  EXPECT_EQ(card.size(), 37u);
  EXPECT_EQ(raw.find("{\"aliases\""), 0u);  // sorted keys

  SamplingDefaults set;
  set.temp = 0.7f;
  set.repeat_penalty = 1.1f;
  const Json sampled = Json::parse(server_card_json(*s, &m, set))["sampling"];
  EXPECT_EQ(sampled["temperature"], 0.7);  // the 32-bit value's shortest text, not 0.699999988
  EXPECT_EQ(sampled["repeat_penalty"], 1.1);
  EXPECT_EQ(sampled["source"], "server settings - this model publishes no defaults of its own");

  MainModel levels = main_model();
  levels.reasoning.level_key = "reasoning_effort";
  EXPECT_EQ(Json::parse(server_card_json(*s, &levels, {}))["reasoning"], "effort");
  const MainModel plain = main_model();
  EXPECT_EQ(Json::parse(server_card_json(*s, &plain, {}))["reasoning"], "none");
}

TEST(ServerCard, EncoderOnlyRunner) {
  auto s = state_with();
  s->encoder_model_name = "enc";
  const Json card = Json::parse(server_card_json(*s, nullptr, {}));
  for (const char* k : {"model", "reasoning", "reasoning_levels", "reasoning_default", "reasoning_off",
                        "reasoning_preserve", "thinking_budget", "vision", "document_parser", "ocr", "vision_budget"}) {
    EXPECT_TRUE(card[k].is_null()) << k;
  }
  EXPECT_EQ(card["current_time"], false);
  EXPECT_EQ(card["task_tags"], Json::array());
  EXPECT_EQ(card["embedder"], "enc");
  EXPECT_EQ(card["reranker"], false);
}

TEST(ServerCard, AudioClipLimit) {
  EXPECT_EQ(max_audio_clip_seconds(0, 1000), std::nullopt);
  EXPECT_EQ(max_audio_clip_seconds(2, 0), std::nullopt);
  // Front end 2: 3 tokens per 15 frame pairs (0.3 s of 160-sample frames x 2 x 15 = 4800 samples).
  const auto clip = max_audio_clip_seconds(2, 12);
  ASSERT_TRUE(clip);
  const auto samples = static_cast<std::uint64_t>(std::llround(*clip * 16000));
  EXPECT_EQ(samples, 19359u);  // 121 frames of 160 samples fit, 122 do not
  EXPECT_EQ(chat::audio_tokens(2, samples), 12u);
  EXPECT_GT(chat::audio_tokens(2, samples + 1), 12u);
  MainModel m = main_model();
  m.audio_input = true;
  m.audio_kind = 2;
  auto s = state_with();
  EXPECT_TRUE(Json::parse(server_card_json(*s, &m, {}))["transcription_max_clip_s"].is_number());
  s->max_ctx = 400;
  EXPECT_TRUE(Json::parse(server_card_json(*s, &m, {}))["transcription_max_clip_s"].is_null());
}

}  // namespace
}  // namespace quillet::runner
