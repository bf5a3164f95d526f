// The FP8 linear-layer GEMMs: the fixed-kernel launchers (gate/up with the
// gated activation, per-column scales, Q/K/V and two-output splits) and the
// two general launchers whose kernel arm follows the shape, the device and
// the QUILLET_LIN_KT switches. Every arm runs the one FP8 job body.
#include <algorithm>
#include <climits>

#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "platform/cuda/control.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using f8core::ALayout;
using f8core::WLayout;

namespace {

constexpr int kUnset = INT_MIN;
using Form = CachedSwitch::Form;

CachedSwitch g_no_tma{"QUILLET_NO_F8W8_TMA", Form::Presence};
CachedSwitch g_kt3{"QUILLET_LIN_KT3", Form::Number, kUnset};
CachedSwitch g_ktz{"QUILLET_LIN_KTZ", Form::Number, kUnset};
CachedSwitch g_no_kt3c{"QUILLET_NO_LIN_KT3C", Form::Presence};
CachedSwitch g_kt3c{"QUILLET_LIN_KT3C", Form::Number, kUnset};
CachedSwitch g_kt5{"QUILLET_LIN_KT5", Form::Number, 0};
CachedSwitch g_kt2{"QUILLET_LIN_KT2", Form::Number, 0};
CachedSwitch g_ktp{"QUILLET_LIN_KTP", Form::Number, 0};
CachedSwitch g_kt64{"QUILLET_LIN_KT64", Form::Number, 0};
CachedSwitch g_ktw{"QUILLET_LIN_KTW", Form::Number, 0};
CachedSwitch g_ktd{"QUILLET_LIN_KTD", Form::Number, 0};
CachedSwitch g_ktea{"QUILLET_LIN_KTEA", Form::Number, 0};
CachedSwitch g_ktzf{"QUILLET_LIN_KTZF", Form::Number, 0};
CachedSwitch g_ktz_old{"QUILLET_LIN_KTZ_OLD", Form::Number, 0};
CachedSwitch g_ktz_cfloor{"QUILLET_LIN_KTZ_CFLOOR", Form::Number, 0};
CachedSwitch g_ktz_nz{"QUILLET_LIN_KTZ_NZ", Form::Number, 0};
CachedSwitch g_kt5_nz{"QL_LIN_KT5_NZ", Form::Number, 0};

bool on_unless_unset(CachedSwitch& s, bool unset_answer) {
  const int v = s.value();
  return v == kUnset ? unset_answer : v != 0;
}

// Every arm runs the job body under its kernel's identifier.
void run(const Kernel<F8Job>& k, Dim3 grid, std::uint32_t block, std::uint32_t smem, StreamHandle s,
         const F8Job& j, bool carveout = true) {
  raise_smem_once(k.handle, smem, carveout);
  launch_plain(k, grid, Dim3{block, 1, 1}, smem, s, j);
}

// Weight of a lin or lin_r image starting at output row r0 (a band edge).
f8core::Weight lin_weight(bool row_scaled, DevPtr w, DevPtr wrow, std::uint32_t k, std::uint64_t r0 = 0) {
  if (row_scaled) return {WLayout::LinR, cptr<std::uint8_t>(w), cptr<std::uint8_t>(wrow), nullptr, k, r0};
  return {WLayout::Lin, cptr<std::uint8_t>(w), nullptr, nullptr, k, r0};
}
f8core::Act block_act(DevPtr x, DevPtr xs, std::uint32_t k) {
  return {ALayout::Block, cptr<void>(x), cptr<void>(xs), k};
}
f8core::Act row_act(DevPtr x, DevPtr xs, std::uint32_t k) { return {ALayout::Row, cptr<void>(x), cptr<void>(xs), k}; }

F8Job job(const f8core::Weight& w, const f8core::Act& a, std::uint32_t n, std::uint32_t m, std::uint32_t k) {
  F8Job j;
  j.w = w;
  j.a = a;
  j.n = n;
  j.m = m;
  j.k = k;
  return j;
}

std::uint32_t tiles(std::uint32_t n, std::uint32_t m) { return ceil_div(m, 128) * ceil_div(n, 128); }

// Checks common to the fixed launchers; 0 = go on (map built).
int fixed_checks(DevPtr x, std::uint32_t k, std::uint32_t m, bool need_kt3) {
  if (!f8w8_tma_usable()) return -2;
  if (need_kt3 && !lin_kt3_enabled()) return -2;
  TensorMap map;
  if (!tmap_u8_128x128(&map, x, k, m)) return -2;
  return 0;
}

constexpr std::uint32_t kSmemRec = 99864, kSmemRow = 98328;

// ---- gate/up -----------------------------------------------------------------------

template <bool R, int A>
const Kernel<F8Job>& k0394() {
  return job_kernel(KernelId("k0394<%s, %d>", R ? "true" : "false", A), 288);
}
template <bool R, int A>
const Kernel<F8Job>& k0396() {
  return job_kernel(KernelId("k0396<%s, %d>", R ? "true" : "false", A), 288);
}

template <bool R, int A>
int gate_up(DevPtr w, DevPtr wrow, DevPtr x, DevPtr xs, DevPtr od, DevPtr os, std::uint32_t k, std::uint32_t n,
            std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0 || n % 128 != 0) return -2;
  if (const int c = fixed_checks(x, k, m, true); c != 0) return c;
  F8Job j = job(lin_weight(R, w, wrow, k), block_act(x, xs, k), n, m, k);
  j.out[0] = {mptr<void>(od), n / 2};
  j.gated = true;
  j.gate_silu = A == 1;
  j.gu_scales = mptr<std::uint8_t>(os);
  run(k0394<R, A>(), Dim3{tiles(n, m), 1, 1}, 288, R ? kSmemRow : kSmemRec, s, j);
  return rt::cuda_get_last_error();
}

