#include <gtest/gtest.h>

#include <cmath>

#include "runner/records/api_error.hpp"
#include "runner/records/metadata.hpp"
#include "runner/records/request_fields.hpp"
#include "runner/records/responses.hpp"
#include "runner/records/stats.hpp"

namespace quillet::runner::records {
namespace {

TEST(ErrorBodies, OptionalMembersAreLeftOut) {
  EXPECT_EQ((ApiError{"missing or invalid API key", "invalid_api_key", {}, {}}).serialize(),
            R"({"error":{"message":"missing or invalid API key","type":"invalid_api_key"}})");
  EXPECT_EQ((ApiError{"m", "t", {}, std::string("c")}).serialize(), R"({"error":{"message":"m","type":"t","code":"c"}})");
  EXPECT_EQ((ApiError{"m\"\n", "t", std::string("p"), std::string("c")}).serialize(),
            R"({"error":{"message":"m\"\n","type":"t","param":"p","code":"c"}})");
  EXPECT_EQ(ApiError::not_found("route /x?y=1").serialize(),
            R"({"error":{"message":"route /x?y=1 not found","type":"not_found_error"}})");
  EXPECT_EQ(anthropic_error_body("overloaded_error", "no model is loaded"),
            R"({"error":{"message":"no model is loaded","type":"overloaded_error"},"type":"error"})");
}

TEST(AnswerRecords, CompletionAndModelList) {
  CompletionResponse r{"cmpl-1", "text_completion", 5, "m", {{"hi", 0, std::nullopt, std::string("length")}}, std::nullopt};
  EXPECT_EQ(r.serialize(),
            R"({"id":"cmpl-1","object":"text_completion","created":5,"model":"m","choices":[{"text":"hi","index":0,"logprobs":null,"finish_reason":"length"}]})");
  r.usage = CompletionUsage{5, 7, 12, std::nullopt};
  EXPECT_NE(r.serialize().find(R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})"),
            std::string::npos);
  ModelList list;
  EXPECT_EQ(list.serialize(), R"({"object":"list","data":[]})");
  ModelCard card;
  card.id = "m";
  card.owned_by = "quillet";
  card.vision = false;
  card.capabilities = nlohmann::json{{"b", 1}, {"a", true}};
  card.context_length = 4096;
  list.data.push_back(card);
  EXPECT_EQ(list.serialize(),
            R"({"object":"list","data":[{"id":"m","object":"model","created":0,"owned_by":"quillet","vision":false,"capabilities":{"a":true,"b":1},"context_length":4096}]})");
}

TEST(AnswerRecords, ChatCompletion) {
  ChatCompletionResponse r;
  r.id = "chatcmpl-1";
  r.model = "m";
  ChatChoice c;
  c.message.content = "ok";
  r.choices.push_back(c);
  EXPECT_EQ(r.serialize(),
            R"({"id":"chatcmpl-1","object":"chat.completion","created":0,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok","refusal":null},"logprobs":null,"finish_reason":null}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  r.choices[0].message.content.reset();
  r.choices[0].message.reasoning_content = "";
  r.choices[0].message.tool_calls = {{"call_1", "function", {"f", "{}"}}, {"call_2", "function", {"g", "[]"}}};
  const auto text = r.serialize();
  EXPECT_NE(text.find(R"("content":null,"refusal":null,"reasoning_content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"call_2")"),
            std::string::npos)
      << text;
}

TEST(AnswerRecords, EmbeddingsAndRerankKeep32BitFloats) {
  EmbeddingList e;
  e.model = "enc";
  e.data.push_back({"embedding", std::vector<float>{0.1f, 1.0f, NAN}, 0});
  e.data.push_back({"embedding", std::string("AAAA"), 1});
  EXPECT_EQ(e.serialize(),
            R"({"object":"list","data":[{"object":"embedding","embedding":[0.1,1.0,null],"index":0},{"object":"embedding","embedding":"AAAA","index":1}],"model":"enc","usage":{"prompt_tokens":0,"total_tokens":0}})");
  RerankResponse rr{"enc", {{2, 0.1f, std::string("doc")}, {0, 0.0f, std::nullopt}}, {3, 3}};
  EXPECT_EQ(rr.serialize(),
            R"({"model":"enc","results":[{"index":2,"relevance_score":0.1,"document":"doc"},{"index":0,"relevance_score":0.0}],"usage":{"prompt_tokens":3,"total_tokens":3}})");
}

TEST(AnswerRecords, StatsSample) {
  StatsSample s{1700000000, 42, std::nullopt};
  EXPECT_EQ(s.serialize(), R"({"ts":1700000000,"pid":42,"engine":null})");
  EngineReport e;
  e.phase = "decode";
  e.model_mem = 10;
  s.engine = e;
  EXPECT_EQ(s.serialize(),
            R"({"ts":1700000000,"pid":42,"engine":{"tok_s":0.0,"phase":"decode","active_slots":0,"kv_used":0,"kv_total":0,"tokens_total":0,"prefix_hit_rate":0.0,"prefill_tokens_total":0,"prefill_tokens_cached":0,"model_mem":10,"weights_mem":null,"kv_mem":null,"scratch_mem":null,"cache_tier":null}})");
  s.engine->cache_tier = engine::KvTierReport{};
  const auto text = s.serialize();
  EXPECT_NE(text.find(R"("cache_tier":{"lookups":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("prediction_error_pct":null,"disk_read_gbs":0.0)"), std::string::npos);
}

