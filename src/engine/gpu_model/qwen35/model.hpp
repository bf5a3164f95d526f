#pragma once
// `Qwen35Model`: the Qwen3.5 / 3.6 family (architectures "qwen35" and
// "qwen35moe") behind the engine's `GpuModel` interface.
//
// A hybrid stack: every `full_attention_interval`-th block is gated full
// attention over a KV cache, the others are gated-DeltaNet blocks whose whole
// history is a recurrent state and a short convolution window per sequence.
// Each block ends in a SwiGLU FFN or a routed mixture of experts with a
// shared expert.
//
// Ownership: the model owns every device buffer it holds (weights, serial
// lane, prefill scratch, batch lane, captured graphs); dropping it frees them
// all and releases its share of the GPU handle. Captured graphs record buffer
// addresses, so every graph is dropped before the buffers it reads (the
// members below are declared so that graphs go first).
//
// Thread: the engine thread only; no operation takes a lock.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/gpu/gpu.hpp"
#include "engine/gpu/fp8_weights.hpp"
#include "engine/gpu/graph.hpp"
#include "engine/gpu/kquant.hpp"
#include "engine/gpu/q8_weights.hpp"
#include "engine/gpu_model.hpp"
#include "engine/kv_pool.hpp"
#include "engine/paged_radix.hpp"
#include "models/hparams.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace g = engine::gpu;
using g::GpuRef;
using F32Plane = g::DenseF32;
// A projection's weight as the matrix routes take it: repacked Q8_0 or
// repacked k-quant.
using LinearWeight = g::MatWeight;

inline constexpr std::string_view kLoadTarget = "quillet_engine::gpu_model::qwen35::load";
inline constexpr std::string_view kForwardTarget = "quillet_engine::gpu_model::qwen35::forward";

// Every dimension the loader reads or derives; fixed after load.
struct Qwen35Dims {
  bool is_moe = false;
  std::uint32_t expert_count = 0, experts_used = 0, expert_ffn = 0, shared_ffn = 0;
  std::uint32_t main_blocks = 0;
  std::uint32_t n_embd = 0, n_head = 0, n_head_kv = 0, head_dim = 0, ffn_width = 0;
  std::uint32_t d_state = 0, n_k_groups = 0, n_v_heads = 0, conv_kernel = 0;
  std::uint32_t d_inner = 0, conv_channels = 0;
  std::uint32_t full_attention_interval = 1;
  std::uint32_t rope_dim = 0;
  std::array<std::uint32_t, 4> rope_sections{};
  models::RopeParams rope;  // theta scale, 1, low, high, 0, 1
  std::uint64_t vocab = 0;
  std::uint64_t max_ctx = 0;
  std::uint64_t max_kq_elements = 0;
  float eps = 1e-6f;
  bool kq_resident = false;

  bool full_attention(std::uint32_t block) const { return (block + 1) % full_attention_interval == 0; }
};

struct DeltaNetMixer {
  LinearWeight qkv;                 // attn_qkv.weight: n_embd -> conv_channels
  F32Plane conv;                    // ssm_conv1d.weight: conv_kernel taps per channel
  std::optional<g::RepackedQ8> alpha, beta;  // Q8_0 alpha and beta projections
  std::optional<F32Plane> ab;       // alpha rows then beta rows, shape [n_embd, 2 Hv]
  F32Plane a, dt_bias, norm;        // ssm_a, ssm_dt.bias, ssm_norm.weight
  LinearWeight gate_z;              // attn_gate.weight: n_embd -> d_inner
  LinearWeight out;                 // ssm_out.weight: d_inner -> n_embd
};

struct AttentionMixer {
  LinearWeight q;  // attn_q.weight: query and gate of every head, side by side per head
  LinearWeight k, v, o;
  F32Plane q_norm, k_norm;
};

struct DenseFfn {
  LinearWeight gate, up, down;
};

struct MoeFfn {
  F32Plane router;        // ffn_gate_inp.weight [n_embd, experts]
  F32Plane shexp_router;  // ffn_gate_inp_shexp.weight [n_embd]
  LinearWeight gate_exps, up_exps, down_exps;  // expert-stacked
  g::RepackedQ8 shexp_gate, shexp_up, shexp_down;
};

enum class FfnKind : std::uint8_t { Dense, Nvf4Dense, Moe };
std::string_view ffn_kind_name(FfnKind kind);  // "dense", "nvf4-dense", "moe"

