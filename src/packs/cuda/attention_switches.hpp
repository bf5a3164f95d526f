#pragma once
// Switches, device verdicts and one-time diagnostics shared by the attention
// launchers (decode, prefill, speculative, vision). Each is read once per
// process unless its comment says otherwise.
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace quillet::packs::cuda {

bool lagd_enabled();          // QUILLET_NO_LAGD unset
bool lagd_f16();              // QUILLET_LAGD_F16 set
bool attn_mma_pv_enabled();   // QUILLET_NO_ATTN_MMA_PV unset
std::uint32_t pf6g_tile_k();  // QUILLET_PF6G_TK: 64, 96, 128 or 160 (default)
int g4_pf_fa_mode();          // QUILLET_G4_PF_FA as a number, 0 when unset
bool spec_fa_nopad();         // QUILLET_SPEC_FA_NOPAD set
bool spec_kr_enabled();       // QUILLET_NO_SPEC_KR unset

// Reads the variable on every call (8-byte buffer, no cache): true when it has
// 1 to 7 characters and the first is '1'.
bool env_flag_is_one(const char* name);

// False when QUILLET_NO_SPEC_FA is set; else true when QUILLET_SPEC_FA is set;
// else true exactly on compute capability major 10.
bool spec_fa_enabled();
// Compute capability 8.9 or above. The first call that finds it false prints
// the [fp8-mma] line.
bool fp8_mma_available();

// Shared memory of the decode kernels: 260 x d + 512 up to d = 128, else
// 132 x d + 256 bytes.
inline std::uint32_t decode_smem_bytes(std::uint32_t head_dim) {
  return head_dim <= 128 ? 260u * head_dim + 512u : 132u * head_dim + 256u;
}
// x rounded up to a multiple of 4.
inline std::uint32_t r4(std::uint32_t x) { return (x + 3u) & ~3u; }

// A line printed at most once per process (racing first calls may print twice).
class OnceLine {
 public:
  bool first() { return !done_.exchange(true, std::memory_order_relaxed); }
  void reset() { done_.store(false); }

 private:
  std::atomic<bool> done_{false};
};

// Forgets the attention families' verdicts, device facts and printed lines.
void reset_attention_caches_for_testing();

}  // namespace quillet::packs::cuda
