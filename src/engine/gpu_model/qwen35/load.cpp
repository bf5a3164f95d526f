#include "engine/gpu_model/qwen35/load.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "engine/gpu/ops_attention.hpp"
#include "engine/gpu/ops_deltanet.hpp"
#include "engine/gpu/ops_vision.hpp"
#include "engine/gpu_model/qwen35/lanes.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/model_error_gpu.hpp"
#include "models/safetensors.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

template <typename T>
ModelResult<T> gpu_result(gpu::GpuResult<T> r) {
  if (!r) return std::unexpected(model_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

std::string fmt(const char* format, double a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

std::optional<std::uint64_t> free_memory(const gpu::Gpu& gpu) {
  gpu.context()->make_current();
  std::uint64_t free = 0, total = 0;
  if (gpu::cu::cu_mem_get_info(&free, &total) != gpu::cu::CUDA_SUCCESS) return std::nullopt;
  return free;
}

std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string shape_text(const std::vector<std::uint64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// Dims equal once trailing 1s are dropped.
bool same_shape(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b) {
  while (a.size() > 1 && a.back() == 1) a.pop_back();
  while (b.size() > 1 && b.back() == 1) b.pop_back();
  return a == b;
}

// Plane sizes for the audit.
struct Tally {
  std::uint64_t bytes = 0, allocs = 0;
  void add(const LinearWeight& w) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, gpu::RepackedQ8>) bytes += x.qs.bytes() + x.d.bytes();
          else bytes += x.qs.bytes() + x.sc.bytes();
        },
        w);
    allocs += 2;
  }
  void add(const gpu::RepackedQ8& w) {
    bytes += w.qs.bytes() + w.d.bytes();
    allocs += 2;
  }
  void add(const F32Plane& p) {
    bytes += p.data.bytes();
    allocs += 1;
  }
  void add_block(const BlockRecord& b) {
    if (const auto* d = b.deltanet()) {
      add(d->qkv);
      add(d->conv);
      if (d->alpha) add(*d->alpha);
      if (d->beta) add(*d->beta);
      if (d->ab) add(*d->ab);
      add(d->a);
      add(d->dt_bias);
      add(d->norm);
      add(d->gate_z);
      add(d->out);
    } else if (const auto* a = b.attention()) {
      add(a->q);
      add(a->k);
      add(a->v);
      add(a->o);
      add(a->q_norm);
      add(a->k_norm);
    }
    if (b.dense) {
      add(b.dense->gate);
      add(b.dense->up);
      add(b.dense->down);
    }
    if (b.moe) {
      add(b.moe->router);
      add(b.moe->shexp_router);
      add(b.moe->gate_exps);
      add(b.moe->up_exps);
      add(b.moe->down_exps);
      add(b.moe->shexp_gate);
      add(b.moe->shexp_up);
      add(b.moe->shexp_down);
    }
    add(b.attn_norm);
    add(b.post_norm);
  }
};

class Loader {
 public:
  Loader(GpuRef gpu, const models::MappedModel& model, std::uint64_t max_ctx)
      : gpu_(std::move(gpu)), m_(model), max_ctx_(max_ctx) {}

  ModelResult<std::unique_ptr<Qwen35Model>> run(const std::optional<std::filesystem::path>& fp8_native_dir);

 private:
  gpu::Gpu& gpu() { return *gpu_; }

  ModelResult<void> read_dims();
  ModelResult<void> check_shape(const std::string& name, const std::vector<std::uint64_t>& want);
  ModelResult<F32Plane> vector(std::uint32_t layer, std::string_view name, std::vector<std::uint64_t> want);
  ModelResult<F32Plane> global_vector(const std::string& name, std::vector<std::uint64_t> want);
  ModelResult<LinearWeight> linear(std::uint32_t layer, std::string_view name, std::vector<std::uint64_t> want);
  ModelResult<gpu::RepackedQ8> q8_plane(std::uint32_t layer, std::string_view name, std::vector<std::uint64_t> want);
  ModelResult<LinearWeight> expert(bool kq, std::uint32_t layer, std::string_view name,
                                   std::vector<std::uint64_t> want);
  ModelResult<void> embedding(Qwen35Model& model);
  ModelResult<BlockRecord> block(std::uint32_t i, bool full, bool main);
  ModelResult<void> deltanet(std::uint32_t i, BlockRecord& b);
  ModelResult<void> attention(std::uint32_t i, BlockRecord& b);
  ModelResult<void> ffn(std::uint32_t i, BlockRecord& b);
  ModelResult<MtpBlock> mtp_block();

  GpuRef gpu_;
  const models::MappedModel& m_;
  std::uint64_t max_ctx_;
  Qwen35Dims d_;
  std::uint64_t blocks_total_ = 0, nextn_ = 0, context_length_ = 0;
  float freq_base_ = 10'000'000.0f;
  bool kq_early_ = false, f8lin_ = false;
  std::optional<models::SafetensorsModel> checkpoint_;  // the fp8-native checkpoint while loading
};

