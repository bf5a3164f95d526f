// K-quant products with 8-bit activations: matrix-vector products of one
// row (alone, with two or three weights, or the SwiGLU gate/up pair), of two
// to five rows, and the matrix-matrix products for small batches (one output
// per thread, split-K tensor cores) and large ones (128 x 128 tiles over the
// MMQ activation layout). All share the row dot of kquant_dot.hpp; a block
// prepares the activation rows it reads once.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "packs/cuda/kquant_dot.hpp"
#include "packs/cuda/kquant_rows.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using U8 = std::uint8_t;
using kq::Prepared;
using kq::rows_times;
using kq::WeightRows;

// ---- kernels ---------------------------------------------------------------------------

// kquant_gemv_w4a8: 4 rows a block.
void k0630(const BlockRange& r, const U8* qs, const U8* meta, const std::int8_t* xq, const float* xs, const float*,
           float* y, std::uint32_t k, std::uint32_t n, std::uint32_t type) {
  const WeightRows w{qs, meta, type, k / 256};
  Prepared prep;
  const kq::ActRow* a = prep.flat(0, xq, xs, k, 0, 1, 0, w.n_sb);
  rows_times(w, r.begin * 4, std::min<std::uint64_t>(r.end * 4, n), a, 1, 0, w.n_sb, y, 0);
}

// kquant_gemv_w4a8_nc: R rows a block, `ncols` activation rows.
template <std::uint32_t R, std::uint32_t Cols>
void k0634(const BlockRange& r, const U8* qs, const U8* meta, const std::int8_t* xq, const float* xs, const float*,
           float* y, std::uint32_t k, std::uint32_t n, std::uint32_t type) {
  const WeightRows w{qs, meta, type, k / 256};
  Prepared prep;
  const kq::ActRow* a = prep.flat(0, xq, xs, k, 0, Cols, 0, w.n_sb);
  rows_times(w, r.begin * R, std::min<std::uint64_t>(r.end * R, n), a, Cols, 0, w.n_sb, y, n);
}

// The three segments of kquant_gemv_w4a8_multi, passed by value.
struct QlKqGemvSegs3 {
  struct Seg {
    const U8* qs;
    const U8* meta;
    float* y;
    std::uint32_t rows;
    std::uint32_t type;
  } seg[3];
};
static_assert(sizeof(QlKqGemvSegs3) == 96);

void k0632(const BlockRange& r, QlKqGemvSegs3 segs, const std::int8_t* xq, const float* xs, const float*,
           std::uint32_t k) {
  Prepared prep;
  const kq::ActRow* a = prep.flat(0, xq, xs, k, 0, 1, 0, k / 256);
  std::uint64_t first = 0;
  for (const auto& s : segs.seg) {
    const std::uint64_t lo = std::max<std::uint64_t>(r.begin * 4, first);
    const std::uint64_t hi = std::min<std::uint64_t>(r.end * 4, first + s.rows);
    if (lo < hi) rows_times({s.qs, s.meta, s.type, k / 256}, lo - first, hi - first, a, 1, 0, k / 256, s.y, 0);
    first += s.rows;
  }
}

// kquant_gemv_w4a8_glu: y = silu(gate . x) * (up . x), 4 rows a block.
void k0629(const BlockRange& r, const U8* gq, const U8* gm, const U8* uq, const U8* um, float* y,
           const std::int8_t* xq, const float* xs, const float*, std::uint32_t k, std::uint32_t n, std::uint32_t tg,
           std::uint32_t tu) {
  const WeightRows g{gq, gm, tg, k / 256}, u{uq, um, tu, k / 256};
  Prepared prep;
  const kq::ActRow* a = prep.flat(0, xq, xs, k, 0, 1, 0, k / 256);
  for (std::uint64_t row = r.begin * 4; row < std::min<std::uint64_t>(r.end * 4, n); ++row) {
    float gv = 0, uv = 0;
    kq::row_dot(tg, g.q(row), g.m(row), g.n_sb, a, 1, &gv);
    kq::row_dot(tu, u.q(row), u.m(row), u.n_sb, a, 1, &uv);
    y[row] = silu(gv) * uv;
  }
}

