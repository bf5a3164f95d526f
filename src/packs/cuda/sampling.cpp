// Sampling launchers: greedy and temperature draws over whole rows, truncated
// draws through a head of the 64 best candidates, top-p without a top-k bound,
// and the k best candidates of each row. Few rows over large vocabularies use
// multi-block variants (32 blocks a row) with process-wide scratch.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/sampling_math.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/control.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

constexpr std::uint32_t kChunks = 32;
constexpr std::uint32_t kHead = 64;
constexpr std::uint64_t kTopkScratchBytes = 1359872;
constexpr std::uint64_t kToppScratchBytes = 1314816;

// Device-global partials of the multi-block paths that take no scratch
// (256 rows x 32 blocks).
float g_k1313[256 * kChunks];
float g_k1316[256 * kChunks];
float g_k1317[256 * kChunks];

ProcessScratch g_topk_scratch;
ProcessScratch g_topp_scratch;
std::atomic<int> g_no_topk_mb{-1};
std::atomic<int> g_no_sr_t2{-1};
std::atomic<int> g_sr_t2_first{-1};
std::atomic<int> g_no_topp_mb{-1};
std::atomic<bool> g_said_topk{false};
std::atomic<bool> g_said_sr_t2{false};
std::atomic<bool> g_said_topp{false};

bool cached_presence(std::atomic<int>& cache, const char* name) {
  int v = cache.load(std::memory_order_relaxed);
  if (v < 0) {
    v = switch_present(name) ? 1 : 0;
    cache.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

void say_once(std::atomic<bool>& said, const char* line) {
  if (!said.exchange(true)) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
}

using sampling::Candidate;

// Chunk c of a row of v values split in 32 blocks.
std::pair<std::uint64_t, std::uint64_t> chunk_range(std::uint32_t v, std::uint32_t c) {
  const std::uint64_t size = (std::uint64_t{v} + kChunks - 1) / kChunks;
  const std::uint64_t b = std::min<std::uint64_t>(c * size, v);
  return {b, std::min<std::uint64_t>(b + size, v)};
}

const float* row_of(const float* logits, std::uint64_t r, std::uint32_t v) { return logits + r * v; }

// ---- sample_rows ------------------------------------------------------------

void sample_one_row(const float* row, const sampling::SampleRow& p, std::uint32_t v, std::uint32_t* out) {
  if (p.mode == 1) *out = sampling::argmax(row, 0, v);
  if (p.mode == 2) *out = sampling::draw_softmax(row, v, p.inv_t, p.u);
}

void k1264(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, std::uint32_t* out,
           std::uint32_t v) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) sample_one_row(row_of(logits, b, v), rows[b], v, out + b);
}

// Chunk maxima and their first index.
void k1261(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, std::uint32_t v) {
  (void)rows;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    auto [c0, c1] = chunk_range(v, idx.y);
    const float* row = row_of(logits, idx.x, v);
    const std::uint32_t at = sampling::argmax(row, c0, c1);
    const std::uint64_t slot = std::uint64_t{idx.x} * kChunks + idx.y;
    g_k1313[slot] = c0 < c1 ? sampling::clean(row[at]) : -std::numeric_limits<float>::infinity();
    std::uint32_t bits = c0 < c1 ? at : 0xFFFFFFFFu;
    std::memcpy(&g_k1316[slot], &bits, 4);
  }
}

// Row maximum from the chunk maxima; chunk sums of the softmax weights.
void k1262(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, std::uint32_t* out,
           std::uint32_t v) {
  (void)out;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    if (rows[idx.x].mode != 2) continue;  // only draws need the sums
    const float m = *std::max_element(g_k1313 + idx.x * kChunks, g_k1313 + (idx.x + 1) * kChunks);
    auto [c0, c1] = chunk_range(v, idx.y);
    g_k1317[std::uint64_t{idx.x} * kChunks + idx.y] =
        sampling::weight_sum(row_of(logits, idx.x, v), c0, c1, m, rows[idx.x].inv_t);
  }
}