// Largest count or width a size key may hold. Real models stay far below it;
// it keeps the derived widths (value heads × state size, the q|k|v channels)
// inside 32 bits, and keys no tensor is checked against (head counts of a
// model without attention blocks) from wrapping the products that size
// buffers and index kernels.
constexpr std::uint64_t kMaxMetaSize = std::uint64_t{1} << 20;

ModelResult<void> Loader::read_dims() {
  auto need = [&](std::string_view key) -> ModelResult<std::uint64_t> {
    auto v = meta_u64(m_, key);
    if (v && *v > kMaxMetaSize)
      return std::unexpected(ModelError::refused("qwen35: " + std::string(key) + " = " + std::to_string(*v) +
                                                 " is beyond any servable model (at most " +
                                                 std::to_string(kMaxMetaSize) + ")"));
    return v;
  };
  auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  auto blocks = need("block_count");
  if (!blocks) return std::unexpected(blocks.error());
  blocks_total_ = *blocks;
  nextn_ = meta_u64(m_, "nextn_predict_layers").value_or(0);
  for (auto [key, out] : {std::pair{"embedding_length", &d_.n_embd}, std::pair{"attention.head_count", &d_.n_head},
                          std::pair{"attention.head_count_kv", &d_.n_head_kv},
                          std::pair{"attention.key_length", &d_.head_dim}}) {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    *out = u32(*v);
  }
  d_.is_moe = m_.arch_meta("expert_count") != nullptr;
  if (d_.is_moe) {
    for (auto [key, out] : {std::pair{"expert_count", &d_.expert_count}, std::pair{"expert_used_count", &d_.experts_used},
                            std::pair{"expert_feed_forward_length", &d_.expert_ffn},
                            std::pair{"expert_shared_feed_forward_length", &d_.shared_ffn}}) {
      auto v = need(key);
      if (!v) return std::unexpected(v.error());
      *out = u32(*v);
    }
    d_.ffn_width = std::max(d_.expert_ffn, d_.shared_ffn);
  } else {
    auto v = need("feed_forward_length");
    if (!v) return std::unexpected(v.error());
    d_.ffn_width = u32(*v);
  }
  d_.eps = meta_f32(m_, "attention.layer_norm_rms_epsilon").value_or(1e-6f);
  for (auto [key, out] : {std::pair{"full_attention_interval", &d_.full_attention_interval},
                          std::pair{"ssm.state_size", &d_.d_state}, std::pair{"ssm.group_count", &d_.n_k_groups},
                          std::pair{"ssm.time_step_rank", &d_.n_v_heads}, std::pair{"ssm.conv_kernel", &d_.conv_kernel},
                          std::pair{"rope.dimension_count", &d_.rope_dim}}) {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    *out = u32(*v);
  }
  d_.rope_sections = rope_dimension_sections(m_);
  freq_base_ = meta_f32(m_, "rope.freq_base").value_or(10'000'000.0f);
  context_length_ = meta_u64(m_, "context_length").value_or(max_ctx_);

  // Limits of a model the kernels can serve; anything else is refused here
  // rather than read out of bounds later.
  auto refuse = [](std::string why) { return std::unexpected(ModelError::refused("qwen35: " + why)); };
  if (d_.full_attention_interval == 0) return refuse("full_attention_interval must be at least 1");
  if (nextn_ > blocks_total_) return refuse("nextn_predict_layers exceeds block_count");
  if (nextn_ > 1 && !switch_set("QUILLET_NO_SPEC"))
    return refuse("the model has " + std::to_string(nextn_) +
                  " MTP blocks; only one is supported (set QUILLET_NO_SPEC to load it without them)");
  d_.main_blocks = static_cast<std::uint32_t>(blocks_total_ - nextn_);
  if (d_.main_blocks == 0) return refuse("the model has no main blocks");
  if (d_.n_embd == 0 || d_.n_embd % 32 != 0) return refuse("embedding_length must be a positive multiple of 32");
  if (d_.n_head == 0 || d_.n_head_kv == 0 || d_.n_head % d_.n_head_kv != 0)
    return refuse("attention.head_count must be a positive multiple of attention.head_count_kv");
  if (d_.head_dim == 0 || d_.head_dim % 32 != 0) return refuse("attention.key_length must be a positive multiple of 32");
  if (d_.rope_dim == 0 || d_.rope_dim % 2 != 0 || d_.rope_dim > d_.head_dim)
    return refuse("rope.dimension_count must be even and at most attention.key_length");
  if (d_.ffn_width == 0 || d_.ffn_width % 32 != 0) return refuse("the FFN width must be a positive multiple of 32");
  if (d_.is_moe && (d_.expert_count == 0 || d_.experts_used == 0 || d_.experts_used > d_.expert_count ||
                    d_.expert_ffn == 0 || d_.expert_ffn % 32 != 0 || d_.shared_ffn == 0 || d_.shared_ffn % 32 != 0))
    return refuse("the expert counts and widths do not describe a servable mixture of experts");
  if (max_ctx_ == 0) return refuse("max_ctx must be at least 1");
  // Either would turn every logit into NaN.
  if (!std::isfinite(freq_base_) || freq_base_ <= 0.0f) return refuse("rope.freq_base must be a positive number");
  if (!std::isfinite(d_.eps) || d_.eps < 0.0f)
    return refuse("attention.layer_norm_rms_epsilon must be a finite number of at least 0");
  if (auto r = gpu::check_deltanet_geometry(d_.n_k_groups, d_.n_v_heads, d_.d_state, d_.conv_kernel); !r)
    return std::unexpected(ModelError::refused("qwen35: " + r.error().to_string()));

  d_.d_inner = d_.n_v_heads * d_.d_state;
  d_.conv_channels = d_.d_inner + 2 * d_.n_k_groups * d_.d_state;
  d_.max_ctx = max_ctx_;
  const float rd = static_cast<float>(d_.rope_dim);
  d_.rope.theta_scale = std::pow(freq_base_, -2.0f / rd);
  d_.rope.freq_scale = 1.0f;
  const float ctx = static_cast<float>(context_length_);
  const float ln_base = std::log(freq_base_);
  const float low = std::floor(rd * std::log(ctx / 201.06194f) / (2.0f * ln_base));
  const float high = std::ceil(rd * std::log(ctx / 6.2831855f) / (2.0f * ln_base));
  d_.rope.corr_low = std::max(0.0f, low);
  d_.rope.corr_high = std::min(rd - 1.0f, high);
  d_.rope.ext_factor = 0.0f;
  d_.rope.attn_factor = 1.0f;
  return {};
}