// kquant_gemm_dp4a: a 16 x 16 tile of outputs a block, grid (N / 16, M / 16).
void k0620(const BlockRange& r, const U8* qs, const U8* meta, const std::int8_t* xq, const float* xs, const float*,
           float* y, std::uint32_t k, std::uint32_t n, std::uint32_t m, std::uint32_t type) {
  const WeightRows w{qs, meta, type, k / 256};
  Prepared prep;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t m0 = std::uint64_t{idx.y} * 16;
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(16, m - m0));
    const kq::ActRow* a = prep.flat(idx.y, xq, xs, k, m0, rows, 0, w.n_sb);
    const std::uint64_t n0 = std::uint64_t{idx.x} * 16;
    rows_times(w, n0, std::min<std::uint64_t>(n0 + 16, n), a, rows, 0, w.n_sb, y + m0 * n, n);
  }
}

// kquant_gemm_mma_ks: grid (N / 64, 1, splits); split z covers `per`
// super-blocks and writes plane z of the partials (or y with one split).
template <std::uint32_t Type, std::uint32_t T>
void k0635(const BlockRange& r, const U8* qs, const U8* meta, const std::int8_t* xq, const float* xs, const float*,
           float* target, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const WeightRows w{qs, meta, Type, k / 256};
  const std::uint32_t splits = r.grid.z;
  const std::uint32_t per = (w.n_sb + splits - 1) / splits;
  Prepared prep;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t s0 = idx.z * per, s1 = std::min(s0 + per, w.n_sb);
    if (s0 >= s1) continue;
    const kq::ActRow* a = prep.flat(idx.z, xq, xs, k, 0, m, s0, s1 - s0);
    const std::uint64_t n0 = std::uint64_t{idx.x} * 64;
    float* plane = target + std::uint64_t{idx.z} * n * m;
    rows_times(w, n0, std::min<std::uint64_t>(n0 + 64, n), a, m, s0, s1 - s0, plane, n);
  }
}

// W4A8 GEMM over MMQ rows: one 128 x 128 output tile a block; tiles t walk
// the weight tiles of one activation tile before the next.
template <std::uint32_t Type>
void k0646(const BlockRange& r, const U8* qs, const U8* meta, const U8* act, const float*, float* y, std::uint32_t k,
           std::uint32_t n, std::uint32_t m) {
  const WeightRows w{qs, meta, Type, k / 256};
  const std::uint64_t mp = mmq_padded_rows(m);
  const std::uint64_t ntiles = (n + 127) / 128;
  Prepared prep;
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const std::uint64_t mt = t / ntiles, nt = t % ntiles;
    const std::uint64_t m0 = mt * 128;
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(128, m - m0));
    const kq::ActRow* a = prep.mmq(mt, act, mp, m0, rows, w.n_sb);
    rows_times(w, nt * 128, std::min<std::uint64_t>(nt * 128 + 128, n), a, rows, 0, w.n_sb, y + m0 * n, n);
  }
}

// ---- registration --------------------------------------------------------------------------

#define QL_KERNEL(fn, id, smem, bound)                          \
  const auto& kernel_##id() {                                   \
    static const auto k = make_kernel(#fn, smem, bound, &fn);   \
    return k;                                                   \
  }
QL_KERNEL(k0632, k0632, 0, 128)
QL_KERNEL(k0629, k0629, 0, 128)
QL_KERNEL(k0620, k0620, 0, 256)
#undef QL_KERNEL

template <std::uint32_t Threads>
const auto& kernel_k0630() {
  static const auto k = make_kernel(Threads == 128   ? "k0630<4u, 128u>"
                                    : Threads == 256 ? "k0630<4u, 256u>"
                                                     : "k0630<4u, 512u>",
                                    0, Threads, &k0630);
  return k;
}