// Per row: the greedy id from the chunk maxima, or the draw located through
// the chunk sums and finished inside its chunk.
void k1263(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, std::uint32_t* out,
           std::uint32_t v) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const sampling::SampleRow& p = rows[b];
    const float* maxima = g_k1313 + b * kChunks;
    if (p.mode == 1) {
      std::uint32_t best = 0;
      for (std::uint32_t c = 1; c < kChunks; ++c)
        if (maxima[c] > maxima[best]) best = c;
      std::uint32_t at;
      std::memcpy(&at, &g_k1316[b * kChunks + best], 4);
      out[b] = at == 0xFFFFFFFFu ? 0 : at;
    } else if (p.mode == 2) {
      const float m = *std::max_element(maxima, maxima + kChunks);
      const float* sums = g_k1317 + b * kChunks;
      double total = 0;
      for (std::uint32_t c = 0; c < kChunks; ++c) total += sums[c];
      out[b] = sampling::draw_in_chunks(row_of(logits, b, v), v, kChunks, sums, total, m, p.inv_t, p.u);
    }
  }
}

const auto& kernel_k1264() {
  static const auto k = make_kernel("k1264", 0, 0, &k1264);
  return k;
}
const auto& kernel_k1261() {
  static const auto k = make_kernel("k1261", 0, 0, &k1261);
  return k;
}
const auto& kernel_k1262() {
  static const auto k = make_kernel("k1262", 0, 0, &k1262);
  return k;
}
const auto& kernel_k1263() {
  static const auto k = make_kernel("k1263", 0, 0, &k1263);
  return k;
}

// ---- head of 64 (topk_rows, sample_rows_t) ----------------------------------

// Scratch areas: A = 32 chunk lists, B = 8 lists, C = 2 lists (over A) of 64
// candidates per row.
Candidate* area(void* scratch, int which, std::uint64_t row, std::uint32_t list) {
  auto* base = static_cast<Candidate*>(scratch);
  switch (which) {
    case 0: return base + (row * 32 + list) * kHead;
    case 1: return base + 64 * 32 * kHead + (row * 8 + list) * kHead;
    default: return base + (row * 2 + list) * kHead;
  }
}

bool takes_head_rows(std::uint32_t mode) { return mode == 4 || mode == 5; }

void finish_head(int m, const Candidate* head, std::uint64_t r, const sampling::SampleRow* rows,
                 const sampling::SampleTrunc* trunc, std::uint32_t* out, std::uint32_t k) {
  if (m == 4) {
    for (std::uint32_t i = 0; i < k; ++i) {
      out[r * 2 * k + 2 * i] = head[i].id;
      std::memcpy(&out[r * 2 * k + 2 * i + 1], &head[i].value, 4);
    }
    return;
  }
  if (!takes_head_rows(rows[r].mode)) return;
  out[r] = sampling::draw_truncated(head, kHead, rows[r], trunc[r]);
}

template <int M>
void k1380(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, void* scratch,
           std::uint32_t v) {
  (void)rows;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    auto [c0, c1] = chunk_range(v, idx.y);
    sampling::top_of_range(row_of(logits, idx.x, v), c0, c1, area(scratch, 0, idx.x, idx.y), kHead);
  }
}

template <int M, int From, std::uint32_t Lists>
void merge_level(const BlockRange& r, void* scratch) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    if (idx.y >= Lists) continue;
    sampling::merge_lists(area(scratch, From, idx.x, idx.y * 4), 4, kHead, area(scratch, From + 1, idx.x, idx.y),
                          kHead);
  }
}

template <int M>
void k1381(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, void* scratch, std::uint32_t v, std::uint32_t k) {
  (void)logits, (void)rows, (void)trunc, (void)v, (void)k;
  merge_level<M, 0, 8>(r, scratch);
}

