// The family through the engine thread: a real GGUF path, warm-up,
// admission, tokens, the end, shutdown with every device buffer freed; and
// the start-up failures of broken files.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/gpu_model/qwen35/family.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"
#include "engine/spawn.hpp"
#include "testing/gguf_writer.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

EngineArgs args_for(const std::filesystem::path& path, std::string arch = "qwen35") {
  EngineArgs a;
  a.architecture = std::move(arch);
  a.model_path = path;
  a.device = "cuda";
  a.max_ctx = 256;
  return a;
}

class EngineThread : public Qwen35Test {
 protected:
  void SetUp() override {
    Qwen35Test::SetUp();
    register_qwen35_family();
  }
};

TEST_F(EngineThread, ServesGreedyTokensThenFreesTheDevice) {
  testing::TempDir dir;
  const auto spec = testing::qwen35_tiny(false, testing::Qwen35Storage::Q8_0);
  const auto path = testing::write_qwen35_fixture(spec, dir / "m.gguf");
  auto handle = spawn_engine_thread(args_for(path), 1);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // The warm-up ran before ready.
  EXPECT_EQ(handle->stats->prompt_tokens.load(), 4u);

  const auto prompt = prompt_tokens(24, spec.vocab, 3);
  auto [tx, rx] = make_reply_channel();
  EngineRequest r;
  r.prompt = prompt;
  r.max_new_tokens = 12;
  r.reply = std::move(tx);
  ASSERT_TRUE(submit_request(handle->requests, std::move(r)).has_value());
  std::vector<std::uint32_t> tokens;
  bool admitted = false, done = false;
  while (auto e = rx.recv()) {
    if (auto* a = std::get_if<AdmittedEvent>(&*e)) admitted = a->prompt_tokens == prompt.size();
    if (auto* t = std::get_if<TokenEvent>(&*e)) tokens.push_back(t->token);
    if (auto* d = std::get_if<DoneEvent>(&*e)) done = d->token_limit;
    if (auto* err = std::get_if<ErrorEvent>(&*e)) FAIL() << err->message;
  }
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(done);
  auto ref = testing::Qwen35Reference::open(path);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  EXPECT_EQ(tokens, ref->greedy(prompt, 12));

  EXPECT_TRUE(stop_engine(*handle->control, std::chrono::seconds(60)));
  EXPECT_EQ(platform::cuda::memory_stats().live_allocations, 0u);
}

TEST_F(EngineThread, BrokenFilesEndTheStartWithTheirErrors) {
  testing::TempDir dir;
  const auto spec = testing::qwen35_tiny(false, testing::Qwen35Storage::Q8_0);
  const std::string good = testing::qwen35_fixture_bytes(spec);

  auto missing_tensor = spec;
  missing_tensor.omit = {"blk.2.ssm_out.weight"};
  auto missing_key = spec;
  missing_key.omit_keys = {"ssm.conv_kernel"};
  auto wrong_shape = spec;
  wrong_shape.reshape = {{"blk.0.attn_qkv.weight", {256, 448}}};
  auto no_embedding = spec;
  no_embedding.omit = {"token_embd.weight"};

  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // prefix of the start-up error
  };
  const Case cases[] = {
      {"truncated", testing::truncated(good, good.size() / 2), ""},
      {"garbage", std::string(4096, 'x'), ""},
      {"missing_tensor", testing::qwen35_fixture_bytes(missing_tensor), ""},
      {"missing_key", testing::qwen35_fixture_bytes(missing_key), "missing metadata key: ssm.conv_kernel"},
      {"wrong_shape", testing::qwen35_fixture_bytes(wrong_shape),
       "qwen35: tensor blk.0.attn_qkv.weight has shape [256, 448] but the model's metadata needs [256, 512]"},
      {"no_embedding", testing::qwen35_fixture_bytes(no_embedding), "missing metadata key: token_embd.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(std::string(c.name) + ".gguf", c.bytes);
    std::string want = c.want;
    if (want.empty()) {
      // The mapping's or the upload's own text.
      auto mapped = models::MappedModel::open(path);
      if (!mapped) {
        want = mapped.error().to_string();
      } else {
        auto t = mapped->tensor_data("blk.2.ssm_out.weight");
        ASSERT_FALSE(t.has_value());
        want = gpu::GpuError::map(t.error()).to_string();
      }
    }
    auto handle = spawn_engine_thread(args_for(path), 1);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().substr(0, want.size()), want);
    EXPECT_EQ(platform::cuda::memory_stats().live_allocations, 0u);
  }
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