template <std::uint32_t R, std::uint32_t Cols>
const auto& kernel_k0634() {
  static const std::string name = "k0634<" + std::to_string(R) + "u, " + std::to_string(Cols) + "u>";
  static const auto k = make_kernel(name.c_str(), 0, 256, &k0634<R, Cols>);
  return k;
}

std::string type_arg(std::uint32_t type) { return std::to_string(type) + "u"; }

template <std::uint32_t Type, std::uint32_t T>
const auto& kernel_k0635() {
  static const std::string name = "k0635<" + type_arg(Type) + ", " + std::to_string(T) + "u, 2u>";
  static const auto k = make_kernel(name.c_str(), 0, 256, &k0635<Type, T>);
  return k;
}

template <std::uint32_t Type>
const auto& kernel_gemm(int variant) {
  static const std::string n0 = "k0646<" + type_arg(Type) + ">", n1 = "k0647<" + type_arg(Type) + ">",
                           n2 = "k0648<" + type_arg(Type) + ">";
  static const auto k0 = make_kernel(n0.c_str(), 0, 256, &k0646<Type>);
  static const auto k1 = make_kernel(n1.c_str(), 0, 256, &k0646<Type>);
  static const auto k2 = make_kernel(n2.c_str(), 0, 256, &k0646<Type>);
  return variant == 0 ? k0 : variant == 1 ? k1 : k2;
}

// Per type slot: 0 Q4_0, 1 Q4_K, 2 Q5_K, 3 Q6_K, 4 IQ4_XS.
int type_index(std::uint32_t type) {
  return type == kq::kQ4_0 ? 0 : type == kq::kQ4K ? 1 : type == kq::kQ5K ? 2 : type == kq::kQ6K ? 3 : 4;
}

KeptSmemRaise g_ks_raise[5][3];
KeptSmemRaise g_gemm_raise[5][3];
std::atomic<int> g_sm_count{0};
std::atomic<int> g_smem_per_sm{0};

int sm_count() {
  int v = g_sm_count.load(std::memory_order_relaxed);
  if (v == 0) {
    int dev = 0, got = 0;
    rt::cuda_get_device(&dev);
    rt::cuda_device_get_attribute(&got, rt::kAttrMultiprocessorCount, dev);
    v = got < 1 ? 128 : got;
    g_sm_count.store(v, std::memory_order_relaxed);
  }
  return v;
}

int smem_per_sm() {
  int v = g_smem_per_sm.load(std::memory_order_relaxed);
  if (v == 0) {
    int dev = 0, got = 0;
    rt::cuda_get_device(&dev);
    rt::cuda_device_get_attribute(&got, rt::kAttrMaxSharedMemoryPerMultiprocessor, dev);
    v = got < 1 ? 102400 : got;
    g_smem_per_sm.store(v, std::memory_order_relaxed);
  }
  return v;
}

constexpr std::uint32_t kKsSmem[5][3] = {{34304, 47104, 72704},
                                         {34304, 47104, 72704},
                                         {38400, 51200, 76800},
                                         {39936, 50176, 70656},
                                         {31744, 41984, 62464}};
constexpr std::uint32_t kGemmSmem[5][3] = {{63488, 82944, 79872},
                                           {63488, 82944, 79872},
                                           {63488, 87040, 88064},
                                           {63488, 89104, 94224},
                                           {63488, 80912, 77840}};

int status() { return rt::cuda_get_last_error(); }
const U8* CB(DevPtr p) { return reinterpret_cast<const U8*>(p); }
const std::int8_t* CI8(DevPtr p) { return reinterpret_cast<const std::int8_t*>(p); }
const float* CF(DevPtr p) { return reinterpret_cast<const float*>(p); }
float* F(DevPtr p) { return reinterpret_cast<float*>(p); }

// The shared refusals: K a multiple of 256, an accepted type, sums for an offset type.
bool refused(std::uint32_t k, std::uint32_t type, DevPtr sums) {
  return k % 256 != 0 || !kq::accepted(type) || (kq::offset_type(type) && sums == 0);
}