template <int M>
void k1379(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, void* scratch, std::uint32_t v, std::uint32_t k) {
  (void)logits, (void)rows, (void)trunc, (void)v, (void)k;
  merge_level<M, 1, 2>(r, scratch);
}

template <int M>
void k1378(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, std::uint32_t* out, void* scratch, std::uint32_t v, std::uint32_t k) {
  (void)logits, (void)v;
  Candidate head[kHead];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    sampling::merge_lists(area(scratch, 2, b, 0), 2, kHead, head, kHead);
    finish_head(M, head, b, rows, trunc, out, k);
  }
}

void k1385(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, std::uint32_t* out,
           std::uint32_t v, std::uint32_t k) {
  std::vector<Candidate> head(k);
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    sampling::top_of_range(row_of(logits, b, v), 0, v, head.data(), k);
    finish_head(4, head.data(), b, rows, nullptr, out, k);
  }
}

void k1268(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, std::uint32_t* out, std::uint32_t v) {
  Candidate head[kHead];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    if (!takes_head_rows(rows[b].mode)) continue;
    sampling::top_of_range(row_of(logits, b, v), 0, v, head, kHead);
    finish_head(5, head, b, rows, trunc, out, kHead);
  }
}

// Chunked head build: per chunk its maximum and its 64th largest value.
void k1269(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, std::uint32_t v) {
  (void)rows;
  Candidate head[kHead];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    auto [c0, c1] = chunk_range(v, idx.y);
    sampling::top_of_range(row_of(logits, idx.x, v), c0, c1, head, kHead);
    const std::uint64_t slot = std::uint64_t{idx.x} * kChunks + idx.y;
    g_k1313[slot] = head[0].value;
    g_k1316[slot] = head[kHead - 1].value;  // -inf when the chunk has fewer values
  }
}

// Every value at or above the largest chunk threshold, cut to the best 64.
void k1270(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, std::uint32_t* out, std::uint32_t v) {
  Candidate head[kHead];
  std::vector<Candidate> pool;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    if (!takes_head_rows(rows[b].mode)) continue;
    const float t = *std::max_element(g_k1316 + b * kChunks, g_k1316 + (b + 1) * kChunks);
    const float* row = row_of(logits, b, v);
    pool.clear();
    for (std::uint32_t i = 0; i < v; ++i)
      if (row[i] >= t) pool.push_back(Candidate{i, row[i]});
    sampling::best_of(pool, head, kHead);
    finish_head(5, head, b, rows, trunc, out, kHead);
  }
}

template <int M>
const auto& kernel_k1380() {
  static const auto k = make_kernel(M == 4 ? "k1380<4>" : "k1380<5>", 0, 1024, &k1380<M>);
  return k;
}
template <int M>
const auto& kernel_k1381() {
  static const auto k = make_kernel(M == 4 ? "k1381<4>" : "k1381<5>", 0, 1024, &k1381<M>);
  return k;
}
template <int M>
const auto& kernel_k1379() {
  static const auto k = make_kernel(M == 4 ? "k1379<4>" : "k1379<5>", 0, 1024, &k1379<M>);
  return k;
}
template <int M>
const auto& kernel_k1378() {
  static const auto k = make_kernel(M == 4 ? "k1378<4>" : "k1378<5>", 0, 1024, &k1378<M>);
  return k;
}
const auto& kernel_k1385() {
  static const auto k = make_kernel("k1385", 0, 0, &k1385);
  return k;
}
const auto& kernel_k1268() {
  static const auto k = make_kernel("k1268", 0, 0, &k1268);
  return k;
}
const auto& kernel_k1269() {
  static const auto k = make_kernel("k1269", 0, 256, &k1269);
  return k;
}
const auto& kernel_k1270() {
  static const auto k = make_kernel("k1270", 0, 1024, &k1270);
  return k;
}

