#include "testing/qwen35_reference.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "models/mapped.hpp"
#include "numeric/gguf_codecs.hpp"

namespace quillet::testing {

namespace {

using Vec = std::vector<float>;

// A matrix of `rows` output rows of `cols` inputs (GGUF ne0 = cols).
struct Mat {
  std::uint64_t rows = 0, cols = 0;
  Vec w;
  Vec apply(std::span<const float> x, std::uint64_t first_row = 0, std::uint64_t n = UINT64_MAX) const {
    if (n == UINT64_MAX) n = rows - first_row;
    Vec y(n);
    for (std::uint64_t r = 0; r < n; ++r) {
      const float* row = w.data() + (first_row + r) * cols;
      double acc = 0;
      for (std::uint64_t c = 0; c < cols; ++c) acc += static_cast<double>(row[c]) * x[c];
      y[r] = static_cast<float>(acc);
    }
    return y;
  }
};

float sigmoid(float x) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x)))); }
float silu(float x) { return x * sigmoid(x); }
float softplus(float x) { return x > 20.0f ? x : static_cast<float>(std::log1p(std::exp(static_cast<double>(x)))); }

Vec rmsnorm(std::span<const float> x, std::span<const float> w, float eps) {
  double ss = 0;
  for (float v : x) ss += static_cast<double>(v) * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  Vec y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i] * inv) * w[i];
  return y;
}

struct Block {
  bool full = false;
  Vec attn_norm, post_norm;
  // full attention
  Mat wq, wk, wv, wo;
  Vec q_norm, k_norm;
  // DeltaNet
  Mat wqkv, walpha, wbeta, wz, wout;
  Vec conv, ssm_a, dt_bias, ssm_norm;
  // dense FFN
  Mat gate, up, down;
  // MoE
  Mat router, shexp_gate, shexp_up, shexp_down;
  Vec shexp_router;
  std::vector<Mat> exp_gate, exp_up, exp_down;
};

struct LayerState {
  std::vector<Vec> keys, values;  // per position, Hkv x D
  Vec window;                     // (K - 1) x C, oldest first
  std::vector<Vec> state;         // per value head, S x S (key-major: [i][v])
};

}  // namespace

struct Qwen35Reference::Impl {
  std::uint32_t n_embd = 0, n_head = 0, n_head_kv = 0, head_dim = 0, rope_dim = 0;
  std::uint32_t S = 0, G = 0, Hv = 0, K = 0, C = 0;
  std::uint32_t experts = 0, top_k = 0;
  float eps = 1e-6f, theta_scale = 0;
  std::uint64_t vocab = 0;
  Mat embd, head;
  Vec out_norm;
  std::vector<Block> blocks;
  std::vector<LayerState> states;
  std::uint64_t pos = 0;
  mutable double min_margin = 1e300;

