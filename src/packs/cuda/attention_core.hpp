#pragma once
// The one attention computation behind every attention kernel of the pack:
// softmax(scale x q . k) v for a set of queries that share one KV head of one
// sequence slot, over f16, FP8 E4M3 or f32 keys and values held in the
// layout of kv_layout.hpp (contiguous, paged, or plain token rows).
//
// Keys are visited in position order, one 16-position chunk (a page) at a
// time, with a numerically stable online softmax: every query keeps its
// running maximum m, its sum of exponentials l (relative to m) and its
// unnormalised value sum acc. A query's result depends only on its own key
// range and the chunk order, never on which other queries share the call or
// how the caller's blocks are spread over workers.
//
// Grouped-query attention: the caller puts all query heads that read one KV
// head (and the rows of a prefill tile) into one set, so each key and value
// row is read and widened once for all of them.
//
// Scratch lives in a per-thread workspace that only grows: a warm kernel
// allocates nothing.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "packs/cuda/kv_layout.hpp"
#include "platform/cuda/control.hpp"

namespace quillet::packs::cuda::attn {

// Element types a call can read: the two cache types and plain f32 rows
// (encoder attention over projected tokens).
enum class Elem : std::uint8_t { F16, E4M3, F32 };
inline Elem elem_of(KvElem e) { return e == KvElem::E4M3 ? Elem::E4M3 : Elem::F16; }

struct KvSource {
  const void* k = nullptr;
  const void* v = nullptr;
  Elem elem = Elem::F16;
  KvLayout layout;
  std::uint32_t head_dim = 0;
  // Tensor maps the kernel reads through (TMA variants), or null: every
  // chunk's rows are checked against the buffer behind the map, and a read
  // outside it fails the launch instead of reading past the buffer.
  bool checked = false;
  platform::cuda::TensorMapBounds k_bounds, v_bounds;
};

// Key positions [lo, hi) a query attends to.
struct KeyRange {
  std::uint32_t lo = 0, hi = 0;
  bool empty() const { return hi <= lo; }
};

// Causal range of a token at `pos`: every earlier position and itself, or the
// last `window` positions ending at `pos` when window is not 0. Prefill and
// decode share this convention.
inline KeyRange causal_range(std::uint32_t pos, std::uint32_t window) {
  const std::uint32_t end = pos + 1;
  const std::uint32_t lo = (window != 0 && end > window) ? end - window : 0;
  return KeyRange{lo, end};
}

// Part `split` of `n_splits` disjoint parts of a range, cut on 16-position
// boundaries so that each part reads whole pages; parts past the end are empty.
inline KeyRange split_range(KeyRange r, std::uint32_t split, std::uint32_t n_splits) {
  if (r.empty() || n_splits <= 1) return r;
  const std::uint64_t base = r.lo & ~std::uint64_t{kKvPageRows - 1};
  const std::uint64_t span = r.hi - base;
  std::uint64_t chunk = (span + n_splits - 1) / n_splits;
  chunk = (chunk + kKvPageRows - 1) & ~std::uint64_t{kKvPageRows - 1};
  const std::uint64_t lo = std::max<std::uint64_t>(r.lo, base + split * chunk);
  const std::uint64_t hi = std::min<std::uint64_t>(r.hi, base + (split + 1) * chunk);
  if (hi <= lo) return KeyRange{r.hi, r.hi};
  return KeyRange{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

// Queries of one call: `count` rows of head_dim f32 values, `stride` apart,
// each with its own key range and KV head (kv_heads null: every query reads
// the call's first KV head). The KV heads of one call should be neighbours:
// each key row is read once across all of them.
struct QuerySet {
  const float* q = nullptr;
  std::uint64_t stride = 0;
  std::uint32_t count = 0;
  const KeyRange* ranges = nullptr;
  const std::uint32_t* kv_heads = nullptr;
};

// Running state of `count` queries: acc is count x head_dim.
struct Accumulators {
  float* acc = nullptr;
  float* m = nullptr;
  float* l = nullptr;
};

// Starts the accumulators empty, then attends every query over its range of
// keys of `slot` at its KV head (kv_head when the set names none).
void attend(const KvSource& kv, std::uint64_t slot, std::uint32_t kv_head, const QuerySet& qs, float scale,
            const Accumulators& out);

// Normalised result of one query: acc / (l + the sink's share), or zeros
// when no key and no sink was seen. `sink` may be null (plain softmax).
void finalize(const float* acc, float m, float l, const float* sink, float* out, std::uint32_t head_dim);
void finalize_f16(const float* acc, float m, float l, const float* sink, std::uint16_t* out, std::uint32_t head_dim);

// Merges split partials of one (row, head): part_acc holds n_splits rows of
// head_dim values, part_ml n_splits (m, l) pairs; out = the normalised result
// with the optional sink.
void combine(const float* part_acc, const float* part_ml, std::uint32_t n_splits, const float* sink, float* out,
             std::uint32_t head_dim);
void combine_f16(const float* part_acc, const float* part_ml, std::uint32_t n_splits, const float* sink,
                 std::uint16_t* out, std::uint32_t head_dim);

// Per-thread scratch of the kernel bodies (grow-only).
struct Workspace {
  std::vector<float> acc, m, l, q;
  std::vector<KeyRange> ranges;
  std::vector<std::uint32_t> kv_heads;
  std::vector<float> kf, vf, scores;  // core-private
};
Workspace& workspace();

// Sizes the workspace for `count` queries of head_dim and hands out the three
// accumulators and a query buffer.
Accumulators reserve(Workspace& ws, std::uint32_t count, std::uint32_t head_dim);

}  // namespace quillet::packs::cuda::attn