struct BlockRecord {
  std::variant<DeltaNetMixer, AttentionMixer> mixer;
  FfnKind ffn_kind = FfnKind::Dense;
  std::optional<DenseFfn> dense;
  std::optional<MoeFfn> moe;
  F32Plane attn_norm, post_norm;
  bool ffn_replaced = false;  // dense FFN planes replaced by FP8 planes at load

  const DeltaNetMixer* deltanet() const { return std::get_if<DeltaNetMixer>(&mixer); }
  const AttentionMixer* attention() const { return std::get_if<AttentionMixer>(&mixer); }
};

// The multi-token-prediction block ("nextn"): a full-attention block plus
// its own projection and norms. Loaded for speculative decoding.
struct MtpBlock {
  BlockRecord block;
  LinearWeight eh_proj;
  F32Plane enorm, hnorm, shared_head_norm;
};

// The token embedding: raw Q8_0 rows (the gather kernel reads file blocks) or
// a repacked k-quant plane.
struct Embedding {
  std::variant<g::DeviceTensor, g::RepackedKQ> plane;
  std::uint64_t bytes() const;
};

// ---------------------------------------------------------------- row scratch

// The shared row buffers of every multi-row pass; all hold `cap` rows. Grown,
// never shrunk; a rebuild drops every captured graph of the model first.
struct PrefillScratch {
  std::uint64_t cap = 0;
  g::DeviceBuffer<float> hidden, hidden_norm, branch_out, attn_proj, attn_q, attn_q_rope, attn_gate, attn_k,
      attn_k_rope, attn_v, attn_out, attn_split_out, attn_split_stats, dn_proj, dn_conv, dn_q, dn_k, dn_v, dn_alpha,
      dn_beta_in, dn_alpha_beta, dn_decay, dn_beta, dn_out, dn_z, dn_norm_out, dn_chunk_0, dn_chunk_1, dn_chunk_attn;
  g::DeviceBuffer<std::uint64_t> dn_chunk_rows;
  g::DeviceBuffer<float> ffn_gate, moe_router;
  g::DeviceBuffer<std::uint32_t> moe_topk_ids;
  g::DeviceBuffer<float> moe_topk_weights, moe_mid;
  g::DeviceBuffer<std::uint8_t> moe_mid_q;
  g::DeviceBuffer<float> moe_mid_scale;
  g::DeviceBuffer<std::uint8_t> moe_in_q;
  g::DeviceBuffer<float> moe_in_scale;
  g::DeviceBuffer<std::uint8_t> moe_in_scale_b, moe_mid_scale_b;
  g::DeviceBuffer<float> moe_expert_vec;
  g::DeviceBuffer<std::uint32_t> moe_sorted_rows, moe_sorted_aux, moe_blocks;
  g::DeviceBuffer<float> moe_choice_out, ffn_up, ffn_gate_up_e4m3;
  g::DeviceBuffer<std::uint8_t> act_q8, act_e4m3_rows;
  g::DeviceBuffer<float> act_e4m3_row_scale;
  g::DeviceBuffer<std::uint8_t> act_fp4, act_fp4_sf;
  g::DeviceBuffer<float> act_q8_scale;
  g::DeviceBuffer<std::uint8_t> act_scale_b32, act_scale_b16;
  g::DeviceBuffer<float> fp4_ffn_work;
  g::DeviceBuffer<std::uint8_t> act_mmq;
  g::DeviceBuffer<float> act_mmq_sums, act_q8_sums, gemm_workspace, logits, logits_rows, final_norm;
};

// ---------------------------------------------------------------- serial lane

// The serial lane's device state: one sequence at a time, contiguous K/V
// caches of max_ctx rows, one recurrent state and window per DeltaNet block.
struct SerialDecodeState {
  std::vector<std::optional<g::DeviceBuffer<std::uint8_t>>> k_cache, v_cache;
  std::vector<std::optional<g::DeviceBuffer<std::uint8_t>>> dn_state;  // 4 bytes per element reserved
  std::vector<std::optional<g::DeviceBuffer<float>>> conv_state;
  g::DeviceBuffer<std::uint32_t> token, kv_pos, seq_index, rope_pos;  // decode inputs (1, 1, 1, 4)
  g::DeviceBuffer<float> scratch64, scratch1, scratch512a, scratch512b;
  std::optional<g::DeviceBuffer<std::uint8_t>> mtp_k, mtp_v;
  g::DeviceBuffer<float> hidden_row;
  g::DeviceBuffer<std::uint32_t> row_tokens, slot_table, row_seq, row_rope;  // max_ctx rows (rope: 4 planes)
  std::uint64_t position = 0;
  std::uint64_t rope_position = 0;
};

