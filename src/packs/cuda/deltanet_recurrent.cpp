// Token-by-token gated delta rule: decode and verification steps over slot
// tables, packed items, the fused split/norm (and gate) forms, the hold and
// commit pair of speculative verification, checkpoint restore, and the two
// single-step launchers of the older form.
//
// Per head the state S (d x d, keys by values) is stored value-major, so a
// value column is d contiguous key entries and columns never interact:
//   S_col <- a S_col + e k,  e = beta (v_col - a S_col.k),  o_col = s (a S_col.q + e k.q)
// with a = exp(g) and s the q scale. A block owns a group of value columns of
// one (row, head), loads them once into f32, runs its tokens and stores them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/recurrent_math.hpp"
#include "packs/cuda/recurrent_simd.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using rec::F;
using rec::U;
using rec::W;

namespace {


constexpr std::uint32_t kD = kDnHeadDim;

// One token's inputs for one head.
struct TokenIn {
  const float* q;  // null when no output is wanted
  const float* k;
  const float* v;  // the head's d values
  float g, beta;
};

// Columns [c0, c0 + n) of one head in f32 (n x d, value-major).
struct Columns {
  float* s;
  std::uint32_t c0, n, d;
  float scale = kDnQScale;  // of q before the output product: 1 / sqrt(d)
};

inline rec::DnTok dn_tok(const TokenIn& in, float* out) {
  return {in.k, in.q, in.v, std::exp(in.g), in.beta, in.q != nullptr ? rec::dot(in.k, in.q, kD) : 0.0f, out};
}

// One token applied to the columns; writes o[c0 .. c0 + n) when out is given.
inline void step_columns(const Columns& cols, const TokenIn& in, float* out) {
  if (cols.d == kD) {
    const rec::DnTok t = dn_tok(in, out);
    rec::dn_columns(cols.s, cols.c0, cols.n, &t, 1, cols.scale);
    return;
  }
  // Other widths (the older single-step forms): the same rule, row helpers.
  const float a = std::exp(in.g);
  const float kq = in.q != nullptr ? rec::dot(in.k, in.q, cols.d) : 0.0f;
  for (std::uint32_t c = 0; c < cols.n; ++c) {
    float* s = cols.s + std::uint64_t{c} * cols.d;
    float sk, sq = 0.0f;
    if (in.q != nullptr)
      rec::dot2(s, in.k, in.q, cols.d, sk, sq);
    else
      sk = rec::dot(s, in.k, cols.d);
    const float e = in.beta * (in.v[cols.c0 + c] - a * sk);
    rec::scale_axpy(s, a, e, in.k, cols.d);
    if (out != nullptr) out[cols.c0 + c] = cols.scale * (a * sq + e * kq);
  }
}

// Tokens of one block gathered for one column pass (no allocation once grown).
inline std::vector<rec::DnTok>& tok_scratch(std::size_t n) {
  thread_local std::vector<rec::DnTok> v;
  if (v.size() < n) v.resize(n);
  return v;
}

// Scratch of one block: up to d columns of d values.
inline float* block_scratch() {
  thread_local float buf[kD * kD];
  return buf;
}

// Token-major planes of q, k, v, out (rows of heads x d) and g, beta (rows of
// heads); `row` is the token row in those planes.
struct Planes {
  const float *q, *k, *v, *g, *beta;
  float* out;
  std::uint32_t heads;
  TokenIn at(std::uint64_t row, std::uint32_t h) const {
    const std::uint64_t o = (row * heads + h) * kD;
    return {q ? q + o : nullptr, k + o, v + o, g[row * heads + h], beta[row * heads + h]};
  }
  float* out_at(std::uint64_t row, std::uint32_t h) const { return out ? out + (row * heads + h) * kD : nullptr; }
};

// Token rows [row0, row0 + tokens) of one head over the columns in one
// pass: each column stays in registers for all the tokens.
inline void run_tokens(const Columns& cols, const Planes& pl, std::uint64_t row0, std::uint32_t tokens,
                       std::uint32_t head) {
  auto& toks = tok_scratch(tokens);
  for (std::uint32_t t = 0; t < tokens; ++t) toks[t] = dn_tok(pl.at(row0 + t, head), pl.out_at(row0 + t, head));
  rec::dn_columns(cols.s, cols.c0, cols.n, toks.data(), tokens, cols.scale);
}

// Block (head, row, column group) of a grid with `groups` groups a head.
struct BlockPos {
  std::uint32_t head, row, c0, n;
};
// The grid is (heads, rows, column groups). Consecutive blocks walk the
// column groups of one (row, head), then the heads of the row, so a worker's
// run of blocks streams each slot's record front to back.
inline BlockPos block_pos(const BlockRange& r, std::uint64_t b) {
  const std::uint32_t groups = r.grid.z, n = kD / groups;
  const std::uint64_t rest = b / groups;
  return {static_cast<std::uint32_t>(rest % r.grid.x), static_cast<std::uint32_t>(rest / r.grid.x),
          static_cast<std::uint32_t>(b % groups) * n, n};
}

// 16-bit states run straight on their storage (one rounding at the end of
// the call, as through the scratch); false for the other classes.
template <class S>
inline bool run_tokens_stored(S* st, const BlockPos& p, const Planes& pl, std::uint64_t row0, std::uint32_t tokens) {
  if constexpr (std::is_same_v<S, rec::F16> || std::is_same_v<S, rec::Bf16>) {
    auto& toks = tok_scratch(tokens);
    for (std::uint32_t t = 0; t < tokens; ++t) toks[t] = dn_tok(pl.at(row0 + t, p.head), pl.out_at(row0 + t, p.head));
    auto* bits = reinterpret_cast<std::uint16_t*>(st);
    if constexpr (std::is_same_v<S, rec::F16>)
      rec::dn_columns_f16(bits, p.c0, p.n, toks.data(), tokens, kDnQScale);
    else
      rec::dn_columns_bf16(bits, p.c0, p.n, toks.data(), tokens, kDnQScale);
    return true;
  } else {
    (void)st, (void)p, (void)pl, (void)row0, (void)tokens;
    return false;
  }
}

// f32 states are worked on in place; other classes through the block's
// scratch.
template <class S>
inline float* open_columns(S* st, float* buf, std::uint32_t n) {
  if constexpr (std::is_same_v<S, float>) {
    (void)buf;
    (void)n;
    return st;
  } else {
    rec::load_elems(st, buf, n * kD);
    return buf;
  }
}
template <class S>
inline void close_columns(const float* work, S* st, std::uint32_t n) {
  if constexpr (!std::is_same_v<S, float>) rec::store_elems(work, st, n * kD);
}

template <class S>
inline S* record(S* state, std::uint32_t slot, std::uint32_t heads, std::uint32_t head, std::uint32_t c0) {
  return state + dn_state_offset(slot, heads, head, c0);
}

// Slot 74: rows of T tokens; optional slot table and checkpoints (the state
// after every token, T records a row). The live state is advanced too.
template <class S, bool Cs>
void k0522(const BlockRange& r, const float* q, const float* k, const float* v, const float* g, const float* beta,
           const std::uint32_t* slots, S* state, S* snap, float* out, std::uint32_t rows, std::uint32_t tokens,
           std::uint32_t heads) {
  (void)rows;
  const Planes pl{q, k, v, g, beta, out, heads};
  float* buf = block_scratch();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const BlockPos p = block_pos(r, b);
    const std::uint32_t slot = slots ? slots[p.row] : p.row;
    S* st = record(state, slot, heads, p.head, p.c0);
    if (snap == nullptr && run_tokens_stored(st, p, pl, std::uint64_t{p.row} * tokens, tokens)) continue;
    float* work = open_columns(st, buf, p.n);
    const Columns cols{work, p.c0, p.n, kD};
    if (snap == nullptr) {
      run_tokens(cols, pl, std::uint64_t{p.row} * tokens, tokens, p.head);
    } else {
      for (std::uint32_t t = 0; t < tokens; ++t) {
        const std::uint64_t row = std::uint64_t{p.row} * tokens + t;
        step_columns(cols, pl.at(row, p.head), pl.out_at(row, p.head));
        rec::store_elems(work, snap + dn_checkpoint_offset(p.row, t, tokens, heads) + dn_state_offset(0, heads, p.head, p.c0),
                         p.n * kD);
      }
    }
    close_columns(work, st, p.n);
  }
}

