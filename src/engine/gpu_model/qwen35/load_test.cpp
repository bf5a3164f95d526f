// The loader: dimensions and their defaults, the refusals, tied heads, the
// MTP block, the tuned defaults and the small plane checks.
#include <gtest/gtest.h>

#include <cmath>

#include "common/env.hpp"
#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/safetensors_writer.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

using testing::GgufVal;
using testing::Qwen35Storage;

ModelResult<std::unique_ptr<Qwen35Model>> load_spec(const testing::Qwen35FixtureSpec& spec,
                                                    std::uint64_t max_ctx = 256) {
  testing::TempDir dir;
  return load_path(testing::write_qwen35_fixture(spec, dir / "m.gguf"), max_ctx);
}

class Loader : public Qwen35Test {};

TEST_F(Loader, ReadsTheDimensionsAndDerivesTheRest) {
  auto spec = testing::qwen35_tiny(false, Qwen35Storage::Q8_0);
  auto m = load_spec(spec, 512);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const Qwen35Dims& d = (*m)->dims;
  EXPECT_FALSE(d.is_moe);
  EXPECT_EQ(d.main_blocks, 4u);
  EXPECT_EQ(d.ffn_width, 512u);
  EXPECT_EQ(d.d_inner, 256u);
  EXPECT_EQ(d.conv_channels, 512u);
  EXPECT_EQ(d.vocab, 512u);
  EXPECT_EQ(d.max_ctx, 512u);
  EXPECT_EQ(d.rope_sections, (std::array<std::uint32_t, 4>{11, 11, 10, 0}));
  EXPECT_FLOAT_EQ(d.rope.theta_scale, std::pow(1e7f, -2.0f / 64.0f));
  // context_length 4096: floor(64 ln(4096 / 201.06) / 2 ln 1e7) and the ceil of the high bound.
  EXPECT_EQ(d.rope.corr_low, 5.0f);
  EXPECT_EQ(d.rope.corr_high, 13.0f);
  EXPECT_EQ(d.rope.ext_factor, 0.0f);
  EXPECT_EQ(d.rope.attn_factor, 1.0f);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ((*m)->blocks[i].attention() != nullptr, i == 3) << i;
  EXPECT_FALSE((*m)->mtp);
  EXPECT_FALSE(d.kq_resident);
  // Serial lane state: built by the first serial operation only.
  EXPECT_FALSE((*m)->resident_bytes());
}

struct MetaCase {
  const char* name;
  std::function<void(testing::Qwen35FixtureSpec&)> edit;
  std::string error;  // empty: loads
  std::function<void(const Qwen35Model&)> check;
};

