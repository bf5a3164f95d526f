// The recurrent-state launchers' places in the built-in kernel table and the
// reset of their cached switches (tests).
#include <utility>

#include "packs/cuda/abi.hpp"
#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/recurrent_state.hpp"
#include "packs/cuda/signatures.hpp"

namespace quillet::packs::cuda {

namespace {

// A launcher placed in slot s must have the slot's signature exactly.
template <int Slot>
std::pair<int, AnyLauncher> entry(typename SlotSignature<Slot>::Fn fn) {
  return {Slot, reinterpret_cast<AnyLauncher>(fn)};
}

}  // namespace

void add_recurrent_entries(KernelTable& t) {
  static const std::pair<int, AnyLauncher> kRecurrent[] = {
      entry<42>(&launch_gated_delta_step_f32),
      entry<43>(&launch_causal_conv1d_silu),
      entry<44>(&launch_delta_gate),
      entry<45>(&launch_gated_rmsnorm),
      entry<46>(&launch_deltanet_split_qkv),
      entry<51>(&launch_conv_step),
      entry<57>(&launch_deltanet_alpha_beta_gate),
      entry<61>(&launch_gated_delta_step_state2),
      entry<69>(&launch_gated_delta_step_slots),
      entry<70>(&launch_conv_step_slots),
      entry<73>(&launch_deltanet_split_gqa_norm),
      entry<74>(&launch_gated_delta_recurrent_v2),
      entry<76>(&launch_conv_ext_build_slots),
      entry<77>(&launch_conv_chunk_ext),
      entry<78>(&launch_state_restore_slots),
      entry<79>(&launch_conv_commit_slots),
      entry<88>(&launch_gated_delta_chunked),
      entry<165>(&launch_delta_gate_ab),
      entry<258>(&launch_gated_rmsnorm_e4m3),
      entry<262>(&launch_causal_conv1d_silu_qkv),
      entry<263>(&launch_causal_conv1d_silu_qkv_b16),
      entry<264>(&launch_gated_delta_chunked_vb16),
      entry<321>(&launch_gated_delta_recurrent_v2_packed),
      entry<323>(&launch_gated_delta_chunked_rs_vl),
      entry<342>(&launch_gated_rmsnorm_e4m3_row),
      entry<350>(&launch_conv_win_store_vl),
      entry<400>(&launch_mamba_conv_step),
      entry<401>(&launch_mamba2_scan_seq),
      entry<402>(&launch_mamba_rmsnorm_gated_g),
      entry<406>(&launch_mamba_conv_seq),
      entry<412>(&launch_mamba_conv_step_batch),
      entry<413>(&launch_mamba2_scan_step_batch),
      entry<417>(&launch_mamba2_scan_seq_snap),
      entry<437>(&launch_gated_delta_recurrent_v2f),
      entry<438>(&launch_conv_step_slots_s),
      entry<439>(&launch_gated_rmsnorm_s),
      entry<440>(&launch_gated_delta_recurrent_v2f_g),
      entry<441>(&launch_causal_conv1d_silu_qkv_vl),
      entry<443>(&launch_mamba2_scan_seq_f16),
      entry<444>(&launch_mamba2_scan_seq_snap_f16),
      entry<445>(&launch_mamba2_scan_step_batch_f16),
      entry<446>(&launch_ssm_state_widen),
      entry<447>(&launch_ssm_state_narrow),
      entry<448>(&launch_causal_conv1d_silu_qkv_vl_qkc),
      entry<449>(&launch_gated_delta_chunked_rs_vl_qkc),
      entry<462>(&launch_gated_delta_verify_hold),
      entry<463>(&launch_gated_delta_commit_walk),
  };
  for (const auto& [slot, fn] : kRecurrent) t.slot(slot) = fn;
}

void reset_recurrent_caches_for_testing() {
  reset_conv_caches_for_testing();
  reset_gate_caches_for_testing();
  reset_dnc_caches_for_testing();
  reset_mamba_caches_for_testing();
  reset_dn_state_precision();
}

}  // namespace quillet::packs::cuda