// Slot 321: packed items (first row, count, slot, five zeros); copy1 gets the
// state after each packed row's token, copy2 the state before it (records
// indexed by packed row).
template <class S, bool Cs>
void k0524(const BlockRange& r, const float* q, const float* k, const float* v, const float* g, const float* beta,
           const std::uint32_t* desc, S* state, float* out, S* copy1, S* copy2, std::uint32_t heads) {
  const Planes pl{q, k, v, g, beta, out, heads};
  float* buf = block_scratch();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const BlockPos p = block_pos(r, b);
    const std::uint32_t* item = desc + std::uint64_t{p.row} * 8;
    const std::uint32_t first = item[0], count = item[1], slot = item[2];
    S* st = record(state, slot, heads, p.head, p.c0);
    float* work = open_columns(st, buf, p.n);
    const Columns cols{work, p.c0, p.n, kD};
    for (std::uint32_t t = 0; t < count; ++t) {
      const std::uint64_t row = std::uint64_t{first} + t;
      const std::uint64_t rec_off = row * dn_state_elems(heads) + dn_state_offset(0, heads, p.head, p.c0);
      if (copy2 != nullptr) rec::store_elems(work, copy2 + rec_off, p.n * kD);
      step_columns(cols, pl.at(row, p.head), pl.out_at(row, p.head));
      if (copy1 != nullptr) rec::store_elems(work, copy1 + rec_off, p.n * kD);
    }
    close_columns(work, st, p.n);
  }
}

