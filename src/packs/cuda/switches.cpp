#include "packs/cuda/switches.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/env.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

struct Ring {
  char slots[16][128];
  std::uint32_t counter = 0;
};
thread_local Ring t_ring;

// Cached values: -1 (or 0 where 0 is no valid result) means not yet computed.
std::atomic<int> g_pdl_disabled{-1};
std::atomic<int> g_norm_threads{0};
std::atomic<int> g_wide_mode{-1};  // 0 fixed, 1 auto
std::atomic<int> g_wide_fixed{0};
std::atomic<int> g_wide_nsm{0};
std::atomic<int> g_wide_ws_mode{-1};
std::atomic<int> g_wide_ws_fixed{0};
std::atomic<int> g_wide_ws_nsm{0};
std::atomic<int> g_glu2{-1};
std::atomic<int> g_cc_major{-1};
std::atomic<int> g_cc_minor{-1};
std::atomic<int> g_sm_count{-1};
std::atomic<int> g_smem_sm{-1};
std::atomic<int> g_smem_optin{-1};
std::atomic<int> g_pdl_capable{-1};

int device_attribute(int attribute) {
  int device = 0, value = 0;
  rt::cuda_get_device(&device);
  rt::cuda_device_get_attribute(&value, attribute, device);
  return value;  // a failed query leaves the 0 it started with
}

int cached_attribute(std::atomic<int>& cache, int attribute) {
  int v = cache.load(std::memory_order_relaxed);
  if (v < 0) {
    v = device_attribute(attribute);
    cache.store(v, std::memory_order_relaxed);
  }
  return v;
}

bool is_one_of(int v, std::initializer_list<int> allowed) {
  for (int a : allowed)
    if (v == a) return true;
  return false;
}

int sm_or_128() {
  int nsm = device_attribute(rt::kAttrMultiprocessorCount);
  return nsm < 1 ? 128 : nsm;
}

std::uint32_t wide_pick(int mode, int fixed, int nsm, std::uint32_t rows) {
  if (mode == 0) return static_cast<std::uint32_t>(fixed);
  auto n = static_cast<std::uint32_t>(nsm);
  if (rows <= n) return 1024;
  if (rows <= 2 * n) return 512;
  return 256;
}

}  // namespace

const char* read_env_switch(const char* name) {
  char* slot = t_ring.slots[t_ring.counter % 16];
  ++t_ring.counter;
  auto value = common::env::get(name);
  if (!value || value->empty() || value->size() >= 128) return nullptr;
  std::memcpy(slot, value->data(), value->size());
  slot[value->size()] = '\0';
  return slot;
}

bool switch_present(const char* name) { return read_env_switch(name) != nullptr; }

bool switch_not_zero(const char* name) {
  const char* v = read_env_switch(name);
  return v != nullptr && std::strcmp(v, "0") != 0;
}

char switch_first_char(const char* name) {
  const char* v = read_env_switch(name);
  return v ? v[0] : '\0';
}

int switch_number(const char* name, int unset_value) {
  const char* v = read_env_switch(name);
  return v ? std::atoi(v) : unset_value;
}

bool pdl_disabled() {
  int v = g_pdl_disabled.load(std::memory_order_acquire);
  if (v < 0) {
    v = switch_present("QUILLET_NO_PDL") ? 1 : 0;
    g_pdl_disabled.store(v, std::memory_order_release);
  }
  return v == 1;
}

