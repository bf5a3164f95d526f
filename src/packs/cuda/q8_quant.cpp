// 8-bit activation quantizers: flat Q8 rows (one f32 scale per 32 values),
// optionally fused with squared ReLU, SwiGLU, RMSNorm or a residual add, the
// MMQ records of mmq_layout.hpp (fused with SwiGLU, GeGLU or add + RMSNorm),
// and the code sums the k-quant products read. Every run of 32 follows the
// rule of qcore::quantize_run32.
#include <atomic>
#include <cstring>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/q8_core.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using qcore::quantize_run32;

namespace {

using Bf16 = std::uint16_t;

enum class Glu : std::uint8_t { None, Relu2, Swiglu, Geglu };

// Run j of a row after the fused transform, into v[32] (zero past `count`).
void transformed_run(Glu glu, const float* x, const float* up, std::uint64_t at, std::uint32_t count, float* v) {
  for (std::uint32_t i = 0; i < 32; ++i) {
    if (i >= count) {
      v[i] = 0.0f;
      continue;
    }
    const float a = x[at + i];
    switch (glu) {
      case Glu::None:
        v[i] = a;
        break;
      case Glu::Relu2: {
        const float r = a > 0.0f ? a : 0.0f;
        v[i] = r * r;
        break;
      }
      case Glu::Swiglu:
        v[i] = silu(a) * up[at + i];
        break;
      case Glu::Geglu:
        v[i] = gelu_tanh(a) * up[at + i];
        break;
    }
  }
}

void quantize_flat_runs(Glu glu, const float* x, const float* up, std::int8_t* q, float* s, std::uint64_t b0,
                        std::uint64_t b1) {
  float v[32];
  for (std::uint64_t b = b0; b < b1; ++b) {
    transformed_run(glu, x, up, 32 * b, 32, v);
    s[b] = quantize_run32(v, q + 32 * b);
  }
}

// Flat quantizers: 8 runs per block of 256 threads.
template <Glu G>
void k_flat8(const BlockRange& r, const float* x, std::int8_t* q, float* s, std::uint32_t blocks) {
  const std::uint64_t b0 = std::min<std::uint64_t>(r.begin * 8, blocks);
  const std::uint64_t b1 = std::min<std::uint64_t>(r.end * 8, blocks);
  quantize_flat_runs(G, x, nullptr, q, s, b0, b1);
}

void code_sums16(const std::int8_t* q, float* out2) {
  for (int h = 0; h < 2; ++h) {
    std::int32_t t = 0;
    for (int i = 0; i < 16; ++i) t += q[16 * h + i];
    out2[h] = static_cast<float>(t);
  }
}

// One run per block of 32 threads, with its two code sums.
void k1205(const BlockRange& r, const float* x, std::int8_t* q, float* s, float* sums, std::uint32_t blocks) {
  const std::uint64_t b1 = std::min<std::uint64_t>(r.end, blocks);
  quantize_flat_runs(Glu::None, x, nullptr, q, s, r.begin, b1);
  for (std::uint64_t b = r.begin; b < b1; ++b) code_sums16(q + 32 * b, sums + 2 * b);
}

void k1343(const BlockRange& r, const float* gate, const float* up, std::int8_t* q, float* s, std::uint32_t blocks) {
  quantize_flat_runs(Glu::Swiglu, gate, up, q, s, r.begin, std::min<std::uint64_t>(r.end, blocks));
}

// A thread-local row buffer for the norm steps whose f32 output is optional.
float* row_scratch(std::uint32_t cols) {
  thread_local std::vector<float> buf;
  if (buf.size() < cols) buf.resize(cols);
  return buf.data();
}

void quantize_row_flat(const float* y, std::int8_t* q, float* s, std::uint32_t cols) {
  for (std::uint32_t b = 0; b < cols / 32; ++b) s[b] = quantize_run32(y + 32 * b, q + 32 * b);
}

void k1223(const BlockRange& r, const float* x, const float* w, float* y, std::int8_t* q, float* s,
           std::uint32_t cols, float eps) {
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float* yr = y != nullptr ? y + row * cols : row_scratch(cols);
    rms_norm_row(x + row * cols, w, yr, cols, eps);
    quantize_row_flat(yr, q + row * cols, s + row * (cols / 32), cols);
  }
}