// Slots 437 and 440: one token a row, q, k, v read out of the mixed row (q
// heads, k heads, v heads of hk, hk and heads); gates given or computed from
// gate_src (alpha of every head, then beta inputs).
template <class S, bool Cs>
void k0527(const BlockRange& r, const float* x, const float* g, const float* beta, const std::uint32_t* slots,
           S* state, float* out, std::uint32_t hk, std::uint32_t heads, const float* gate_src, std::uint32_t pitch,
           const float* a, const float* dt_bias) {
  float* buf = block_scratch();
  const std::uint64_t width = dn_mixed_channels(hk, heads, kD);
  float qu[kD], ku[kD];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const BlockPos p = block_pos(r, b);
    const float* row = x + std::uint64_t{p.row} * width;
    const std::uint32_t kh = dn_key_head(p.head, hk, heads);
    rec::l2_unit(row + std::uint64_t{kh} * kD, qu, kD);
    rec::l2_unit(row + (std::uint64_t{hk} + kh) * kD, ku, kD);
    TokenIn in{qu, ku, row + (2ull * hk + p.head) * kD, 0.0f, 0.0f};
    if (gate_src != nullptr) {
      const float* gs = gate_src + std::uint64_t{p.row} * pitch;
      in.g = rec::dn_gate_g(a[p.head], gs[p.head], dt_bias[p.head]);
      in.beta = rec::dn_gate_beta(gs[heads + p.head]);
    } else {
      in.g = g[std::uint64_t{p.row} * heads + p.head];
      in.beta = beta[std::uint64_t{p.row} * heads + p.head];
    }
    const std::uint32_t slot = slots ? slots[p.row] : p.row;
    S* st = record(state, slot, heads, p.head, p.c0);
    float* work = open_columns(st, buf, p.n);
    step_columns(Columns{work, p.c0, p.n, kD}, in, out + (std::uint64_t{p.row} * heads + p.head) * kD);
    close_columns(work, st, p.n);
  }
}

// Slot 462: outputs of every verify token from the committed state; the state
// is only read.
template <class S, bool Unused>
void k0530(const BlockRange& r, const float* q, const float* k, const float* v, const float* g, const float* beta,
           const std::uint32_t* slots, const S* state, float* out, std::uint32_t rows, std::uint32_t tokens,
           std::uint32_t heads) {
  (void)rows;
  const Planes pl{q, k, v, g, beta, out, heads};
  float* buf = block_scratch();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const BlockPos p = block_pos(r, b);
    const std::uint32_t slot = slots ? slots[p.row] : p.row;
    rec::load_elems(state + dn_state_offset(slot, heads, p.head, p.c0), buf, p.n * kD);
    run_tokens(Columns{buf, p.c0, p.n, kD}, pl, std::uint64_t{p.row} * tokens, tokens, p.head);
  }
}