ModelResult<void> Loader::check_shape(const std::string& name, const std::vector<std::uint64_t>& want) {
  const models::TensorInfo* t = m_.tensor_info(name);
  if (t == nullptr || same_shape(t->dims, want)) return {};
  return std::unexpected(ModelError::refused("qwen35: tensor " + name + " has shape " + shape_text(t->dims) +
                                             " but the model's metadata needs " + shape_text(want) +
                                             " \u2014 the file is damaged or was written for another model"));
}

ModelResult<F32Plane> Loader::global_vector(const std::string& name, std::vector<std::uint64_t> want) {
  if (auto r = check_shape(name, want); !r) return std::unexpected(r.error());
  return gpu_result(gpu::kquant_dequant(gpu(), m_, name));
}

ModelResult<F32Plane> Loader::vector(std::uint32_t layer, std::string_view name, std::vector<std::uint64_t> want) {
  return global_vector(layer_tensor_name(layer, name), std::move(want));
}

ModelResult<LinearWeight> Loader::linear(std::uint32_t layer, std::string_view name, std::vector<std::uint64_t> want) {
  if (auto r = check_shape(layer_tensor_name(layer, name), want); !r) return std::unexpected(r.error());
  return load_layer_linear_or_placeholder(gpu(), m_, false, layer, name, nullptr);
}

ModelResult<gpu::RepackedQ8> Loader::q8_plane(std::uint32_t layer, std::string_view name,
                                              std::vector<std::uint64_t> want) {
  const std::string full = layer_tensor_name(layer, name);
  if (auto r = check_shape(full, want); !r) return std::unexpected(r.error());
  return gpu_result(gpu::upload_q8_0_repacked(gpu(), m_, full));
}

ModelResult<LinearWeight> Loader::expert(bool kq, std::uint32_t layer, std::string_view name,
                                         std::vector<std::uint64_t> want) {
  const std::string full = layer_tensor_name(layer, name);
  if (auto r = check_shape(full, want); !r) return std::unexpected(r.error());
  if (kq && slots_present(gpu(), {214, 215})) {
    auto w = gpu::try_upload_kquant(gpu(), m_, full);
    if (!w) return std::unexpected(model_error(w.error()));
    if (*w) return LinearWeight{std::move(**w)};
  }
  auto q = gpu_result(gpu::upload_q8_0_repacked(gpu(), m_, full));
  if (!q) return std::unexpected(q.error());
  return LinearWeight{std::move(*q)};
}

ModelResult<void> Loader::embedding(Qwen35Model& model) {
  const models::TensorInfo* t = m_.tensor_info("token_embd.weight");
  if (t == nullptr) return std::unexpected(missing_embedding_error());
  if (t->dims.size() < 2 || t->dims[0] != d_.n_embd || t->dims[1] == 0)
    return std::unexpected(ModelError::refused("qwen35: tensor token_embd.weight has shape " + shape_text(t->dims) +
                                               " but the model's metadata needs [" + std::to_string(d_.n_embd) +
                                               ", vocab]"));
  if (is_kquant_family(t->ggml_type)) {
    auto kq = gpu_result(gpu::upload_kquant(gpu(), m_, "token_embd.weight"));
    if (!kq) return std::unexpected(kq.error());
    model.embedding.plane = std::move(*kq);
  } else {
    auto raw = gpu_result(gpu::upload_tensor_bytes(gpu(), m_, "token_embd.weight"));
    if (!raw) return std::unexpected(raw.error());
    if (raw->dtype != models::GgmlType(models::GgmlType::Kind::Q8_0))
      return std::unexpected(ModelError::refused("token_embd.weight quant " + std::string(raw->dtype.name()) +
                                                 " has no resident gather path"));
    model.embedding.plane = std::move(*raw);
  }
  d_.vocab = t->dims[1];
  return {};
}

