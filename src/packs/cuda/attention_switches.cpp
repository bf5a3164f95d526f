#include "packs/cuda/attention_switches.hpp"

#include <cstdlib>

#include "common/env.hpp"
#include "packs/cuda/switches.hpp"

namespace quillet::packs::cuda {

namespace {

using Form = CachedSwitch::Form;
CachedSwitch g_no_lagd{"QUILLET_NO_LAGD", Form::Presence};
CachedSwitch g_lagd_f16{"QUILLET_LAGD_F16", Form::Presence};
CachedSwitch g_no_mma_pv{"QUILLET_NO_ATTN_MMA_PV", Form::Presence};
CachedSwitch g_pf6g_tk{"QUILLET_PF6G_TK", Form::Number, 160};
CachedSwitch g_g4_pf_fa{"QUILLET_G4_PF_FA", Form::Number, 0};
CachedSwitch g_nopad{"QUILLET_SPEC_FA_NOPAD", Form::Presence};
CachedSwitch g_no_kr{"QUILLET_NO_SPEC_KR", Form::Presence};
CachedSwitch g_no_spec_fa{"QUILLET_NO_SPEC_FA", Form::Presence};
CachedSwitch g_spec_fa{"QUILLET_SPEC_FA", Form::Presence};

std::atomic<int> g_spec_fa_enabled{-1};
std::atomic<int> g_fp8_mma{-1};

}  // namespace

bool lagd_enabled() { return !g_no_lagd.on(); }
bool lagd_f16() { return g_lagd_f16.on(); }
bool attn_mma_pv_enabled() { return !g_no_mma_pv.on(); }
std::uint32_t pf6g_tile_k() {
  const int v = g_pf6g_tk.value();
  return (v == 64 || v == 96 || v == 128) ? static_cast<std::uint32_t>(v) : 160u;
}
int g4_pf_fa_mode() { return g_g4_pf_fa.value(); }
bool spec_fa_nopad() { return g_nopad.on(); }
bool spec_kr_enabled() { return !g_no_kr.on(); }

bool env_flag_is_one(const char* name) {
  const auto v = common::env::get(name);
  return v.has_value() && !v->empty() && v->size() < 8 && (*v)[0] == '1';
}

bool spec_fa_enabled() {
  int v = g_spec_fa_enabled.load(std::memory_order_acquire);
  if (v < 0) {
    if (g_no_spec_fa.on()) {
      v = 0;
    } else if (g_spec_fa.on()) {
      v = 1;
    } else {
      v = device_cc_major() == 10 ? 1 : 0;
    }
    g_spec_fa_enabled.store(v, std::memory_order_release);
  }
  return v == 1;
}

bool fp8_mma_available() {
  int v = g_fp8_mma.load(std::memory_order_acquire);
  if (v < 0) {
    const int major = device_cc_major(), minor = device_cc_minor();
    v = (major > 8 || (major == 8 && minor >= 9)) ? 1 : 0;
    if (v == 0 && g_fp8_mma.exchange(v) != 0) {
      std::fprintf(stderr,
                   "[fp8-mma] sm_%d%d has no e4m3 mma \xE2\x80\x94 the QK8/P8 krs arms stay unelected (they would "
                   "store zeros)\n",
                   major, minor);
    }
    g_fp8_mma.store(v, std::memory_order_release);
  }
  return v == 1;
}

void reset_decode_attention_for_testing();
void reset_prefill_attention_for_testing();
void reset_spec_attention_for_testing();
void reset_vision_attention_for_testing();
void reset_whisper_for_testing();

void reset_attention_caches_for_testing() {
  g_spec_fa_enabled.store(-1);
  g_fp8_mma.store(-1);
  reset_decode_attention_for_testing();
  reset_prefill_attention_for_testing();
  reset_spec_attention_for_testing();
  reset_vision_attention_for_testing();
  reset_whisper_for_testing();
}

}  // namespace quillet::packs::cuda