TEST_F(Loader, MetadataDefaultsAndRefusals) {
  const MetaCase cases[] = {
      {"no_context_length", [](auto& s) { s.omit_keys = {"context_length"}; }, "",
       // The rotary range then follows max_ctx (256).
       [](const Qwen35Model& m) {
         EXPECT_EQ(m.dims.rope.corr_low, 0.0f);
         EXPECT_EQ(m.dims.rope.corr_high, 8.0f);
       }},
      {"eps_f64", [](auto& s) { s.keys = {{"attention.layer_norm_rms_epsilon", GgufVal::f64(1e-5)}}; }, "",
       [](const Qwen35Model& m) { EXPECT_EQ(m.dims.eps, static_cast<float>(1e-5)); }},
      {"eps_integer", [](auto& s) { s.keys = {{"attention.layer_norm_rms_epsilon", GgufVal::u32(3)}}; }, "",
       [](const Qwen35Model& m) { EXPECT_EQ(m.dims.eps, 1e-6f); }},
      {"kv_heads_u8", [](auto& s) { s.keys = {{"attention.head_count_kv", GgufVal::u8(1)}}; }, "",
       [](const Qwen35Model& m) { EXPECT_EQ(m.dims.n_head_kv, 1u); }},
      {"kv_heads_negative", [](auto& s) { s.keys = {{"attention.head_count_kv", GgufVal::i32(-1)}}; },
       "missing metadata key: attention.head_count_kv", {}},
      {"no_block_count", [](auto& s) { s.omit_keys = {"block_count"}; }, "missing metadata key: block_count", {}},
      {"dense_without_ffn", [](auto& s) { s.omit_keys = {"feed_forward_length"}; },
       "missing metadata key: feed_forward_length", {}},
      {"interval_zero", [](auto& s) { s.keys = {{"full_attention_interval", GgufVal::u32(0)}}; },
       "qwen35: full_attention_interval must be at least 1", {}},
      {"every_block_attends", [](auto& s) { s.interval = 1; }, "",
       [](const Qwen35Model& m) {
         for (const auto& b : m.blocks) EXPECT_TRUE(b.attention());
         EXPECT_EQ(m.dims.full_attention_interval, 1u);
       }},
      {"state_64", [](auto& s) { s.keys = {{"ssm.state_size", GgufVal::u32(64)}}; }, "qwen35: ", {}},
      {"nextn_negative", [](auto& s) { s.keys = {{"nextn_predict_layers", GgufVal::i32(-1)}}; }, "",
       [](const Qwen35Model& m) {
         EXPECT_FALSE(m.mtp);
         EXPECT_EQ(m.dims.main_blocks, 4u);
       }},
      {"mtp_block", [](auto& s) { s.nextn = 1; }, "",
       [](const Qwen35Model& m) {
         EXPECT_TRUE(m.mtp);
         EXPECT_EQ(m.dims.main_blocks, 4u);
       }},
      {"two_mtp_blocks", [](auto& s) { s.nextn = 2; },
       "qwen35: the model has 2 MTP blocks; only one is supported (set QUILLET_NO_SPEC to load it without them)", {}},
      {"f16_embedding", [](auto& s) { s.types = {{"token_embd.weight", 1}}; },
       "token_embd.weight quant F16 has no resident gather path", {}},
      {"f16_projection", [](auto& s) { s.types = {{"blk.0.attn_qkv.weight", 1}}; },
       "tensor blk.0.attn_qkv.weight: no dequant kernel for F16 in the loaded pack", {}},
      // Sizes no tensor is checked against (no DeltaNet block here) must not
      // wrap the 32-bit widths derived from them.
      {"value_heads_wrap_d_inner",
       [](auto& s) {
         s.interval = 1;
         s.keys = {{"ssm.time_step_rank", GgufVal::u32(1u << 25)}};
       },
       "qwen35: ssm.time_step_rank = 33554432 is beyond any servable model", {}},
      {"block_count_past_32_bits", [](auto& s) { s.keys = {{"block_count", GgufVal::u64((1ull << 32) + 4)}}; },
       "qwen35: block_count = 4294967300 is beyond any servable model", {}},
      {"freq_base_negative", [](auto& s) { s.freq_base = -1.0f; }, "qwen35: rope.freq_base must be a positive number",
       {}},
      {"eps_nan", [](auto& s) { s.eps = std::nanf(""); },
       "qwen35: attention.layer_norm_rms_epsilon must be a finite number of at least 0", {}},
      {"tied_head", [](auto& s) { s.tied_output = true; }, "",
       [](const Qwen35Model& m) { EXPECT_EQ(weight_n(m.head), 512u); }},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_host_device();
    auto spec = testing::qwen35_tiny(false, Qwen35Storage::Q8_0);
    c.edit(spec);
    auto m = load_spec(spec);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      if (c.check) c.check(**m);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().to_string().substr(0, c.error.size()), c.error);
      EXPECT_EQ(platform::cuda::memory_stats().live_allocations, 0u);
    }
  }
}

TEST_F(Loader, MixtureOfExpertsKeys) {
  auto moe = testing::qwen35_tiny(true, Qwen35Storage::Q8_0);
  moe.omit_keys = {"expert_used_count"};
  auto missing = load_spec(moe);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing metadata key: expert_used_count");

  fresh_host_device();
  moe = testing::qwen35_tiny(true, Qwen35Storage::Q8_0);
  moe.keys = {{"expert_feed_forward_length", GgufVal::u32(0)}};
  auto zero_width = load_spec(moe);
  ASSERT_FALSE(zero_width.has_value());
  EXPECT_EQ(zero_width.error().to_string(),
            "qwen35: the expert counts and widths do not describe a servable mixture of experts");

  fresh_host_device();
  moe = testing::qwen35_tiny(true, Qwen35Storage::Q8_0);
  moe.keys = {{"feed_forward_length", GgufVal::u32(999)}};  // never read by a MoE model
  auto loaded = load_spec(moe);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE((*loaded)->dims.is_moe);
  EXPECT_EQ((*loaded)->dims.ffn_width, 256u);
  EXPECT_EQ((*loaded)->blocks[0].ffn_kind, FfnKind::Moe);
}

TEST_F(Loader, TwoMtpBlocksLoadWithoutThemUnderNoSpec) {
  testing::ScopedEnv env("QUILLET_NO_SPEC", "1");
  auto spec = testing::qwen35_tiny(false, Qwen35Storage::Q8_0);
  spec.nextn = 2;
  auto m = load_spec(spec);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ((*m)->dims.main_blocks, 4u);
  EXPECT_FALSE((*m)->mtp);
  EXPECT_FALSE((*m)->spec_enabled());
}