// Slot 463: the first accepted[b] held tokens of row b applied to its state.
template <class S>
void k0514(const BlockRange& r, const float* k, const float* v, const float* g, const float* beta,
           const std::uint32_t* slots, const std::uint32_t* accepted, S* state, std::uint32_t tokens,
           std::uint32_t heads) {
  const Planes pl{nullptr, k, v, g, beta, nullptr, heads};
  float* buf = block_scratch();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const BlockPos p = block_pos(r, b);
    // Never more than the row holds, whatever the count says.
    const std::uint32_t n_acc = std::min(accepted[p.row], tokens);
    if (n_acc == 0) continue;
    const std::uint32_t slot = slots ? slots[p.row] : p.row;
    S* st = record(state, slot, heads, p.head, p.c0);
    if (run_tokens_stored(st, p, pl, std::uint64_t{p.row} * tokens, n_acc)) continue;
    float* work = open_columns(st, buf, p.n);
    run_tokens(Columns{work, p.c0, p.n, kD}, pl, std::uint64_t{p.row} * tokens, n_acc, p.head);
    close_columns(work, st, p.n);
  }
}

// Slot 78: blocks (head, row) copy the checkpoint after the row's accepted
// token into its slot.
template <class S>
void k1329(const BlockRange& r, S* dst, const S* src, const std::uint32_t* dst_slots, const std::uint32_t* accepted,
           std::uint32_t tokens, std::uint32_t heads, std::uint32_t dh) {
  const std::uint64_t head_elems = std::uint64_t{dh} * dh;
  const std::uint64_t record_elems = heads * head_elems;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t acc = accepted[idx.y];
    if (acc == 0 || acc > tokens) continue;  // no such checkpoint
    const S* from = src + (std::uint64_t{idx.y} * tokens + acc - 1) * record_elems + idx.x * head_elems;
    S* to = dst + std::uint64_t{dst_slots[idx.y]} * record_elems + idx.x * head_elems;
    std::copy_n(from, head_elems, to);
  }
}

// Slots 42, 69 and 61: any head width up to 128; one block per (head, row)
// holds the whole head.
template <class S>
void run_general(const float* q, const float* k, const float* v, const float* g, const float* beta, const S* in,
                 S* st, float* out, std::uint32_t row, std::uint32_t tokens, std::uint32_t heads, std::uint32_t h,
                 std::uint32_t d) {
  float* buf = block_scratch();
  const std::uint64_t he = std::uint64_t{d} * d;
  rec::load_elems(in + h * he, buf, static_cast<std::uint32_t>(he));
  const Columns cols{buf, 0, d, d, 1.0f / std::sqrt(static_cast<float>(d))};
  for (std::uint32_t t = 0; t < tokens; ++t) {
    const std::uint64_t tr = std::uint64_t{row} * tokens + t;
    const std::uint64_t o = (tr * heads + h) * d;
    const TokenIn ti{q + o, k + o, v + o, g[tr * heads + h], beta[tr * heads + h]};
    step_columns(cols, ti, out + o);
  }
  rec::store_elems(buf, st + h * he, static_cast<std::uint32_t>(he));
}

void k0516(const BlockRange& r, const float* q, const float* k, const float* v, const float* g, const float* beta,
           float* state, float* out, std::uint32_t tokens, std::uint32_t heads, std::uint32_t d) {
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    run_general<float>(q, k, v, g, beta, state, state, out, 0, tokens, heads, static_cast<std::uint32_t>(b), d);
}

template <class S>
void k0518(const BlockRange& r, const float* q, const float* k, const float* v, const float* g, const float* beta,
           const std::uint32_t* slots, S* state, float* out, std::uint32_t heads, std::uint32_t d) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    S* st = state + std::uint64_t{slots[idx.y]} * heads * d * d;
    run_general<S>(q, k, v, g, beta, st, st, out, idx.y, 1, heads, idx.x, d);
  }
}