std::uint32_t gemv_threads(std::uint32_t k, std::uint32_t n, std::uint32_t type) {
  if (n < 2048) return 512;
  if (!kq::offset_type(type)) return 256;
  const std::uint64_t s = std::uint64_t{k} + k / 8 + k / 4;
  const std::uint64_t b = static_cast<std::uint64_t>(smem_per_sm()) / s;
  std::uint32_t best = 128;
  std::uint64_t best_u = 0;
  for (std::uint32_t t : {128u, 256u, 512u}) {
    const std::uint64_t u = t * std::min<std::uint64_t>(b, 1536 / t);
    if (u > best_u) {
      best_u = u;
      best = t;
    }
  }
  return best;
}

template <std::uint32_t R>
int launch_nc(std::uint32_t cols, Dim3 grid, std::uint32_t smem, StreamHandle s, const U8* qs, const U8* meta,
              const std::int8_t* xq, const float* xs, const float* xsum, float* y, std::uint32_t k, std::uint32_t n,
              std::uint32_t type) {
  switch (cols) {
    case 2: launch_plain(kernel_k0634<R, 2>(), grid, kBlock256, smem, s, qs, meta, xq, xs, xsum, y, k, n, type); break;
    case 3: launch_plain(kernel_k0634<R, 3>(), grid, kBlock256, smem, s, qs, meta, xq, xs, xsum, y, k, n, type); break;
    case 4: launch_plain(kernel_k0634<R, 4>(), grid, kBlock256, smem, s, qs, meta, xq, xs, xsum, y, k, n, type); break;
    default: launch_plain(kernel_k0634<R, 5>(), grid, kBlock256, smem, s, qs, meta, xq, xs, xsum, y, k, n, type); break;
  }
  return status();
}

template <std::uint32_t Type>
int launch_ks(std::uint32_t tile, Dim3 grid, StreamHandle s, DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs,
              DevPtr xsum, DevPtr target, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const int ti = tile == 16 ? 0 : tile == 32 ? 1 : 2;
  const std::uint32_t smem = kKsSmem[type_index(Type)][ti];
  auto run = [&](const auto& kernel) {
    if (smem > 49152)
      if (int e = g_ks_raise[type_index(Type)][ti].raise(kernel.handle, smem); e != 0) return e;
    launch_plain(kernel, grid, kBlock256, smem, s, CB(qs), CB(meta), CI8(xq), CF(xs), CF(xsum), F(target), k, n, m);
    return 0;
  };
  return tile == 16 ? run(kernel_k0635<Type, 16>()) : tile == 32 ? run(kernel_k0635<Type, 32>()) : run(kernel_k0635<Type, 64>());
}

template <std::uint32_t Type>
int launch_w4a8(int variant, Dim3 grid, StreamHandle s, DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y,
                std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const auto& kernel = kernel_gemm<Type>(variant);
  const std::uint32_t smem = kGemmSmem[type_index(Type)][variant];
  if (int e = g_gemm_raise[type_index(Type)][variant].raise(kernel.handle, smem); e != 0) return e;
  launch_plain(kernel, grid, kBlock256, smem, s, CB(qs), CB(meta), CB(act), CF(xsum), F(y), k, n, m);
  return status();
}

int gemm_w4a8(int variant, DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y, std::uint32_t k,
              std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 256 != 0) return 1;
  if (kq::offset_type(type) && xsum == 0) return 1;
  if (!kq::accepted(type)) return 1;
  const Dim3 grid{static_cast<std::uint32_t>(((std::uint64_t{m} + 127) / 128) * ((std::uint64_t{n} + 127) / 128)), 1, 1};
  switch (type) {
    case kq::kQ4_0: return launch_w4a8<kq::kQ4_0>(variant, grid, s, qs, meta, act, xsum, y, k, n, m);
    case kq::kQ4K: return launch_w4a8<kq::kQ4K>(variant, grid, s, qs, meta, act, xsum, y, k, n, m);
    case kq::kQ5K: return launch_w4a8<kq::kQ5K>(variant, grid, s, qs, meta, act, xsum, y, k, n, m);
    case kq::kQ6K: return launch_w4a8<kq::kQ6K>(variant, grid, s, qs, meta, act, xsum, y, k, n, m);
    default: return launch_w4a8<kq::kIq4Xs>(variant, grid, s, qs, meta, act, xsum, y, k, n, m);
  }
}

}  // namespace