  void reset() {
    pos = 0;
    min_margin = 1e300;
    states.assign(blocks.size(), LayerState{});
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].full) continue;
      states[i].window.assign(std::uint64_t{K - 1} * C, 0.0f);
      states[i].state.assign(Hv, Vec(std::uint64_t{S} * S, 0.0f));
    }
  }

  void rope(float* h) const {
    const std::uint32_t half = rope_dim / 2;
    for (std::uint32_t i = 0; i < half; ++i) {
      const double theta = static_cast<double>(pos) * std::pow(static_cast<double>(theta_scale), i);
      const double c = std::cos(theta), s = std::sin(theta);
      const double x0 = h[i], x1 = h[i + half];
      h[i] = static_cast<float>(x0 * c - x1 * s);
      h[i + half] = static_cast<float>(x0 * s + x1 * c);
    }
  }

  Vec attention(std::size_t li, std::span<const float> xn) {
    Block& b = blocks[li];
    LayerState& st = states[li];
    const std::uint32_t D = head_dim;
    Vec qg = b.wq.apply(xn), k = b.wk.apply(xn), v = b.wv.apply(xn);
    Vec q(std::uint64_t{n_head} * D), gate(q.size());
    for (std::uint32_t h = 0; h < n_head; ++h) {
      std::copy_n(qg.begin() + std::uint64_t{h} * 2 * D, D, q.begin() + std::uint64_t{h} * D);
      std::copy_n(qg.begin() + std::uint64_t{h} * 2 * D + D, D, gate.begin() + std::uint64_t{h} * D);
    }
    for (std::uint32_t h = 0; h < n_head; ++h) {
      Vec n = rmsnorm(std::span(q).subspan(std::uint64_t{h} * D, D), b.q_norm, eps);
      std::copy(n.begin(), n.end(), q.begin() + std::uint64_t{h} * D);
      rope(q.data() + std::uint64_t{h} * D);
    }
    for (std::uint32_t h = 0; h < n_head_kv; ++h) {
      Vec n = rmsnorm(std::span(k).subspan(std::uint64_t{h} * D, D), b.k_norm, eps);
      std::copy(n.begin(), n.end(), k.begin() + std::uint64_t{h} * D);
      rope(k.data() + std::uint64_t{h} * D);
    }
    st.keys.push_back(k);
    st.values.push_back(v);
    const std::uint64_t n = st.keys.size();
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    Vec out(q.size());
    const std::uint32_t group = n_head / n_head_kv;
    for (std::uint32_t h = 0; h < n_head; ++h) {
      const std::uint32_t kh = h / group;
      std::vector<double> score(n);
      double mx = -1e300;
      for (std::uint64_t p = 0; p < n; ++p) {
        double acc = 0;
        for (std::uint32_t d = 0; d < D; ++d)
          acc += static_cast<double>(q[std::uint64_t{h} * D + d]) * st.keys[p][std::uint64_t{kh} * D + d];
        score[p] = acc * scale;
        mx = std::max(mx, score[p]);
      }
      double sum = 0;
      for (auto& s : score) sum += (s = std::exp(s - mx));
      for (std::uint32_t d = 0; d < D; ++d) {
        double acc = 0;
        for (std::uint64_t p = 0; p < n; ++p) acc += score[p] * st.values[p][std::uint64_t{kh} * D + d];
        const std::uint64_t i = std::uint64_t{h} * D + d;
        out[i] = static_cast<float>(acc / sum) * sigmoid(gate[i]);
      }
    }
    return b.wo.apply(out);
  }

  Vec deltanet(std::size_t li, std::span<const float> xn) {
    Block& b = blocks[li];
    LayerState& st = states[li];
    const Vec mixed = b.wqkv.apply(xn);
    Vec conv(C);
    for (std::uint32_t c = 0; c < C; ++c) {
      double acc = 0;
      for (std::uint32_t j = 0; j < K; ++j) {
        const float in = j + 1 < K ? st.window[std::uint64_t{j} * C + c] : mixed[c];
        acc += static_cast<double>(b.conv[std::uint64_t{c} * K + j]) * in;
      }
      conv[c] = silu(static_cast<float>(acc));
    }
    if (K > 1) {
      std::copy(st.window.begin() + C, st.window.end(), st.window.begin());
      std::copy(mixed.begin(), mixed.end(), st.window.end() - C);
    }
    auto unit = [&](std::uint64_t off) {
      double ss = 0;
      for (std::uint32_t i = 0; i < S; ++i) ss += static_cast<double>(conv[off + i]) * conv[off + i];
      const double inv = 1.0 / std::sqrt(ss + 1e-6);
      Vec u(S);
      for (std::uint32_t i = 0; i < S; ++i) u[i] = static_cast<float>(conv[off + i] * inv);
      return u;
    };
    const Vec alpha = b.walpha.apply(xn), beta_in = b.wbeta.apply(xn), z = b.wz.apply(xn);
    Vec y(std::uint64_t{Hv} * S);
    const double qscale = 1.0 / std::sqrt(static_cast<double>(S));
    for (std::uint32_t h = 0; h < Hv; ++h) {
      const std::uint32_t kh = h / (Hv / G);
      const Vec q = unit(std::uint64_t{kh} * S), k = unit(std::uint64_t{G + kh} * S);
      const float* v = conv.data() + std::uint64_t{2 * G} * S + std::uint64_t{h} * S;
      const double decay = std::exp(static_cast<double>(b.ssm_a[h]) * softplus(alpha[h] + b.dt_bias[h]));
      const double beta = sigmoid(beta_in[h]);
      Vec& s = st.state[h];
      for (auto& e : s) e = static_cast<float>(e * decay);
      for (std::uint32_t vi = 0; vi < S; ++vi) {
        double pred = 0;
        for (std::uint32_t i = 0; i < S; ++i) pred += static_cast<double>(s[std::uint64_t{i} * S + vi]) * k[i];
        const double e = (v[vi] - pred) * beta;
        for (std::uint32_t i = 0; i < S; ++i) s[std::uint64_t{i} * S + vi] += static_cast<float>(e * k[i]);
      }
      Vec o(S);
      for (std::uint32_t vi = 0; vi < S; ++vi) {
        double acc = 0;
        for (std::uint32_t i = 0; i < S; ++i) acc += static_cast<double>(s[std::uint64_t{i} * S + vi]) * q[i];
        o[vi] = static_cast<float>(acc * qscale);
      }
      Vec n = rmsnorm(o, b.ssm_norm, eps);
      for (std::uint32_t vi = 0; vi < S; ++vi)
        y[std::uint64_t{h} * S + vi] = n[vi] * silu(z[std::uint64_t{h} * S + vi]);
    }
    return b.wout.apply(y);
  }

  static Vec swiglu_ffn(const Mat& gate, const Mat& up, const Mat& down, std::span<const float> x) {
    Vec g = gate.apply(x);
    const Vec u = up.apply(x);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
    return down.apply(g);
  }

  Vec ffn(const Block& b, std::span<const float> xn) const {
    if (b.exp_gate.empty()) return swiglu_ffn(b.gate, b.up, b.down, xn);
    const Vec logits = b.router.apply(xn);
    std::vector<std::uint32_t> order(experts);
    for (std::uint32_t e = 0; e < experts; ++e) order[e] = e;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto c) { return logits[a] > logits[c]; });
    if (top_k < experts)
      min_margin = std::min(min_margin, static_cast<double>(logits[order[top_k - 1]]) - logits[order[top_k]]);
    order.resize(top_k);
    double mx = logits[order[0]], sum = 0;
    std::vector<double> w(top_k);
    for (std::uint32_t j = 0; j < top_k; ++j) sum += (w[j] = std::exp(logits[order[j]] - mx));
    Vec out(n_embd, 0.0f);
    for (std::uint32_t j = 0; j < top_k; ++j) {
      const Vec y = swiglu_ffn(b.exp_gate[order[j]], b.exp_up[order[j]], b.exp_down[order[j]], xn);
      for (std::uint32_t i = 0; i < n_embd; ++i) out[i] += static_cast<float>(w[j] / sum * y[i]);
    }
    const Vec shared = swiglu_ffn(b.shexp_gate, b.shexp_up, b.shexp_down, xn);
    double dot = 0;
    for (std::uint32_t i = 0; i < n_embd; ++i) dot += static_cast<double>(xn[i]) * b.shexp_router[i];
    const float g = sigmoid(static_cast<float>(dot));
    for (std::uint32_t i = 0; i < n_embd; ++i) out[i] += g * shared[i];
    return out;
  }

  Vec step(std::uint32_t token) {
    Vec x(embd.w.begin() + std::uint64_t{token} * n_embd, embd.w.begin() + std::uint64_t{token + 1} * n_embd);
    for (std::size_t li = 0; li < blocks.size(); ++li) {
      const Block& b = blocks[li];
      Vec xn = rmsnorm(x, b.attn_norm, eps);
      const Vec m = b.full ? attention(li, xn) : deltanet(li, xn);
      for (std::uint32_t i = 0; i < n_embd; ++i) x[i] += m[i];
      xn = rmsnorm(x, b.post_norm, eps);
      const Vec f = ffn(b, xn);
      for (std::uint32_t i = 0; i < n_embd; ++i) x[i] += f[i];
    }
    ++pos;
    return head.apply(rmsnorm(x, out_norm, eps));
  }
};