// The top-k scratch, or null for the single-block paths.
void* topk_mb_scratch(std::uint32_t rows, std::uint32_t v, StreamHandle s) {
  if (cached_presence(g_no_topk_mb, "QUILLET_NO_TOPK_MB")) return nullptr;
  if (rows < 1 || rows > 64 || v < 4096) return nullptr;
  void* p = acquire_scratch(g_topk_scratch, kTopkScratchBytes, s);
  if (p != nullptr) say_once(g_said_topk, "[topk-mb] engaged (multi-block head build, two-level)\n");
  return p;
}

template <int M>
void launch_head_chain(DevPtr logits, DevPtr rows, DevPtr trunc, DevPtr out, std::uint32_t r, std::uint32_t v,
                       std::uint32_t k, void* scratch, StreamHandle s) {
  const Dim3 wide{r, kChunks, 1}, row{r, 1, 1}, block{1024, 1, 1};
  auto* lg = reinterpret_cast<const float*>(logits);
  auto* rp = reinterpret_cast<const sampling::SampleRow*>(rows);
  auto* tp = reinterpret_cast<const sampling::SampleTrunc*>(trunc);
  launch_plain(kernel_k1380<M>(), wide, block, 0, s, lg, rp, scratch, v);
  launch_plain(kernel_k1381<M>(), wide, block, 0, s, lg, rp, tp, scratch, v, k);
  launch_plain(kernel_k1379<M>(), wide, block, 0, s, lg, rp, tp, scratch, v, k);
  launch_plain(kernel_k1378<M>(), row, block, 0, s, lg, rp, tp, reinterpret_cast<std::uint32_t*>(out), scratch, v, k);
}

// ---- top-p without a top-k bound (mode 6) -----------------------------------

bool takes_topp_rows(std::uint32_t mode) { return mode == 6; }

// Scratch of the chain, per row: 32 chunk values, and the row's state.
struct ToppRow {
  float chunk[kChunks];
  float row_max;
  double z;       // mass of the min-p set
  double target;  // top-p share of it
  float lo, hi, mid;
  std::uint32_t active;
};

ToppRow* topp_row(void* scratch, std::uint64_t r) { return static_cast<ToppRow*>(scratch) + r; }

// Mass of the weights at or above `tau` in chunk c.
float chunk_mass(const float* row, std::uint32_t v, std::uint32_t c, float m, float inv_t, float tau) {
  auto [c0, c1] = chunk_range(v, c);
  double s = 0;
  float w[sampling::kWeightPiece];
  for (std::uint64_t p = c0; p < c1; p += sampling::kWeightPiece) {
    const std::uint64_t n = std::min(sampling::kWeightPiece, c1 - p);
    sampling::weights(row + p, n, m, inv_t, w);
    for (std::uint64_t j = 0; j < n; ++j)
      if (w[j] >= tau) s += w[j];
  }
  return static_cast<float>(s);
}

void k1390(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, void* scratch,
           std::uint32_t v) {
  (void)rows;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    auto [c0, c1] = chunk_range(v, idx.y);
    const float* row = row_of(logits, idx.x, v);
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint64_t i = c0; i < c1; ++i) m = std::max(m, row[i]);
    topp_row(scratch, idx.x)->chunk[idx.y] = m;
  }
}

// Row maximum; chunk masses above min-p (level -1 of the refinement).
void k1389(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, void* scratch, std::uint32_t v) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    ToppRow* st = topp_row(scratch, idx.x);
    const float m = *std::max_element(st->chunk, st->chunk + kChunks);
    // Every block of the row computes the same maximum; block 0 keeps it
    // once all chunk maxima are read (the row step below reads it).
    if (idx.y == 0) st->row_max = m;
    const float minp = std::max(trunc[idx.x].min_p, 0.0f);
    (void)rows;
    g_k1317[std::uint64_t{idx.x} * kChunks + idx.y] =
        chunk_mass(row_of(logits, idx.x, v), v, idx.y, m, rows[idx.x].inv_t, minp);
  }
}

