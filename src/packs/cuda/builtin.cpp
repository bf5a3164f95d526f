#include "packs/cuda/builtin.hpp"

#include <array>
#include <atomic>
#include <initializer_list>

#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/launchers.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/signatures.hpp"
#include "packs/cuda/speech_launchers.hpp"
#include "platform/cuda/runtime.hpp"

// Asks hybrid-graphics drivers to run the process's GPU work on the discrete GPU.
extern "C" __attribute__((visibility("default"), used)) const int NvOptimusEnablementCuda = 1;

namespace quillet::packs::cuda {

namespace {

constexpr PackInfo kInfo = {{'Q', 'L', 'K', 'P'}, kPackAbi, {'c', 'u', 'd', 'a', '-', 'm', 'u', 'l', 't', 'i'}, 23, 1};

// A launcher placed in slot s must have the slot's signature exactly.
template <int Slot>
std::pair<int, AnyLauncher> entry(typename SlotSignature<Slot>::Fn fn) {
  return {Slot, reinterpret_cast<AnyLauncher>(fn)};
}
// Entries that stand in slots whatever their argument lists.
std::pair<int, AnyLauncher> any_entry(int slot, int (*fn)()) {
  return {slot, reinterpret_cast<AnyLauncher>(fn)};
}

// The built-in launchers by slot. Add one line per new launcher.
const std::pair<int, AnyLauncher> kEntries[] = {
    entry<3>(&launch_rmsnorm),
    entry<4>(&launch_rope_yarn),
    entry<5>(&launch_softmax_row),
    entry<6>(&launch_swiglu_ext),
    entry<1>(&launch_mxfp4_dequant),
    entry<7>(&launch_add_inplace),
    entry<8>(&launch_scale_add),
    entry<12>(&launch_rows_combine_f32),
    entry<25>(&launch_rmsnorm_batch),
    entry<26>(&launch_rope_yarn_batch),
    entry<39>(&launch_convert_f32_f16),
    entry<47>(&launch_mrope),
    entry<48>(&launch_mul_sigmoid),
    entry<49>(&launch_swiglu),
    entry<50>(&launch_split_qg),
    entry<54>(&launch_embed_gather),
    entry<55>(&launch_argmax_rows_reduce),
    entry<59>(&launch_embed_gather_batch),
    entry<64>(&launch_layernorm),
    entry<65>(&launch_gelu),
    entry<66>(&launch_bias_add),
    entry<67>(&launch_mrope_vision),
    entry<75>(&launch_argmax_rows),
    entry<80>(&launch_bump_rows_u32),
    entry<91>(&launch_batched_copy),
    entry<108>(&launch_add_rmsnorm_batch),
    entry<142>(&launch_sample_rows),
    entry<151>(&launch_pipe_advance),
    entry<167>(&launch_geglu),
    entry<168>(&launch_rope_factors_batch),
    entry<169>(&launch_rope2d_neox),
    entry<170>(&launch_softcap),
    entry<171>(&launch_embed_gather_q8),
    entry<172>(&launch_add_scaled),
    entry<173>(&launch_geglu_pair),
    entry<175>(&launch_rmsnorm_add_scale),
    entry<197>(&launch_rows3_quantize_u8),
    entry<199>(&launch_u32_addk),
    entry<221>(&launch_moe_scale_w),
    entry<242>(&launch_swiglu_fused),
    entry<243>(&launch_row_slice),
    entry<248>(&launch_add_inplace_b16),
    entry<252>(&launch_swiglu_fused_e4m3),
    entry<274>(&launch_spec_toks),
    entry<275>(&launch_spec_accept),
    entry<276>(&launch_spec_prep),
    entry<277>(&launch_spec_hgather),
    entry<279>(&launch_draft_rs),
    entry<280>(&launch_spec_rs_resolve),
    entry<281>(&launch_spec_xh_stitch),
    entry<282>(&launch_hrow_gather),
    entry<295>(&launch_rmsnorm_add_scale2),
    entry<304>(&launch_mul_softplus_head),
    entry<307>(&launch_scale_f32),
    entry<308>(&launch_rope_yarn_batch_norm),
    entry<312>(&launch_gather_rows_avg),
    entry<313>(&launch_gelu_erf),
    entry<314>(&launch_add_rows_bcast),
    entry<326>(&launch_row_slice4),
    entry<327>(&launch_row_quantize_u8),
    entry<343>(&launch_argmax_top2_rows),
    entry<345>(&launch_row_slice2_gate),
    entry<353>(&launch_convert_bf16_f32),
    entry<354>(&launch_embed_gather_bf16),
    entry<355>(&launch_swiglu_pair),
    entry<364>(&launch_rope_factors_batch_norm),
    entry<370>(&launch_rope2d),
    entry<371>(&launch_pixel_shuffle_rows),
    entry<375>(&vdim_register),
    entry<376>(&pf_runs_register),
    entry<384>(&launch_rope_qk_append_paged_ring),
    entry<387>(&launch_ocr_patches_u8),
    entry<392>(&launch_layernorm_f16),
    entry<393>(&launch_gelu_bias_f16),
    entry<394>(&launch_gelu_tanh_bias_f16),
    entry<395>(&launch_add_bias_res),
    entry<396>(&launch_mrope_vision_bias),
    entry<418>(&launch_copy_rows_strided),
    // Attention, KV appends and fused QK norm / rotary / append.
    entry<9>(&launch_attn_decode_single),
    entry<24>(&launch_attn_decode_batch),
    entry<27>(&launch_kv_append_batch),
    entry<40>(&launch_attn_decode_batch_partial),
    entry<41>(&launch_attn_decode_batch_combine),
    entry<68>(&launch_vision_attn),
    entry<84>(&launch_attn_prefill),
    entry<85>(&launch_attn_prefill_f16),
    entry<111>(&launch_attn_prefill_batch),
    entry<134>(&launch_attn_prefill_batch_f16),
    entry<135>(&launch_q_norm_rope),
    entry<136>(&launch_k_norm_rope_append),
    entry<139>(&launch_qkv_norm_rope_append),
    entry<150>(&launch_qkv_rope_append_batch),
    entry<157>(&launch_attn_decode_batch_paged),
    entry<158>(&launch_kv_append_batch_paged),
    entry<159>(&launch_attn_decode_batch_partial_paged),
    entry<160>(&launch_attn_prefill_paged),
    entry<161>(&launch_attn_prefill_f16_paged),
    entry<162>(&launch_qkv_rope_append_batch_paged),
    entry<174>(&launch_gemma_qkv_nra),
    entry<177>(&launch_attn_spec_batch_paged),
    entry<178>(&launch_gemma_qkv_nra_f8),
    entry<189>(&launch_gemma_qkv_nra2),
    entry<198>(&launch_qkv_norm_rope_batch),
    entry<292>(&launch_qkv_norm_rope_batch2),
    entry<296>(&launch_qkv_norm_rope_batch3),
    entry<266>(&launch_attn_spec_batch_fin),
    entry<270>(&launch_attn_spec_lco_paged),
    entry<297>(&launch_attn_prefill_f16_paged2),
    entry<298>(&launch_attn_spec_batch_paged2),
    entry<299>(&launch_attn_decode_batch_paged2),
    entry<300>(&launch_attn_decode_batch_partial_paged2),
    entry<301>(&launch_attn_decode_batch_combine2),
    entry<311>(&launch_vision_attn_x),
    entry<318>(&launch_rope_norm_qk_append_paged),
    entry<322>(&launch_attn_prefill_f16_paged_vl),
    entry<365>(&launch_qkv_norm_rope_batch4),
    entry<366>(&launch_qkv_norm_rope_batch5),
    entry<367>(&launch_kv_nra_rows3),
    entry<278>(&launch_kv_nra_rows_f32),
    entry<293>(&launch_kv_nra_rows_act),
    entry<306>(&launch_lag_qk_nra_rows),
    entry<309>(&launch_q36_qkg_nra_rows),
    entry<368>(&launch_gemma_qkv_nra3),
    entry<374>(&launch_byte_rows_copy),
    entry<380>(&launch_sam_attn),
    entry<382>(&launch_attn_decode_fused_gqa16),
    entry<421>(&launch_gemma_qkv_nra3_b16),
    entry<423>(&launch_attn_spec_batch_fin_e4),
    entry<425>(&launch_attn_spec_batch_fin_e4s),
    entry<431>(&launch_attn_decode_tc5_paged),
    entry<458>(&launch_attn_decode_fmha16),
    entry<13>(&launch_q8_0_gemv),
    entry<95>(&launch_matvec_f32_batch),
    entry<208>(&launch_gemm_f32),
    entry<234>(&launch_matvec_ab_gate),
    entry<351>(&launch_bf16_gemv_f32),
    entry<352>(&launch_bf16_gemm_f32),
    entry<383>(&launch_f16_gemm),
    entry<390>(&launch_bf16_gemm_small_m),
    entry<391>(&launch_bf16_gemm_mma),
    entry<424>(&launch_bf16_qkv_gemm_mma),
    entry<18>(&launch_q8_0_gemm),
    entry<19>(&launch_quantize_q8),
    entry<20>(&launch_q8_0_gemv_dp4a),
    entry<52>(&launch_q8_0_repack),
    entry<53>(&launch_q8_0_gemv_repacked),
    entry<56>(&launch_q8_0_gemv_repacked_q8),
    entry<58>(&launch_q8_0_gemm_repacked),
    entry<60>(&launch_q8_0_dequant_f16),
    entry<62>(&launch_q8_0_gemm_repacked_mt),
    entry<63>(&launch_q8_0_gemm_mt_dp4a),
    entry<71>(&launch_q8_0_gemv_dp4a_nc),
    entry<81>(&launch_q8_0_gemm_mma),
    entry<82>(&launch_quantize_q8_mmq),
    entry<83>(&launch_q8_0_gemm_mmq),
    entry<86>(&launch_quantize_q8_mmq_swiglu),
    entry<87>(&launch_add_rmsnorm_quant_mmq),
    entry<96>(&launch_q8_0_gemv_dp4a_nc_b),
    entry<100>(&launch_q8_0_gemm_mma_ks),
    entry<109>(&launch_q8_0_gemm_mmq_hi),
    entry<110>(&launch_q8_0_gemm_mmq_pipe),
    entry<140>(&launch_q8_0_gemm_mmq_k128),
    entry<141>(&launch_q8_0_gemm_mmq_pipe_sk),
    entry<143>(&launch_q8_0_gemm_mt_b),
    entry<144>(&launch_q8_0_gemm_mma_ks_b),
    entry<145>(&launch_q8_0_gemm_mmq_b),
    entry<154>(&launch_q8_0_gemm_mma_ks_qkv_rope),
    entry<163>(&launch_q8_0_gemm_mma_ks_qkv_rope_paged),
    entry<152>(&launch_rmsnorm_quant_q8_batch),
    entry<164>(&launch_q8_0_gemm_repacked_x2),
    entry<176>(&launch_quantize_q8_mmq_geglu),
    entry<209>(&launch_mmq_sums),
    entry<211>(&launch_q8_sums_strided),
    entry<219>(&launch_quantize_q8_sums),
    entry<247>(&launch_add_rmsnorm_quant_mmq_b16),
    entry<317>(&launch_q8_0_gemv_repacked_multi),
    entry<320>(&launch_q8_0_gemv_dp4a_nc_multi),
    entry<385>(&launch_add_rmsnorm_quant_q8_batch),
    entry<386>(&launch_swiglu_quant_q8),
    entry<451>(&launch_quantize_q8_relu2),
    // Speech towers.
    entry<328>(&launch_whisper_dec_attn),
    entry<329>(&launch_whisper_embed_pos),
    entry<330>(&launch_whisper_qkv_split),
    entry<331>(&launch_whisper_kv_append),
    entry<332>(&launch_whisper_ln_f16),
    entry<333>(&launch_whisper_res_ln_f16),
    entry<334>(&launch_whisper_bias_gelu_f16),
    entry<335>(&launch_gs_bias_silu_f16),
    entry<336>(&launch_gs_bias_glu),
    entry<337>(&launch_gs_dwconv_bn_silu_f16),
    entry<338>(&launch_gs_conf_attn),
    entry<339>(&launch_gs_bias_softmax_f16),
    entry<340>(&launch_gs_res_ln_f16),
    entry<341>(&launch_gs_post_ln_f16),
    entry<344>(&launch_whisper_ts_rules),
    entry<369>(&launch_whisper_xattn_probs),
    entry<388>(&launch_whisper_enc_qkv_split),
    entry<389>(&launch_whisper_kv_store),
    entry<405>(&launch_whisper_kv_store_slots),
    any_entry(372, &not_supported_stub),
    any_entry(373, &not_supported_stub),
    any_entry(377, &not_supported_stub),
    entry<411>(&set_f16_mmaf),
    any_entry(432, &not_supported_stub),
    any_entry(433, &not_supported_stub),
    entry<434>(&launch_topk_rows),
    entry<435>(&launch_sample_rows_t),
    entry<436>(&launch_sample_rows_p),
    entry<459>(&launch_dflash_conv),
    entry<460>(&launch_dflash_cand_ids),
    entry<461>(&launch_dflash_select),
    entry<464>(&launch_dflash_chain_picks),
    any_entry(465, &not_supported_stub),
    any_entry(466, &not_supported_stub),
    any_entry(467, &not_supported_stub),
    any_entry(468, &not_supported_stub),
    entry<469>(&launch_dflash_cond_append),
    entry<470>(&launch_dflash_select_rs),
    entry<471>(&launch_dflash_rs_resolve),
    any_entry(478, &noop_launcher),
    entry<479>(&launch_kv_gather_blocks),
    entry<480>(&launch_kv_scatter_blocks),
    // Mixture-of-experts routing, alignment and combine.
    entry<10>(&launch_moe_topk),
    entry<30>(&launch_moe_topk_batch),
    entry<31>(&launch_moe_ids_mark),
    entry<35>(&launch_moe_align),
    entry<92>(&launch_moe_slot_combine),
    entry<103>(&launch_shexp_gate_add),
    entry<147>(&launch_moe_align_bm),
    entry<155>(&launch_moe_combine_rmsnorm_quant_q8),
    entry<166>(&launch_moe_slot_combine_bf16),
    entry<230>(&launch_moe_head),
    entry<231>(&launch_moe_topk_scaled),
    entry<232>(&launch_moe_tail),
    entry<235>(&launch_q8_0_moe_gate_up_mt_geglu),
    entry<236>(&launch_q8_0_moe_down_mt),
    entry<237>(&launch_moe_slot_sum),
    entry<241>(&launch_moe_uniq_hist),
    entry<305>(&launch_moe_topk_sigmoid_batch),
    entry<381>(&launch_moe_topk_softmax_all),
    entry<420>(&launch_moe_topk_sigmoid_batch_sh),
    // Q8_0 expert products.
    entry<101>(&launch_q8_0_moe_gate_up_dp4a),
    entry<102>(&launch_q8_0_moe_down_dp4a),
    entry<104>(&launch_q8_0_moe_gate_up_sorted),
    entry<105>(&launch_q8_0_moe_down_sorted),
    entry<106>(&launch_q8_0_moe_gate_up_mma),
    entry<107>(&launch_q8_0_moe_down_mma),
    entry<220>(&launch_q8_0_moe_gate_up_geglu),
    entry<222>(&launch_q8_0_moe_gate_up_mma_geglu),
    entry<228>(&launch_q8_0_moe_gu_dec2_geglu),
    entry<229>(&launch_q8_0_moe_dn_dec2),
    entry<415>(&launch_q8_0_moe_up_relu2),
    entry<416>(&launch_q8_0_moe_up_relu2_sorted),
    entry<450>(&launch_q8_0_moe_up_relu2_dec2),
    entry<72>(&launch_q8_0_gemm_q8_any_m),
    // K-quant conversions and products.
    entry<2>(&launch_q8_0_dequant),
    entry<203>(&launch_kquant_dequant),
    entry<204>(&launch_kquant_repack),
    entry<205>(&launch_kquant_gemv),
    entry<206>(&launch_kquant_gather),
    entry<207>(&launch_kquant_dequant_rp),
    entry<210>(&launch_kquant_gemm_w4a8),
    entry<212>(&launch_kquant_gemm_dp4a),
    entry<213>(&launch_kquant_gemm_mma_ks),
    entry<214>(&launch_kquant_moe_gate_up),
    entry<215>(&launch_kquant_moe_down),
    entry<216>(&launch_kquant_moe_gate_up_mma),
    entry<217>(&launch_kquant_moe_down_mma),
    entry<218>(&launch_kquant_gemv_w4a8),
    entry<233>(&launch_kquant_gemv_w4a8_nc),
    entry<315>(&launch_kquant_gemm_w4a8_pipe),
    entry<316>(&launch_kquant_gemm_w4a8_pipe2),
    entry<319>(&launch_kquant_gemv_w4a8_multi),
    entry<324>(&launch_kquant_gemv_w4a8_glu),
};

KernelTable make_table() {
  KernelTable t{};
  t.size = kTableBytes;
  t.zero = 0;
  for (const auto& [slot, fn] : kEntries) t.slot(slot) = fn;
  add_recurrent_entries(t);
  add_fp8_entries(t);
  add_fp8_quant_entries(t);
  add_fp8_norm_entries(t);
  add_fp8_gemv_entries(t);
  add_fp8_product_entries(t);
  return t;
}

KernelTable g_table = make_table();
int g_table_filtered = 0;
std::atomic<int> g_f16_mmaf{1};

// Kernel groups that only some generations carry.
constexpr int kGroupA[] = {98,  99,  112, 113, 115, 118, 119, 122, 123, 125, 129, 133, 146, 148, 149, 283, 284, 285, 286,
                           287, 288, 289, 290, 291, 361, 363, 426, 427, 428, 429, 430, 472, 473, 474, 475, 476, 477};
constexpr int kGroupB[] = {397, 398, 403, 404, 407, 408, 409, 410, 414, 419, 422, 452, 453, 454, 455, 456, 457};
constexpr int kGroupC[] = {186, 187, 238, 239};
constexpr int kGroupD[] = {137, 138, 179, 180, 181, 183, 185, 244, 245, 251, 257, 258, 342, 346, 347, 348, 349};
constexpr int kGroupE[] = {235, 236, 254, 255, 256, 259, 260, 267, 268, 269, 310, 357, 360};
constexpr int kGroupF[] = {465, 466, 467, 468};
static_assert(std::size(kGroupA) == 37 && std::size(kGroupB) == 17 && std::size(kGroupC) == 4 &&
              std::size(kGroupD) == 17 && std::size(kGroupE) == 13 && std::size(kGroupF) == 4);

template <std::size_t N>
void empty_group(KernelTable& t, const int (&slots)[N]) {
  for (int s : slots) t.slot(s) = nullptr;
}

}  // namespace

void filter_kernel_table(KernelTable& t, int major, int minor) {
  bool at_least_89 = major > 8 || (major == 8 && minor >= 9);
  if (!(major == 12 && minor == 0)) empty_group(t, kGroupA);
  if (!at_least_89) empty_group(t, kGroupB);
  if (!(major == 10 && minor == 0)) empty_group(t, kGroupC);
  if (!at_least_89) empty_group(t, kGroupD);
  if (major < 9) empty_group(t, kGroupE);
  if (major != 10) empty_group(t, kGroupF);
}

const PackInfo* builtin_pack_info() { return &kInfo; }

const KernelTable* builtin_pack_kernels() {
  if (g_table_filtered == 0) {
    int device = 0, major = 0, minor = 0;
    platform::cuda::cuda_get_device(&device);
    platform::cuda::cuda_device_get_attribute(&major, platform::cuda::kAttrComputeCapabilityMajor, device);
    platform::cuda::cuda_device_get_attribute(&minor, platform::cuda::kAttrComputeCapabilityMinor, device);
    filter_kernel_table(g_table, major, minor);
    g_table_filtered = 1;
  }
  return &g_table;
}

KernelTable builtin_table_unfiltered() { return make_table(); }

void reset_builtin_table_for_testing() {
  g_table = make_table();
  g_table_filtered = 0;
  reset_fp8_caches_for_testing();
}

int f16_mmaf_switch() { return g_f16_mmaf.load(std::memory_order_relaxed); }

int not_supported_stub() { return platform::cuda::cudaErrorNotSupported; }
int noop_launcher() { return 0; }
int set_f16_mmaf(std::int32_t flag) {
  g_f16_mmaf.store(flag != 0 ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

}  // namespace quillet::packs::cuda