// Slot 61: one sequence of `tokens` tokens; reads the state from `in` and
// writes the final state to `st_out` (they may be the same buffer).
template <class S>
void k0520(const BlockRange& r, const float* q, const float* k, const float* v, const float* g, const float* beta,
           S* in, float* out, S* st_out, std::uint32_t tokens, std::uint32_t heads, std::uint32_t d) {
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    run_general<S>(q, k, v, g, beta, in, st_out, out, 0, tokens, heads, static_cast<std::uint32_t>(b), d);
}

using rec::type_name;

// One registered kernel per instance: `base` and the storage type name.
template <auto Fn, class S>
const auto& typed_kernel(const char* base, std::uint32_t smem, std::uint32_t bound) {
  static const std::string id = std::string(base) + "<" + type_name<S>() + ">";
  static const auto k = make_kernel(id.c_str(), smem, bound, Fn);
  return k;
}

template <class S, bool Cs, int Which>
const auto& recurrent_kernel() {
  static const std::string id = std::string(Which == 0 ? "k0522<" : Which == 1 ? "k0524<" : Which == 2 ? "k0527<" : "k0530<") +
                                type_name<S>() + (Cs ? ", true>" : ", false>");
  if constexpr (Which == 0) {
    static const auto k = make_kernel(id.c_str(), 0, 128, &k0522<S, Cs>);
    return k;
  } else if constexpr (Which == 1) {
    static const auto k = make_kernel(id.c_str(), 0, 128, &k0524<S, Cs>);
    return k;
  } else if constexpr (Which == 2) {
    static const auto k = make_kernel(id.c_str(), 1024, 128, &k0527<S, Cs>);
    return k;
  } else {
    static const auto k = make_kernel(id.c_str(), 0, 128, &k0530<S, Cs>);
    return k;
  }
}

template <bool Cs>
const auto& kernel_k0528() {
  static const auto k = make_kernel(Cs ? "k0528<true>" : "k0528<false>", 0, 128, &k0522<rec::F16, Cs>);
  return k;
}

template <class S>
const auto& kernel_k0514() {
  return typed_kernel<&k0514<S>, S>("k0514", 0, 128);
}
template <class S>
const auto& kernel_k1329() {
  return typed_kernel<&k1329<S>, S>("k1329", 0, 256);
}
template <class S>
const auto& kernel_k0518() {
  return typed_kernel<&k0518<S>, S>("k0518", 0, 0);
}
template <class S>
const auto& kernel_k0520() {
  return typed_kernel<&k0520<S>, S>("k0520", 0, 0);
}
const auto& kernel_k0516() {
  static const auto k = make_kernel("k0516", 0, 0, &k0516);
  return k;
}

// QUILLET_DNS_CS, cached once by each of its three users.
struct CsCache {
  std::once_flag once;
  bool on = false;
  bool get() {
    std::call_once(once, [this] { on = switch_present("QUILLET_DNS_CS"); });
    return on;
  }
};
CsCache g_cs74, g_cs321, g_cs_v2f;
std::once_flag g_v2w_once;
bool g_v2w = false;

bool dn_v2w_enabled() {
  std::call_once(g_v2w_once, [] {
    if (switch_present("QUILLET_NO_DN_V2W"))
      g_v2w = false;
    else if (switch_present("QUILLET_DN_V2W"))
      g_v2w = true;
    else
      g_v2w = device_cc_major() == 10;
  });
  return g_v2w;
}

const Dim3 kWarps4{32, 4, 1};

template <class S>
S* P(DevPtr p) {
  return reinterpret_cast<S*>(p);
}

// Calls f.template operator()<S, Cs>() for the process's state class; -1
// (refused switches) gives status 1.
template <class F>
int with_class(bool cs, F&& f) {
  const int cls = rec::state_class();
  if (cls < 0) return 1;
  return rec::with_state_type(static_cast<DnStatePrecision>(cls), [&]<class S>() {
    if constexpr (std::is_same_v<S, rec::E4m3>) return f.template operator()<S, false>();  // no cs instance
    else return cs ? f.template operator()<S, true>() : f.template operator()<S, false>();
  });
}

}  // namespace

int deltanet_state_class() { return rec::state_class(); }

