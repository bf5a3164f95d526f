// Row utilities: arg-max per row, column slices of fused projection rows,
// strided row copies, batches of device-to-device copies and small counter
// updates on u32 arrays.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/sampling_math.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

// Element indices [first, last) of the element-wise blocks in range.
std::pair<std::uint64_t, std::uint64_t> elems(const BlockRange& r, std::uint64_t total) {
  const std::uint64_t t = r.threads();
  return {std::min(r.begin * t, total), std::min(r.end * t, total)};
}

// The two best candidates of a row in candidate order (value, then lower
// id; NaN as -inf): the arg-max, then the arg-max of the rest, the left part
// winning ties.
void top_two(const float* row, std::uint32_t n, sampling::Candidate* top) {
  top[0] = top[1] = sampling::Candidate{};
  if (n == 0) return;
  const std::uint32_t best = sampling::argmax(row, 0, n);
  top[0] = {best, sampling::clean(row[best])};
  if (n == 1) return;
  std::uint32_t second = best == 0 ? sampling::argmax(row, 1, n) : sampling::argmax(row, 0, best);
  if (best != 0 && best + 1 < n) {
    const std::uint32_t right = sampling::argmax(row, best + 1, n);
    if (sampling::clean(row[right]) > sampling::clean(row[second])) second = right;
  }
  top[1] = {second, sampling::clean(row[second])};
}

void k0041(const BlockRange& r, const float* x, std::uint32_t* out, std::uint32_t n) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) out[b] = sampling::argmax(x + b * n, 0, n);
}

// The best and second-best index of each row; values gets both values (two
// per row). d is carried for the callers' layout and not read here.
void k0043(const BlockRange& r, const float* x, std::uint32_t* first, std::uint32_t* second, float* values,
           std::uint32_t d, std::uint32_t n) {
  (void)d;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    sampling::Candidate top[2];
    top_two(x + b * n, n, top);
    first[b] = top[0].id;
    second[b] = top[1].id;
    values[2 * b] = top[0].value;
    values[2 * b + 1] = top[1].value;
  }
}

void k1242(const BlockRange& r, const float* src, float* dst, std::uint32_t stride, std::uint32_t offset,
           std::uint32_t width, std::uint32_t total) {
  auto [e0, e1] = elems(r, total);
  for (std::uint64_t e = e0; e < e1;) {  // row pieces
    const std::uint64_t row = e / width, j = e % width, m = std::min<std::uint64_t>(width - j, e1 - e);
    std::memcpy(dst + e, src + row * stride + offset + j, m * sizeof(float));
    e += m;
  }
}

void k1246(const BlockRange& r, const float* src, std::uint32_t stride, float* d0, std::uint32_t o0,
           std::uint32_t w0, float* d1, std::uint32_t o1, std::uint32_t w1, float* d2, std::uint32_t o2,
           std::uint32_t w2, float* d3, std::uint32_t o3, std::uint32_t w3, std::uint32_t sum_width,
           std::uint32_t total) {
  float* dst[4] = {d0, d1, d2, d3};
  const std::uint32_t off[4] = {o0, o1, o2, o3}, width[4] = {w0, w1, w2, w3};
  auto [e0, e1] = elems(r, total);
  for (std::uint64_t e = e0; e < e1;) {  // pieces of one part of one row
    const std::uint64_t row = e / sum_width;
    std::uint64_t col = e % sum_width;
    int part = 0;
    while (col >= width[part]) col -= width[part++];
    const std::uint64_t m = std::min<std::uint64_t>(width[part] - col, e1 - e);
    std::memcpy(dst[part] + row * width[part] + col, src + row * stride + off[part] + col, m * sizeof(float));
    e += m;
  }
}

// r rows of c values: source row i at i * s1, value j at j * s2; dense output.
// Column band copy: packed row i = the `cols` values from column `col` of
// source row i (rows `stride` apart), e.g. the xBC inputs of verified tokens
// saved as conv-window rows.
void k0238(const BlockRange& r, const float* src, std::uint32_t col, std::uint32_t stride, float* dst,
           std::uint32_t cols, std::uint32_t rows) {
  auto [e0, e1] = elems(r, std::uint64_t{rows} * cols);
  for (std::uint64_t e = e0; e < e1;) {  // row pieces
    const std::uint64_t i = e / cols, j = e % cols, m = std::min<std::uint64_t>(cols - j, e1 - e);
    std::memcpy(dst + e, src + i * stride + col + j, m * sizeof(float));
    e += m;
  }
}

// Copy entries (source, destination, bytes); B blocks share each copy.
struct CopyEntry {
  std::uint64_t src, dst, bytes;
};
void k0149(const BlockRange& r, const CopyEntry* entries, std::uint32_t per_copy) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const CopyEntry& c = entries[b / per_copy];
    const std::uint64_t part = b % per_copy;
    const std::uint64_t share = (c.bytes + per_copy - 1) / per_copy;
    const std::uint64_t lo = std::min(part * share, c.bytes), hi = std::min(lo + share, c.bytes);
    if (hi > lo) std::memmove(reinterpret_cast<void*>(c.dst + lo), reinterpret_cast<const void*>(c.src + lo), hi - lo);
  }
}

// Both per-row counters move one step (four threads a row on the device).
void k0205(const BlockRange& r, std::uint32_t* a, std::uint32_t* b, std::uint32_t n) {
  auto [e0, e1] = elems(r, std::uint64_t{n} * 4);
  for (std::uint64_t e = e0; e < e1; e += 1) {
    if (e % 4 != 0) continue;
    const std::uint64_t row = e / 4;
    a[row] += 1;
    b[row] += 1;
  }
}