void k0024(const BlockRange& r, float* res, const float* delta, const float* w, float* y, std::int8_t* q, float* s,
           std::uint32_t cols, float eps) {
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float* xr = res + row * cols;
    if (delta != nullptr)
      for (std::uint32_t j = 0; j < cols; ++j) xr[j] += delta[row * cols + j];
    float* yr = y != nullptr ? y + row * cols : row_scratch(cols);
    rms_norm_row(xr, w, yr, cols, eps);
    quantize_row_flat(yr, q + row * cols, s + row * (cols / 32), cols);
  }
}

// One MMQ record (g, row) from a row of `cols` values (null row: padding).
void write_record(std::uint8_t* rec, Glu glu, const float* x, const float* up, std::uint32_t g, std::uint32_t cols) {
  float scales[4];
  std::int8_t codes[128];
  float v[32];
  for (std::uint32_t run = 0; run < 4; ++run) {
    const std::uint64_t start = 128ull * g + 32ull * run;
    const std::uint32_t count =
        x == nullptr || start >= cols ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(32, cols - start));
    transformed_run(glu, x, up, start, count, v);
    scales[run] = quantize_run32(v, codes + 32 * run);
  }
  std::memcpy(rec, scales, kMmqScalesBytes);
  std::memcpy(rec + kMmqScalesBytes, codes, 128);
}

// Grid (G, Mp) x 32: block (g, r) writes record (g, r).
template <Glu G>
void k_mmq(const BlockRange& r, const float* x, const float* up, std::uint8_t* act, std::uint32_t cols,
           std::uint32_t rows) {
  const std::uint64_t mp = r.grid.y;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const bool real = idx.y < rows;
    const float* xr = real ? x + std::uint64_t{idx.y} * cols : nullptr;
    const float* ur = real && up != nullptr ? up + std::uint64_t{idx.y} * cols : nullptr;
    write_record(act + mmq_record_offset(idx.x, idx.y, mp), G, xr, ur, idx.x, cols);
  }
}

void k1199(const BlockRange& r, const float* x, std::uint8_t* act, std::uint32_t cols, std::uint32_t rows) {
  k_mmq<Glu::None>(r, x, nullptr, act, cols, rows);
}
void k1201(const BlockRange& r, const float* gate, const float* up, std::uint8_t* act, std::uint32_t cols,
           std::uint32_t rows) {
  k_mmq<Glu::Swiglu>(r, gate, up, act, cols, rows);
}
void k1196(const BlockRange& r, const float* gate, const float* up, std::uint8_t* act, std::uint32_t cols,
           std::uint32_t rows) {
  k_mmq<Glu::Geglu>(r, gate, up, act, cols, rows);
}

// Grid Mp x 256, the row in dynamic shared memory: add, normalise, quantize.
template <bool B16>
void k0020(const BlockRange& r, float* res, const void* delta, const float* w, float* y, std::uint8_t* act,
           std::uint32_t cols, std::uint32_t rows, float eps) {
  const std::uint64_t mp = r.grid.x;
  const std::uint32_t groups = static_cast<std::uint32_t>(mmq_groups(cols));
  auto* row_buf = reinterpret_cast<float*>(r.shared);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    if (row >= rows) {
      for (std::uint32_t g = 0; g < groups; ++g)
        write_record(act + mmq_record_offset(g, row, mp), Glu::None, nullptr, nullptr, g, cols);
      continue;
    }
    float* xr = res + row * cols;
    if (delta != nullptr) {
      for (std::uint32_t j = 0; j < cols; ++j) {
        if constexpr (B16) {
          xr[j] += numeric::bf16_to_f32(static_cast<const Bf16*>(delta)[row * cols + j]);
        } else {
          xr[j] += static_cast<const float*>(delta)[row * cols + j];
        }
      }
    }
    rms_norm_row(xr, w, row_buf, cols, eps);
    if (y != nullptr) std::memcpy(y + row * cols, row_buf, 4ull * cols);
    for (std::uint32_t g = 0; g < groups; ++g)
      write_record(act + mmq_record_offset(g, row, mp), Glu::None, row_buf, nullptr, g, cols);
  }
}