int launch_gated_delta_recurrent_v2(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state,
                                    DevPtr snap, DevPtr out, std::int32_t rows, std::int32_t tokens,
                                    std::int32_t heads, std::int32_t d, StreamHandle s) {
  if (rows == 0 || tokens == 0 || heads == 0) return 0;
  if (d != static_cast<std::int32_t>(kD) || rows < 0 || tokens < 0 || heads < 0) return 1;
  const Dim3 grid{static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(rows), 16};
  const bool cs = g_cs74.get();
  return with_class(cs, [&]<class S, bool Cs>() {
    const auto args = [&](const auto& kern, Dim3 gr) {
      launch_plain(kern, gr, kWarps4, 0, s, F(q), F(k), F(v), F(g), F(beta), U(slots), P<S>(state), P<S>(snap), W(out),
                   static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(tokens),
                   static_cast<std::uint32_t>(heads));
    };
    if constexpr (std::is_same_v<S, rec::F16>) {
      if (dn_v2w_enabled()) {
        args(kernel_k0528<Cs>(), Dim3{grid.x, grid.y, 8});
        return rt::cuda_get_last_error();
      }
    }
    args(recurrent_kernel<S, Cs, 0>(), grid);
    return rt::cuda_get_last_error();
  });
}

int launch_gated_delta_recurrent_v2_packed(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr desc,
                                           DevPtr state, DevPtr out, DevPtr copy1, DevPtr copy2, std::int32_t n,
                                           std::int32_t heads, std::int32_t d, StreamHandle s) {
  if (n == 0 || heads == 0) return 0;
  if (d != static_cast<std::int32_t>(kD) || n < 0 || heads < 0) return 1;
  return with_class(g_cs321.get(), [&]<class S, bool Cs>() {
    launch_plain(recurrent_kernel<S, Cs, 1>(), Dim3{static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(n), 16},
                 kWarps4, 0, s, F(q), F(k), F(v), F(g), F(beta), U(desc), P<S>(state), W(out), P<S>(copy1),
                 P<S>(copy2), static_cast<std::uint32_t>(heads));
    return rt::cuda_get_last_error();
  });
}

namespace {
int recurrent_v2f_launch(DevPtr x, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state, DevPtr out, std::int32_t rows,
                         std::int32_t hk, std::int32_t heads, std::int32_t d, DevPtr gate_src, std::uint32_t pitch,
                         DevPtr a, DevPtr dt_bias, StreamHandle s) {
  if (rows == 0 || heads == 0) return 0;
  if (d != static_cast<std::int32_t>(kD) || rows < 0 || heads < 0) return 1;
  // The key heads must serve the value heads evenly.
  if (hk <= 0 || heads % hk != 0) return 1;
  return with_class(g_cs_v2f.get(), [&]<class S, bool Cs>() {
    launch_plain(recurrent_kernel<S, Cs, 2>(), Dim3{static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(rows), 16},
                 kWarps4, 0, s, F(x), F(g), F(beta), U(slots), P<S>(state), W(out), static_cast<std::uint32_t>(hk),
                 static_cast<std::uint32_t>(heads), F(gate_src), pitch, F(a), F(dt_bias));
    return rt::cuda_get_last_error();
  });
}
}  // namespace

int launch_gated_delta_recurrent_v2f(DevPtr x, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state, DevPtr out,
                                     std::int32_t rows, std::int32_t hk, std::int32_t heads, std::int32_t d,
                                     StreamHandle s) {
  return recurrent_v2f_launch(x, g, beta, slots, state, out, rows, hk, heads, d, 0, 0, 0, 0, s);
}

int launch_gated_delta_recurrent_v2f_g(DevPtr x, DevPtr gate_src, std::uint32_t col, std::int32_t pitch, DevPtr a,
                                       DevPtr dt_bias, DevPtr slots, DevPtr state, DevPtr out, std::int32_t rows,
                                       std::int32_t hk, std::int32_t heads, std::int32_t d, StreamHandle s) {
  if (gate_src == 0 || a == 0 || dt_bias == 0) return 1;
  return recurrent_v2f_launch(x, 0, 0, slots, state, out, rows, hk, heads, d, gate_src + std::uint64_t{col} * 4,
                              static_cast<std::uint32_t>(pitch), a, dt_bias, s);
}

