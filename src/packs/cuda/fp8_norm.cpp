// RMSNorm with E4M3 output: plain, after a residual add, and after
// normalising, scaling and adding a sub-layer output (norm-add-norm), writing
// block-scaled (UE8M0 per 32) or row-scaled (f32 per row) operands for the
// next FP8 product. One CTA a row; the norm is the pack's rms_norm_row and
// the residual update the one of rmsnorm_add_scale, so a fused launch equals
// the unfused steps followed by the quantizer, byte for byte.
#include <algorithm>
#include <utility>
#include <vector>

#include "packs/cuda/fp8_encode.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/signatures.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using Bf16 = std::uint16_t;
using U8 = std::uint8_t;

int status() { return rt::cuda_get_last_error(); }

template <class T>
T* P(DevPtr p) {
  return reinterpret_cast<T*>(p);
}

// Two rows of floats per worker thread; grow once.
float* row_buffer(int which, std::uint32_t n) {
  thread_local std::vector<float> rows[2];
  if (rows[which].size() < n) rows[which].resize(n);
  return rows[which].data();
}

enum class Form { Blocks, Rows };

void quantize_row(Form f, const float* y, std::uint32_t cols, std::uint64_t row, U8* data, void* scales) {
  U8* q = data + row * cols;
  if (f == Form::Rows) {
    const float s = numeric::e4m3_row_scale(numeric::finite_max_abs(y, cols));
    static_cast<float*>(scales)[row] = s;
    fp8::encode_scaled(y, cols, s, q);
    return;
  }
  U8* sc = static_cast<U8*>(scales) + row * cols / fp8::kBlock;
  for (std::uint32_t c = 0; c < cols; c += fp8::kBlock) fp8::encode_mx_block(y + c, fp8::kBlock, q + c, sc + c / fp8::kBlock);
}

template <Form F>
void kn_rms(const BlockRange& r, const float* x, const float* w, U8* data, void* scales, std::uint32_t cols, float eps) {
  float* y = row_buffer(0, cols);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    rms_norm_row(x + row * cols, w, y, cols, eps);
    quantize_row(F, y, cols, row, data, scales);
  }
}

// res += delta (none: res as it is), then the norm of res; xn (optional)
// gets the f32 norm.
template <Form F, class T>
void kn_add_rms(const BlockRange& r, float* res, const T* delta, const float* w, float* xn, U8* data, void* scales,
                std::uint32_t cols, float eps) {
  float* y = row_buffer(0, cols);
  float* d = row_buffer(1, cols);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float* h = res + row * cols;
    if (delta == nullptr) {
      // no delta: the norm of the residual as it is
    } else if constexpr (std::is_same_v<T, float>) {
      simd::add(h, h, delta + row * cols, cols);
    } else {
      simd::bf16_to_f32(d, delta + row * cols, cols);
      simd::add(h, h, d, cols);
    }
    float* out = xn != nullptr ? xn + row * cols : y;
    rms_norm_row(h, w, out, cols, eps);
    quantize_row(F, out, cols, row, data, scales);
  }
}

// d = sum of nz planes of delta; res += s * rmsnorm(d, w_a); y = rmsnorm(res, w_b).
template <Form F, class T>
void kn_addnorm(const BlockRange& r, float* res, const T* delta, const float* wa, const float* wb, U8* data,
                void* scales, std::uint32_t cols, float eps, float s, std::uint32_t rows, std::uint32_t nz) {
  float* y = row_buffer(0, cols);
  float* d = row_buffer(1, cols);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    for (std::uint32_t z = 0; z < nz; ++z) {
      const T* dz = delta + (std::uint64_t{z} * rows + row) * cols;
      if (z == 0) {
        if constexpr (std::is_same_v<T, float>) {
          std::copy(dz, dz + cols, d);
        } else {
          simd::bf16_to_f32(d, dz, cols);
        }
      } else if constexpr (std::is_same_v<T, float>) {
        simd::add(d, d, dz, cols);  // the bf16 form always has one plane
      }
    }
    float* h = res + row * cols;
    rms_norm_row(d, wa, y, cols, eps);
    simd::axpy(h, s, y, cols);
    rms_norm_row(h, wb, y, cols, eps);
    quantize_row(F, y, cols, row, data, scales);
  }
}