TEST(AnswerRecords, MetadataReportDirectAndAsValue) {
  MetadataReport r;
  r.format = "JPEG";
  r.reader = "ostler";
  r.groups.push_back({"EXIF", {{"Make", "Cam", false}, {"Note", "long", true}}});
  r.location = GeoPosition{1.5, 2.5, 10.0, std::nullopt};
  EXPECT_EQ(r.serialize(),
            R"({"format":"JPEG","reader":"ostler","groups":[{"name":"EXIF","tags":[{"name":"Make","value":"Cam"},{"name":"Note","value":"long","truncated":true}]}],"location":{"latitude":1.5,"longitude":2.5,"altitude":10.0}})");
  EXPECT_EQ(json_record::to_json_text(r.to_json_value()),
            R"({"format":"JPEG","groups":[{"name":"EXIF","tags":[{"name":"Make","value":"Cam"},{"name":"Note","truncated":true,"value":"long"}]}],"location":{"altitude":10.0,"latitude":1.5,"longitude":2.5},"reader":"ostler"})");
  EXPECT_EQ(MetadataReport{}.serialize(), R"({"format":null,"reader":"none","groups":[]})");
}

struct WithStop {
  std::optional<Stop> stop;
  static const json_record::Record<WithStop>& record() {
    static const json_record::Record<WithStop> r{
        "WithStop", json_record::Unknown::Refuse, {json_record::field<&WithStop::stop>("stop")}};
    return r;
  }
};

TEST(RequestFields, StopForms) {
  EXPECT_EQ(json_record::read_text<WithStop>(R"({"stop":"x"})")->stop->items, std::vector<std::string>{"x"});
  EXPECT_EQ(json_record::read_text<WithStop>(R"({"stop":["a","b"]})")->stop->items,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_record::read_text<WithStop>(R"({"stop":[]})")->stop->items.empty());
  EXPECT_FALSE(json_record::read_text<WithStop>(R"({"stop":null})")->stop);
  EXPECT_EQ(json_record::read_text<WithStop>(R"({"stop":[1]})").error().to_string(),
            "stop: data did not match any variant of untagged enum Stop at line 1 column 11");
}

TEST(RequestFields, MeaningChecks) {
  EXPECT_FALSE(validate_sampling_params({2.0f, {}, {}, -2.0f, {}}, 2.0f));
  EXPECT_EQ(validate_sampling_params({3.5f, {}, {}, {}, {}}, 2.0f), "temperature must be between 0 and 2 (got 3.5)");
  EXPECT_EQ(validate_sampling_params({1.5f, {}, {}, {}, {}}, 1.0f), "temperature must be between 0 and 1 (got 1.5)");
  EXPECT_EQ(validate_sampling_params({{}, {}, {}, -2.5f, {}}, 2.0f),
            "frequency_penalty must be between -2 and 2 (got -2.5)");
  EXPECT_EQ(parse_document_options(std::nullopt, 0u, std::nullopt, std::nullopt).error(), "max_pages must be at least 1");
  EXPECT_EQ(parse_document_options(std::nullopt, std::nullopt, std::string("Text"), std::nullopt).error(),
            R"(pdf_mode must be "render" or "text", got "Text")");
  EXPECT_EQ(parse_document_options(std::string("x"), std::nullopt, std::nullopt, std::nullopt).error(),
            R"(file_metadata must be "full" (default) or "off", got "x")");
  auto ok = parse_document_options(std::string("off"), 3u, std::string("render"), std::string("on"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->file_metadata_full);
  EXPECT_EQ(ok->pdf_mode, PdfMode::Render);
  EXPECT_FALSE(check_mm_processor_kwargs(nlohmann::json{{"max_pixels", 1048576}}));
  EXPECT_EQ(check_mm_processor_kwargs(nlohmann::json{{"dpi", 300}}),
            R"(mm_processor_kwargs key "dpi" is not served (supported: min_pixels, max_pixels))");
  EXPECT_EQ(check_mm_processor_kwargs(nlohmann::json{{"min_pixels", 0}}), "mm_processor_kwargs.min_pixels must be a positive integer");
  EXPECT_EQ(reasoning_effort_grade("xhigh"), 3);
  EXPECT_EQ(reasoning_effort_grade("turbo").error(),
            R"(invalid reasoning_effort "turbo" (expected one of none, minimal, low, medium, high, xhigh, max))");
}

TEST(RequestFields, Queries) {
  auto rt = json_record::read_query<RealtimeQuery>("intent=transcription&model=m&foo=1");
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->intent, "transcription");
  EXPECT_EQ(rt->model, "m");
  auto events = json_record::read_query<EventsQuery>("since=10&max=100&wait_ms=25000");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->wait_ms, 25000u);
  EXPECT_EQ(query_refusal_text(json_record::read_query<EventsQuery>("since=abc").error()),
            "Failed to deserialize query string: since: invalid digit found in string");
  EXPECT_EQ(json_record::read_query<RealtimeQuery>("intent=a&intent=b").error().to_string(),
            "duplicate field `intent`");
}

}  // namespace
}  // namespace quillet::runner::records