// Opens the refinement: Z, the top-p target and the first threshold.
void k1393(const BlockRange& r, const sampling::SampleRow* rows, const sampling::SampleTrunc* trunc,
           std::uint32_t* out, void* scratch) {
  (void)out;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    ToppRow* st = topp_row(scratch, b);
    st->active = takes_topp_rows(rows[b].mode) ? 1u : 0u;
    double z = 0;
    for (std::uint32_t c = 0; c < kChunks; ++c) z += g_k1317[b * kChunks + c];
    st->z = z;
    const float top_p = trunc[b].top_p;
    st->target = z * std::min(1.0, static_cast<double>(top_p));
    st->lo = std::max(trunc[b].min_p, 0.0f);
    st->hi = 1.5f;  // no weight exceeds 1
    st->mid = std::max(st->lo, 1e-30f) * 0.5f + st->hi * 0.5f;
  }
}

// Chunk masses above the row's current threshold.
void level_masses(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, void* scratch,
                  std::uint32_t v) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    ToppRow* st = topp_row(scratch, idx.x);
    if (!st->active) continue;
    st->chunk[idx.y] = chunk_mass(row_of(logits, idx.x, v), v, idx.y, st->row_max, rows[idx.x].inv_t, st->mid);
  }
}

// Keeps lo at or below the final threshold and hi above it; picks the next.
void refine(ToppRow* st) {
  if (!st->active) return;
  double mass = 0;
  for (std::uint32_t c = 0; c < kChunks; ++c) mass += st->chunk[c];
  if (mass >= st->target) {
    st->lo = st->mid;
  } else {
    st->hi = st->mid;
  }
  st->mid = std::sqrt(std::max(st->lo, 1e-30f) * st->hi);
}

void k1391(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, void* scratch, std::uint32_t v, std::uint32_t level) {
  (void)trunc, (void)level;
  level_masses(r, logits, rows, scratch, v);
}
void k1388(const BlockRange& r, const float* logits, const sampling::SampleRow* rows, void* scratch, std::uint32_t v,
           std::uint32_t level) {
  (void)level;
  level_masses(r, logits, rows, scratch, v);
}
void k1394(const BlockRange& r, const sampling::SampleRow* rows, const sampling::SampleTrunc* trunc, void* scratch) {
  (void)rows, (void)trunc;
  for (std::uint64_t b = r.begin; b < r.end; ++b) refine(topp_row(scratch, b));
}
void k1387(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, void* scratch, std::uint32_t v) {
  (void)logits, (void)rows, (void)trunc, (void)v;
  for (std::uint64_t b = r.begin; b < r.end; ++b) refine(topp_row(scratch, b));
}
void k1395(const BlockRange& r, const sampling::SampleRow* rows, void* scratch) {
  (void)rows;
  for (std::uint64_t b = r.begin; b < r.end; ++b) refine(topp_row(scratch, b));
}

// The exact cut among the tokens at or above the refined lower bound.
void k1386(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, std::uint32_t* out, void* scratch, std::uint32_t v) {
  std::vector<Candidate> pool;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    ToppRow* st = topp_row(scratch, b);
    if (!st->active) continue;
    refine(st);
    const float* row = row_of(logits, b, v);
    // The bound can pass 1 (top-p 0, min-p above 1); the best token always stays.
    const float lo = std::min(st->lo, 1.0f);
    pool.clear();
    float w[sampling::kWeightPiece];
    for (std::uint32_t p = 0; p < v; p += sampling::kWeightPiece) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(sampling::kWeightPiece, v - p));
      sampling::weights(row + p, n, st->row_max, rows[b].inv_t, w);
      for (std::uint32_t j = 0; j < n; ++j)
        if (w[j] >= lo) pool.push_back(Candidate{p + j, row[p + j]});
    }
    out[b] = sampling::draw_from_pool(pool, rows[b], trunc[b], false, st->z);
  }
}

