// Q8_0 weight planes and the products for one or a few rows: the repack of
// GGUF blocks into a quant plane and an f16 scale plane, their expansion to
// f16, and the matrix-vector and small matrix products on raw blocks or on
// the planes, with f32 activations (dequantized on the fly) or Q8
// activations. The arithmetic is qcore's (q8_core.hpp).
#include <algorithm>
#include <cstring>

#include "numeric/float_formats.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/q8_core.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using qcore::ActQ8;
using qcore::Out;
using qcore::WeightQ8;

namespace {

using Half = std::uint16_t;

// The by-value parameter record of the three-segment GEMV.
struct QlQ8GemvSegs3 {
  QlQ8Seg seg[3];
};

void k1084(const BlockRange& r, const std::uint8_t* src, std::int8_t* qs, Half* d, std::uint64_t blocks) {
  const std::uint64_t b1 = std::min(r.end * 256, blocks);
  for (std::uint64_t b = r.begin * 256; b < b1; ++b) {
    std::memcpy(d + b, src + 34 * b, 2);
    std::memcpy(qs + 32 * b, src + 34 * b + 2, 32);
  }
}

void k1086(const BlockRange& r, const std::int8_t* qs, const Half* d, Half* out, std::uint64_t n) {
  const std::uint64_t i1 = std::min(r.end * 256, n);
  for (std::uint64_t i = r.begin * 256; i < i1; ++i)
    out[i] = numeric::f32_to_f16(numeric::f16_to_f32(d[i / 32]) * static_cast<float>(qs[i]));
}

WeightQ8 raw_weight(const std::uint8_t* src, std::uint32_t k) { return WeightQ8::raw(reinterpret_cast<DevPtr>(src), k); }
WeightQ8 planes(const std::int8_t* qs, const Half* d, std::uint32_t k) {
  return WeightQ8::repacked(reinterpret_cast<DevPtr>(qs), reinterpret_cast<DevPtr>(d), k);
}

// One block per weight row n, all M activation rows.
void k1002(const BlockRange& r, const std::uint8_t* src, const float* bias, const float* x, float* out,
           std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const WeightQ8 w = raw_weight(src, k);
  for (std::uint64_t row = r.begin; row < r.end; ++row)
    qcore::q8_f32_tile(w, x, k, row, 1, 0, m, k / 32, Out{out + row, n, bias});
}

void k1050(const BlockRange& r, const std::uint8_t* src, const float* bias, const float* x, float* out,
           std::uint32_t k, std::uint32_t n) {
  const WeightQ8 w = raw_weight(src, k);
  for (std::uint64_t row = r.begin; row < r.end; ++row)
    qcore::q8_f32_tile(w, x, k, row, 1, 0, 1, k / 32, Out{out + row, n, bias});
}

// Eight weight rows per block against one row of Q8 activations.
void k1044(const BlockRange& r, const std::uint8_t* src, const float* bias, const std::int8_t* xq, const float* xs,
           float* out, std::uint32_t k, std::uint32_t n) {
  const WeightQ8 w = raw_weight(src, k);
  const ActQ8 a = ActQ8::flat(reinterpret_cast<DevPtr>(xq), reinterpret_cast<DevPtr>(xs), k);
  const std::uint64_t n0 = std::min<std::uint64_t>(r.begin * 8, n), n1 = std::min<std::uint64_t>(r.end * 8, n);
  if (n0 < n1) qcore::q8_q8_tile(w, a, n0, static_cast<std::uint32_t>(n1 - n0), 0, 1, 0, k / 32, Out{out + n0, n, bias});
}

void k1000(const BlockRange& r, const std::int8_t* qs, const Half* d, const std::int8_t* xq, const Half* xd,
           const float* bias, float* out, std::uint32_t k, std::uint32_t n) {
  const ActQ8 a = ActQ8::flat_half(reinterpret_cast<DevPtr>(xq), reinterpret_cast<DevPtr>(xd), k);
  if (r.begin < r.end)
    qcore::q8_q8_tile(planes(qs, d, k), a, r.begin, static_cast<std::uint32_t>(r.end - r.begin), 0, 1, 0, k / 32,
                      Out{out + r.begin, n, bias});
}

void k1052(const BlockRange& r, const std::int8_t* qs, const Half* d, const float* bias, const float* x, float* out,
           std::uint32_t k, std::uint32_t n) {
  if (r.begin < r.end)
    qcore::q8_f32_tile(planes(qs, d, k), x, k, r.begin, static_cast<std::uint32_t>(r.end - r.begin), 0, 1, k / 32,
                       Out{out + r.begin, n, bias});
}

// Output rows of the used segments numbered one after another.
void k1054(const BlockRange& r, QlQ8GemvSegs3 segs, const float* x, std::uint32_t k, std::uint32_t count) {
  std::uint64_t first = 0;
  for (std::uint32_t s = 0; s < count && s < 3; ++s) {
    const auto& seg = segs.seg[s];
    const std::uint64_t lo = std::max(r.begin, first), hi = std::min(r.end, first + seg.rows);
    if (lo < hi)
      qcore::q8_f32_tile(planes(seg.qs, seg.d, k), x, k, lo - first, static_cast<std::uint32_t>(hi - lo), 0, 1,
                         k / 32, Out{seg.out + (lo - first), seg.rows, seg.bias});
    first += seg.rows;
  }
}

// Grid (N, ceil(M / 16)): block (n, g) computes row n for rows 16g .. 16g + 15.
void k1037(const BlockRange& r, const std::int8_t* qs, const Half* d, const float* bias, const float* x, float* out,
           std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const WeightQ8 w = planes(qs, d, k);
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t m0 = idx.y * 16, mm = std::min(16u, m - m0);
    qcore::q8_f32_tile(w, x, k, idx.x, 1, m0, mm, k / 32, Out{out + std::uint64_t{m0} * n + idx.x, n, bias});
  }
}