// Per-column scales with a row-scaled activation; the row-scaled image keeps
// its scale bytes out of the product (the per-column scales stand for them).
template <bool R, int A>
int gate_up_pc(DevPtr w, DevPtr x, DevPtr xscale, DevPtr wscale, DevPtr od, DevPtr os, std::uint32_t k,
               std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0 || n % 128 != 0) return -2;
  if (const int c = fixed_checks(x, k, m, false); c != 0) return c;
  F8Job j = job(R ? f8core::Weight{WLayout::Tiles, cptr<std::uint8_t>(w), nullptr, nullptr, k, 0}
                  : lin_weight(false, w, 0, k),
                row_act(x, xscale, k), n, m, k);
  j.out[0] = {mptr<void>(od), n / 2, 0, false, cptr<float>(wscale)};
  j.gated = true;
  j.gate_silu = A == 1;
  j.gu_scales = mptr<std::uint8_t>(os);
  run(k0396<R, A>(), Dim3{tiles(n, m), 1, 1}, 288, R ? kSmemRow : kSmemRec, s, j);
  return rt::cuda_get_last_error();
}

// ---- per-column scales -------------------------------------------------------------

// f8t-style tiles without scales: the Tiles layout with no row scales reads
// plain values; the per-column scale carries the row scale.
f8core::Weight pc_weight(bool r, DevPtr w, std::uint32_t k, std::uint64_t r0) {
  if (r) return {WLayout::Tiles, cptr<std::uint8_t>(w), nullptr, nullptr, k, r0};
  return lin_weight(false, w, 0, k, r0);
}

const char* tf(bool v) { return v ? "true" : "false"; }
const Kernel<F8Job>& k0395(bool o16, bool r, bool qkv) {
  return job_kernel(KernelId("k0395<%s, %s, %s>", tf(o16), tf(r), tf(qkv)), 288);
}
const Kernel<F8Job>& k0397(bool o16, bool r) {
  return job_kernel(KernelId("k0397<%s, %s>", tf(o16), tf(r)), 288);
}

template <bool R, bool Pcd>
int w8_pc(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xsc, DevPtr wscale, DevPtr out, std::uint32_t k,
          std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0 || r0 % 128 != 0 || n % 128 != 0) return -2;
  if (const int c = fixed_checks(x, k, m, false); c != 0) return c;
  F8Job j = job(pc_weight(R, w, k, r0), Pcd ? block_act(x, xsc, k) : row_act(x, xsc, k), n, m, k);
  j.out[0] = {mptr<void>(out), n, 0, o16 != 0, cptr<float>(wscale)};
  run(Pcd ? k0397(o16 != 0, R) : k0395(o16 != 0, R, false), Dim3{tiles(n, m), 1, 1}, 288,
      R ? kSmemRow : kSmemRec, s, j);
  return rt::cuda_get_last_error();
}