void k1266(const BlockRange& r, const float* logits, const sampling::SampleRow* rows,
           const sampling::SampleTrunc* trunc, std::uint32_t* out, std::uint32_t v) {
  std::vector<Candidate> pool;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    if (!takes_topp_rows(rows[b].mode)) continue;
    const float* row = row_of(logits, b, v);
    pool.resize(v);
    for (std::uint32_t i = 0; i < v; ++i) pool[i] = Candidate{i, row[i]};
    out[b] = sampling::draw_from_pool(pool, rows[b], trunc[b], false);
  }
}

#define QL_TOPP_KERNEL(name, bound)                                   \
  const auto& kernel_##name() {                                       \
    static const auto k = make_kernel(#name, 0, bound, &name);        \
    return k;                                                         \
  }
QL_TOPP_KERNEL(k1390, 1024)
QL_TOPP_KERNEL(k1389, 1024)
QL_TOPP_KERNEL(k1393, 1024)
QL_TOPP_KERNEL(k1391, 1024)
QL_TOPP_KERNEL(k1394, 1024)
QL_TOPP_KERNEL(k1388, 1024)
QL_TOPP_KERNEL(k1387, 1024)
QL_TOPP_KERNEL(k1395, 1024)
QL_TOPP_KERNEL(k1386, 1024)
QL_TOPP_KERNEL(k1266, 1024)
#undef QL_TOPP_KERNEL

}  // namespace

int launch_sample_rows(DevPtr logits, DevPtr rows, DevPtr out, std::uint32_t r, std::uint32_t v, StreamHandle s) {
  if (r == 0 || v == 0) return 0;
  auto* lg = reinterpret_cast<const float*>(logits);
  auto* rp = reinterpret_cast<const sampling::SampleRow*>(rows);
  auto* op = reinterpret_cast<std::uint32_t*>(out);
  if (r > 256 || v < 32768) {
    launch_plain(kernel_k1264(), Dim3{r, 1, 1}, kBlock256, 0, s, lg, rp, op, v);
  } else {
    launch_plain(kernel_k1261(), Dim3{r, kChunks, 1}, kBlock256, 0, s, lg, rp, v);
    launch_plain(kernel_k1262(), Dim3{r, kChunks, 1}, kBlock256, 0, s, lg, rp, op, v);
    launch_plain(kernel_k1263(), Dim3{r, 1, 1}, kBlock256, 0, s, lg, rp, op, v);
  }
  return rt::cuda_get_last_error();
}

int launch_topk_rows(DevPtr logits, DevPtr rows, DevPtr out, std::uint32_t r, std::uint32_t v, std::uint32_t k,
                     StreamHandle s) {
  if (r == 0 || v == 0) return 0;
  if (k < 1 || k > 64) return -2;
  void* scratch = topk_mb_scratch(r, v, s);
  if (scratch != nullptr) {
    launch_head_chain<4>(logits, rows, 0, out, r, v, k, scratch, s);
  } else {
    launch_plain(kernel_k1385(), Dim3{r, 1, 1}, Dim3{1024, 1, 1}, 0, s, reinterpret_cast<const float*>(logits),
                 reinterpret_cast<const sampling::SampleRow*>(rows), reinterpret_cast<std::uint32_t*>(out), v, k);
  }
  return rt::cuda_get_last_error();
}