void k1400(const BlockRange& r, std::uint32_t* p, std::uint32_t n, std::uint32_t k) {
  auto [e0, e1] = elems(r, n);
  for (std::uint64_t e = e0; e < e1; ++e) p[e] += k;
}

#define QL_ROWS_KERNEL(name)                                  \
  const auto& kernel_##name() {                               \
    static const auto k = make_kernel(#name, 0, 0, &name);    \
    return k;                                                 \
  }
QL_ROWS_KERNEL(k0041)
QL_ROWS_KERNEL(k0043)
QL_ROWS_KERNEL(k1242)
QL_ROWS_KERNEL(k1246)
QL_ROWS_KERNEL(k0238)
QL_ROWS_KERNEL(k0149)
QL_ROWS_KERNEL(k0205)
QL_ROWS_KERNEL(k1400)
#undef QL_ROWS_KERNEL

Dim3 grid64(std::uint64_t n) { return Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}; }

}  // namespace

std::uint32_t batched_copy_blocks_per_copy(std::uint32_t count) {
  if (count >= 2048) return 1;
  return std::min<std::uint32_t>((count + 2047) / count, 32);
}

int launch_argmax_rows(DevPtr x, DevPtr out, std::uint32_t rows, std::uint32_t n, StreamHandle s) {
  if (rows == 0 || n == 0) return 0;
  launch_plain(kernel_k0041(), Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<const float*>(x),
               reinterpret_cast<std::uint32_t*>(out), n);
  return rt::cuda_get_last_error();
}

int launch_argmax_top2_rows(DevPtr x, DevPtr first, DevPtr second, DevPtr values, std::uint32_t d,
                            std::uint32_t rows, std::uint32_t n, StreamHandle s) {
  if (rows == 0 || n == 0) return 0;
  launch_plain(kernel_k0043(), Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<const float*>(x),
               reinterpret_cast<std::uint32_t*>(first), reinterpret_cast<std::uint32_t*>(second),
               reinterpret_cast<float*>(values), d, n);
  return rt::cuda_get_last_error();
}

int launch_row_slice(DevPtr src, DevPtr dst, std::uint32_t stride, std::uint32_t offset, std::uint32_t width,
                     std::uint32_t rows, StreamHandle s) {
  if (width == 0 || rows == 0) return 0;
  const std::uint32_t total = width * rows;
  launch_plain(kernel_k1242(), elementwise_grid(total), kBlock256, 0, s, reinterpret_cast<const float*>(src),
               reinterpret_cast<float*>(dst), stride, offset, width, total);
  return rt::cuda_get_last_error();
}

int launch_row_slice4(DevPtr src, std::uint32_t stride, std::uint32_t rows, DevPtr d0, std::uint32_t o0,
                      std::uint32_t w0, DevPtr d1, std::uint32_t o1, std::uint32_t w1, DevPtr d2, std::uint32_t o2,
                      std::uint32_t w2, DevPtr d3, std::uint32_t o3, std::uint32_t w3, StreamHandle s) {
  const std::uint32_t sum = w0 + w1 + w2 + w3;
  if (rows == 0 || sum == 0) return 0;
  const std::uint32_t total = rows * sum;
  auto f = [](DevPtr p) { return reinterpret_cast<float*>(p); };
  launch_plain(kernel_k1246(), elementwise_grid(total), kBlock256, 0, s, reinterpret_cast<const float*>(src), stride,
               f(d0), o0, w0, f(d1), o1, w1, f(d2), o2, w2, f(d3), o3, w3, sum, total);
  return rt::cuda_get_last_error();
}

int launch_copy_rows_strided(DevPtr src, std::uint32_t col, std::uint32_t stride, DevPtr dst, std::uint32_t cols,
                             std::uint32_t rows, StreamHandle s) {
  if (cols == 0 || rows == 0) return 0;
  launch_plain(kernel_k0238(), grid64(std::uint64_t{rows} * cols), kBlock256, 0, s, reinterpret_cast<const float*>(src),
               col, stride, reinterpret_cast<float*>(dst), cols, rows);
  return rt::cuda_get_last_error();
}

int launch_batched_copy(DevPtr entries, std::uint32_t count, StreamHandle s) {
  if (count == 0) return 0;
  const std::uint32_t per = batched_copy_blocks_per_copy(count);
  launch_plain(kernel_k0149(), Dim3{count * per, 1, 1}, kBlock256, 0, s, reinterpret_cast<const CopyEntry*>(entries),
               per);
  return rt::cuda_get_last_error();
}

int launch_bump_rows_u32(DevPtr a, DevPtr b, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0205(), Dim3{(4 * n + 255) >> 8, 1, 1}, kBlock256, 0, s, reinterpret_cast<std::uint32_t*>(a),
               reinterpret_cast<std::uint32_t*>(b), n);
  return rt::cuda_get_last_error();
}

// Reports through the peek form: a pending error stays pending.
int launch_u32_addk(DevPtr p, std::uint32_t n, std::uint32_t k, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k1400(), elementwise_grid(n), kBlock256, 0, s, reinterpret_cast<std::uint32_t*>(p), n, k);
  return rt::cuda_peek_at_last_error() != rt::cudaSuccess ? -2 : 0;
}

}  // namespace quillet::packs::cuda