ModelResult<void> Loader::deltanet(std::uint32_t i, BlockRecord& b) {
  const std::uint64_t E = d_.n_embd, C = d_.conv_channels, Hv = d_.n_v_heads, S = d_.d_state, Di = d_.d_inner;
  DeltaNetMixer x;
  // Alpha/beta form: Q8_0 planes when both are Q8_0 (plus the f32 plane when
  // asked for), else the f32 alpha|beta plane alone.
  const models::TensorInfo* ta = m_.tensor_info(layer_tensor_name(i, "ssm_alpha.weight"));
  const models::TensorInfo* tb = m_.tensor_info(layer_tensor_name(i, "ssm_beta.weight"));
  const models::GgmlType q8(models::GgmlType::Kind::Q8_0);
  const bool both_q8 = ta && tb && ta->ggml_type == q8 && tb->ggml_type == q8;
  bool want_ab = !both_q8;
  if (!both_q8 && !slots_present(gpu(), {165}))
    return std::unexpected(
        ModelError::refused("non-Q8_0 ssm_alpha/ssm_beta need the delta_gate_ab kernel (older pack)"));
  if (both_q8 && switch_set("QUILLET_AB_F32") && slots_present(gpu(), {165})) want_ab = true;

  auto qkv = linear(i, "attn_qkv.weight", {E, C});
  if (!qkv) return std::unexpected(qkv.error());
  x.qkv = std::move(*qkv);
  auto conv = vector(i, "ssm_conv1d.weight", {d_.conv_kernel, C});
  if (!conv) return std::unexpected(conv.error());
  x.conv = std::move(*conv);
  if (both_q8) {
    auto a = q8_plane(i, "ssm_alpha.weight", {E, Hv});
    if (!a) return std::unexpected(a.error());
    auto bb = q8_plane(i, "ssm_beta.weight", {E, Hv});
    if (!bb) return std::unexpected(bb.error());
    x.alpha = std::move(*a);
    x.beta = std::move(*bb);
  }
  if (want_ab) {
    auto ab = build_ab_plane(gpu(), m_, i, E, Hv);
    if (!ab) return std::unexpected(ab.error());
    x.ab = std::move(*ab);
  }
  auto a = vector(i, "ssm_a", {Hv});
  if (!a) return std::unexpected(a.error());
  x.a = std::move(*a);
  auto dt = vector(i, "ssm_dt.bias", {Hv});
  if (!dt) return std::unexpected(dt.error());
  x.dt_bias = std::move(*dt);
  auto norm = vector(i, "ssm_norm.weight", {S});
  if (!norm) return std::unexpected(norm.error());
  x.norm = std::move(*norm);
  auto gate = linear(i, "attn_gate.weight", {E, Di});
  if (!gate) return std::unexpected(gate.error());
  x.gate_z = std::move(*gate);
  auto out = linear(i, "ssm_out.weight", {Di, E});
  if (!out) return std::unexpected(out.error());
  x.out = std::move(*out);
  b.mixer = std::move(x);
  return {};
}

ModelResult<void> Loader::attention(std::uint32_t i, BlockRecord& b) {
  const std::uint64_t E = d_.n_embd, Q = std::uint64_t{d_.n_head} * d_.head_dim,
                      KV = std::uint64_t{d_.n_head_kv} * d_.head_dim;
  AttentionMixer x;
  auto q = linear(i, "attn_q.weight", {E, 2 * Q});
  if (!q) return std::unexpected(q.error());
  x.q = std::move(*q);
  auto k = linear(i, "attn_k.weight", {E, KV});
  if (!k) return std::unexpected(k.error());
  x.k = std::move(*k);
  auto v = linear(i, "attn_v.weight", {E, KV});
  if (!v) return std::unexpected(v.error());
  x.v = std::move(*v);
  auto qn = vector(i, "attn_q_norm.weight", {d_.head_dim});
  if (!qn) return std::unexpected(qn.error());
  x.q_norm = std::move(*qn);
  auto kn = vector(i, "attn_k_norm.weight", {d_.head_dim});
  if (!kn) return std::unexpected(kn.error());
  x.k_norm = std::move(*kn);
  auto o = linear(i, "attn_output.weight", {Q, E});
  if (!o) return std::unexpected(o.error());
  x.o = std::move(*o);
  b.mixer = std::move(x);
  return {};
}

