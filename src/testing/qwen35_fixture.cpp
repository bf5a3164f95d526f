#include "testing/qwen35_fixture.hpp"

#include <cmath>
#include <stdexcept>
#include <string_view>

#include "numeric/gguf_codecs.hpp"
#include "testing/gguf_writer.hpp"

namespace quillet::testing {

namespace {

constexpr std::uint32_t kF32 = 0, kF16 = 1, kQ8_0 = 8, kQ4K = 12, kQ5K = 13, kQ6K = 14, kIq4Xs = 23;

// splitmix64: cheap, deterministic, good enough for weights.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float sym() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0); }
};

std::uint64_t name_seed(std::uint64_t seed, std::string_view name) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

class Builder {
 public:
  Builder(const Qwen35FixtureSpec& spec, GgufWriter& w) : spec_(spec), w_(w) {}

  // Values uniform in center +- amp.
  void tensor(const std::string& name, std::vector<std::uint64_t> dims, std::uint32_t type, float amp,
              float center = 0.0f) {
    if (spec_.omit.contains(name)) return;
    if (auto it = spec_.reshape.find(name); it != spec_.reshape.end()) dims = it->second;
    if (auto it = spec_.types.find(name); it != spec_.types.end()) type = it->second;
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    Rng rng{name_seed(spec_.seed, name)};
    std::vector<float> values(n);
    for (auto& v : values) v = center + amp * rng.sym();
    const numeric::GgufCodec* codec = numeric::find_gguf_codec(type);
    if (codec == nullptr) throw std::logic_error("qwen35 fixture: no codec for type " + std::to_string(type));
    std::string bytes(n / codec->block_values * codec->block_bytes, '\0');
    if (n % codec->block_values != 0)
      throw std::logic_error("qwen35 fixture: " + name + " is not a whole number of blocks");
    auto r = codec->quantize(values, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    if (!r) throw std::logic_error("qwen35 fixture: cannot encode " + name);
    w_.tensor(name, std::move(dims), type, bytes);
  }

  // A projection of `in` inputs: unit gain keeps unit-variance rows at unit variance.
  void linear(const std::string& name, std::uint64_t in, std::vector<std::uint64_t> dims, std::uint32_t type,
              float gain) {
    tensor(name, std::move(dims), type, gain * std::sqrt(3.0f / static_cast<float>(in)));
  }

 private:
  const Qwen35FixtureSpec& spec_;
  GgufWriter& w_;
};

struct Types {
  std::uint32_t vec, embd, head, qkv, gate_z, ssm_out, ab, q, k, v, o, ffn_gu, ffn_down, exp_gu, exp_down;
};

Types types_of(Qwen35Storage s) {
  switch (s) {
    case Qwen35Storage::Q8_0:
      return {kF32, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0};
    case Qwen35Storage::F16:
      return {kF16, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kF16, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0, kQ8_0};
    case Qwen35Storage::Q4K:
      return {kF32, kQ4K, kQ6K, kQ4K, kIq4Xs, kQ6K, kQ8_0, kQ4K, kQ4K, kQ6K, kQ5K, kQ4K, kQ6K, kQ4K, kQ6K};
  }
  return {};
}

std::string blk(std::uint32_t i, std::string_view name) { return "blk." + std::to_string(i) + "." + std::string(name); }

}  // namespace

Qwen35FixtureSpec qwen35_tiny(bool moe, Qwen35Storage storage) {
  Qwen35FixtureSpec s;
  s.moe = moe;
  s.storage = storage;
  if (moe) {
    s.interval = 2;
    // Every token takes every expert: a top-k choice flips on near-ties
    // smaller than any kernel's rounding, which would make logits jump.
    s.experts_used = s.experts;
  }
  s.seed = 7 + (moe ? 100 : 0) + static_cast<std::uint64_t>(storage);
  return s;
}

Qwen35FixtureSpec qwen35_bench() {
  Qwen35FixtureSpec s;
  s.n_embd = 1024;
  s.n_layer = 8;
  s.interval = 4;
  s.n_head = 8;
  s.n_head_kv = 2;
  s.head_dim = 128;
  s.rope_dim = 64;
  s.ssm_groups = 4;
  s.ssm_heads = 8;
  s.ffn = 3072;
  s.vocab = 32000;
  s.seed = 2024;
  return s;
}

std::string qwen35_architecture(const Qwen35FixtureSpec& spec) { return spec.moe ? "qwen35moe" : "qwen35"; }

namespace {

// GPT-2's byte-to-character table: printable bytes stand for themselves,
// the rest take code points from 256 upwards.
std::string byte_token(unsigned b) {
  static const std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> t(256);
    std::uint32_t next = 256;
    for (unsigned i = 0; i < 256; ++i) {
      const bool direct = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174);
      t[i] = direct ? i : next++;
    }
    return t;
  }();
  const std::uint32_t cp = table[b];
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

void write_byte_tokenizer(GgufWriter& w, std::uint32_t vocab) {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  for (unsigned b = 0; b < 256 && tokens.size() < vocab; ++b) {
    tokens.push_back(byte_token(b));
    types.push_back(1);
  }
  for (std::string_view special : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) {
    tokens.emplace_back(special);
    types.push_back(3);
  }
  while (tokens.size() < vocab) {
    tokens.push_back("<|extra_" + std::to_string(tokens.size()) + "|>");
    types.push_back(4);
  }
  w.kv("tokenizer.ggml.model", GgufVal::str("gpt2"));
  w.kv("tokenizer.ggml.pre", GgufVal::str("qwen2"));
  w.kv("tokenizer.ggml.tokens", GgufVal::str_array(tokens));
  w.kv("tokenizer.ggml.token_type", GgufVal::i32_array(types));
  w.kv("tokenizer.ggml.merges", GgufVal::str_array({}));
  w.kv("tokenizer.ggml.eos_token_id", GgufVal::u32(258));
  w.kv("tokenizer.ggml.padding_token_id", GgufVal::u32(256));
  w.kv("tokenizer.chat_template",
       GgufVal::str("{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
                    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"));
}

std::string qwen35_fixture_bytes(const Qwen35FixtureSpec& s) {
  const std::string arch = qwen35_architecture(s);
  const Types t = types_of(s.storage);
  GgufWriter w;
  auto key = [&](std::string_view k, GgufVal v) {
    const std::string name(k);
    if (s.omit_keys.contains(name) || s.keys.contains(name)) return;
    w.kv(arch + "." + name, std::move(v));
  };
  for (const auto& [k, v] : s.keys) w.kv(arch + "." + k, v);
  w.kv("general.architecture", GgufVal::str(arch));
  w.kv("general.name", GgufVal::str("quillet random " + arch));
  if (s.tokenizer) write_byte_tokenizer(w, s.vocab);
  key("block_count", GgufVal::u32(s.n_layer + s.nextn));
  if (s.nextn) key("nextn_predict_layers", GgufVal::u32(s.nextn));
  key("context_length", GgufVal::u64(s.context_length));
  key("embedding_length", GgufVal::u32(s.n_embd));
  key("attention.head_count", GgufVal::u32(s.n_head));
  key("attention.head_count_kv", GgufVal::u32(s.n_head_kv));
  key("attention.key_length", GgufVal::u32(s.head_dim));
  key("attention.value_length", GgufVal::u32(s.head_dim));
  key("attention.layer_norm_rms_epsilon", GgufVal::f32(s.eps));
  key("full_attention_interval", GgufVal::u32(s.interval));
  key("ssm.state_size", GgufVal::u32(s.ssm_state));
  key("ssm.group_count", GgufVal::u32(s.ssm_groups));
  key("ssm.time_step_rank", GgufVal::u32(s.ssm_heads));
  key("ssm.conv_kernel", GgufVal::u32(s.conv_kernel));
  key("ssm.inner_size", GgufVal::u32(s.ssm_heads * s.ssm_state));
  key("rope.dimension_count", GgufVal::u32(s.rope_dim));
  key("rope.dimension_sections", GgufVal::i32_array({11, 11, 10, 0}));
  key("rope.freq_base", GgufVal::f32(s.freq_base));
  if (s.moe) {
    key("expert_count", GgufVal::u32(s.experts));
    key("expert_used_count", GgufVal::u32(s.experts_used));
    key("expert_feed_forward_length", GgufVal::u32(s.expert_ffn));
    key("expert_shared_feed_forward_length", GgufVal::u32(s.shared_ffn));
  } else {
    key("feed_forward_length", GgufVal::u32(s.ffn));
  }

  Builder b(s, w);
  const std::uint64_t E = s.n_embd, S = s.ssm_state, Hv = s.ssm_heads, G = s.ssm_groups;
  const std::uint64_t d_inner = Hv * S, C = d_inner + 2 * G * S;
  const std::uint64_t Q = std::uint64_t{s.n_head} * s.head_dim, KV = std::uint64_t{s.n_head_kv} * s.head_dim;

  b.tensor("token_embd.weight", {E, s.vocab}, t.embd, 1.0f);
  for (std::uint32_t i = 0; i < s.n_layer + s.nextn; ++i) {
    b.tensor(blk(i, "attn_norm.weight"), {E}, t.vec, 0.1f, 1.0f);
    const bool mtp = i >= s.n_layer;
    const bool full = mtp || (i + 1) % s.interval == 0;
    if (mtp) {
      b.linear(blk(i, "nextn.eh_proj.weight"), 2 * E, {2 * E, E}, t.q, 1.0f);
      b.tensor(blk(i, "nextn.enorm.weight"), {E}, t.vec, 0.1f, 1.0f);
      b.tensor(blk(i, "nextn.hnorm.weight"), {E}, t.vec, 0.1f, 1.0f);
      b.tensor(blk(i, "nextn.shared_head_norm.weight"), {E}, t.vec, 0.1f, 1.0f);
    }
    if (full) {
      b.linear(blk(i, "attn_q.weight"), E, {E, 2 * Q}, t.q, 1.0f);
      b.linear(blk(i, "attn_k.weight"), E, {E, KV}, t.k, 1.0f);
      b.linear(blk(i, "attn_v.weight"), E, {E, KV}, t.v, 1.0f);
      b.tensor(blk(i, "attn_q_norm.weight"), {s.head_dim}, t.vec, 0.1f, 1.0f);
      b.tensor(blk(i, "attn_k_norm.weight"), {s.head_dim}, t.vec, 0.1f, 1.0f);
      b.linear(blk(i, "attn_output.weight"), Q, {Q, E}, t.o, 0.5f);
    } else {
      b.linear(blk(i, "attn_qkv.weight"), E, {E, C}, t.qkv, 1.0f);
      b.tensor(blk(i, "ssm_conv1d.weight"), {s.conv_kernel, C}, t.vec, 0.6f);
      b.linear(blk(i, "ssm_alpha.weight"), E, {E, Hv}, t.ab, 1.0f);
      b.linear(blk(i, "ssm_beta.weight"), E, {E, Hv}, t.ab, 1.0f);
      b.tensor(blk(i, "ssm_a"), {Hv}, t.vec, 0.7f, -1.5f);
      b.tensor(blk(i, "ssm_dt.bias"), {Hv}, t.vec, 0.5f);
      b.tensor(blk(i, "ssm_norm.weight"), {S}, t.vec, 0.1f, 1.0f);
      b.linear(blk(i, "attn_gate.weight"), E, {E, d_inner}, t.gate_z, 1.0f);
      b.linear(blk(i, "ssm_out.weight"), d_inner, {d_inner, E}, t.ssm_out, 0.5f);
    }
    b.tensor(blk(i, "post_attention_norm.weight"), {E}, t.vec, 0.1f, 1.0f);
    if (s.moe) {
      b.linear(blk(i, "ffn_gate_inp.weight"), E, {E, s.experts}, t.vec, 2.0f);
      b.linear(blk(i, "ffn_gate_exps.weight"), E, {E, s.expert_ffn, s.experts}, t.exp_gu, 1.0f);
      b.linear(blk(i, "ffn_up_exps.weight"), E, {E, s.expert_ffn, s.experts}, t.exp_gu, 1.0f);
      b.linear(blk(i, "ffn_down_exps.weight"), s.expert_ffn, {s.expert_ffn, E, s.experts}, t.exp_down, 0.5f);
      b.linear(blk(i, "ffn_gate_inp_shexp.weight"), E, {E}, t.vec, 1.0f);
      b.linear(blk(i, "ffn_gate_shexp.weight"), E, {E, s.shared_ffn}, kQ8_0, 1.0f);
      b.linear(blk(i, "ffn_up_shexp.weight"), E, {E, s.shared_ffn}, kQ8_0, 1.0f);
      b.linear(blk(i, "ffn_down_shexp.weight"), s.shared_ffn, {s.shared_ffn, E}, kQ8_0, 0.5f);
    } else {
      b.linear(blk(i, "ffn_gate.weight"), E, {E, s.ffn}, t.ffn_gu, 1.0f);
      b.linear(blk(i, "ffn_up.weight"), E, {E, s.ffn}, t.ffn_gu, 1.0f);
      b.linear(blk(i, "ffn_down.weight"), s.ffn, {s.ffn, E}, t.ffn_down, 0.5f);
    }
  }
  b.tensor("output_norm.weight", {E}, t.vec, 0.1f, 1.0f);
  if (!s.tied_output) b.linear("output.weight", E, {E, s.vocab}, t.head, 4.0f);
  return w.build();
}

std::filesystem::path write_qwen35_fixture(const Qwen35FixtureSpec& spec, const std::filesystem::path& path) {
  write_bytes(path, qwen35_fixture_bytes(spec));
  return path;
}

}  // namespace quillet::testing