void k0755(const BlockRange& r, const std::uint8_t* act, float* sums) {
  const std::uint64_t mp = r.grid.y;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t rec = std::uint64_t{idx.x} * mp + idx.y;
    const auto* codes = reinterpret_cast<const std::int8_t*>(act + rec * kMmqRecordBytes + kMmqScalesBytes);
    for (int h = 0; h < 4; ++h) code_sums16(codes + 32 * h, sums + rec * 8 + 2 * h);
  }
}

void k1106(const BlockRange& r, const std::int8_t* q, float* sums, std::uint32_t groups) {
  const std::uint64_t g0 = std::min<std::uint64_t>(r.begin * 256, groups);
  const std::uint64_t g1 = std::min<std::uint64_t>(r.end * 256, groups);
  for (std::uint64_t g = g0; g < g1; ++g) {
    std::int32_t t = 0;
    for (int i = 0; i < 16; ++i) t += q[16 * g + i];
    sums[g] = static_cast<float>(t);
  }
}

using FlatKernel = Kernel<const float*, std::int8_t*, float*, std::uint32_t>;
const FlatKernel& kernel_k1193() {
  static const auto k = make_kernel("k1193", 0, 0, &k_flat8<Glu::None>);
  return k;
}
const FlatKernel& kernel_k1203() {
  static const auto k = make_kernel("k1203", 0, 0, &k_flat8<Glu::Relu2>);
  return k;
}
const auto& kernel_k1205() {
  static const auto k = make_kernel("k1205", 0, 0, &k1205);
  return k;
}
const auto& kernel_k1343() {
  static const auto k = make_kernel("k1343", 0, 0, &k1343);
  return k;
}
const auto& kernel_k1223() {
  static const auto k = make_kernel("k1223", 144, 0, &k1223);
  return k;
}
const auto& kernel_k0024() {
  static const auto k = make_kernel("k0024", 144, 0, &k0024);
  return k;
}
const auto& kernel_k1199() {
  static const auto k = make_kernel("k1199", 0, 0, &k1199);
  return k;
}
using GluMmqKernel = Kernel<const float*, const float*, std::uint8_t*, std::uint32_t, std::uint32_t>;
const GluMmqKernel& kernel_k1201() {
  static const auto k = make_kernel("k1201", 0, 0, &k1201);
  return k;
}
const GluMmqKernel& kernel_k1196() {
  static const auto k = make_kernel("k1196", 0, 0, &k1196);
  return k;
}
using AddNormMmqKernel =
    Kernel<float*, const void*, const float*, float*, std::uint8_t*, std::uint32_t, std::uint32_t, float>;
const AddNormMmqKernel& kernel_k0020(bool b16) {
  static const auto f = make_kernel("k0020<false>", 144, 0, &k0020<false>);
  static const auto t = make_kernel("k0020<true>", 144, 0, &k0020<true>);
  return b16 ? t : f;
}
const auto& kernel_k0755() {
  static const auto k = make_kernel("k0755", 0, 0, &k0755);
  return k;
}
const auto& kernel_k1106() {
  static const auto k = make_kernel("k1106", 0, 0, &k1106);
  return k;
}

constexpr std::uint32_t kRowSmemCap = 98304;

KeptSmemRaise g_k0020_raise[2];

int raise_k0020(bool b16) { return g_k0020_raise[b16 ? 1 : 0].raise(kernel_k0020(b16).handle, kRowSmemCap); }