namespace {

struct Loader {
  const models::MappedModel& m;
  std::string error;

  std::optional<Vec> values(const std::string& name, std::uint64_t* ne0 = nullptr, std::uint64_t* rest = nullptr) {
    auto t = m.tensor_data(name);
    if (!t) {
      error = "reference: " + t.error().to_string();
      return std::nullopt;
    }
    const numeric::GgufCodec* codec = numeric::find_gguf_codec(t->info->type_id);
    std::uint64_t n = 1;
    for (auto d : t->info->dims) n *= d;
    if (!codec || n % codec->block_values != 0) {
      error = "reference: no codec for " + name;
      return std::nullopt;
    }
    Vec out(n);
    if (!codec->dequantize(t->bytes.first(n / codec->block_values * codec->block_bytes), out)) {
      error = "reference: cannot decode " + name;
      return std::nullopt;
    }
    if (ne0) *ne0 = t->info->dims.empty() ? 1 : t->info->dims[0];
    if (rest) *rest = t->info->dims.empty() ? 1 : n / t->info->dims[0];
    return out;
  }
  bool mat(const std::string& name, Mat& out) {
    auto v = values(name, &out.cols, &out.rows);
    if (!v) return false;
    out.w = std::move(*v);
    return true;
  }
  bool vec(const std::string& name, Vec& out) {
    auto v = values(name);
    if (!v) return false;
    out = std::move(*v);
    return true;
  }
  // One matrix per expert of a [in, out, experts] stack.
  bool experts(const std::string& name, std::uint32_t n, std::vector<Mat>& out) {
    Mat all;
    if (!mat(name, all)) return false;
    const std::uint64_t rows = all.rows / n;
    for (std::uint32_t e = 0; e < n; ++e) {
      Mat one{rows, all.cols, Vec(all.w.begin() + e * rows * all.cols, all.w.begin() + (e + 1) * rows * all.cols)};
      out.push_back(std::move(one));
    }
    return true;
  }
};

std::optional<std::uint64_t> meta_u(const models::MappedModel& m, std::string_view key) {
  const models::GgufValue* v = m.arch_meta(key);
  return v ? v->as_u64() : std::nullopt;
}

}  // namespace