TEST_F(Loader, TiedHeadFollowsTheReference) {
  testing::TempDir dir;
  auto spec = testing::qwen35_tiny(false, Qwen35Storage::Q8_0);
  spec.tied_output = true;
  const auto path = testing::write_qwen35_fixture(spec, dir / "m.gguf");
  auto m = load_path(path);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  auto ref = testing::Qwen35Reference::open(path);
  ASSERT_TRUE(ref.has_value());
  const auto prompt = prompt_tokens(8, 512);
  (*m)->reset();
  std::vector<float> got;
  for (auto t : prompt) got = *(*m)->forward_token(t);
  const auto want = ref->prefill_all(prompt);
  EXPECT_LT(rel_err(got, std::span(want).last(512)), 0.005);
}

TEST_F(Loader, KvElementKindSwitchHalvesTheCaches) {
  auto m = load_spec(testing::qwen35_tiny(false, Qwen35Storage::Q8_0));
  ASSERT_TRUE(m.has_value());
  Qwen35Model& model = **m;
  model.reset();
  ASSERT_TRUE(model.forward_token(1).has_value());
  const auto f16 = model.resident_bytes();
  ASSERT_TRUE(f16);
  EXPECT_EQ(*f16, 2u * 128 * 256 * 2);  // one attention block: K and V, 128 wide, 256 rows, 2 bytes
  model.set_kv_element_kind(1);
  EXPECT_FALSE(model.resident_bytes());
  EXPECT_FALSE(model.decode_graph);
  ASSERT_TRUE(model.forward_token(1).has_value());
  EXPECT_EQ(*model.resident_bytes(), *f16 / 2);
}

TEST_F(Loader, TunedDefaultsFollowTheSmCount) {
  const char* names[] = {"QUILLET_MMQ_HI_MIN", "QUILLET_QWEN35_SPEC_WARM_MAX", "QUILLET_UNIFIED_PREFILL_ROWS",
                         "QUILLET_QWEN35_W8", "QUILLET_NO_W8", "QUILLET_QWEN35_SPEC", "QUILLET_NO_SPEC",
                         "QUILLET_DN_STATE_F16", "QUILLET_BA_TF32", "QUILLET_TC5Q_MINTILES"};
  for (int sm : {127, 128}) {
    SCOPED_TRACE(sm);
    testing::ScopedEnv env;
    for (const char* n : names) env.unset(n);
    env.set("QUILLET_NO_W8", "");  // present with an empty value: counts as set
    platform::cuda::reset_device_state();
    platform::cuda::DeviceProfile p;
    p.sm_count = sm;
    platform::cuda::set_device_profile(p);
    auto gpu = gpu::open_gpu(0);
    ASSERT_TRUE(gpu.has_value());
    apply_tuned_defaults(**gpu);
    EXPECT_EQ(common::env::get("QUILLET_MMQ_HI_MIN"), sm == 127 ? std::optional<std::string>("128") : std::nullopt);
    EXPECT_EQ(common::env::get("QUILLET_QWEN35_SPEC_WARM_MAX"),
              sm == 127 ? std::optional<std::string>("16384") : std::nullopt);
    EXPECT_EQ(common::env::get("QUILLET_UNIFIED_PREFILL_ROWS"), sm == 127 ? "1024" : "4096");
    EXPECT_FALSE(common::env::contains("QUILLET_QWEN35_W8"));
    EXPECT_EQ(common::env::get("QUILLET_QWEN35_SPEC"), "1");
    EXPECT_EQ(common::env::get("QUILLET_DN_STATE_F16"), "1");
    EXPECT_EQ(common::env::get("QUILLET_BA_TF32"), "p1");
    EXPECT_FALSE(common::env::contains("QUILLET_TC5Q_MINTILES"));  // the built-in pack has no f8t group
  }
}

TEST(Qwen35Switches, MoeFp4MinimumParsesDigitsOnly) {
  const std::pair<std::optional<const char*>, std::uint64_t> cases[] = {
      {"+64", 64}, {"64", 64}, {"64x", 256}, {"-1", 256}, {"", 256}, {"+", 256}, {std::nullopt, 256}};
  for (const auto& [text, want] : cases) {
    testing::ScopedEnv env("QUILLET_QWEN35_MOE_FP4_MIN", text ? std::optional<std::string_view>(*text) : std::nullopt);
    EXPECT_EQ(moe_fp4_min(), want) << (text ? *text : "unset");
  }
}

TEST(Qwen35Switches, KquantSuperBlocks) {
  using K = models::GgmlType::Kind;
  EXPECT_EQ(kquant_block_info(K::Q6K)->block_bytes, 210u);
  EXPECT_EQ(kquant_block_info(K::Iq4Xs)->type_id, 23u);
  EXPECT_EQ(kquant_block_info(K::Q4_0)->quant_bytes, 128u);
  EXPECT_FALSE(kquant_block_info(K::Q8_0));
  EXPECT_FALSE(kquant_block_info(models::GgmlType::unknown(99)));
}