std::uint32_t norm_threads() {
  int v = g_norm_threads.load(std::memory_order_relaxed);
  if (v == 0) {
    const char* s = read_env_switch("QUILLET_NORM_NTH");
    v = 1024;
    if (s != nullptr) {
      int n = std::atoi(s);
      if (is_one_of(n, {128, 256, 512})) v = n;
    }
    g_norm_threads.store(v, std::memory_order_relaxed);
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t wide_norm_threads(std::uint32_t rows) {
  if (g_wide_mode.load(std::memory_order_acquire) < 0) {
    const char* s = read_env_switch("QUILLET_NORM_WIDE_NTH");
    int mode = 0, fixed = 256, nsm = 0;
    if (s != nullptr && (s[0] == 'A' || s[0] == 'a')) {
      mode = 1;
      nsm = sm_or_128();
    } else if (s != nullptr) {
      int n = std::atoi(s);
      fixed = is_one_of(n, {128, 256, 512, 1024}) ? n : 256;
    }
    if (s != nullptr)
      std::fprintf(stderr, "[widenth] mode=%s fixed=%u nsm=%u\n", mode ? "auto" : "fixed",
                   static_cast<unsigned>(fixed), static_cast<unsigned>(nsm));
    g_wide_fixed.store(fixed);
    g_wide_nsm.store(nsm);
    g_wide_mode.store(mode, std::memory_order_release);
  }
  return wide_pick(g_wide_mode.load(), g_wide_fixed.load(), g_wide_nsm.load(), rows);
}

std::uint32_t wide_norm_threads_ws(std::uint32_t rows) {
  if (g_wide_ws_mode.load(std::memory_order_acquire) < 0) {
    const char* s = read_env_switch("QUILLET_NORM_WIDE_NTH");
    int mode = 1, fixed = 256, nsm = 0;
    if (s != nullptr && s[0] != 'A' && s[0] != 'a') {
      mode = 0;
      int n = std::atoi(s);
      fixed = is_one_of(n, {128, 256, 512, 1024}) ? n : 256;
    } else {
      nsm = sm_or_128();
    }
    std::fprintf(stderr, "[widenth-ws] mode=%s fixed=%u nsm=%u\n", mode ? "auto" : "fixed",
                 static_cast<unsigned>(fixed), static_cast<unsigned>(nsm));
    g_wide_ws_fixed.store(fixed);
    g_wide_ws_nsm.store(nsm);
    g_wide_ws_mode.store(mode, std::memory_order_release);
  }
  return wide_pick(g_wide_ws_mode.load(), g_wide_ws_fixed.load(), g_wide_ws_nsm.load(), rows);
}

bool glu2_fuse_enabled() {
  int v = g_glu2.load(std::memory_order_acquire);
  if (v < 0) {
    const char* s = read_env_switch("QUILLET_GLU2_FUSE");
    if (s != nullptr && s[0] == '0') {
      v = 0;
    } else {
      int major = device_attribute(rt::kAttrComputeCapabilityMajor);
      v = major >= 9 ? 1 : 0;
      if (s != nullptr)
        std::fprintf(stderr, "[glu2fuse] %s (cc major %d)\n", v ? "ON" : "off (needs sm_90+)", major);
    }
    g_glu2.store(v, std::memory_order_release);
  }
  return v == 1;
}

int device_cc_major() { return cached_attribute(g_cc_major, rt::kAttrComputeCapabilityMajor); }
int device_cc_minor() { return cached_attribute(g_cc_minor, rt::kAttrComputeCapabilityMinor); }
int device_sm_count() { return cached_attribute(g_sm_count, rt::kAttrMultiprocessorCount); }
int device_smem_per_sm() { return cached_attribute(g_smem_sm, rt::kAttrMaxSharedMemoryPerMultiprocessor); }
int device_smem_optin() { return cached_attribute(g_smem_optin, rt::kAttrMaxSharedMemoryPerBlockOptin); }

int pdl_capable_state() { return g_pdl_capable.load(std::memory_order_relaxed); }

bool pdl_capable() {
  int v = g_pdl_capable.load(std::memory_order_relaxed);
  if (v < 0) {
    v = device_attribute(rt::kAttrComputeCapabilityMajor) >= 9 ? 1 : 0;
    g_pdl_capable.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

namespace {
std::atomic<CachedSwitch*> g_switch_list{nullptr};
}  // namespace

int CachedSwitch::value() {
  if (state_.load(std::memory_order_acquire) == 1) return value_.load(std::memory_order_relaxed);
  int v = 0;
  switch (form_) {
    case Form::Presence: v = switch_present(name_) ? 1 : 0; break;
    case Form::NotZero: v = switch_not_zero(name_) ? 1 : 0; break;
    case Form::FirstChar: v = static_cast<unsigned char>(switch_first_char(name_)); break;
    case Form::Number: v = switch_number(name_, unset_); break;
  }
  // Concurrent first reads compute the same value; only one links the switch.
  int expected = 0;
  value_.store(v, std::memory_order_relaxed);
  if (state_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    next_ = g_switch_list.load(std::memory_order_relaxed);
    while (!g_switch_list.compare_exchange_weak(next_, this, std::memory_order_acq_rel)) {
    }
    state_.store(1, std::memory_order_release);
  }
  return v;
}

void reset_pack_caches_for_testing() {
  for (CachedSwitch* s = g_switch_list.exchange(nullptr); s != nullptr;) {
    CachedSwitch* next = s->next_;
    s->state_.store(0);
    s->next_ = nullptr;
    s = next;
  }
  for (auto* a : {&g_pdl_disabled, &g_wide_mode, &g_wide_ws_mode, &g_glu2, &g_cc_major, &g_cc_minor, &g_sm_count,
                  &g_smem_sm, &g_smem_optin, &g_pdl_capable})
    a->store(-1);
  g_norm_threads.store(0);
}

}  // namespace quillet::packs::cuda
