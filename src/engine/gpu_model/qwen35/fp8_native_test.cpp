// The fp8-native checkpoint reader: which scales a tensor takes, when it is
// absent, and the widening of E4M3 values to BF16.
#include "engine/gpu_model/qwen35/fp8_native.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "numeric/float_formats.hpp"
#include "testing/safetensors_writer.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::engine::gpu_model::qwen35 {
namespace {

constexpr const char* kGate = "model.language_model.layers.0.mlp.gate_proj.weight";
constexpr const char* kGguf = "blk.0.ffn_gate.weight";

std::string bf16_bytes(const std::vector<float>& v) {
  std::string s(v.size() * 2, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint16_t b = numeric::f32_to_bf16(v[i]);
    std::memcpy(s.data() + 2 * i, &b, 2);
  }
  return s;
}

std::uint16_t at(const Fp8NativeBf16& t, std::size_t i) {
  std::uint16_t b;
  std::memcpy(&b, t.bytes().data() + 2 * i, 2);
  return b;
}

// E4M3 codes of a rows x cols matrix, NaN codes left out.
std::string e4m3_matrix(std::uint64_t rows, std::uint64_t cols) {
  std::string s(rows * cols, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint8_t c = static_cast<std::uint8_t>(i * 37 + 11);
    if ((c & 0x7F) == 0x7F) c ^= 1;
    s[i] = static_cast<char>(c);
  }
  return s;
}

struct Checkpoint {
  testing::TempDir dir;
  testing::SafetensorsWriter writer;
  std::optional<models::SafetensorsModel> model;
  const models::SafetensorsModel* open() {
    writer.write(dir / "model.safetensors");
    auto m = models::SafetensorsModel::open_index(dir.path());
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    model = std::move(*m);
    return &*model;
  }
};

TEST(Fp8Native, BlockScalesCoverTheirTilesAndWinOverRowScales) {
  Checkpoint ck;
  const std::uint64_t rows = 300, cols = 200;
  const std::string w = e4m3_matrix(rows, cols);
  // A 3 x 2 grid of distinct powers of two.
  const std::vector<float> grid{1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f};
  ck.writer.tensor(kGate, "F8_E4M3", {rows, cols}, w)
      .tensor(std::string(kGate) + "_scale_inv", "BF16", {3, 2}, bf16_bytes(grid))
      .tensor("model.language_model.layers.0.mlp.gate_proj.weight_scale", "BF16", {rows},
              bf16_bytes(std::vector<float>(rows, 1000.0f)));
  auto got = read_fp8_native_tensor(ck.open(), kGguf);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->bytes().size(), rows * cols * 2);
  for (std::uint64_t r : {0ull, 127ull, 128ull, 255ull, 256ull, 299ull})
    for (std::uint64_t c : {0ull, 127ull, 128ull, 199ull}) {
      const float want = numeric::e4m3_to_f32(static_cast<std::uint8_t>(w[r * cols + c])) * grid[(r / 128) * 2 + c / 128];
      EXPECT_EQ(at(*got, r * cols + c), numeric::f32_to_bf16(want)) << r << "," << c;
    }
}