int launch_sample_rows_t(DevPtr logits, DevPtr rows, DevPtr trunc, DevPtr out, std::uint32_t r, std::uint32_t v,
                         StreamHandle s) {
  if (r == 0 || v == 0) return 0;
  const bool no_t2 = cached_presence(g_no_sr_t2, "QUILLET_NO_SR_T2");
  const bool t2_first = cached_presence(g_sr_t2_first, "QUILLET_SR_T2_FIRST");
  void* scratch = topk_mb_scratch(r, v, s);
  auto* lg = reinterpret_cast<const float*>(logits);
  auto* rp = reinterpret_cast<const sampling::SampleRow*>(rows);
  auto* tp = reinterpret_cast<const sampling::SampleTrunc*>(trunc);
  auto* op = reinterpret_cast<std::uint32_t*>(out);
  const bool chunked_ok = !no_t2 && v >= 4096 && r <= 256;
  if (chunked_ok && (t2_first || scratch == nullptr)) {
    say_once(g_said_sr_t2, "[sr-t2] engaged (chunked mode-5 head build)\n");
    launch_plain(kernel_k1269(), Dim3{r, kChunks, 1}, kBlock256, 0, s, lg, rp, v);
    launch_plain(kernel_k1270(), Dim3{r, 1, 1}, Dim3{1024, 1, 1}, 0, s, lg, rp, tp, op, v);
  } else if (scratch != nullptr) {
    launch_head_chain<5>(logits, rows, trunc, out, r, v, kHead, scratch, s);
  } else {
    launch_plain(kernel_k1268(), Dim3{r, 1, 1}, Dim3{1024, 1, 1}, 0, s, lg, rp, tp, op, v);
  }
  return rt::cuda_get_last_error();
}

int launch_sample_rows_p(DevPtr logits, DevPtr rows, DevPtr trunc, DevPtr out, std::uint32_t r, std::uint32_t v,
                         StreamHandle s) {
  if (r == 0 || v == 0) return 0;
  auto* lg = reinterpret_cast<const float*>(logits);
  auto* rp = reinterpret_cast<const sampling::SampleRow*>(rows);
  auto* tp = reinterpret_cast<const sampling::SampleTrunc*>(trunc);
  auto* op = reinterpret_cast<std::uint32_t*>(out);
  const bool eligible = !cached_presence(g_no_topp_mb, "QUILLET_NO_TOPP_MB") && r <= 64 && v >= 4096;
  void* p = eligible ? acquire_scratch(g_topp_scratch, kToppScratchBytes, s) : nullptr;
  if (p != nullptr) {
    say_once(g_said_topp, "[topp-mb] engaged (multi-block k-less truncation chain)\n");
    const Dim3 wide{r, kChunks, 1}, row{r, 1, 1}, block{1024, 1, 1};
    launch_plain(kernel_k1390(), wide, block, 0, s, lg, rp, p, v);
    launch_plain(kernel_k1389(), wide, block, 0, s, lg, rp, tp, p, v);
    launch_plain(kernel_k1393(), row, block, 0, s, rp, tp, op, p);
    launch_plain(kernel_k1391(), wide, block, 0, s, lg, rp, tp, p, v, 0u);
    launch_plain(kernel_k1394(), row, block, 0, s, rp, tp, p);
    launch_plain(kernel_k1388(), wide, block, 0, s, lg, rp, p, v, 0u);
    launch_plain(kernel_k1387(), row, block, 0, s, lg, rp, tp, p, v);
    launch_plain(kernel_k1391(), wide, block, 0, s, lg, rp, tp, p, v, 1u);
    launch_plain(kernel_k1395(), row, block, 0, s, rp, p);
    launch_plain(kernel_k1388(), wide, block, 0, s, lg, rp, p, v, 1u);
    launch_plain(kernel_k1386(), row, block, 0, s, lg, rp, tp, op, p, v);
  } else {
    launch_plain(kernel_k1266(), Dim3{r, 1, 1}, Dim3{1024, 1, 1}, 0, s, lg, rp, tp, op, v);
  }
  return rt::cuda_get_last_error();
}

void reset_sampling_caches_for_testing() {
  for (auto* a : {&g_no_topk_mb, &g_no_sr_t2, &g_sr_t2_first, &g_no_topp_mb}) a->store(-1);
  for (auto* a : {&g_said_topk, &g_said_sr_t2, &g_said_topp}) a->store(false);
  // The device state was reset with them: the old scratch is gone.
  for (auto* sc : {&g_topk_scratch, &g_topp_scratch}) {
    sc->ptr.store(nullptr);
    sc->bytes.store(0);
  }
}

}  // namespace quillet::packs::cuda
