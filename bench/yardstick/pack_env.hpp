#pragma once
// The benchmarks' handle on the host device layer: a context, one stream,
// uploads and typed calls of the built-in pack's launchers.
#include <cstdint>
#include <vector>

#include "packs/cuda/builtin.hpp"
#include "packs/cuda/signatures.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::bench {

struct PackEnv {
  platform::cuda::Context* ctx = nullptr;
  platform::cuda::Stream* stream = nullptr;
  PackEnv() {
    platform::cuda::cu_init(0);
    platform::cuda::cu_device_primary_ctx_retain(&ctx, 0);
    platform::cuda::cu_ctx_set_current(ctx);
    platform::cuda::cu_stream_create(&stream, platform::cuda::kStreamNonBlocking);
  }
  // `bytes` of device memory, zeroed.
  platform::cuda::DevicePtr alloc(std::uint64_t bytes) {
    platform::cuda::DevicePtr p = 0;
    platform::cuda::cu_mem_alloc_async(&p, bytes, stream);
    platform::cuda::cu_memset_d8_async(p, 0, bytes, stream);
    return p;
  }
  void free(platform::cuda::DevicePtr p) { platform::cuda::cu_mem_free_async(p, stream); }
  template <class T>
  platform::cuda::DevicePtr upload(const std::vector<T>& v) {
    platform::cuda::DevicePtr p = 0;
    platform::cuda::cu_mem_alloc_async(&p, v.size() * sizeof(T), stream);
    platform::cuda::cu_memcpy_htod_async(p, v.data(), v.size() * sizeof(T), stream);
    platform::cuda::cu_stream_synchronize(stream);
    return p;
  }
  template <int Slot, class... A>
  int call(A... args) {
    auto fn = reinterpret_cast<typename packs::cuda::SlotSignature<Slot>::Fn>(
        packs::cuda::builtin_pack_kernels()->slot(Slot));
    return fn(args..., stream);
  }
  void sync() { platform::cuda::cu_stream_synchronize(stream); }
};

// One per benchmark program.
inline PackEnv& pack_env() {
  static PackEnv e;
  return e;
}

}  // namespace quillet::bench
