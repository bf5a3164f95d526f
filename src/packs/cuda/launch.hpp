#pragma once
// Typed kernels and the launch routine shared by the pack's launchers.
//
// A kernel is declared once with its parameter types and registered with the
// device layer under its identifier (name, static shared memory, launch bound,
// host body). launch_pdl starts it with programmatic stream serialization on
// compute capability 9 and later unless QUILLET_NO_PDL is set, else with a
// plain launch; launch_plain always makes a plain launch. Neither reports an
// error: a refused launch leaves it pending for the launcher's
// cuda_get_last_error, which the launcher returns as its status.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "packs/cuda/abi.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/control.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

using platform::cuda::BlockRange;
using platform::cuda::Dim3;

template <class... Params>
struct Kernel {
  platform::cuda::KernelHandle handle = nullptr;
};

// Registers a kernel; call once (a function-local static) per kernel instance.
template <class... Params>
Kernel<Params...> make_kernel(const char* id, std::uint32_t static_smem, std::uint32_t launch_bound,
                              void (*body)(const BlockRange&, Params...)) {
  return Kernel<Params...>{platform::cuda::register_kernel(id, static_smem, launch_bound, body)};
}

// A kernel registered once per (identifier, body), e.g.
// named_kernel<"k0061<f16,f32,f32>", &body>(); one identifier must always come
// with the same body (the instance is the kernel's attribute record).
template <std::size_t N>
struct KernelName {
  char text[N];
  constexpr KernelName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};
template <KernelName Name, auto Body, std::uint32_t StaticSmem = 0, std::uint32_t Bound = 0>
const auto& named_kernel() {
  static const auto k = make_kernel(Name.text, StaticSmem, Bound, Body);
  return k;
}

template <class... Params>
void launch_plain(const Kernel<Params...>& k, Dim3 grid, Dim3 block, std::uint32_t dynamic_smem,
                  StreamHandle stream, std::type_identity_t<Params>... args) {
  void* argv[sizeof...(Params) + 1] = {static_cast<void*>(&args)...};
  platform::cuda::cuda_launch_kernel(k.handle, grid, block, argv, dynamic_smem, stream);
}

template <class... Params>
void launch_pdl(const Kernel<Params...>& k, Dim3 grid, Dim3 block, std::uint32_t dynamic_smem,
                StreamHandle stream, std::type_identity_t<Params>... args) {
  void* argv[sizeof...(Params) + 1] = {static_cast<void*>(&args)...};
  if (!pdl_disabled() && pdl_capable()) {
    platform::cuda::LaunchAttribute attr{platform::cuda::kLaunchAttrProgrammaticStreamSerialization, 1};
    platform::cuda::LaunchConfig cfg;
    cfg.grid = grid;
    cfg.block = block;
    cfg.dynamic_smem = dynamic_smem;
    cfg.stream = stream;
    cfg.attrs = &attr;
    cfg.num_attrs = 1;
    platform::cuda::cuda_launch_kernel_ex(cfg, k.handle, argv);
    return;
  }
  platform::cuda::cuda_launch_kernel(k.handle, grid, block, argv, dynamic_smem, stream);
}

// Debug builds check that every range a kernel will touch lies inside one
// live device allocation; a range outside makes the stream's context report
// an illegal address from its next synchronizing call (as a faulting kernel
// does) and the launch is skipped. Release builds check nothing.
struct AccessRange {
  DevPtr ptr;
  std::uint64_t bytes;
};
inline bool debug_check_access(StreamHandle stream, std::initializer_list<AccessRange> ranges) {
#ifdef NDEBUG
  (void)stream, (void)ranges;
  return true;
#else
  for (const auto& r : ranges) {
    if (r.bytes != 0 && !platform::cuda::is_device_range(r.ptr, r.bytes)) {
      platform::cuda::report_illegal_address(stream);
      return false;
    }
  }
  return true;
#endif
}