std::expected<Qwen35Reference, std::string> Qwen35Reference::open(const std::filesystem::path& gguf) {
  auto mapped = models::MappedModel::open(gguf);
  if (!mapped) return std::unexpected("reference: " + mapped.error().to_string());
  const models::MappedModel& m = *mapped;
  auto impl = std::make_unique<Impl>();
  std::uint64_t blocks = 0, interval = 0, nextn = meta_u(m, "nextn_predict_layers").value_or(0);
  struct Key {
    const char* name;
    std::uint64_t* out;
  };
  std::uint64_t n_embd = 0, n_head = 0, n_head_kv = 0, head_dim = 0, rope_dim = 0, S = 0, G = 0, Hv = 0, K = 0;
  for (auto [name, out] : {Key{"block_count", &blocks}, Key{"embedding_length", &n_embd},
                           Key{"attention.head_count", &n_head}, Key{"attention.head_count_kv", &n_head_kv},
                           Key{"attention.key_length", &head_dim}, Key{"full_attention_interval", &interval},
                           Key{"ssm.state_size", &S}, Key{"ssm.group_count", &G}, Key{"ssm.time_step_rank", &Hv},
                           Key{"ssm.conv_kernel", &K}, Key{"rope.dimension_count", &rope_dim}}) {
    auto v = meta_u(m, name);
    if (!v) return std::unexpected(std::string("reference: missing ") + name);
    *out = *v;
  }
  impl->n_embd = static_cast<std::uint32_t>(n_embd);
  impl->n_head = static_cast<std::uint32_t>(n_head);
  impl->n_head_kv = static_cast<std::uint32_t>(n_head_kv);
  impl->head_dim = static_cast<std::uint32_t>(head_dim);
  impl->rope_dim = static_cast<std::uint32_t>(rope_dim);
  impl->S = static_cast<std::uint32_t>(S);
  impl->G = static_cast<std::uint32_t>(G);
  impl->Hv = static_cast<std::uint32_t>(Hv);
  impl->K = static_cast<std::uint32_t>(K);
  impl->C = static_cast<std::uint32_t>(Hv * S + 2 * G * S);
  if (auto* e = m.arch_meta("attention.layer_norm_rms_epsilon"); e && e->as_f32()) impl->eps = *e->as_f32();
  float base = 10'000'000.0f;
  if (auto* f = m.arch_meta("rope.freq_base"); f && f->as_f32()) base = *f->as_f32();
  impl->theta_scale = std::pow(base, -2.0f / static_cast<float>(rope_dim));
  const bool moe = meta_u(m, "expert_count").has_value();
  if (moe) {
    impl->experts = static_cast<std::uint32_t>(*meta_u(m, "expert_count"));
    impl->top_k = static_cast<std::uint32_t>(meta_u(m, "expert_used_count").value_or(0));
  }

  Loader ld{m, {}};
  auto fail = [&]() { return std::unexpected(ld.error); };
  if (!ld.mat("token_embd.weight", impl->embd)) return fail();
  impl->vocab = impl->embd.rows;
  if (m.tensor_info("output.weight") ? !ld.mat("output.weight", impl->head) : (impl->head = impl->embd, false))
    return fail();
  if (!ld.vec("output_norm.weight", impl->out_norm)) return fail();
  for (std::uint64_t i = 0; i < blocks - nextn; ++i) {
    Block b;
    auto n = [&](const char* s) { return "blk." + std::to_string(i) + "." + s; };
    b.full = (i + 1) % interval == 0;
    bool ok = ld.vec(n("attn_norm.weight"), b.attn_norm) && ld.vec(n("post_attention_norm.weight"), b.post_norm);
    if (b.full) {
      ok = ok && ld.mat(n("attn_q.weight"), b.wq) && ld.mat(n("attn_k.weight"), b.wk) &&
           ld.mat(n("attn_v.weight"), b.wv) && ld.mat(n("attn_output.weight"), b.wo) &&
           ld.vec(n("attn_q_norm.weight"), b.q_norm) && ld.vec(n("attn_k_norm.weight"), b.k_norm);
    } else {
      ok = ok && ld.mat(n("attn_qkv.weight"), b.wqkv) && ld.mat(n("ssm_alpha.weight"), b.walpha) &&
           ld.mat(n("ssm_beta.weight"), b.wbeta) && ld.mat(n("attn_gate.weight"), b.wz) &&
           ld.mat(n("ssm_out.weight"), b.wout) && ld.vec(n("ssm_conv1d.weight"), b.conv) &&
           ld.vec(n("ssm_a"), b.ssm_a) && ld.vec(n("ssm_dt.bias"), b.dt_bias) &&
           ld.vec(n("ssm_norm.weight"), b.ssm_norm);
    }
    if (moe) {
      ok = ok && ld.mat(n("ffn_gate_inp.weight"), b.router) &&
           ld.experts(n("ffn_gate_exps.weight"), impl->experts, b.exp_gate) &&
           ld.experts(n("ffn_up_exps.weight"), impl->experts, b.exp_up) &&
           ld.experts(n("ffn_down_exps.weight"), impl->experts, b.exp_down) &&
           ld.vec(n("ffn_gate_inp_shexp.weight"), b.shexp_router) && ld.mat(n("ffn_gate_shexp.weight"), b.shexp_gate) &&
           ld.mat(n("ffn_up_shexp.weight"), b.shexp_up) && ld.mat(n("ffn_down_shexp.weight"), b.shexp_down);
    } else {
      ok = ok && ld.mat(n("ffn_gate.weight"), b.gate) && ld.mat(n("ffn_up.weight"), b.up) &&
           ld.mat(n("ffn_down.weight"), b.down);
    }
    if (!ok) return fail();
    impl->blocks.push_back(std::move(b));
  }
  impl->reset();
  return Qwen35Reference(std::move(impl));
}

