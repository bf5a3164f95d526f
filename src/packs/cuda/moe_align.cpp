// Token alignment by expert: the (token, slot) pairs of a route grouped by
// expert into runs that start at multiples of the block size bm and are
// padded to the next multiple, so that every block of a grouped expert
// product serves one expert.
//
// Written by one call, with U the blocks in use (sum over experts of
// ceil(count / bm)):
//   block_expert[b]: the run's expert for b < U, kMoePad up to n_blocks;
//   sorted_row[p]:   the token of the pair at p, kMoePad for padding, for
//                    p < U * bm (later positions are not written);
//   sorted_slot[p]:  the slot of the pair at p, only where a pair sits.
// Pairs keep their route order inside a run. Ids at or above the expert
// count are skipped, and nothing is written past n_blocks blocks.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

// One block of 1024 threads; the per-expert counters (count, start, cursor)
// live in 12 x E bytes of dynamic shared memory.
void k0768(const BlockRange& r, const std::uint32_t* ids, std::uint32_t* sorted_row, std::uint32_t* sorted_slot,
           std::uint32_t* block_expert, std::uint32_t rows, std::uint32_t k, std::uint32_t e, std::uint32_t bm,
           std::uint32_t n_blocks) {
  if (r.begin >= r.end) return;
  auto* count = reinterpret_cast<std::uint32_t*>(r.shared + 144);
  std::uint32_t* start = count + e;
  std::uint32_t* cursor = start + e;
  std::fill(count, count + e, 0u);
  const std::uint64_t pairs = std::uint64_t{rows} * k;
  for (std::uint64_t p = 0; p < pairs; ++p)
    if (ids[p] < e) ++count[ids[p]];
  const std::uint64_t cap = std::uint64_t{n_blocks} * bm;
  std::uint64_t used = 0;  // positions in use, U * bm
  for (std::uint32_t x = 0; x < e; ++x) {
    start[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>(used, cap));
    cursor[x] = 0;
    used += (std::uint64_t{count[x]} + bm - 1) / bm * bm;
  }
  const std::uint64_t used_blocks = std::min<std::uint64_t>(used / bm, n_blocks);
  for (std::uint32_t x = 0; x < e; ++x) {
    const std::uint64_t first = start[x] / bm;
    const std::uint64_t last = std::min<std::uint64_t>(first + (std::uint64_t{count[x]} + bm - 1) / bm, n_blocks);
    for (std::uint64_t b = first; b < last; ++b) block_expert[b] = x;
  }
  for (std::uint64_t b = used_blocks; b < n_blocks; ++b) block_expert[b] = kMoePad;
  std::fill(sorted_row, sorted_row + used_blocks * bm, kMoePad);
  for (std::uint64_t p = 0; p < pairs; ++p) {
    const std::uint32_t x = ids[p];
    if (x >= e) continue;
    const std::uint64_t at = std::uint64_t{start[x]} + cursor[x]++;
    if (at >= used_blocks * bm) continue;
    sorted_row[at] = static_cast<std::uint32_t>(p / k);
    sorted_slot[at] = static_cast<std::uint32_t>(p % k);
  }
}

const auto& kernel_k0768() {
  static const auto k = make_kernel("k0768", 144, 1024, &k0768);
  return k;
}

int align(DevPtr ids, DevPtr sorted_row, DevPtr sorted_slot, DevPtr block_expert, std::int32_t rows, std::int32_t k,
          std::uint32_t n_experts, std::uint32_t bm, std::int32_t n_blocks, StreamHandle s) {
  const std::uint64_t smem = 12ull * n_experts;
  launch_plain(kernel_k0768(), Dim3{1, 1, 1}, Dim3{1024, 1, 1},
               static_cast<std::uint32_t>(std::min<std::uint64_t>(smem, UINT32_MAX)), s,
               reinterpret_cast<const std::uint32_t*>(ids), reinterpret_cast<std::uint32_t*>(sorted_row),
               reinterpret_cast<std::uint32_t*>(sorted_slot), reinterpret_cast<std::uint32_t*>(block_expert),
               static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(std::max(k, 0)), n_experts, bm,
               static_cast<std::uint32_t>(std::max(n_blocks, 0)));
  return rt::cuda_get_last_error();
}

}  // namespace

int launch_moe_align(DevPtr ids, DevPtr sorted_row, DevPtr sorted_slot, DevPtr block_expert, std::int32_t rows,
                     std::int32_t k, std::uint32_t n_experts, std::int32_t n_blocks, StreamHandle s) {
  if (rows <= 0 || n_experts == 0) return 0;
  return align(ids, sorted_row, sorted_slot, block_expert, rows, k, n_experts, 32, n_blocks, s);
}

int launch_moe_align_bm(DevPtr ids, DevPtr sorted_row, DevPtr sorted_slot, DevPtr block_expert, std::int32_t rows,
                        std::int32_t k, std::uint32_t n_experts, std::int32_t bm, std::int32_t n_blocks,
                        StreamHandle s) {
  if (rows <= 0 || n_experts == 0) return 0;
  if (bm <= 0 || !std::has_single_bit(static_cast<std::uint32_t>(bm))) return 1;
  return align(ids, sorted_row, sorted_slot, block_expert, rows, k, n_experts, static_cast<std::uint32_t>(bm),
               n_blocks, s);
}

}  // namespace quillet::packs::cuda