int qkv(DevPtr w, DevPtr x, DevPtr xscale, DevPtr wscale, DevPtr q, DevPtr kk, DevPtr v, std::uint32_t k,
        std::uint32_t nq, std::uint32_t nkv, std::uint32_t m, std::int32_t o16, StreamHandle s) {
  if (nq == 0 || nkv == 0 || m == 0) return 0;
  if (k % 128 != 0 || nq % 128 != 0 || nkv % 128 != 0) return -2;
  if (const int c = fixed_checks(x, k, m, false); c != 0) return c;
  const std::uint32_t n = nq + 2 * nkv;
  F8Job j = job(pc_weight(true, w, k, 0), row_act(x, xscale, k), n, m, k);
  j.out[0] = {mptr<void>(q), nq, 0, o16 != 0, cptr<float>(wscale)};
  j.out[1] = {mptr<void>(kk), nkv, nq, o16 != 0, cptr<float>(wscale)};
  j.out[2] = {mptr<void>(v), nkv, nq + nkv, o16 != 0, cptr<float>(wscale)};
  j.e1 = nq;
  j.e2 = nq + nkv;
  run(k0395(o16 != 0, true, true), Dim3{ceil_div(m, 128) * (n / 128), 1, 1}, 288, kSmemRow, s, j);
  return rt::cuda_get_last_error();
}

}  // namespace

bool f8w8_tma_usable() { return device_cc_major() >= 9 && tensor_map_encoder() != nullptr && !g_no_tma.on(); }
bool lin_kt3_enabled() { return on_unless_unset(g_kt3, device_cc_major() == 12); }
bool lin_ktz_enabled() { return on_unless_unset(g_ktz, device_cc_major() == 12); }
bool lin_kt3c_enabled() { return !g_no_kt3c.on() && on_unless_unset(g_kt3c, true); }

int launch_f8_gemm_lin_gu(DevPtr w, DevPtr x, DevPtr xs, DevPtr od, DevPtr os, std::uint32_t k, std::uint32_t n,
                          std::uint32_t m, StreamHandle s) {
  return gate_up<false, 0>(w, 0, x, xs, od, os, k, n, m, s);
}
int launch_f8_gemm_lin_gu_silu(DevPtr w, DevPtr x, DevPtr xs, DevPtr od, DevPtr os, std::uint32_t k,
                               std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return gate_up<false, 1>(w, 0, x, xs, od, os, k, n, m, s);
}
int launch_f8_gemm_lin_gu_r(DevPtr w, DevPtr wrow, DevPtr x, DevPtr xs, DevPtr od, DevPtr os, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return gate_up<true, 0>(w, wrow, x, xs, od, os, k, n, m, s);
}
int launch_f8_gemm_lin_gu_r_silu(DevPtr w, DevPtr wrow, DevPtr x, DevPtr xs, DevPtr od, DevPtr os,
                                 std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return gate_up<true, 1>(w, wrow, x, xs, od, os, k, n, m, s);
}
int launch_f8_gemm_lin_gu_pc(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os, std::uint32_t k,
                             std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return gate_up_pc<false, 0>(w, x, xsc, wsc, od, os, k, n, m, s);
}
int launch_f8_gemm_lin_gu_pc_silu(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os,
                                  std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return gate_up_pc<false, 1>(w, x, xsc, wsc, od, os, k, n, m, s);
}
int launch_f8_gemm_lin_gu_pc_r(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os, std::uint32_t k,
                               std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return gate_up_pc<true, 0>(w, x, xsc, wsc, od, os, k, n, m, s);
}
int launch_f8_gemm_lin_gu_pc_r_silu(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os,
                                    std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return gate_up_pc<true, 1>(w, x, xsc, wsc, od, os, k, n, m, s);
}
int launch_f8_gemm_w8_pc(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr out, std::uint32_t k,
                         std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s) {
  return w8_pc<false, false>(w, r0, x, xsc, wsc, out, k, n, m, o16, s);
}
int launch_f8_gemm_w8_pc_r(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr out,
                           std::uint32_t k, std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s) {
  return w8_pc<true, false>(w, r0, x, xsc, wsc, out, k, n, m, o16, s);
}
int launch_f8_gemm_w8_pcd(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xs, DevPtr wsc, DevPtr out, std::uint32_t k,
                          std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s) {
  return w8_pc<false, true>(w, r0, x, xs, wsc, out, k, n, m, o16, s);
}
int launch_f8_gemm_w8_pcd_r(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xs, DevPtr wsc, DevPtr out,
                            std::uint32_t k, std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s) {
  return w8_pc<true, true>(w, r0, x, xs, wsc, out, k, n, m, o16, s);
}
int launch_f8_gemm_w8_pc_qkv_r(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr q, DevPtr k_out, DevPtr v,
                               std::uint32_t k, std::uint32_t nq, std::uint32_t nkv, std::uint32_t m,
                               StreamHandle s) {
  return qkv(w, x, xsc, wsc, q, k_out, v, k, nq, nkv, m, 0, s);
}
int launch_f8_gemm_w8_pc_qkv_r2(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr q, DevPtr k_out, DevPtr v,
                                std::uint32_t k, std::uint32_t nq, std::uint32_t nkv, std::uint32_t m,
                                std::int32_t o16, StreamHandle s) {
  return qkv(w, x, xsc, wsc, q, k_out, v, k, nq, nkv, m, o16, s);
}