TEST(Fp8Native, RowScalesAndHandPickedCodes) {
  Checkpoint ck;
  // Row 0 scale 2: 0x38 is 1.0, 0x01 the smallest subnormal 2^-9, 0x7F NaN.
  const std::string w{'\x38', '\x01', '\x7F', '\xB8'};
  ck.writer.tensor(kGate, "F8_E4M3", {2, 2}, w)
      .tensor("model.language_model.layers.0.mlp.gate_proj.weight_scale", "BF16", {2, 1},
              bf16_bytes({2.0f, 0.5f}));
  auto got = read_fp8_native_tensor(ck.open(), kGguf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(at(*got, 0), numeric::f32_to_bf16(2.0f));
  EXPECT_EQ(at(*got, 1), numeric::f32_to_bf16(std::ldexp(1.0f, -8)));
  EXPECT_TRUE(std::isnan(numeric::bf16_to_f32(at(*got, 2))));
  EXPECT_EQ(at(*got, 3), numeric::f32_to_bf16(-0.5f));
}

TEST(Fp8Native, MismatchesAreAbsent) {
  struct Case {
    const char* name;
    std::function<void(testing::SafetensorsWriter&)> write;
  };
  const std::string w = e4m3_matrix(300, 200);
  const std::string row_scale_name = "model.language_model.layers.0.mlp.gate_proj.weight_scale";
  const Case cases[] = {
      {"grid_one_column_too_many",
       [&](auto& s) {
         s.tensor(kGate, "F8_E4M3", {300, 200}, w)
             .tensor(std::string(kGate) + "_scale_inv", "BF16", {3, 3}, bf16_bytes(std::vector<float>(9, 1.0f)))
             .tensor(row_scale_name, "BF16", {300}, bf16_bytes(std::vector<float>(300, 1.0f)));
       }},
      {"grid_not_bf16",
       [&](auto& s) {
         s.tensor(kGate, "F8_E4M3", {300, 200}, w)
             .tensor(std::string(kGate) + "_scale_inv", "F32", {3, 2}, std::string(24, '\0'));
       }},
      {"row_scales_one_too_many",
       [&](auto& s) {
         s.tensor(kGate, "F8_E4M3", {300, 200}, w)
             .tensor(row_scale_name, "BF16", {301}, bf16_bytes(std::vector<float>(301, 1.0f)));
       }},
      {"no_scales", [&](auto& s) { s.tensor(kGate, "F8_E4M3", {300, 200}, w); }},
      {"three_dims", [&](auto& s) { s.tensor(kGate, "F8_E4M3", {3, 100, 200}, w); }},
      {"f16_weight", [&](auto& s) { s.tensor(kGate, "F16", {2, 2}, std::string(8, '\0')); }},
      {"other_tensor_only", [&](auto& s) { s.tensor("lm_head.weight", "BF16", {1, 1}, std::string(2, '\0')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint ck;
    c.write(ck.writer);
    EXPECT_FALSE(read_fp8_native_tensor(ck.open(), kGguf).has_value());
  }
  EXPECT_FALSE(read_fp8_native_tensor(nullptr, kGguf).has_value());
}

TEST(Fp8Native, Bf16IsBorrowedAndLayerTensorsAreOwned) {
  Checkpoint ck;
  const std::string head = bf16_bytes({1.0f, -2.0f, 3.0f, 0.25f});
  ck.writer.tensor("lm_head.weight", "BF16", {2, 2}, head)
      .tensor(kGate, "BF16", {2, 2}, head)
      .tensor("model.language_model.layers.0.linear_attn.out_proj.weight", "BF16", {2, 2}, head)
      .tensor("model.language_model.layers.0.linear_attn.in_proj_z.weight", "BF16", {2, 2}, head);
  const models::SafetensorsModel* m = ck.open();
  auto lm = read_fp8_native_tensor(m, "output.weight");
  ASSERT_TRUE(lm.has_value());
  EXPECT_TRUE(lm->owned.empty());
  EXPECT_EQ(std::string(lm->bytes().begin(), lm->bytes().end()), head);
  // No checkpoint name for the embedding.
  EXPECT_FALSE(read_fp8_native_tensor(m, "token_embd.weight").has_value());

  auto gate = fp8_native_layer_tensor(m, 0, "ffn_gate.weight");
  ASSERT_TRUE(gate.has_value());
  EXPECT_TRUE(gate->borrowed.empty());
  EXPECT_EQ(std::string(gate->owned.begin(), gate->owned.end()), head);
  EXPECT_FALSE(fp8_native_layer_tensor(m, 0, "ssm_out.weight").has_value());
  EXPECT_FALSE(fp8_native_layer_tensor(m, 0, "attn_gate.weight").has_value());
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35