// ---------------------------------------------------------------- batch lane

// The part of the batch lane the slot prefill uses: the paged KV pool, the
// slots' recurrent states and windows, the prefix cache with its DeltaNet
// state checkpoints. Built by `build_batch_lane`.
struct Qwen35Batch {
  std::uint64_t max_batch = 0;
  std::vector<std::optional<g::DeviceBuffer<std::uint8_t>>> kv_k_planes, kv_v_planes;
  std::vector<std::optional<g::DeviceBuffer<std::uint8_t>>> dn_state;  // max_batch records of dn_elems x 4 bytes
  std::vector<std::optional<g::DeviceBuffer<float>>> conv_state;       // max_batch windows
  std::uint64_t blocks = 0, blocks_per_slot = 0;
  std::unique_ptr<KvPool> pool;
  std::vector<std::vector<std::uint32_t>> slot_blocks;
  g::DeviceBuffer<std::uint32_t> block_table;
  std::vector<std::uint32_t> block_table_host;
  PagedRadix prefix_radix;
  std::uint32_t ckpt_count = 0;
  std::optional<g::DeviceBuffer<float>> prefix_state_pool;
  std::uint64_t dn_elems = 0, conv_elems = 0, state_elems = 0;
  g::DeviceBuffer<float> seq_dn_state, seq_conv_state;  // zero sources of one slot's layer state
  std::array<g::DeviceBuffer<float>, 2> conv_staging;
  std::uint64_t conv_stage_elems = 0;
  std::optional<g::DeviceBuffer<std::uint64_t>> copy_list;
  std::vector<std::uint64_t> slot_rope_offset;
  std::vector<std::uint64_t> slot_reused;  // prompt tokens the slot's last prefill took from the cache
  std::set<std::uint32_t> drafter_coverage;
  // Decode-step inputs and output, one entry per row (batch_step).
  g::DeviceBuffer<std::uint32_t> tokens, positions, slot_map, rope_positions;  // rope: 4 planes of W
  g::DeviceBuffer<float> logits;                                               // W rows of vocab values
  // Device sampling: per row a sample record (inv_temp, u, mode, 0), a
  // truncation record (top_k, top_p, min_p, 0), the sampled id, and 64
  // (id, logit) candidate pairs.
  g::DeviceBuffer<std::uint32_t> samp_rows, samp_trunc, samp_out, samp_head;
  std::vector<std::uint64_t> slot_len;  // tokens each slot's KV and state hold
  // Captured decode steps by row count; declared last, so they go first.
  std::map<std::uint64_t, std::unique_ptr<g::CapturedGraph>> step_graphs;
};

// A prompt waiting in the chunked prefill queue: its tokens, its slot, and
// the leading tokens the prefix cache already placed in the slot.
struct QueuedPrefill {
  std::vector<std::uint32_t> tokens;
  std::uint64_t slot = 0;
  std::uint64_t done = 0;
  // The slot's state was set up (prefix restored or zeroed) for `done`; a
  // failed prefill clears it, so a retry starts from a clean slot.
  bool prepared = false;
};

// An active decode pipe: each row's slot and the ids of the tick in flight.
struct DecodePipeState {
  std::vector<std::uint64_t> slots;
  std::vector<std::uint32_t> in_flight;
};

// ---------------------------------------------------------------- the model

class Qwen35Model final : public GpuModel {
 public:
  Qwen35Model() = default;
  ~Qwen35Model() override;