int launch_gated_delta_verify_hold(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state,
                                   DevPtr out, std::int32_t rows, std::int32_t tokens, std::int32_t heads,
                                   std::int32_t d, StreamHandle s) {
  if (rows == 0 || tokens == 0 || heads == 0) return 0;
  if (d != static_cast<std::int32_t>(kD) || rows < 0 || tokens < 0 || heads < 0) return 1;
  return with_class(false, [&]<class S, bool Cs>() {
    launch_plain(recurrent_kernel<S, false, 3>(), Dim3{static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(rows), 16},
                 kWarps4, 0, s, F(q), F(k), F(v), F(g), F(beta), U(slots), reinterpret_cast<const S*>(state), W(out),
                 static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(tokens),
                 static_cast<std::uint32_t>(heads));
    return rt::cuda_get_last_error();
  });
}

int launch_gated_delta_commit_walk(DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr accepted,
                                   DevPtr state, std::int32_t rows, std::int32_t tokens, std::int32_t heads,
                                   std::int32_t d, StreamHandle s) {
  if (rows == 0 || tokens == 0 || heads == 0) return 0;
  if (d != static_cast<std::int32_t>(kD) || rows < 0 || tokens < 0 || heads < 0) return 1;
  return with_class(false, [&]<class S, bool Cs>() {
    launch_plain(kernel_k0514<S>(), Dim3{static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(rows), 16},
                 kWarps4, 0, s, F(k), F(v), F(g), F(beta), U(slots), U(accepted), P<S>(state),
                 static_cast<std::uint32_t>(tokens), static_cast<std::uint32_t>(heads));
    return rt::cuda_get_last_error();
  });
}

int launch_state_restore_slots(DevPtr dst, DevPtr src, DevPtr dst_slots, DevPtr accepted, std::uint32_t rows,
                               std::uint32_t tokens, std::uint32_t heads, std::uint32_t dh, StreamHandle s) {
  if (rows == 0 || heads == 0) return 0;
  if (dh % 4 != 0) return 1;
  return with_class(false, [&]<class S, bool Cs>() {
    launch_plain(kernel_k1329<S>(), Dim3{heads, rows, 1}, kBlock256, 0, s, P<S>(dst), reinterpret_cast<const S*>(src),
                 U(dst_slots), U(accepted), tokens, heads, dh);
    return rt::cuda_get_last_error();
  });
}

int launch_gated_delta_step_f32(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                                std::uint32_t tokens, std::uint32_t heads, std::uint32_t d, StreamHandle s) {
  if (rec::state_class() != 0) return 1;  // f32 states only, before any other test
  if (tokens == 0 || heads == 0 || d == 0) return 0;
  if (d > kD) return 1;
  launch_plain(kernel_k0516(), Dim3{heads, 1, 1}, Dim3{d, 1, 1}, 8 * d + 8, s, F(q), F(k), F(v), F(g), F(beta),
               W(state), W(out), tokens, heads, d);
  return rt::cuda_get_last_error();
}

int launch_gated_delta_step_slots(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state,
                                  DevPtr out, std::uint32_t rows, std::uint32_t heads, std::uint32_t d,
                                  StreamHandle s) {
  if (rows == 0 || heads == 0 || d == 0) return 0;
  if (d > kD) return 1;
  return with_class(false, [&]<class S, bool Cs>() {
    launch_plain(kernel_k0518<S>(), Dim3{heads, rows, 1}, Dim3{d, 1, 1}, 8 * d + 8, s, F(q), F(k), F(v), F(g), F(beta),
                 U(slots), P<S>(state), W(out), heads, d);
    return rt::cuda_get_last_error();
  });
}

int launch_gated_delta_step_state2(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state_in, DevPtr out,
                                   DevPtr state_out, std::uint32_t tokens, std::uint32_t heads, std::uint32_t d,
                                   StreamHandle s) {
  if (tokens == 0 || heads == 0 || d == 0) return 0;
  if (d > kD) return 1;
  return with_class(false, [&]<class S, bool Cs>() {
    launch_plain(kernel_k0520<S>(), Dim3{heads, 1, 1}, Dim3{d, 1, 1}, 8 * d + 8, s, F(q), F(k), F(v), F(g), F(beta),
                 P<S>(state_in), W(out), P<S>(state_out), tokens, heads, d);
    return rt::cuda_get_last_error();
  });
}

}  // namespace quillet::packs::cuda