int launch_kquant_gemv_w4a8(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y, std::uint32_t k,
                            std::uint32_t n, std::uint32_t type, StreamHandle s) {
  if (n == 0) return 0;
  if (refused(k, type, xsum)) return 1;
  const std::uint32_t threads = gemv_threads(k, n, type);
  const std::uint32_t smem = k + k / 8 + (kq::offset_type(type) ? k / 4 : 0);
  const Dim3 grid{(n + 3) / 4, 1, 1};
  const Dim3 block{threads, 1, 1};
  auto args = [&](const auto& kernel) {
    launch_pdl(kernel, grid, block, smem, s, CB(qs), CB(meta), CI8(xq), CF(xs), CF(xsum), F(y), k, n, type);
  };
  if (threads == 128) args(kernel_k0630<128>());
  else if (threads == 256) args(kernel_k0630<256>());
  else args(kernel_k0630<512>());
  return status();
}

int launch_kquant_gemv_w4a8_nc(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y, std::uint32_t k,
                               std::uint32_t n, std::uint32_t ncols, std::uint32_t type, StreamHandle s) {
  if (n == 0) return 0;
  if (k % 256 != 0 || !kq::accepted(type) || ncols < 2 || ncols > 5) return 1;
  if (kq::offset_type(type) && xsum == 0) return 1;
  const std::uint32_t c = std::min<std::uint32_t>(k, 4096);
  const std::uint32_t smem = ncols * (c + c / 8 + (kq::offset_type(type) ? c / 4 : 0));
  if (n < 2048)
    return launch_nc<2>(ncols, Dim3{(n + 1) / 2, 1, 1}, smem, s, CB(qs), CB(meta), CI8(xq), CF(xs), CF(xsum), F(y), k,
                        n, type);
  return launch_nc<4>(ncols, Dim3{(n + 3) / 4, 1, 1}, smem, s, CB(qs), CB(meta), CI8(xq), CF(xs), CF(xsum), F(y), k, n,
                      type);
}

int launch_kquant_gemv_w4a8_multi(DevPtr q0, DevPtr m0, DevPtr y0, std::uint32_t r0, std::uint32_t t0, DevPtr q1,
                                  DevPtr m1, DevPtr y1, std::uint32_t r1, std::uint32_t t1, DevPtr q2, DevPtr m2,
                                  DevPtr y2, std::uint32_t r2, std::uint32_t t2, DevPtr xq, DevPtr xs, DevPtr xsum,
                                  std::uint32_t k, std::uint32_t count, StreamHandle s) {
  if (count < 2 || count > 3 || k % 256 != 0) return 1;
  QlKqGemvSegs3 segs{{{CB(q0), CB(m0), F(y0), r0, t0}, {CB(q1), CB(m1), F(y1), r1, t1}, {CB(q2), CB(m2), F(y2), r2, t2}}};
  if (count == 2) segs.seg[2] = {segs.seg[1].qs, segs.seg[1].meta, segs.seg[1].y, 0, segs.seg[1].type};
  bool offset = false;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!kq::accepted(segs.seg[i].type) || segs.seg[i].rows == 0) return 1;
    offset = offset || kq::offset_type(segs.seg[i].type);
    total += segs.seg[i].rows;
  }
  if (offset && xsum == 0) return 1;
  const std::uint32_t smem = k + k / 8 + (offset ? k / 4 : 0);
  launch_pdl(kernel_k0632(), Dim3{static_cast<std::uint32_t>((total + 3) / 4), 1, 1}, Dim3{128, 1, 1}, smem, s, segs,
             CI8(xq), CF(xs), offset ? CF(xsum) : nullptr, k);
  return status();
}

