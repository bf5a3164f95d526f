#pragma once
// Test helper of the launcher families: a fresh simulated device with a
// chosen profile, one stream, device buffers filled from host vectors, and a
// typed call of the built-in launcher of a slot.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "packs/cuda/attention_switches.hpp"
#include "packs/cuda/builtin.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/recurrent_state.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/signatures.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/control.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda::test {

namespace rt = platform::cuda;

inline rt::DeviceProfile profile(int major = 8, int minor = 6, int sms = 82) {
  rt::DeviceProfile p;
  p.cc_major = major;
  p.cc_minor = minor;
  p.sm_count = sms;
  return p;
}

inline void use_device(const rt::DeviceProfile& p) {
  rt::reset_device_state();
  rt::set_device_profile(p);
  reset_recurrent_caches_for_testing();
  reset_pack_caches_for_testing();
  reset_builtin_table_for_testing();
  reset_norm_caches_for_testing();
  reset_sampling_caches_for_testing();
  reset_elementwise_caches_for_testing();
  reset_rows3_caches_for_testing();
  reset_attention_caches_for_testing();
  reset_matmul_caches_for_testing();
  reset_moe_caches_for_testing();
  reset_kquant_caches_for_testing();
  reset_moe_kquant_caches_for_testing();
  reset_moe_q8_caches_for_testing();
  reset_fp8_product_caches_for_testing();
}
inline void use_device(int major = 8, int minor = 6, int sms = 82) { use_device(profile(major, minor, sms)); }

class Device {
 public:
  explicit Device(int major = 8, int minor = 6, int sms = 82) : Device(profile(major, minor, sms)) {}
  explicit Device(const rt::DeviceProfile& p) {
    use_device(p);
    rt::cu_init(0);
    rt::cu_device_primary_ctx_retain(&ctx_, 0);
    rt::cu_ctx_set_current(ctx_);
    rt::cu_stream_create(&stream_, rt::kStreamNonBlocking);
  }
  ~Device() { rt::reset_device_state(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  rt::Stream* stream() const { return stream_; }

  DevPtr alloc_bytes(std::uint64_t bytes) {
    rt::DevicePtr p = 0;
    rt::cu_mem_alloc_async(&p, bytes == 0 ? 16 : bytes, stream_);
    return p;
  }
  template <class T>
  DevPtr upload(const std::vector<T>& host) {
    DevPtr p = alloc_bytes(host.size() * sizeof(T));
    if (!host.empty()) rt::cu_memcpy_htod_async(p, host.data(), host.size() * sizeof(T), stream_);
    return p;
  }
  template <class T>
  std::vector<T> download(DevPtr p, std::uint64_t count) {
    std::vector<T> out(count);
    if (count != 0) rt::cu_memcpy_dtoh_async(out.data(), p, count * sizeof(T), stream_);
    rt::cu_stream_synchronize(stream_);
    return out;
  }
  void sync() { rt::cu_stream_synchronize(stream_); }

  // The built-in launcher of `Slot`, called with `args` and this stream.
  template <int Slot, class... A>
  int call(A... args) {
    auto fn = reinterpret_cast<typename SlotSignature<Slot>::Fn>(builtin_pack_kernels()->slot(Slot));
    return fn(args..., stream_);
  }

 private:
  rt::Context* ctx_ = nullptr;
  rt::Stream* stream_ = nullptr;
};

inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Kernel names of the launches logged since the last call.
inline std::vector<std::string> launched_kernels() {
  std::vector<std::string> names;
  for (const auto& r : rt::take_launch_records()) names.push_back(r.kernel);
  return names;
}

}  // namespace quillet::packs::cuda::test
