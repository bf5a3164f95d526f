#pragma once
// Recurrent state of the gated-DeltaNet and Mamba2 layers: where every value
// of a slot's record lives, and how wide a DeltaNet state element is. The
// engine sizes its buffers and computes slot offsets with these helpers; the
// kernels index with the same helpers, so the two cannot disagree.
//
// Every buffer below is slot-major: one record per state slot, records back to
// back, slot s at s x (record size). A batch row names its slot through a u32
// slot table; a call without a table works on the record at the base pointer.
//
// DeltaNet (head width d = 128, H value heads):
//   state       H x d x d elements per slot. Head h is a d x d matrix S (keys
//               by values); it is stored value-major: the d key entries of
//               value column v are contiguous, at (h x d + v) x d + i.
//   checkpoints T whole slot records per batch row, the state after each
//               verified token: row b, token t at (b x T + t) x state record.
//   conv window (K - 1) x C f32 per slot, oldest input row first: row j,
//               channel c at j x C + c. The same layout holds the extended
//               window of a continuing chunk (hist rows, then the new rows).
//   element     f32, bf16, f16 or E4M3 as the process-wide precision says
//               (dn_state_precision); checkpoints use the same element.
//
// Mamba2 (H heads, P head width, N = 128 state width):
//   ssm state   H x P x N elements per slot (f32, or f16 in the _f16 forms):
//               head h, row p, column n at (h x P + p) x N + n.
//   snapshots   one whole record per token of the run, token t at t x record.
//   conv window as DeltaNet's, over the C = H x P + 2 x G x N xBC channels.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::packs::cuda {

// ---- DeltaNet ----------------------------------------------------------------

// The only head width the recurrence and chunked kernels accept.
inline constexpr std::uint32_t kDnHeadDim = 128;
// Tokens per chunk of the chunked prefill.
inline constexpr std::uint32_t kDnChunk = 64;
// q and k leave the split as unit vectors (x / sqrt(sum x^2 + eps)); the
// recurrence scales q by 1 / sqrt(d) before the output product.
inline constexpr float kDnL2Eps = 1e-6f;
inline constexpr float kDnQScale = 0.08838834764831845f;  // 1 / sqrt(128)

// State storage classes, numbered as the kernels' precision class.
enum class DnStatePrecision : std::uint8_t { F32 = 0, Bf16 = 1, F16 = 2, E4m3 = 3 };

constexpr std::uint32_t dn_state_elem_bytes(DnStatePrecision p) {
  switch (p) {
    case DnStatePrecision::F32: return 4;
    case DnStatePrecision::Bf16:
    case DnStatePrecision::F16: return 2;
    case DnStatePrecision::E4m3: return 1;
  }
  return 4;
}
std::string_view dn_state_precision_name(DnStatePrecision p);

// Elements of one slot's state record.
constexpr std::uint64_t dn_state_elems(std::uint32_t heads, std::uint32_t d = kDnHeadDim) {
  return std::uint64_t{heads} * d * d;
}
// Element offset of (slot, head, value column) in a layer's state buffer.
constexpr std::uint64_t dn_state_offset(std::uint32_t slot, std::uint32_t heads, std::uint32_t head,
                                        std::uint32_t column = 0, std::uint32_t d = kDnHeadDim) {
  return ((std::uint64_t{slot} * heads + head) * d + column) * d;
}
// Element offset of the checkpoint after token t of batch row b (T tokens a row).
constexpr std::uint64_t dn_checkpoint_offset(std::uint32_t row, std::uint32_t token, std::uint32_t tokens,
                                             std::uint32_t heads, std::uint32_t d = kDnHeadDim) {
  return (std::uint64_t{row} * tokens + token) * dn_state_elems(heads, d);
}
// The key head that value head h reads when Hk key heads serve Hv value heads
// (each key head serves Hv / Hk consecutive value heads).
constexpr std::uint32_t dn_key_head(std::uint32_t value_head, std::uint32_t hk, std::uint32_t hv) {
  return value_head / (hv / hk);
}
// Mixed convolution row: q of Hk heads, k of Hk heads, v of Hv heads.
constexpr std::uint64_t dn_mixed_channels(std::uint32_t hk, std::uint32_t hv, std::uint32_t d) {
  return (2ull * hk + hv) * d;
}

// Chunked prefill: chunks of a run and the four work buffers' sizes in bytes
// (w1, w2: 64 x 128 f32 per chunk and head; w3: 64 x 64 f32; w4: 64 f64).
constexpr std::uint64_t dn_chunk_count(std::uint64_t tokens) { return (tokens + kDnChunk - 1) / kDnChunk; }
struct DnChunkScratch {
  std::uint64_t w1, w2, w3, w4;
};
constexpr DnChunkScratch dn_chunk_scratch_bytes(std::uint64_t chunks, std::uint32_t heads) {
  const std::uint64_t units = chunks * heads;
  return {units * 32768, units * 32768, units * 16384, units * kDnChunk * 8};
}

// Conv window of one slot: (width - 1) rows of `channels` f32.
constexpr std::uint64_t conv_window_elems(std::uint32_t width, std::uint64_t channels) {
  return width == 0 ? 0 : std::uint64_t{width - 1} * channels;
}
constexpr std::uint64_t conv_window_offset(std::uint32_t slot, std::uint32_t width, std::uint64_t channels) {
  return slot * conv_window_elems(width, channels);
}

// ---- Mamba2 --------------------------------------------------------------------

inline constexpr std::uint32_t kMambaStateDim = 128;
inline constexpr std::uint32_t kMambaMaxConvWidth = 8;

constexpr std::uint64_t mamba_state_elems(std::uint32_t heads, std::uint32_t p, std::uint32_t n = kMambaStateDim) {
  return std::uint64_t{heads} * p * n;
}
constexpr std::uint64_t mamba_state_offset(std::uint32_t slot, std::uint32_t heads, std::uint32_t p,
                                           std::uint32_t n = kMambaStateDim) {
  return slot * mamba_state_elems(heads, p, n);
}
// xBC row: x of all heads, then B of all groups, then C of all groups.
constexpr std::uint64_t mamba_xbc_channels(std::uint32_t heads, std::uint32_t p, std::uint32_t groups,
                                           std::uint32_t n = kMambaStateDim) {
  return std::uint64_t{heads} * p + 2ull * groups * n;
}

// ---- State precision -------------------------------------------------------------

// Reads QUILLET_DN_STATE_F8, QUILLET_DN_STATE_F16 and QUILLET_DN_STATE_BF16
// (in that order of precedence) through `lookup`. Each switch is off when
// absent or empty, and otherwise must be a decimal number: 0 is off, any
// other number on. Any other text is refused with a sentence that names the
// variable, so the engine and the kernels never read one value two ways.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::expected<DnStatePrecision, std::string> parse_dn_state_precision(const EnvLookup& lookup);

// The process's precision: resolved from the settings store on first call and
// fixed for the process (state buffers outlive any later change). The engine
// calls it when a model loads and refuses the model on an error; the kernels
// read the same value and refuse a launch (status 1) on an error.
const std::expected<DnStatePrecision, std::string>& dn_state_precision();
// Forgets the resolved value so the next call reads the settings again (tests,
// and a loader that sets its default switch before the first model loads).
void reset_dn_state_precision();

}  // namespace quillet::packs::cuda