Qwen35Reference::Qwen35Reference(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Qwen35Reference::Qwen35Reference(Qwen35Reference&&) noexcept = default;
Qwen35Reference& Qwen35Reference::operator=(Qwen35Reference&&) noexcept = default;
Qwen35Reference::~Qwen35Reference() = default;

std::size_t Qwen35Reference::vocab() const { return impl_->vocab; }
double Qwen35Reference::min_route_margin() const { return impl_->min_margin; }
std::uint64_t Qwen35Reference::position() const { return impl_->pos; }
void Qwen35Reference::reset() { impl_->reset(); }
std::vector<float> Qwen35Reference::step(std::uint32_t token) { return impl_->step(token); }

std::vector<float> Qwen35Reference::prefill_all(std::span<const std::uint32_t> tokens) {
  std::vector<float> out;
  for (std::uint32_t t : tokens) {
    const Vec l = impl_->step(t);
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

std::vector<std::uint32_t> Qwen35Reference::greedy(std::span<const std::uint32_t> prompt, std::size_t n) {
  reset();
  Vec logits;
  for (std::uint32_t t : prompt) logits = impl_->step(t);
  std::vector<std::uint32_t> out;
  while (out.size() < n) {
    out.push_back(argmax_of(logits));
    if (out.size() < n) logits = impl_->step(out.back());
  }
  return out;
}

std::uint32_t argmax_of(std::span<const float> row) {
  std::uint32_t best = 0;
  for (std::uint32_t i = 1; i < row.size(); ++i)
    if (row[i] > row[best]) best = i;
  return best;
}

}  // namespace quillet::testing