ModelResult<void> Loader::ffn(std::uint32_t i, BlockRecord& b) {
  const std::uint64_t E = d_.n_embd;
  if (!d_.is_moe) {
    DenseFfn f;
    auto gate = linear(i, "ffn_gate.weight", {E, d_.ffn_width});
    if (!gate) return std::unexpected(gate.error());
    auto up = linear(i, "ffn_up.weight", {E, d_.ffn_width});
    if (!up) return std::unexpected(up.error());
    auto down = linear(i, "ffn_down.weight", {d_.ffn_width, E});
    if (!down) return std::unexpected(down.error());
    f.gate = std::move(*gate);
    f.up = std::move(*up);
    f.down = std::move(*down);
    b.dense = std::move(f);
    b.ffn_kind = FfnKind::Dense;
    return {};
  }
  const std::uint64_t X = d_.expert_count, Fe = d_.expert_ffn, Fs = d_.shared_ffn;
  auto kq_type = [&](std::string_view n) {
    const models::TensorInfo* t = m_.tensor_info(layer_tensor_name(i, n));
    return t && is_kquant_family(t->ggml_type);
  };
  const bool kq_pair = kq_type("ffn_gate_exps.weight") && kq_type("ffn_up_exps.weight");
  MoeFfn f;
  auto gate = expert(kq_pair, i, "ffn_gate_exps.weight", {E, Fe, X});
  if (!gate) return std::unexpected(gate.error());
  auto up = expert(kq_pair, i, "ffn_up_exps.weight", {E, Fe, X});
  if (!up) return std::unexpected(up.error());
  // Gate and up always share a form: one k-quant stack taken and the other not
  // sends both to Q8_0.
  if (gate->index() != up->index()) {
    auto g2 = expert(false, i, "ffn_gate_exps.weight", {E, Fe, X});
    if (!g2) return std::unexpected(g2.error());
    auto u2 = expert(false, i, "ffn_up_exps.weight", {E, Fe, X});
    if (!u2) return std::unexpected(u2.error());
    gate = std::move(g2);
    up = std::move(u2);
  }
  auto down = expert(kq_type("ffn_down_exps.weight"), i, "ffn_down_exps.weight", {Fe, E, X});
  if (!down) return std::unexpected(down.error());
  auto router = vector(i, "ffn_gate_inp.weight", {E, X});
  if (!router) return std::unexpected(router.error());
  auto shr = vector(i, "ffn_gate_inp_shexp.weight", {E});
  if (!shr) return std::unexpected(shr.error());
  auto sg = q8_plane(i, "ffn_gate_shexp.weight", {E, Fs});
  if (!sg) return std::unexpected(sg.error());
  auto su = q8_plane(i, "ffn_up_shexp.weight", {E, Fs});
  if (!su) return std::unexpected(su.error());
  auto sd = q8_plane(i, "ffn_down_shexp.weight", {Fs, E});
  if (!sd) return std::unexpected(sd.error());
  f.gate_exps = std::move(*gate);
  f.up_exps = std::move(*up);
  f.down_exps = std::move(*down);
  f.router = std::move(*router);
  f.shexp_router = std::move(*shr);
  f.shexp_gate = std::move(*sg);
  f.shexp_up = std::move(*su);
  f.shexp_down = std::move(*sd);
  b.moe = std::move(f);
  b.ffn_kind = FfnKind::Moe;
  return {};
}

ModelResult<BlockRecord> Loader::block(std::uint32_t i, bool full, bool main) {
  BlockRecord b;
  if (auto r = full ? attention(i, b) : deltanet(i, b); !r) return std::unexpected(r.error());
  if (auto r = ffn(i, b); !r) return std::unexpected(r.error());
  if (main) elect_block_lanes(gpu(), i, b, f8lin_);
  auto an = vector(i, "attn_norm.weight", {d_.n_embd});
  if (!an) return std::unexpected(an.error());
  auto pn = vector(i, "post_attention_norm.weight", {d_.n_embd});
  if (!pn) return std::unexpected(pn.error());
  b.attn_norm = std::move(*an);
  b.post_norm = std::move(*pn);
  return b;
}

