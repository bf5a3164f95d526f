#include "manager/records/spawn_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_record/body.hpp"
#include "json_record/writer.hpp"
#include "manager/records/views.hpp"

namespace quillet::manager::records {
namespace {

using nlohmann::json;

TEST(SpawnSpec, ReadsDefaultsAndWritesEveryKey) {
  auto s = json_record::read_text<SpawnSpec>(R"({"model": "m", "for_edit": true, "merge_with": "..."})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->persist);
  EXPECT_FALSE(s->pull || s->fp8_native || s->pinned);
  EXPECT_TRUE(s->mcp_servers.empty() && s->evict.empty());
  EXPECT_FALSE(s->port || s->gpu || s->forensics || s->vision);
  std::string text = to_json(*s).dump();
  EXPECT_EQ(to_json(*s).size(), 23u);
  EXPECT_TRUE(text.starts_with(R"({"api_key":null,"artifact":null,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("web_search_provider":null})")) << text;
  EXPECT_NE(text.find(R"("evict":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("persist":true)"), std::string::npos);
}

TEST(SpawnSpec, RefusalsNameTheKey) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({})", "missing field `model`"},
      {R"({"model": null})", "model: invalid type: null, expected a string"},
      {R"({"model": "m", "persist": null})", "persist: invalid type: null, expected a boolean"},
      {R"({"model": "m", "port": 70000})", "port: invalid value: integer `70000`, expected u16"},
      {R"({"model": "m", "evict": null})", "evict: invalid type: null, expected a sequence"},
      {R"({"model": "m", "evict": [1, -2]})", "evict[1]: invalid value: integer `-2`, expected u16"},
      {R"({"model": "m", "gpu": true})", "gpu: gpu: expected a device index or UUID string, got true"},
      {R"({"model": "m", "gpu": [1,2]})", "gpu: gpu: expected a device index or UUID string, got [1,2]"},
      {R"({"model": "m", "model": "n"})", "duplicate field `model`"},
      {R"({"model": "m", "forensics": {"enabled": 1}})",
       "forensics.enabled: invalid type: integer `1`, expected a boolean"},
      {R"(["m"])", "invalid length 1, expected struct SpawnSpec with 23 elements"},
      {R"({"model": "m", "port": null, "vision": false})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = json_record::read_text<SpawnSpec>(c.body);
    if (!c.error) {
      EXPECT_TRUE(r) << c.body << " " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.body << " -> " << r.error().to_string();
  }
}

TEST(SpawnSpec, GpuSelector) {
  struct Case {
    const char* gpu;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"0", "0"},
                        {"-1", "-1"},
                        {"1.5", "1.5"},
                        {R"("\u00a0 GPU-1234 \t")", "GPU-1234"},
                        {R"("   ")", std::nullopt},
                        {"null", std::nullopt}};
  for (const auto& c : cases) {
    auto r = json_record::read_text<SpawnSpec>(std::string(R"({"model":"m","gpu":)") + c.gpu + "}");
    ASSERT_TRUE(r) << c.gpu;
    EXPECT_EQ(r->gpu, c.want) << c.gpu;
  }
}

TEST(SpawnSpec, PositionalForm) {
  auto eleven = json_record::read_text<SpawnSpec>(R"(["m", null, null, true, false, null, 11540, null, null, null, null])");
  ASSERT_TRUE(eleven) << eleven.error().to_string();
  EXPECT_EQ(eleven->port, 11540);
  EXPECT_TRUE(eleven->pull);
  EXPECT_TRUE(eleven->persist);
  EXPECT_FALSE(json_record::read_text<SpawnSpec>(R"(["m", null, null, true, false, null, 11540, null, null, null])"));
  auto value = json_record::read_value<SpawnSpec>(json::parse(R"({"model":"m","evict":[11541,11542]})"));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->evict, (std::vector<std::uint16_t>{11541, 11542}));
}

TEST(Blocks, ReadAndWriteBothForms) {
  auto k = json_record::read_text<KvOffloadSpec>(R"({"enabled": true, "ram_gb": 24})");
  ASSERT_TRUE(k);
  std::string text;
  json_record::JsonWriter w(text);
  write_json(w, *k);
  EXPECT_EQ(text, R"({"enabled":true,"ram_gb":24.0})");
  auto k2 = json_record::read_text<KvOffloadSpec>(R"({"nvme_gb": 200.5, "nvme_path": "cache"})");
  ASSERT_TRUE(k2);
  EXPECT_EQ(to_json(*k2).dump(), R"({"enabled":false,"nvme_gb":200.5,"nvme_path":"cache","ram_gb":0.0})");
  EXPECT_FALSE(json_record::read_text<KvOffloadSpec>(R"({"ram_gb": null})"));
  EXPECT_FALSE(json_record::read_text<KvOffloadSpec>(R"({"ram_gb": "8"})"));
  EXPECT_EQ(json_record::read_text<KvOffloadSpec>(R"({"ram_gb": -3})")->ram_gb, -3.0);

  auto f = json_record::read_text<ForensicsSpec>(R"({"auto": "images", "tool": false, "device": 1})");
  ASSERT_TRUE(f);
  text.clear();
  json_record::JsonWriter w2(text);
  write_json(w2, *f);
  EXPECT_EQ(text, R"({"enabled":false,"auto":"images","tool":false,"device":1})");
  EXPECT_EQ(to_json(*f).dump(), R"({"auto":"images","device":1,"enabled":false,"tool":false})");
  for (const char* bad : {R"({"device": -1})", R"({"device": 1.5})", R"([1,2,3,4,5])"})
    EXPECT_FALSE(json_record::read_text<ForensicsSpec>(bad)) << bad;
  EXPECT_FALSE(json_record::read_text<ForensicsSpec>(R"({"tool": null})")->tool);
  EXPECT_TRUE(json_record::read_text<ForensicsSpec>("[]"));
  EXPECT_TRUE(json_record::read_text<KvOffloadSpec>("[]"));
}

TEST(Views, ConfigViewAndProjection) {
  auto s = *json_record::read_text<SpawnSpec>(R"({"model":"m","api_key":"k","mcp_servers":[{"server_label":"a"}]})");
  auto view = RunnerConfigView::from_spec(s);
  std::string text;
  json_record::JsonWriter w(text);
  write_json(w, view);
  EXPECT_EQ(text,
            R"({"model":"m","artifact":null,"drafter":null,"max_ctx":null,"max_batch":null,"gpu":null,)"
            R"("kv_cache_dtype":null,"keyed":true,"api_key":"k","runner_version":null,"web_search_provider":null,)"
            R"("web_search_api_key":null,"mcp_servers":[{"server_label":"a"}]})");
  EXPECT_FALSE(to_json(view).contains("spec"));
  auto p = project_config(s, "\xEF\xBB\xBFmodel = \"C:/m.gguf\"\nmmproj = \"\"\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->weights, "C:/m.gguf");
  EXPECT_TRUE(p->vision);
  auto q = project_config(s, "[catalog]\nid = \"x\"\n");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->weights);
  EXPECT_FALSE(q->vision);
  EXPECT_EQ(json::parse(write_json_text(*q)).size(), 16u);
  EXPECT_FALSE(project_config(s, "= broken"));
}

}  // namespace
}  // namespace quillet::manager::records