TEST_F(Loader, Fp8NativeFolderIsOpenedOrRefused) {
  testing::TempDir dir;
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(false, Qwen35Storage::Q8_0), dir / "m.gguf");
  auto load_with = [&](const std::filesystem::path& ck) {
    auto mapped = models::MappedModel::open(path);
    auto gpu = gpu::open_gpu(0);
    EXPECT_TRUE(mapped && gpu);
    return load_qwen35(*gpu, *mapped, 64, ck);
  };
  auto refused = load_with(dir / "absent");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ModelError::Kind::Refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("fp8-native ingestion was requested but " +
                                                      (dir / "absent").string() + " cannot be read ("))
      << refused.error().to_string();
  EXPECT_EQ(platform::cuda::memory_stats().live_allocations, 0u);

  // A checkpoint whose tensors do not fit any lane: reported, then the GGUF
  // planes serve.
  testing::SafetensorsWriter().tensor("lm_head.weight", "BF16", {1, 1}, std::string(2, '\0')).write(
      dir / "ck" / "model.safetensors");
  testing::LogCapture logs;
  auto loaded = load_with(dir / "ck");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(logs.contains("fp8-native ingestion: 1 tensors from " + (dir / "ck").string()));
}

TEST(Qwen35Errors, DriverCodesAndTheMissingEmbedding) {
  EXPECT_EQ(driver_error_from_code(-1).to_string(), "CUDA driver: -1");
  EXPECT_EQ(driver_error_from_code(700).kind(), gpu::GpuError::Kind::Driver);
  EXPECT_EQ(missing_embedding_error().to_string(), "missing metadata key: token_embd.weight");
}

TEST_F(Loader, ReclaimedStubsAreRefusedByName) {
  auto gpu = gpu::open_gpu(0);
  ASSERT_TRUE(gpu.has_value());
  auto stub = placeholder_weight(**gpu, {256, 512});
  ASSERT_TRUE(stub.has_value());
  const LinearWeight w{std::move(*stub)};
  auto refused = check_q8_plane_not_stubbed(w, "forward serial wq");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), reclaimed_stub_text("forward serial wq"));
  // A plane of exactly 32 values in 32 bytes is a real plane.
  auto small = placeholder_weight(**gpu, {32, 1});
  EXPECT_TRUE(check_q8_plane_not_stubbed(LinearWeight{std::move(*small)}, "x").has_value());
}

TEST_F(Loader, PlaceholdersKeepTheShapeAndCountTheBytes) {
  testing::TempDir dir;
  const auto path =
      testing::write_qwen35_fixture(testing::qwen35_tiny(false, Qwen35Storage::Q4K), dir / "m.gguf");
  auto mapped = models::MappedModel::open(path);
  ASSERT_TRUE(mapped.has_value());
  auto gpu = gpu::open_gpu(0);
  ASSERT_TRUE(gpu.has_value());
  NeverAllocated counted;
  auto w = load_layer_linear_or_placeholder(**gpu, *mapped, true, 3, "attn_v.weight", &counted);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(is_reclaimed_stub(*w));
  EXPECT_EQ(weight_k(*w), 256u);
  EXPECT_EQ(counted.tensors, 1u);
  EXPECT_EQ(counted.bytes, 128u * 256 / 256 * 210);  // Q6_K: 210 bytes a super-block
  auto missing = load_layer_linear_or_placeholder(**gpu, *mapped, true, 7, "attn_q.weight", &counted);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing metadata key: blk.7.attn_q.weight");
}

TEST_F(Loader, PrefillScratchGrowsOnlyPastItsCap) {
  auto m = load_spec(testing::qwen35_tiny(false, Qwen35Storage::Q8_0));
  ASSERT_TRUE(m.has_value());
  Qwen35Model& model = **m;
  ASSERT_TRUE(qwen35_ensure_prefill_scratch(model, 1).has_value());
  EXPECT_EQ(model.scratch->cap, 64u);
  const auto first = model.scratch->hidden.addr();
  ASSERT_TRUE(qwen35_ensure_prefill_scratch(model, 64).has_value());
  EXPECT_EQ(model.scratch->hidden.addr(), first);
  model.reset();
  ASSERT_TRUE(model.forward_token(3).has_value());
  ASSERT_TRUE(model.decode_graph);
  ASSERT_TRUE(qwen35_ensure_prefill_scratch(model, 65).has_value());
  EXPECT_EQ(model.scratch->cap, 65u);
  EXPECT_FALSE(model.decode_graph);  // recorded against the old buffers
}

TEST(Qwen35Width, WidestActivationRow) {
  Qwen35Model m;
  m.dims.n_embd = 2048;
  m.dims.ffn_width = 6144;
  m.dims.n_head = 16;
  m.dims.n_head_kv = 2;
  m.dims.head_dim = 256;
  m.dims.conv_channels = 8192;
  m.dims.d_inner = 4096;
  EXPECT_EQ(qwen35_effective_width(m), 12288u);
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