// Grid ceil(N / 16): sixteen weight rows per block against all M <= 16 rows.
void k1039(const BlockRange& r, const std::int8_t* qs, const Half* d, const float* bias, const float* x, float* out,
           std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const std::uint64_t n0 = std::min<std::uint64_t>(r.begin * 16, n), n1 = std::min<std::uint64_t>(r.end * 16, n);
  if (n0 < n1)
    qcore::q8_f32_tile(planes(qs, d, k), x, k, n0, static_cast<std::uint32_t>(n1 - n0), 0, m, k / 32,
                       Out{out + n0, n, bias});
}

// Grid ceil(M / 4): one block per group of four rows, both weights.
void k1041(const BlockRange& r, const std::int8_t* qs1, const Half* d1, const std::int8_t* qs2, const Half* d2,
           const float* x, float* out1, float* out2, std::uint32_t k, std::uint32_t n1, std::uint32_t n2,
           std::uint32_t m) {
  for (std::uint64_t g = r.begin; g < r.end; ++g) {
    const std::uint32_t m0 = static_cast<std::uint32_t>(g * 4), mm = std::min(4u, m - m0);
    if (n1 != 0)
      qcore::q8_f32_tile(planes(qs1, d1, k), x, k, 0, n1, m0, mm, k / 32,
                         Out{out1 + std::uint64_t{m0} * n1, n1, nullptr});
    if (n2 != 0)
      qcore::q8_f32_tile(planes(qs2, d2, k), x, k, 0, n2, m0, mm, k / 32,
                         Out{out2 + std::uint64_t{m0} * n2, n2, nullptr});
  }
}

const auto& kernel_k1084() {
  static const auto k = make_kernel("k1084", 0, 0, &k1084);
  return k;
}
const auto& kernel_k1086() {
  static const auto k = make_kernel("k1086", 0, 0, &k1086);
  return k;
}
const auto& kernel_k1002() {
  static const auto k = make_kernel("k1002", 128, 256, &k1002);
  return k;
}
const auto& kernel_k1050() {
  static const auto k = make_kernel("k1050", 128, 0, &k1050);
  return k;
}
const auto& kernel_k1044() {
  static const auto k = make_kernel("k1044", 0, 0, &k1044);
  return k;
}
const auto& kernel_k1000() {
  static const auto k = make_kernel("k1000", 256, 0, &k1000);
  return k;
}
const auto& kernel_k1052() {
  static const auto k = make_kernel("k1052", 128, 0, &k1052);
  return k;
}
const auto& kernel_k1054() {
  static const auto k = make_kernel("k1054", 128, 0, &k1054);
  return k;
}
const auto& kernel_k1037() {
  static const auto k = make_kernel("k1037", 128, 256, &k1037);
  return k;
}
const auto& kernel_k1039() {
  static const auto k = make_kernel("k1039", 0, 0, &k1039);
  return k;
}
const auto& kernel_k1041() {
  static const auto k = make_kernel("k1041", 128, 256, &k1041);
  return k;
}

SmemLimit g_x2_smem;

}  // namespace

void reset_q8_planes_caches_for_testing() { g_x2_smem.raised.store(0); }

int launch_q8_0_repack(DevPtr src, DevPtr qs, DevPtr d, std::uint64_t blocks, StreamHandle s) {
  if (blocks == 0) return 0;
  launch_plain(kernel_k1084(), Dim3{static_cast<std::uint32_t>((blocks + 255) >> 8), 1, 1}, kBlock256, 0, s,
               cptr<std::uint8_t>(src), mptr<std::int8_t>(qs), mptr<Half>(d), blocks);
  return rt::cuda_get_last_error();
}