ModelResult<MtpBlock> Loader::mtp_block() {
  const std::uint32_t L = d_.main_blocks;
  const std::uint64_t E = d_.n_embd;
  MtpBlock m;
  auto eh = linear(L, "nextn.eh_proj.weight", {2 * E, E});
  if (!eh) return std::unexpected(eh.error());
  m.eh_proj = std::move(*eh);
  for (auto [name, out] : {std::pair{"nextn.enorm.weight", &m.enorm}, std::pair{"nextn.hnorm.weight", &m.hnorm},
                           std::pair{"nextn.shared_head_norm.weight", &m.shared_head_norm}}) {
    auto v = vector(L, name, {E});
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto b = block(L, true, false);
  if (!b) return std::unexpected(b.error());
  m.block = std::move(*b);
  return m;
}

ModelResult<std::unique_ptr<Qwen35Model>> Loader::run(const std::optional<std::filesystem::path>& fp8_native_dir) {
  // 1. The VRAM gate, before anything is allocated.
  std::uint64_t file_bytes = 0;
  for (const auto& shard : m_.shards()) file_bytes += shard.map.size();
  if (auto gate = gpu::check_vram_gate(gpu(), file_bytes, kFamilyLabel); !gate)
    return std::unexpected(ModelError::message(gate.error()));
  // 2. One stream: no per-buffer event tracking.
  gpu().context()->disable_event_tracking();
  // 3. Tuned defaults.
  apply_tuned_defaults(gpu());
  // 4-5. Dimensions.
  if (auto r = read_dims(); !r) return std::unexpected(r.error());
  if (auto p = gpu::dn_state_precision_for_load(); !p)
    return std::unexpected(ModelError::refused("qwen35: " + p.error().to_string()));

  auto model = std::make_unique<Qwen35Model>();
  model->gpu_ = gpu_;
  // 6-7. Embedding, between two free-memory probes.
  const std::uint64_t free_start = free_memory(gpu()).value_or(0);
  if (auto r = embedding(*model); !r) return std::unexpected(r.error());
  const std::uint64_t free_after_embd = free_memory(gpu()).value_or(0);
  const std::uint64_t embd_bytes = model->embedding.bytes();
  std::string kind = "Q8_0";
  if (const auto* kq = std::get_if<gpu::RepackedKQ>(&model->embedding.plane)) {
    using K = models::GgmlType::Kind;
    kind = kq->ty.kind() == K::Q4K ? "Q4_K" : kq->ty.kind() == K::Q5K ? "Q5_K" : kq->ty.kind() == K::Q6K ? "Q6_K" : "IQ4_XS";
  }
  common::log::info(kLoadTarget, "qwen35 VRAM  input embeddings token_embd (" + kind + ")   " +
                                     fmt("%7.2f", static_cast<double>(embd_bytes) / 1e9) + " GB");
  const std::uint64_t ctx = floor_sub(floor_sub(free_start, free_after_embd), embd_bytes);
  common::log::info(kLoadTarget,
                    "qwen35 VRAM  + first-use CUDA ctx / kernel modules " + fmt("%7.2f", static_cast<double>(ctx) / 1e9) +
                        " GB");

  // 8. The fp8-native checkpoint, open until the model is assembled (its FP8
  // lanes decline while the pack has no FP8 forms).
  if (fp8_native_dir) {
    auto ck = models::SafetensorsModel::open_index(*fp8_native_dir);
    if (!ck)
      return std::unexpected(ModelError::refused(
          "fp8-native ingestion was requested but " + fp8_native_dir->string() + " cannot be read (" +
          ck.error().to_string() +
          ") \u2014 refusing to serve Q8-derived planes under an fp8-native label; point --fp8-native at a checkpoint "
          "dir holding the .safetensors shards, or drop the flag to serve the GGUF class deliberately"));
    common::log::info(kLoadTarget, "fp8-native ingestion: " + std::to_string(ck->weight_map().size()) +
                                       " tensors from " + fp8_native_dir->string());
    checkpoint_ = std::move(*ck);
  }

  // 9. Model-wide lanes, then the main blocks.
  const models::TensorInfo* embd = m_.tensor_info("token_embd.weight");
  kq_early_ = is_kquant_family(embd->ggml_type) || has_kquant_tensors(m_);
  if (!kq_early_) {
    const models::GgmlType q8(models::GgmlType::Kind::Q8_0);
    for (const auto& shard : m_.shards())
      for (const auto& t : shard.gguf.tensors)
        if ((t.name.ends_with("ssm_alpha.weight") || t.name.ends_with("ssm_beta.weight")) && t.ggml_type != q8)
          kq_early_ = true;
  }
  f8lin_ = !kq_early_ && slots_present(gpu(), {481});
  (void)decide_w8_mode(gpu(), kq_early_, fp8_native_dir.has_value());
  model->dims = d_;
  model->blocks.reserve(d_.main_blocks);
  for (std::uint32_t i = 0; i < d_.main_blocks; ++i) {
    auto b = block(i, d_.full_attention(i), true);
    if (!b) return std::unexpected(b.error());
    model->blocks.push_back(std::move(*b));
  }
  // K-quant residency of the main blocks.
  bool kq_resident = false;
  std::uint64_t max_kq = 0;
  auto note = [&](const LinearWeight& w) {
    if (const auto* kq = std::get_if<gpu::RepackedKQ>(&w)) {
      kq_resident = true;
      max_kq = std::max(max_kq, element_count(kq->shape));
    }
  };
  for (const BlockRecord& b : model->blocks) {
    if (const auto* dn = b.deltanet()) {
      for (const LinearWeight* w : {&dn->qkv, &dn->gate_z, &dn->out}) note(*w);
    } else if (const auto* a = b.attention()) {
      for (const LinearWeight* w : {&a->q, &a->k, &a->v, &a->o}) note(*w);
    }
    if (b.dense)
      for (const LinearWeight* w : {&b.dense->gate, &b.dense->up, &b.dense->down}) note(*w);
    if (b.moe)
      for (const LinearWeight* w : {&b.moe->gate_exps, &b.moe->up_exps, &b.moe->down_exps})
        if (std::holds_alternative<gpu::RepackedKQ>(*w)) kq_resident = true;
  }
  const std::uint64_t free_after_blocks = free_memory(gpu()).value_or(0);
  common::log::info(kLoadTarget, "qwen35 VRAM  backbone weights (attn/deltanet/ffn) " +
                                     fmt("%7.2f", static_cast<double>(floor_sub(free_after_embd, free_after_blocks)) / 1e9) +
                                     " GB");

  // 10. MTP block, output norm and head, head lanes.
  if (!switch_set("QUILLET_NO_SPEC") && nextn_ == 1) {
    auto mtp = mtp_block();
    if (!mtp) return std::unexpected(mtp.error());
    model->mtp = std::move(*mtp);
  }
  {
    auto aux = gpu::alloc_no_sinks(gpu(), d_.n_head);
    if (!aux) return std::unexpected(model_error(aux.error()));
    model->neg_inf_heads = std::move(*aux);
  }
  auto out_norm = global_vector("output_norm.weight", {d_.n_embd});
  if (!out_norm) return std::unexpected(out_norm.error());
  model->out_norm = std::move(*out_norm);
  const std::string head_name = m_.tensor_info("output.weight") ? "output.weight" : "token_embd.weight";
  if (auto r = check_shape(head_name, {d_.n_embd, d_.vocab}); !r) return std::unexpected(r.error());
  auto head = gpu_result(gpu::upload_matmul_weight(gpu(), m_, head_name));
  if (!head) return std::unexpected(head.error());
  model->head = std::move(*head);
  note(model->head);
  d_.kq_resident = kq_resident;
  d_.max_kq_elements = max_kq;
  model->dims = d_;
  if (auto r = elect_head_lanes(gpu(), *model, checkpoint_ ? &*checkpoint_ : nullptr); !r)
    return std::unexpected(r.error());
  elect_moe_fp4_lane(gpu(), *model);

  // 11-13. Settle the pool, then the totals and the audit.
  gpu::trim_mem_pool(gpu());
  const std::uint64_t free_end = free_memory(gpu()).value_or(0);
  gpu::trim_mem_pool(gpu());
  const auto pool_live = gpu().pool_used_bytes();
  const auto pool_reserved = gpu().pool_reserved_bytes();
  common::log::info(kLoadTarget, "qwen35 VRAM  output head + norms + aux planes     " +
                                     fmt("%7.2f", static_cast<double>(floor_sub(free_after_blocks, free_end)) / 1e9) +
                                     " GB");
  const std::uint64_t ledger = floor_sub(free_start, free_end);
  common::log::info(kLoadTarget, "qwen35 VRAM  = model resident total               " +
                                     fmt("%7.2f", static_cast<double>(ledger) / 1e9) + " GB  (device free " +
                                     fmt("%.2f", static_cast<double>(free_end) / 1e9) + " GB)");
  Tally backbone, mtp, head_norms;
  for (const BlockRecord& b : model->blocks) backbone.add_block(b);
  if (model->mtp) {
    mtp.add_block(model->mtp->block);
    mtp.add(model->mtp->eh_proj);
    mtp.add(model->mtp->enorm);
    mtp.add(model->mtp->hnorm);
    mtp.add(model->mtp->shared_head_norm);
  }
  head_norms.add(model->head);
  head_norms.bytes += model->out_norm.data.bytes() + model->neg_inf_heads.bytes();
  head_norms.allocs = 4;
  auto gb = [](std::uint64_t b) { return fmt("%.2f", static_cast<double>(b) / 1e9); };
  const std::uint64_t base = backbone.bytes + mtp.bytes + head_norms.bytes + embd_bytes;
  // Derived lanes: only the FP8 heads are built on this pack (2 allocations each).
  std::uint64_t head_lane_bytes = 0;
  std::uint32_t head_lane_allocs = 0;
  if (model->f8_head) {
    head_lane_bytes += model->f8_head->planes.data.bytes() + model->f8_head->planes.scales.bytes();
    head_lane_allocs += 2;
  }
  if (model->f8t_head) {
    head_lane_bytes += model->f8t_head->tiles.bytes() + model->f8t_head->row_scales.bytes();
    head_lane_allocs += 2;
  }
  const std::uint64_t derived = head_lane_bytes;
  common::log::info(kLoadTarget, "qwen35 VRAM audit  exact planes: backbone " + gb(backbone.bytes) + " GB/" +
                                     std::to_string(backbone.allocs) + " allocs \u00b7 mtp " + gb(mtp.bytes) + "/" +
                                     std::to_string(mtp.allocs) + " \u00b7 head+norms " + gb(head_norms.bytes) + "/" +
                                     std::to_string(head_norms.allocs) + " \u00b7 embd " + gb(embd_bytes));
  common::log::info(kLoadTarget,
                    "qwen35 VRAM audit  derived lanes: f8-ffn 0.00 GB/0 allocs \u00b7 proj w8/nv4/f8t 0.00/0 \u00b7 "
                    "fused gu|dn 0.00/0 \u00b7 f8 head " + gb(head_lane_bytes) + "/" + std::to_string(head_lane_allocs));
  const std::uint64_t minus_ctx = floor_sub(ledger, ctx);
  common::log::info(kLoadTarget, "qwen35 VRAM audit  base " + gb(base) + " + derived " + gb(derived) + " = " +
                                     gb(base + derived) + " GB vs ledger-minus-ctx " + gb(minus_ctx) +
                                     " GB -> allocator slack " + gb(floor_sub(minus_ctx, base + derived)) +
                                     " GB across " + std::to_string(backbone.allocs + mtp.allocs + head_lane_allocs + 5) +
                                     " allocations");
  if (pool_live && pool_reserved) {
    common::log::info(kLoadTarget, "qwen35 VRAM audit  residency split: pool live " + gb(*pool_live) + " GB (audited " +
                                       gb(base + derived) + " -> UNAUDITED " + gb(floor_sub(*pool_live, base + derived)) +
                                       ") \u00b7 pool retained-not-live " + gb(floor_sub(*pool_reserved, *pool_live)) +
                                       " GB \u00b7 ctx/modules/cuBLAS " + gb(floor_sub(ledger, *pool_reserved)) +
                                       " GB \u00b7 ledger " + gb(ledger) + " GB");
  }
  if (kq_resident) common::log::info(kLoadTarget, kKquantResidentText);
  model->reported_bytes = ledger;
  return model;
}

}  // namespace

