#pragma once
// Random-weight Qwen3.5 GGUF files (architectures "qwen35" and "qwen35moe")
// for tests and benchmarks: every metadata key and tensor the family loader
// reads, in the element types a storage choice names, with deterministic
// weights from a seed. Small enough for tests at the tiny presets; the bench
// preset (about 170 MiB) is written on demand and never kept.
//
// Weight scales keep the residual stream bounded and the logits decisive,
// so greedy decoding has clear winners at every step.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_writer.hpp"

namespace quillet::testing {

// How the weights are stored:
//   Q8_0: projections, experts, embedding and head Q8_0; vectors F32.
//   F16:  projections, embedding and head Q8_0; every tensor the loader reads
//         as f32 (norms, convolution, gates, routers) and the alpha/beta
//         projections F16, so the loader converts them and builds the fused
//         alpha|beta plane.
//   Q4K:  a k-quant mix (Q4_K, Q5_K, Q6_K, IQ4_XS) for the embedding, the
//         head, projections and experts; the shared expert stays Q8_0 (the
//         family reads it as Q8_0 only).
enum class Qwen35Storage { Q8_0, F16, Q4K };

struct Qwen35FixtureSpec {
  bool moe = false;
  Qwen35Storage storage = Qwen35Storage::Q8_0;
  std::uint32_t n_embd = 256;
  std::uint32_t n_layer = 4;  // main blocks
  std::uint32_t interval = 4;
  std::uint32_t n_head = 2;
  std::uint32_t n_head_kv = 1;
  std::uint32_t head_dim = 128;
  std::uint32_t rope_dim = 64;
  std::uint32_t ssm_groups = 1;
  std::uint32_t ssm_heads = 2;
  std::uint32_t ssm_state = 128;
  std::uint32_t conv_kernel = 4;
  std::uint32_t ffn = 512;
  std::uint32_t vocab = 512;
  std::uint32_t experts = 8;
  std::uint32_t experts_used = 2;
  std::uint32_t expert_ffn = 256;
  std::uint32_t shared_ffn = 256;
  std::uint64_t context_length = 4096;
  float freq_base = 10'000'000.0f;
  float eps = 1e-6f;
  bool tied_output = false;  // no output.weight: the head reads token_embd
  std::uint32_t nextn = 0;   // MTP blocks after the main ones (full attention plus nextn.* tensors)
  std::uint64_t seed = 1;
  // A byte-level BPE tokenizer in the metadata (no merges; "<|endoftext|>",
  // "<|im_start|>" and "<|im_end|>" after the 256 byte tokens, end of
  // sequence "<|im_end|>", a ChatML template), as a served model carries.
  bool tokenizer = false;

  // Test hooks: tensors left out, and tensors written with other dims
  // (same element type; the data follows the new dims).
  std::set<std::string> omit;
  std::map<std::string, std::vector<std::uint64_t>> reshape;
  // Metadata keys (without the architecture prefix) left out, and keys
  // written in place of the usual ones (or in addition).
  std::set<std::string> omit_keys;
  std::map<std::string, GgufVal> keys;
  // Tensors written in another element type (GGUF type id).
  std::map<std::string, std::uint32_t> types;
};

// The test presets: hidden 256, 4 blocks (dense: attention at block 3; MoE:
// blocks 1 and 3 attend, 8 experts all used), vocab 512.
Qwen35FixtureSpec qwen35_tiny(bool moe, Qwen35Storage storage);
// The benchmark size: hidden 1024, 8 blocks, FFN 3072, vocab 32,000, Q8_0.
Qwen35FixtureSpec qwen35_bench();

std::string qwen35_architecture(const Qwen35FixtureSpec& spec);
// The tokenizer keys that `tokenizer = true` writes, for other fixtures.
void write_byte_tokenizer(GgufWriter& w, std::uint32_t vocab);
// The whole file.
std::string qwen35_fixture_bytes(const Qwen35FixtureSpec& spec);
// Writes the file to `path` and returns it.
std::filesystem::path write_qwen35_fixture(const Qwen35FixtureSpec& spec, const std::filesystem::path& path);

}  // namespace quillet::testing