// Process-wide scratch of a launcher: allocated with cuda_malloc and cleared
// on first need, kept for the process. Never allocated while the stream
// captures a graph; a failed allocation clears the pending runtime error.
// Null means "take the fallback path".
struct ProcessScratch {
  std::atomic<void*> ptr{nullptr};
  std::atomic<std::uint64_t> bytes{0};
};
inline void* acquire_scratch(ProcessScratch& scratch, std::uint64_t bytes, StreamHandle stream) {
  void* have = scratch.ptr.load(std::memory_order_acquire);
  // A buffer that is no longer a live allocation (the device layer was reset
  // under a running process) is forgotten, never reused.
  if (have != nullptr &&
      !platform::cuda::is_device_range(reinterpret_cast<platform::cuda::DevicePtr>(have), scratch.bytes.load())) {
    scratch.ptr.store(nullptr);
    scratch.bytes.store(0);
    have = nullptr;
  }
  if (have != nullptr && scratch.bytes.load() >= bytes) return have;
  platform::cuda::CaptureStatus st = platform::cuda::CaptureStatus::None;
  platform::cuda::cuda_stream_is_capturing(stream, &st);
  if (st != platform::cuda::CaptureStatus::None) return have != nullptr && scratch.bytes.load() >= bytes ? have : nullptr;
  void* fresh = nullptr;
  if (platform::cuda::cuda_malloc(&fresh, bytes) != platform::cuda::cudaSuccess || fresh == nullptr) {
    (void)platform::cuda::cuda_get_last_error();
    return nullptr;
  }
  platform::cuda::cuda_memset(fresh, 0, bytes);
  if (have != nullptr) platform::cuda::cuda_free(have);
  scratch.bytes.store(bytes);
  scratch.ptr.store(fresh, std::memory_order_release);
  return fresh;
}

// Growing dynamic shared-memory limit of one kernel: raises attribute 8 when
// a launch needs more than any earlier one (and more than `floor`, 48 KiB for
// most families). False when the raise failed.
struct SmemLimit {
  std::atomic<std::uint32_t> raised{0};
};
inline bool ensure_dynamic_smem(SmemLimit& limit, platform::cuda::KernelHandle kernel, std::uint32_t bytes,
                                std::uint32_t floor = 49152) {
  if (bytes <= floor || bytes <= limit.raised.load()) return true;
  if (platform::cuda::cuda_func_set_attribute(kernel, platform::cuda::kFuncAttrMaxDynamicSharedMemorySize,
                                              static_cast<int>(bytes)) != platform::cuda::cudaSuccess)
    return false;
  limit.raised.store(bytes);
  return true;
}

// A dynamic shared-memory limit raised once per process whose result is
// kept: every later call returns the first raise's result (a failure is
// reported on every call without launching).
class KeptSmemRaise {
 public:
  int raise(platform::cuda::KernelHandle kernel, std::uint32_t bytes) {
    int r = result_.load(std::memory_order_acquire);
    if (r >= 0) return r;
    std::lock_guard lk(mu_);
    r = result_.load(std::memory_order_relaxed);
    if (r < 0) {
      r = platform::cuda::cuda_func_set_attribute(kernel, platform::cuda::kFuncAttrMaxDynamicSharedMemorySize,
                                                  static_cast<int>(bytes));
      if (r != 0) (void)platform::cuda::cuda_get_last_error();  // reported by the caller, not left pending
      result_.store(r, std::memory_order_release);
    }
    return r;
  }
  void forget() { result_.store(-1); }  // tests only

 private:
  std::mutex mu_;
  std::atomic<int> result_{-1};
};

// Element-wise geometry: 256 threads a block, (n + 255) >> 8 blocks in 32 bits.
inline Dim3 elementwise_grid(std::uint32_t n) { return Dim3{(n + 255u) >> 8, 1, 1}; }
inline constexpr Dim3 kBlock256{256, 1, 1};

}  // namespace quillet::packs::cuda