  // --- GpuModel
  void reset() override;
  StepResult<Logits> forward_token(TokenId token) override;
  std::size_t vocab_size() const override { return static_cast<std::size_t>(dims.vocab); }
  std::uint64_t max_context() const override { return dims.max_ctx; }
  StepResult<std::uint64_t> enable_batch(std::uint64_t rows) override;
  bool spec_enabled() const override;
  std::optional<std::uint64_t> optional_count() const override { return reported_bytes; }
  std::optional<std::uint64_t> resident_bytes() const override;
  std::optional<std::uint64_t> pool_used_bytes() const override;
  StepResult<Logits> decode_batch(std::span<const SlotId> slots, std::span<const TokenId> tokens) override;
  StepResult<SampledRows> decode_batch_sampled(std::span<const TokenId> tokens, std::span<const SlotId> slots,
                                               std::span<const RowPlan> plans) override;
  bool sampler_kernel_present() const override;
  bool device_sampling_available() const override;
  StepResult<void> decode_pipe_begin(std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
                                     std::span<const RowPlan> plans) override;
  StepResult<std::vector<TokenId>> decode_pipe_next(std::span<const RowPlan> plans) override;
  StepResult<std::vector<TokenId>> decode_pipe_drain() override;
  bool has_overlap_pipe() const override;
  StepResult<void> decode_pipe_begin_mapped(std::span<const TokenId> tokens, std::span<const SlotId> slots,
                                            std::span<const std::uint64_t> positions,
                                            std::span<const RowPlan> plans) override;
  StepResult<void> unified_span_launch(std::uint64_t token_budget, std::span<const DecodeRow> rows) override;
  StepResult<TickResult> unified_span_finish() override;
  StepResult<Logits> prefill_slot(SlotId slot, std::span<const TokenId> prompt) override;
  StepResult<Logits> prefill(std::span<const TokenId> prompt) override;
  std::uint64_t take_slot_state(SlotId slot) override;
  void release_idle_slots(std::span<const std::uint8_t> live) override;
  std::optional<std::uint64_t> kv_free_pages() const override;
  std::optional<KvPoolStats> kv_pool_stats() const override;
  bool chunked_prefill_enabled() const override;
  StepResult<void> prefill_begin(SlotId slot, std::span<const TokenId> prompt) override;
  bool abort_prefill(SlotId slot) override;
  StepResult<TickResult> forward_mixed(std::span<const DecodeRow> rows, std::uint64_t prefill_budget) override;
  StepResult<TickResult> forward_mixed_sampled(std::span<const DecodeRow> rows, std::uint64_t prefill_budget,
                                               std::span<const RowPlan> plans) override;

  // --- family operations (tests and the batch lane)
  // Switches the KV cache element kind (0 f16, 1 fp8 e4m3); drops every state
  // sized by the old kind.
  void set_kv_element_kind(std::uint8_t kind);
  std::uint8_t kv_element_kind() const { return kv_kind_; }
  const g::Gpu& gpu() const { return *gpu_; }
  g::Gpu& gpu() { return *gpu_; }
  const GpuRef& gpu_ref() const { return gpu_; }

  // Loaded state (filled by load_qwen35).
  GpuRef gpu_;
  Qwen35Dims dims;
  Embedding embedding;
  std::vector<BlockRecord> blocks;
  std::optional<MtpBlock> mtp;
  F32Plane out_norm;
  g::DeviceBuffer<float> neg_inf_heads;  // n_head values of -1.0e30
  LinearWeight head;
  // FP8 E4M3 head planes (load-time lanes). With `f8_head` every head product
  // runs on it and the Q8_0 head above is a 32-byte stub; `head_q` and
  // `head_s` hold up to kF8HeadRows quantized activation rows.
  struct F8Head {
    g::F8wPlanes planes;  // tile-linear image
    std::uint64_t in = 0, out = 0;
    g::DeviceBuffer<std::uint8_t> head_q, head_s;
  };
  static constexpr std::uint32_t kF8HeadRows = 32;
  std::optional<F8Head> f8_head;
  std::optional<g::F8tWeight> f8t_head;
  std::optional<std::uint64_t> reported_bytes;
  bool spec_switch = true;
  // Block size of an attached DFlash drafter (none attached in this build).
  std::optional<std::uint32_t> drafter_block;
  std::uint8_t kv_kind_ = 0;

  // Run-time states (declared before the graphs that read them).
  std::optional<PrefillScratch> scratch;
  std::optional<SerialDecodeState> serial;
  std::optional<Qwen35Batch> batch;
  std::vector<QueuedPrefill> prefill_queue;  // chunked prefills, in arrival order
  std::optional<DecodePipeState> decode_pipe;
  std::optional<std::vector<PrefillCompletion>> span;  // a launched span's completed prompts
  // The speculative live cap the width election lowered to win width.
  std::optional<std::uint64_t> spec_live_cap;
  std::vector<std::uint32_t> token_history;
  std::set<std::uint32_t> mtp_coverage;

  // Captured graphs: declared last, so they go before the buffers above.
  std::unique_ptr<g::CapturedGraph> decode_graph;
  std::map<std::uint64_t, std::unique_ptr<g::CapturedGraph>> prefill_graphs;
};

// Drops every captured graph of the model (their buffers are about to move).
void drop_captured_graphs(Qwen35Model& model);

}  // namespace quillet::engine::gpu_model::qwen35