std::string layer_tensor_name(std::uint32_t layer, std::string_view short_name) {
  return "blk." + std::to_string(layer) + "." + std::string(short_name);
}

ModelResult<std::uint64_t> meta_u64(const models::MappedModel& model, std::string_view key) {
  const models::GgufValue* v = model.arch_meta(key);
  if (v != nullptr) {
    using T = models::GgufValueType;
    switch (v->type()) {
      case T::U8: case T::I8: case T::U16: case T::I16: case T::U32: case T::I32: case T::U64: case T::I64:
        if (auto u = v->as_u64()) return *u;
        break;
      default: break;
    }
  }
  return std::unexpected(ModelError::missing_metadata_key(std::string(key)));
}

std::optional<float> meta_f32(const models::MappedModel& model, std::string_view key) {
  const models::GgufValue* v = model.arch_meta(key);
  return v ? v->as_f32() : std::nullopt;
}

std::array<std::uint32_t, 4> rope_dimension_sections(const models::MappedModel& model) {
  std::array<std::uint32_t, 4> out{};
  const models::GgufValue* v = model.arch_meta("rope.dimension_sections");
  const models::GgufArray* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return out;
  for (std::size_t i = 0; i < 4 && i < a->size(); ++i) {
    const models::GgufValue e = a->at(i);
    using T = models::GgufValueType;
    switch (e.type()) {
      case T::U8: case T::I8: case T::U16: case T::I16: case T::U32: case T::I32: case T::U64: case T::I64:
        out[i] = static_cast<std::uint32_t>(e.as_u64().value_or(0));
        break;
      default: break;
    }
  }
  return out;
}