int launch_f8_gemm_lin_kt_split(DevPtr w, DevPtr x, DevPtr xs, DevPtr out1, DevPtr out2, std::uint32_t split,
                                std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (split % 128 != 0 || k % 128 != 0 || n % 128 != 0 || split == 0 || split >= n) return -2;
  if (const int c = fixed_checks(x, k, m, true); c != 0) return c;
  F8Job j = job(lin_weight(false, w, 0, k), block_act(x, xs, k), n, m, k);
  j.out[0] = {mptr<void>(out1), split};
  j.out[1] = {mptr<void>(out2), n - split, split};
  j.e1 = split;
  run(job_kernel("k0392<false, false, false, false, true>", 288), Dim3{tiles(n, m), 1, 1}, 288, kSmemRec, s, j);
  return rt::cuda_get_last_error();
}

// ---- the general launchers ------------------------------------------------------------

namespace {

// The split-K planes of the two general launchers and of the KT5 arm. A
// buffer that is outgrown stays allocated: a graph captured earlier keeps
// launching with its address.
GrowOnlyScratch& lin_split_scratch() {
  static GrowOnlyScratch s;
  return s;
}
GrowOnlyScratch& lin_kt5_scratch() {
  static GrowOnlyScratch s;
  return s;
}

// The raw SM count: a failed query (0) disables the arms that need it.
std::uint32_t sms_raw() { return static_cast<std::uint32_t>(std::max(0, device_sm_count())); }

// k0698: the sum of G planes into out (f32 or bf16).
void k0698_body(const rt::BlockRange& r, const float* planes, void* out, std::uint64_t count, std::uint32_t g,
                std::int32_t o16) {
  const std::uint64_t i1 = std::min<std::uint64_t>(r.end * 256, count);
  for (std::uint64_t i = r.begin * 256; i < i1; ++i) {
    float v = planes[i];
    for (std::uint32_t p = 1; p < g; ++p) v += planes[p * count + i];
    if (o16 != 0) {
      static_cast<std::uint16_t*>(out)[i] = f8core::to_bf16(v);
    } else {
      static_cast<float*>(out)[i] = v;
    }
  }
}
void launch_k0698(DevPtr planes, DevPtr out, std::uint64_t count, std::uint32_t g, std::int32_t o16,
                  StreamHandle s) {
  static const auto k = make_kernel("k0698", 0, 0, &k0698_body);
  launch_plain(k, Dim3{static_cast<std::uint32_t>((count + 255) / 256), 1, 1}, kBlock256, 0, s, cptr<float>(planes),
               mptr<void>(out), count, g, o16);
}

// The KTZ split of both general launchers; true when it launched.
bool ktz_arm(bool row_scaled, const F8Job& base, DevPtr out, std::uint32_t n, std::uint32_t m, std::uint32_t k,
             std::int32_t o16, std::uint32_t sms, bool d, StreamHandle s) {
  const std::uint32_t t = tiles(n, m);
  if (!(lin_ktz_enabled() && m <= 1024 && t <= 3 * sms / 2)) return false;
  const std::uint32_t kc = ceil_div(k, 128);
  std::uint32_t c = t == 0 ? 4 : 2 * sms / t;
  c = std::clamp<std::uint32_t>(c, 2, 4);
  if (!g_ktz_old.on()) {
    if (!row_scaled && m > 128 && m <= 256) c = std::min<std::uint32_t>(c, 2);
    if (m <= 128) {
      c = std::min<std::uint32_t>(4, (t + 127) / t);
      if (g_ktz_cfloor.on()) c = std::min(c, std::max<std::uint32_t>(1, kc / 16));
    }
  }
  const int forced = g_ktz_nz.value();
  if (forced >= 1 && forced <= 16) c = static_cast<std::uint32_t>(forced);
  const std::uint32_t g = std::min(kc, c);
  if (g <= 1) return false;
  F8Job j = base;
  j.splits = g;
  if (g_ktzf.on() && o16 == 0 && sms >= t * g && t <= 512) {
    j.fold = true;
    j.out[0] = {mptr<void>(out), n};
    const auto& kern = row_scaled ? job_kernel("k0392<false, true, true, true, false>", 288)
                                  : job_kernel("k0392<false, true, true, false, false>", 288);
    run(kern, Dim3{t, 1, g}, 288, row_scaled ? kSmemRow : kSmemRec, s, j);
    return true;
  }
  const std::uint64_t need = std::uint64_t{n} * g * 4096;
  const std::uint64_t want = std::max<std::uint64_t>(need, std::uint64_t{std::max<std::uint32_t>(4, g)} *
                                                                (3 * sms / 2) * 262144);
  const ScratchView v = grow_scratch(lin_split_scratch(), need, want, s);
  if (v.bytes < need) return false;
  const DevPtr planes = v.ptr;
  j.planes = mptr<float>(planes);
  if (!row_scaled && d) {
    run(job_kernel("k0399<false, true>", 288), Dim3{t, 1, g}, 288, 100400, s, j);
  } else {
    const auto& kern = row_scaled ? job_kernel("k0392<false, true, false, true, false>", 288)
                                  : job_kernel("k0392<false, true, false, false, false>", 288);
    run(kern, Dim3{t, 1, g}, 288, row_scaled ? kSmemRow : kSmemRec, s, j);
  }
  launch_k0698(planes, out, std::uint64_t{n} * m, g, o16, s);
  return true;
}

const Kernel<F8Job>& pick(bool o16, const Kernel<F8Job>& a, const Kernel<F8Job>& b) { return o16 ? b : a; }

}  // namespace

