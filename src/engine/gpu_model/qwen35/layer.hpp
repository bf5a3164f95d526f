#pragma once
// One block's work on the row scratch, shared by the serial lane and the
// slot prefill: the one-row decode forms of the mixers and the FFN, and the
// multi-row prompt forms. Every function only queues launches, so the serial
// lane can record them into graphs.
#include <cstdint>
#include <string_view>

#include "engine/gpu_model/qwen35/model.hpp"
#include "engine/gpu_model/qwen35/ops.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// `rows` rows of `width` values of a buffer, from row `first`.
F32View rows_of(const g::DeviceBuffer<float>& buf, std::uint64_t width, std::uint64_t rows, std::uint64_t first = 0);

// The per-row inputs of a prompt pass.
struct RowInputs {
  g::DeviceView<std::uint32_t> tokens;
  g::DeviceView<std::uint32_t> positions;  // KV position and causal limit of every row
  g::DeviceView<std::uint32_t> slots;      // sequence of every row
  g::DeviceView<std::uint32_t> rope;       // four planes of the row count
};
// Where a full-attention block's keys and values go.
struct KvTarget {
  g::cu::DevicePtr k = 0, v = 0;
  g::cu::DevicePtr block_table = 0;  // 0: contiguous caches of max_ctx rows per sequence
  std::uint32_t bt_width = 0;
};
// A DeltaNet block's state for one sequence.
struct DnTarget {
  g::DeviceView<std::uint8_t> state;  // the layer's state buffer
  std::uint64_t state_offset = 0;     // elements
  F32View window;                     // this sequence's conv window, (K - 1) x C
};

// ---- one row (serial decode step) ------------------------------------------------

// Mixer of block `li` from xn into out.
ModelResult<void> decode_attention(Qwen35Model& m, const AttentionMixer& a, std::uint32_t li, const F32View& xn,
                                   const F32View& out);
ModelResult<void> decode_deltanet(Qwen35Model& m, const DeltaNetMixer& d, std::uint32_t li, const F32View& xn,
                                  const F32View& out);
// FFN of the block from xn into out for `rows` rows (one-row products).
ModelResult<void> ffn_rows(Qwen35Model& m, const BlockRecord& b, const F32View& xn, const F32View& out,
                           std::uint32_t rows, bool sorted_allowed);

// ---- prompt rows --------------------------------------------------------------------
// The scratch's hidden rows and its quantised norm rows are the input; each
// mixer writes its output-projection input rows (attn_out or dn_norm_out).

ModelResult<void> prefill_attention(Qwen35Model& m, const AttentionMixer& a, const ActBuffers& act,
                                    const RowInputs& rows, const KvTarget& kv, std::uint32_t n);
// Rows of the attention block once q, gate, k and v are projected, q and k
// normed and rotated; `att` is where the attention output goes.
struct AttnRows {
  F32View gate, v, qr, kr, att;
};
// The q|gate, k and v products of n rows, the QK norms and the sectioned
// rotary at `rope` (four planes of n positions), shared by every row form.
ModelResult<AttnRows> attention_inputs(Qwen35Model& m, const AttentionMixer& a, const ActBuffers& act,
                                       g::DeviceView<std::uint32_t> rope, std::uint32_t n);
// DeltaNet from a zero history (a fresh sequence): the window is written from
// the inputs afterwards.
ModelResult<void> prefill_deltanet_fresh(Qwen35Model& m, const DeltaNetMixer& d, const ActBuffers& act,
                                         const DnTarget& dn, std::uint32_t n);
// DeltaNet continuing from the sequence's window and state, through the
// conv staging of the batch lane.
ModelResult<void> prefill_deltanet_resume(Qwen35Model& m, const DeltaNetMixer& d, const ActBuffers& act,
                                          const DnTarget& dn, std::uint32_t n);
// DeltaNet decay and write-strength gates of n rows from the kept f32 norm rows.
ModelResult<void> prefill_gates(Qwen35Model& m, const DeltaNetMixer& d, std::uint32_t n);
// hidden += branch_out, post-mixer norm, the FFN into branch_out.
// `row_invariant`: routes whose rows do not depend on the row count (the
// batched decode step, so a row equals the same row decoded alone).
ModelResult<void> ffn_after_mixer(Qwen35Model& m, const BlockRecord& b, std::uint32_t n, bool sorted_allowed,
                                  bool row_invariant = false);
// Final norm of the hidden rows, the last row's logits into the scratch's logits.
ModelResult<void> final_head(Qwen35Model& m, std::uint32_t n, std::string_view site);

}  // namespace quillet::engine::gpu_model::qwen35