int flat_quantize(const FlatKernel& k, DevPtr x, DevPtr q, DevPtr sc, std::uint32_t n, StreamHandle s) {
  if (n < 32) return 0;
  const std::uint32_t blocks = n / 32;
  launch_pdl(k, Dim3{(blocks + 7) >> 3, 1, 1}, kBlock256, 0, s, reinterpret_cast<const float*>(x),
             reinterpret_cast<std::int8_t*>(q), reinterpret_cast<float*>(sc), blocks);
  return rt::cuda_get_last_error();
}

Dim3 mmq_grid(std::uint32_t cols, std::uint32_t rows) {
  return Dim3{static_cast<std::uint32_t>(mmq_groups(cols)), (rows + 127u) & ~127u, 1};
}

int add_norm_mmq(bool b16, DevPtr res, DevPtr delta, DevPtr w, DevPtr y, DevPtr act, std::uint32_t cols,
                 std::uint32_t rows, float eps, StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 4 != 0 || 4ull * cols > kRowSmemCap) return 1;
  if (int raised = raise_k0020(b16); raised != 0) return raised;
  launch_plain(kernel_k0020(b16), Dim3{(rows + 127u) & ~127u, 1, 1}, kBlock256, 4 * cols, s,
               reinterpret_cast<float*>(res), reinterpret_cast<const void*>(delta),
               reinterpret_cast<const float*>(w), reinterpret_cast<float*>(y), reinterpret_cast<std::uint8_t*>(act),
               cols, rows, eps);
  return rt::cuda_get_last_error();
}

}  // namespace

void reset_q8_planes_caches_for_testing();
void reset_q8_mma_caches_for_testing();
void reset_q8_mmq_caches_for_testing();
void reset_gemm_f16_caches_for_testing();
void reset_gemm_f32_caches_for_testing();
void reset_gemm_bf16_caches_for_testing();

void reset_matmul_caches_for_testing() {
  for (auto& k : g_k0020_raise) k.forget();
  reset_q8_planes_caches_for_testing();
  reset_q8_mma_caches_for_testing();
  reset_q8_mmq_caches_for_testing();
  reset_gemm_f16_caches_for_testing();
  reset_gemm_f32_caches_for_testing();
  reset_gemm_bf16_caches_for_testing();
}

int launch_quantize_q8(DevPtr x, DevPtr q, DevPtr sc, std::uint32_t n, StreamHandle s) {
  return flat_quantize(kernel_k1193(), x, q, sc, n, s);
}

int launch_quantize_q8_relu2(DevPtr x, DevPtr q, DevPtr sc, std::uint32_t n, StreamHandle s) {
  return flat_quantize(kernel_k1203(), x, q, sc, n, s);
}

int launch_quantize_q8_sums(DevPtr x, DevPtr q, DevPtr sc, DevPtr sums, std::uint32_t n, StreamHandle s) {
  if (n < 32) return 0;
  launch_pdl(kernel_k1205(), Dim3{n >> 5, 1, 1}, Dim3{32, 1, 1}, 0, s, reinterpret_cast<const float*>(x),
             reinterpret_cast<std::int8_t*>(q), reinterpret_cast<float*>(sc), reinterpret_cast<float*>(sums), n >> 5);
  return rt::cuda_get_last_error();
}

int launch_swiglu_quant_q8(DevPtr gate, DevPtr up, DevPtr q, DevPtr sc, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  if (n % 32 != 0) return 1;
  launch_pdl(kernel_k1343(), Dim3{n >> 5, 1, 1}, Dim3{32, 1, 1}, 0, s, reinterpret_cast<const float*>(gate),
             reinterpret_cast<const float*>(up), reinterpret_cast<std::int8_t*>(q), reinterpret_cast<float*>(sc),
             n >> 5);
  return rt::cuda_get_last_error();
}