int launch_f8_gemm_lin_kt(DevPtr w, DevPtr x, DevPtr xs, DevPtr out, std::uint32_t k, std::uint32_t n,
                          std::uint32_t m, std::int32_t o16, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0) return 1;
  if (!f8w8_tma_usable()) return 801;
  const bool b16 = o16 != 0;
  F8Job j = job(lin_weight(false, w, 0, k), block_act(x, xs, k), n, m, k);
  j.out[0] = {mptr<void>(out), n, 0, b16};
  // 1. KT5: 64-row tiles, optional split through its own scratch.
  if (g_kt5.value() != 0 && !b16 && m <= 256 && n % 64 == 0) {
    TensorMap map64;
    if (tmap_u8_128x64(&map64, x, k, m)) {
      const std::uint32_t sms = sm_count_or(188);
      const std::uint32_t t64 = (n / 64) * ceil_div(m, 64);
      std::uint32_t g = 1;
      if (const int f = g_kt5_nz.value(); f > 0) {
        g = std::min(4, f);
      } else if (10ull * t64 < 13ull * sms) {
        g = std::min<std::uint32_t>(4, ceil_div(3 * sms, t64));
      }
      std::uint32_t u = std::max<std::uint32_t>(1, std::min(g, (k / 128 + 1) / 2));
      DevPtr planes = 0;
      if (u > 1) {
        const std::uint64_t need = std::uint64_t{u} * n * m * 4;
        const ScratchView v = grow_scratch(lin_kt5_scratch(), need, std::max<std::uint64_t>(need, 73924608), s);
        if (v.bytes < need) {
          u = 1;
        } else {
          planes = v.ptr;
        }
      }
      j.tn = 64;
      j.tm = 64;
      j.splits = u;
      j.planes = mptr<float>(planes);
      launch_plain(lin_gemm_kernel(2, 0), Dim3{n / 64, ceil_div(m, 64), u}, kBlock256, 0, s, j);
      if (u > 1) launch_split_sum(planes, 0, out, n * m, u, n, s);
      return rt::cuda_get_last_error();
    }
  }
  // 2. The 128 x 128 activation map.
  TensorMap map;
  if (!tmap_u8_128x128(&map, x, k, m)) return 801;
  const std::uint32_t t = tiles(n, m);
  j.tn = 128;
  j.tm = 128;
  if (g_ktp.on()) {  // 3.
    run(pick(b16, job_kernel("k0401<false>", 320), job_kernel("k0401<true>", 320)), Dim3{t, 1, 1}, 320, 67600,
        s, j, false);
  } else if (g_kt64.on() && n % 128 == 0 && tmap_u8_128x128(&map, x, k, m)) {  // 4.
    j.tn = 64;
    run(pick(b16, job_kernel("k0398<false>", 320), job_kernel("k0398<true>", 320)),
        Dim3{(n / 64) * ceil_div(m, 128), 1, 1}, 320, 42256, s, j);
  } else if (g_kt2.on() && n % 256 == 0) {  // 5.
    j.tn = 256;
    run(pick(b16, job_kernel("k0391<false>", 320), job_kernel("k0391<true>", 320)),
        Dim3{ceil_div(m, 128) * (n / 256), 1, 1}, 320, 100864, s, j, false);
  } else if (g_ktw.on()) {  // 6.
    run(pick(b16, job_kernel("k0402<false>", 544), job_kernel("k0402<true>", 544)), Dim3{t, 1, 1}, 544, 99864,
        s, j);
  } else if (lin_kt3_enabled()) {  // 7.
    const bool d = g_ktd.on() && m <= 128;
    const std::uint32_t sms = sms_raw();
    if (ktz_arm(false, j, out, n, m, k, o16, sms, d, s)) return rt::cuda_get_last_error();
    if (lin_kt3c_enabled() && 2 * t > 3 * sms && t <= 4 * sms) {
      const std::uint32_t q = ceil_div(t, sms);
      run(pick(b16, job_kernel("k0393<false>", 288), job_kernel("k0393<true>", 288)), Dim3{ceil_div(t, q), 1, 1},
          288, kSmemRec, s, j);
    } else if (d) {
      run(pick(b16, job_kernel("k0399<false, false>", 288), job_kernel("k0399<true, false>", 288)),
          Dim3{t, 1, 1}, 288, 100400, s, j);
    } else {
      run(pick(b16, job_kernel("k0392<false, false, false, false, false>", 288),
               job_kernel("k0392<true, false, false, false, false>", 288)),
          Dim3{t, 1, 1}, 288, kSmemRec, s, j);
    }
  } else {  // 8.
    const bool ea = g_ktea.on();
    const auto& kern = ea ? pick(b16, job_kernel("k0400<true, false>", 384), job_kernel("k0400<true, true>", 384))
                          : pick(b16, job_kernel("k0400<false, false>", 384),
                                 job_kernel("k0400<false, true>", 384));
    run(kern, Dim3{t, 1, 1}, 384, 67600, s, j, false);
  }
  return rt::cuda_get_last_error();
}

int launch_f8_gemm_lin_kt_r(DevPtr w, DevPtr wrow, DevPtr x, DevPtr xs, DevPtr out, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0) return 1;
  if (!f8w8_tma_usable() || !lin_kt3_enabled()) return 801;
  TensorMap map;
  if (!tmap_u8_128x128(&map, x, k, m)) return 801;
  F8Job j = job(lin_weight(true, w, wrow, k), block_act(x, xs, k), n, m, k);
  j.out[0] = {mptr<void>(out), n, 0, o16 != 0};
  const std::uint32_t sms = sms_raw();
  if (ktz_arm(true, j, out, n, m, k, o16, sms, false, s)) return rt::cuda_get_last_error();
  run(o16 != 0 ? job_kernel("k0392<true, false, false, true, false>", 288)
               : job_kernel("k0392<false, false, false, true, false>", 288),
      Dim3{tiles(n, m), 1, 1}, 288, kSmemRow, s, j);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