std::uint32_t r1(std::uint32_t rows) { return rows < 64 ? 1024 : wide_norm_threads_ws(rows); }
std::uint32_t r2(std::uint32_t rows) { return rows < 64 ? norm_threads() : wide_norm_threads_ws(rows); }
std::uint32_t r3(std::uint32_t rows) { return rows < 64 ? 1024 : wide_norm_threads(rows); }

template <class K, class... A>
int run(bool pdl, const K& k, std::uint32_t rows, std::uint32_t threads, std::uint32_t smem, StreamHandle st, A... a) {
  if (pdl) {
    launch_pdl(k, Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, smem, st, a...);
  } else {
    launch_plain(k, Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, smem, st, a...);
  }
  return status();
}

const auto& k_rms_blocks() { return named_kernel<"kn_rms_e4m3", &kn_rms<Form::Blocks>>(); }
const auto& k_rms_rows() { return named_kernel<"kn_rms_e4m3_row", &kn_rms<Form::Rows>>(); }
const auto& k_add_blocks() { return named_kernel<"kn_add_rms_e4m3", &kn_add_rms<Form::Blocks, float>>(); }
const auto& k_add_blocks_b16() { return named_kernel<"kn_add_rms_e4m3_b16", &kn_add_rms<Form::Blocks, Bf16>>(); }
const auto& k_add_rows() { return named_kernel<"kn_add_rms_e4m3_row", &kn_add_rms<Form::Rows, float>>(); }
const auto& k_addnorm_rows() { return named_kernel<"kn_addnorm_e4m3_row", &kn_addnorm<Form::Rows, float>>(); }
const auto& k_addnorm_rows_b16() { return named_kernel<"kn_addnorm_e4m3_row_b16", &kn_addnorm<Form::Rows, Bf16>>(); }
const auto& k_addnorm_blocks() { return named_kernel<"kn_addnorm_e4m3_b32", &kn_addnorm<Form::Blocks, float>>(); }

void* V(DevPtr p) { return reinterpret_cast<void*>(p); }

template <int Slot>
std::pair<int, AnyLauncher> entry(typename SlotSignature<Slot>::Fn fn) {
  return {Slot, reinterpret_cast<AnyLauncher>(fn)};
}

}  // namespace

int launch_rmsnorm_e4m3(DevPtr x, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, float eps, std::uint32_t rows,
                        StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  return run(false, k_rms_blocks(), rows, 256, 0, st, P<const float>(x), P<const float>(w), P<U8>(d), V(s), cols, eps);
}

int launch_rmsnorm_e4m3_batch(DevPtr x, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                              float eps, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  return run(false, k_rms_blocks(), rows, r1(rows), 0, st, P<const float>(x), P<const float>(w), P<U8>(d), V(s), cols,
             eps);
}

int launch_rmsnorm_e4m3_row(DevPtr x, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, float eps, std::uint32_t rows,
                            StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 4 != 0) return 1;
  return run(true, k_rms_rows(), rows, r1(rows), 4 * cols, st, P<const float>(x), P<const float>(w), P<U8>(d), V(s),
             cols, eps);
}

int launch_add_rmsnorm_e4m3_xn(DevPtr res, DevPtr delta, DevPtr w, DevPtr xn, DevPtr d, DevPtr s, std::uint32_t cols,
                               std::uint32_t rows, float eps, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  return run(false, k_add_blocks(), rows, r2(rows), 0, st, P<float>(res), P<const float>(delta), P<const float>(w),
             P<float>(xn), P<U8>(d), V(s), cols, eps);
}