int launch_rmsnorm_quant_q8_batch(DevPtr x, DevPtr w, DevPtr y, DevPtr q, DevPtr sc, std::uint32_t cols, float eps,
                                  std::uint32_t rows, StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  const std::uint32_t threads = rows < 64 ? 1024 : wide_norm_threads(rows);
  launch_plain(kernel_k1223(), Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, 0, s, reinterpret_cast<const float*>(x),
               reinterpret_cast<const float*>(w), reinterpret_cast<float*>(y), reinterpret_cast<std::int8_t*>(q),
               reinterpret_cast<float*>(sc), cols, eps);
  return rt::cuda_get_last_error();
}

int launch_add_rmsnorm_quant_q8_batch(DevPtr res, DevPtr delta, DevPtr w, DevPtr y, DevPtr q, DevPtr sc,
                                      std::uint32_t cols, float eps, std::uint32_t rows, StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  const std::uint32_t threads = rows < 64 ? norm_threads() : wide_norm_threads(rows);
  launch_pdl(kernel_k0024(), Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, 0, s, reinterpret_cast<float*>(res),
             reinterpret_cast<const float*>(delta), reinterpret_cast<const float*>(w), reinterpret_cast<float*>(y),
             reinterpret_cast<std::int8_t*>(q), reinterpret_cast<float*>(sc), cols, eps);
  return rt::cuda_get_last_error();
}

int launch_quantize_q8_mmq(DevPtr x, DevPtr act, std::uint32_t cols, std::uint32_t rows, StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  launch_plain(kernel_k1199(), mmq_grid(cols, rows), Dim3{32, 1, 1}, 0, s, reinterpret_cast<const float*>(x),
               reinterpret_cast<std::uint8_t*>(act), cols, rows);
  return rt::cuda_get_last_error();
}

int launch_quantize_q8_mmq_swiglu(DevPtr gate, DevPtr up, DevPtr act, std::uint32_t cols, std::uint32_t rows,
                                  StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  launch_plain(kernel_k1201(), mmq_grid(cols, rows), Dim3{32, 1, 1}, 0, s, reinterpret_cast<const float*>(gate),
               reinterpret_cast<const float*>(up), reinterpret_cast<std::uint8_t*>(act), cols, rows);
  return rt::cuda_get_last_error();
}

int launch_quantize_q8_mmq_geglu(DevPtr gate, DevPtr up, DevPtr act, std::uint32_t cols, std::uint32_t rows,
                                 StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  launch_plain(kernel_k1196(), mmq_grid(cols, rows), Dim3{32, 1, 1}, 0, s, reinterpret_cast<const float*>(gate),
               reinterpret_cast<const float*>(up), reinterpret_cast<std::uint8_t*>(act), cols, rows);
  return rt::cuda_get_last_error();
}

int launch_add_rmsnorm_quant_mmq(DevPtr res, DevPtr delta, DevPtr w, DevPtr y, DevPtr act, std::uint32_t cols,
                                 std::uint32_t rows, float eps, StreamHandle s) {
  return add_norm_mmq(false, res, delta, w, y, act, cols, rows, eps, s);
}

int launch_add_rmsnorm_quant_mmq_b16(DevPtr res, DevPtr delta, DevPtr w, DevPtr y, DevPtr act, std::uint32_t cols,
                                     std::uint32_t rows, float eps, StreamHandle s) {
  return add_norm_mmq(true, res, delta, w, y, act, cols, rows, eps, s);
}

int launch_mmq_sums(DevPtr act, DevPtr sums, std::uint32_t cols, std::uint32_t rows, StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  launch_plain(kernel_k0755(), mmq_grid(cols, rows), Dim3{32, 1, 1}, 0, s, reinterpret_cast<const std::uint8_t*>(act),
               reinterpret_cast<float*>(sums));
  return rt::cuda_get_last_error();
}

int launch_q8_sums_strided(DevPtr q, DevPtr sums, std::uint32_t cols, std::uint32_t rows, StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 16 != 0) return 1;
  const std::uint32_t groups = rows * (cols / 16);
  launch_plain(kernel_k1106(), Dim3{(groups + 255) / 256, 1, 1}, kBlock256, 0, s,
               reinterpret_cast<const std::int8_t*>(q), reinterpret_cast<float*>(sums), groups);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
