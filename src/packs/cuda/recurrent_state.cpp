#include "packs/cuda/recurrent_state.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "common/env.hpp"

namespace quillet::packs::cuda {

std::string_view dn_state_precision_name(DnStatePrecision p) {
  switch (p) {
    case DnStatePrecision::F32: return "f32";
    case DnStatePrecision::Bf16: return "bf16";
    case DnStatePrecision::F16: return "f16";
    case DnStatePrecision::E4m3: return "e4m3";
  }
  return "f32";
}

namespace {

// On, off, or the refusal text.
std::expected<bool, std::string> read_switch(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || value->empty()) return false;
  bool digits = value->size() <= 18;
  bool nonzero = false;
  for (char c : *value) {
    if (c < '0' || c > '9') digits = false;
    if (c != '0') nonzero = true;
  }
  if (!digits) {
    std::string shown = value->size() > 40 ? value->substr(0, 40) + "..." : *value;
    return std::unexpected(std::string(name) + " = \"" + shown +
                           "\" is not understood: set it to 1 to store DeltaNet states in that format, or to 0 "
                           "(or leave it unset) to keep the default.");
  }
  return nonzero;
}

std::mutex g_mu;
std::optional<std::expected<DnStatePrecision, std::string>> g_resolved;
std::atomic<bool> g_ready{false};  // launches read the value without the lock

}  // namespace

std::expected<DnStatePrecision, std::string> parse_dn_state_precision(const EnvLookup& lookup) {
  // Every switch is checked, so a bad value is reported even when a switch of
  // higher precedence is on.
  auto f8 = read_switch(lookup, "QUILLET_DN_STATE_F8");
  auto f16 = read_switch(lookup, "QUILLET_DN_STATE_F16");
  auto bf16 = read_switch(lookup, "QUILLET_DN_STATE_BF16");
  for (const auto* r : {&f8, &f16, &bf16})
    if (!r->has_value()) return std::unexpected(r->error());
  if (*f8) return DnStatePrecision::E4m3;
  if (*f16) return DnStatePrecision::F16;
  if (*bf16) return DnStatePrecision::Bf16;
  return DnStatePrecision::F32;
}

const std::expected<DnStatePrecision, std::string>& dn_state_precision() {
  if (g_ready.load(std::memory_order_acquire)) return *g_resolved;
  std::lock_guard lk(g_mu);
  if (!g_resolved) g_resolved = parse_dn_state_precision([](std::string_view n) { return common::env::get(n); });
  g_ready.store(true, std::memory_order_release);
  return *g_resolved;
}

void reset_dn_state_precision() {
  std::lock_guard lk(g_mu);
  g_ready.store(false, std::memory_order_release);
  g_resolved.reset();
}

}  // namespace quillet::packs::cuda