int launch_add_rmsnorm_e4m3_xn_b16(DevPtr res, DevPtr delta, DevPtr w, DevPtr xn, DevPtr d, DevPtr s,
                                   std::uint32_t cols, std::uint32_t rows, float eps, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  return run(false, k_add_blocks_b16(), rows, r2(rows), 0, st, P<float>(res), P<const Bf16>(delta), P<const float>(w),
             P<float>(xn), P<U8>(d), V(s), cols, eps);
}

int launch_add_rmsnorm_quant_e4m3_batch(DevPtr res, DevPtr delta, DevPtr w, DevPtr xn, DevPtr d, DevPtr s,
                                        std::uint32_t cols, float eps, std::uint32_t rows, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  return run(false, k_add_blocks(), rows, r3(rows), 0, st, P<float>(res), P<const float>(delta), P<const float>(w),
             P<float>(xn), P<U8>(d), V(s), cols, eps);
}

int launch_add_rmsnorm_e4m3_row(DevPtr res, DevPtr delta, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, float eps,
                                std::uint32_t rows, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 4 != 0) return 1;
  return run(true, k_add_rows(), rows, r2(rows), 4 * cols, st, P<float>(res), P<const float>(delta),
             P<const float>(w), static_cast<float*>(nullptr), P<U8>(d), V(s), cols, eps);
}

int launch_addnorm_e4m3_nz(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                           float eps, float scale, std::uint32_t rows, std::uint32_t nz, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 4 != 0 || nz == 0) return 1;
  return run(true, k_addnorm_rows(), rows, r1(rows), 4 * cols, st, P<float>(res), P<const float>(delta),
             P<const float>(wa), P<const float>(wb), P<U8>(d), V(s), cols, eps, scale, rows, nz);
}

int launch_addnorm_e4m3_row(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                            float eps, float scale, std::uint32_t rows, StreamHandle st) {
  return launch_addnorm_e4m3_nz(res, delta, wa, wb, d, s, cols, eps, scale, rows, 1, st);
}

int launch_addnorm_e4m3_row2(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                             float eps, float scale, std::uint32_t rows, std::int32_t bf16, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 4 != 0) return 1;
  if (bf16 == 0) return launch_addnorm_e4m3_nz(res, delta, wa, wb, d, s, cols, eps, scale, rows, 1, st);
  return run(true, k_addnorm_rows_b16(), rows, r1(rows), 4 * cols, st, P<float>(res), P<const Bf16>(delta),
             P<const float>(wa), P<const float>(wb), P<U8>(d), V(s), cols, eps, scale, rows, 1u);
}

int launch_addnorm_e4m3_b32(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                            float eps, float scale, std::uint32_t rows, StreamHandle st) {
  if (cols == 0 || rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  return run(true, k_addnorm_blocks(), rows, r1(rows), 0, st, P<float>(res), P<const float>(delta), P<const float>(wa),
             P<const float>(wb), P<U8>(d), V(s), cols, eps, scale, rows, 1u);
}

void add_fp8_norm_entries(KernelTable& t) {
  static const std::pair<int, AnyLauncher> kNorm[] = {
      entry<153>(&launch_add_rmsnorm_quant_e4m3_batch),
      entry<191>(&launch_rmsnorm_e4m3_batch),
      entry<194>(&launch_rmsnorm_e4m3),
      entry<195>(&launch_rmsnorm_e4m3_row),
      entry<196>(&launch_addnorm_e4m3_row),
      entry<201>(&launch_addnorm_e4m3_nz),
      entry<253>(&launch_add_rmsnorm_e4m3_xn),
      entry<257>(&launch_add_rmsnorm_e4m3_xn_b16),
      entry<265>(&launch_addnorm_e4m3_b32),
      entry<294>(&launch_addnorm_e4m3_row2),
      entry<325>(&launch_add_rmsnorm_e4m3_row),
  };
  for (const auto& [slot, fn] : kNorm) t.slot(slot) = fn;
}

}  // namespace quillet::packs::cuda