int launch_kquant_gemv_w4a8_glu(DevPtr gq, DevPtr gm, DevPtr uq, DevPtr um, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y,
                                std::uint32_t k, std::uint32_t n, std::uint32_t tg, std::uint32_t tu, StreamHandle s) {
  if (n == 0 || k % 256 != 0 || !kq::accepted(tg) || !kq::accepted(tu)) return 1;
  const bool offset = kq::offset_type(tg) || kq::offset_type(tu);
  if (offset && xsum == 0) return 1;
  const std::uint32_t smem = k + k / 8 + (offset ? k / 4 : 0);
  launch_pdl(kernel_k0629(), Dim3{(n + 3) / 4, 1, 1}, Dim3{128, 1, 1}, smem, s, CB(gq), CB(gm), CB(uq), CB(um), F(y),
             CI8(xq), CF(xs), offset ? CF(xsum) : nullptr, k, n, tg, tu);
  return status();
}

int launch_kquant_gemm_dp4a(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (refused(k, type, xsum)) return 1;
  launch_plain(kernel_k0620(), Dim3{(n + 15) / 16, (m + 15) / 16, 1}, kBlock256, 0, s, CB(qs), CB(meta), CI8(xq),
               CF(xs), CF(xsum), F(y), k, n, m, type);
  return status();
}

int launch_kquant_gemm_mma_ks(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr partials, DevPtr y,
                              std::uint32_t k, std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 256 != 0 || !kq::accepted(type) || m > 64) return 1;
  if (kq::offset_type(type) && xsum == 0) return 1;
  const std::uint32_t tile = m <= 16 ? 16 : m <= 32 ? 32 : 64;
  const std::uint32_t sbs = k / 256, tiles = (n + 63) / 64;
  const std::uint32_t want = (2 * static_cast<std::uint32_t>(sm_count()) + tiles - 1) / tiles;
  const std::uint32_t c = std::max<std::uint32_t>(1, std::min({want, 8u, sbs}));
  const std::uint32_t per = (sbs + c - 1) / c;
  const std::uint32_t splits = (sbs + per - 1) / per;
  const DevPtr target = splits > 1 ? partials : y;
  const Dim3 grid{tiles, 1, splits};
  int st = 0;
  switch (type) {
    case kq::kQ4_0: st = launch_ks<kq::kQ4_0>(tile, grid, s, qs, meta, xq, xs, xsum, target, k, n, m); break;
    case kq::kQ4K: st = launch_ks<kq::kQ4K>(tile, grid, s, qs, meta, xq, xs, xsum, target, k, n, m); break;
    case kq::kQ5K: st = launch_ks<kq::kQ5K>(tile, grid, s, qs, meta, xq, xs, xsum, target, k, n, m); break;
    case kq::kQ6K: st = launch_ks<kq::kQ6K>(tile, grid, s, qs, meta, xq, xs, xsum, target, k, n, m); break;
    default: st = launch_ks<kq::kIq4Xs>(tile, grid, s, qs, meta, xq, xs, xsum, target, k, n, m); break;
  }
  if (st != 0) return st;
  if (splits > 1) {
    const std::uint32_t count = n * m;
    launch_split_sum(partials, 0, y, count, splits, n, s);
  }
  return status();
}

int launch_kquant_gemm_w4a8(DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s) {
  return gemm_w4a8(0, qs, meta, act, xsum, y, k, n, m, type, s);
}
int launch_kquant_gemm_w4a8_pipe(DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y, std::uint32_t k,
                                 std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s) {
  return gemm_w4a8(1, qs, meta, act, xsum, y, k, n, m, type, s);
}
int launch_kquant_gemm_w4a8_pipe2(DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y, std::uint32_t k,
                                  std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s) {
  return gemm_w4a8(2, qs, meta, act, xsum, y, k, n, m, type, s);
}

void reset_kquant_caches_for_testing() {
  g_sm_count.store(0);
  g_smem_per_sm.store(0);
  for (auto* table : {&g_ks_raise, &g_gemm_raise})
    for (auto& row : *table)
      for (auto& r : row) r.forget();
}

}  // namespace quillet::packs::cuda