std::uint64_t gguf_tensor_bytes(const models::TensorInfo& info) { return info.byte_size().value_or(0); }

gpu::GpuError driver_error_from_code(std::int32_t code) { return gpu::GpuError::driver(std::to_string(code)); }

gpu::GpuResult<gpu::RepackedQ8> placeholder_weight(const gpu::Gpu& gpu, std::vector<std::uint64_t> shape) {
  auto qs = gpu.alloc_zeros<std::uint8_t>(32);
  if (!qs) return std::unexpected(qs.error());
  auto d = gpu.alloc_zeros<std::uint8_t>(32);
  if (!d) return std::unexpected(d.error());
  return gpu::RepackedQ8{std::move(shape), std::move(*qs), std::move(*d)};
}

ModelResult<LinearWeight> load_layer_linear_or_placeholder(gpu::Gpu& gpu, const models::MappedModel& model,
                                                           bool replaced, std::uint32_t layer,
                                                           std::string_view short_name, NeverAllocated* counted) {
  const std::string name = layer_tensor_name(layer, short_name);
  if (!replaced) return gpu_result(gpu::upload_matmul_weight(gpu, model, name));
  const models::TensorInfo* t = model.tensor_info(name);
  if (t == nullptr) return std::unexpected(ModelError::missing_metadata_key(name));
  if (counted) {
    counted->bytes += gguf_tensor_bytes(*t);
    counted->tensors += 1;
  }
  auto p = placeholder_weight(gpu, t->dims);
  if (!p) return std::unexpected(model_error(p.error()));
  return LinearWeight{std::move(*p)};
}

ModelResult<std::unique_ptr<Qwen35Model>> load_qwen35(GpuRef gpu, const models::MappedModel& model,
                                                      std::uint64_t max_ctx,
                                                      const std::optional<std::filesystem::path>& fp8_native_dir) {
  Loader loader(std::move(gpu), model, max_ctx);
  return loader.run(fp8_native_dir);
}

}  // namespace quillet::engine::gpu_model::qwen35