int launch_q8_0_dequant_f16(DevPtr qs, DevPtr d, DevPtr out, std::uint64_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k1086(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}, kBlock256, 0, s,
               cptr<std::int8_t>(qs), cptr<Half>(d), mptr<Half>(out), n);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemm(DevPtr src, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k, std::uint32_t n,
                     std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  launch_plain(kernel_k1002(), Dim3{n, 1, 1}, kBlock256, 4 * (k / 32), s, cptr<std::uint8_t>(src), cptr<float>(bias),
               cptr<float>(x), mptr<float>(out), k, n, m);
  return rt::cuda_get_last_error();
}

// No zero test: N = 0 is an empty grid, whose launch error is the status.
int launch_q8_0_gemv(DevPtr src, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k, std::uint32_t n,
                     StreamHandle s) {
  launch_plain(kernel_k1050(), Dim3{n, 1, 1}, kBlock256, 4 * (k / 32), s, cptr<std::uint8_t>(src), cptr<float>(bias),
               cptr<float>(x), mptr<float>(out), k, n);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemv_dp4a(DevPtr src, DevPtr bias, DevPtr xq, DevPtr xs, DevPtr out, std::uint32_t k,
                          std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k1044(), Dim3{(n + 7) >> 3, 1, 1}, kBlock256, 0, s, cptr<std::uint8_t>(src), cptr<float>(bias),
               cptr<std::int8_t>(xq), cptr<float>(xs), mptr<float>(out), k, n);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemv_repacked_q8(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr out,
                                 std::uint32_t k, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k1000(), Dim3{n, 1, 1}, kBlock256, 8 * (k / 32), s, cptr<std::int8_t>(qs), cptr<Half>(d),
               cptr<std::int8_t>(xq), cptr<Half>(xd), cptr<float>(bias), mptr<float>(out), k, n);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemv_repacked(DevPtr qs, DevPtr d, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k,
                              std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_pdl(kernel_k1052(), Dim3{n, 1, 1}, Dim3{128, 1, 1}, 4 * (k / 32), s, cptr<std::int8_t>(qs), cptr<Half>(d),
             cptr<float>(bias), cptr<float>(x), mptr<float>(out), k, n);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemv_repacked_multi(DevPtr qs1, DevPtr d1, DevPtr bias1, DevPtr out1, std::uint32_t n1, DevPtr qs2,
                                    DevPtr d2, DevPtr bias2, DevPtr out2, std::uint32_t n2, DevPtr qs3, DevPtr d3,
                                    DevPtr bias3, DevPtr out3, std::uint32_t n3, DevPtr x, std::uint32_t k,
                                    std::uint32_t count, StreamHandle s) {
  if (count < 1 || count > 3) return 1;
  const std::uint32_t total = n1 + (count >= 2 ? n2 : 0) + (count >= 3 ? n3 : 0);
  if (total == 0) return 0;
  QlQ8GemvSegs3 segs{{{cptr<std::int8_t>(qs1), cptr<Half>(d1), cptr<float>(bias1), mptr<float>(out1), n1},
                      {cptr<std::int8_t>(qs2), cptr<Half>(d2), cptr<float>(bias2), mptr<float>(out2), n2},
                      {cptr<std::int8_t>(qs3), cptr<Half>(d3), cptr<float>(bias3), mptr<float>(out3), n3}}};
  launch_pdl(kernel_k1054(), Dim3{total, 1, 1}, Dim3{128, 1, 1}, 4 * (k / 32), s, segs, cptr<float>(x), k, count);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemm_repacked(DevPtr qs, DevPtr d, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k,
                              std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  launch_plain(kernel_k1037(), Dim3{n, (m + 15) >> 4, 1}, kBlock256, 4 * (k / 32), s, cptr<std::int8_t>(qs),
               cptr<Half>(d), cptr<float>(bias), cptr<float>(x), mptr<float>(out), k, n, m);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemm_repacked_mt(DevPtr qs, DevPtr d, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k,
                                 std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (m > 16) return 1;
  launch_plain(kernel_k1039(), Dim3{(n + 15) / 16, 1, 1}, kBlock256, 0, s, cptr<std::int8_t>(qs), cptr<Half>(d),
               cptr<float>(bias), cptr<float>(x), mptr<float>(out), k, n, m);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemm_repacked_x2(DevPtr qs1, DevPtr d1, DevPtr qs2, DevPtr d2, DevPtr x, DevPtr out1, DevPtr out2,
                                 std::uint32_t k, std::uint32_t n1, std::uint32_t n2, std::uint32_t m,
                                 StreamHandle s) {
  if (m == 0 || n1 + n2 == 0) return 0;
  const std::uint32_t smem = 16 * k;
  (void)ensure_dynamic_smem(g_x2_smem, kernel_k1041().handle, smem, 0);  // the result is ignored
  launch_plain(kernel_k1041(), Dim3{(m + 3) >> 2, 1, 1}, kBlock256, smem, s, cptr<std::int8_t>(qs1), cptr<Half>(d1),
               cptr<std::int8_t>(qs2), cptr<Half>(d2), cptr<float>(x), mptr<float>(out1), mptr<float>(out2), k, n1,
               n2, m);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
