#pragma once
// Control surface of the host device layer: the simulated device profile,
// fault injection per entry point, the launch log and allocation statistics.
// Tests drive these through the API; a process can also set the profile from
// environment variables (see env_profile.hpp), never named QUILLET_*.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cuda/types.hpp"

namespace quillet::platform::cuda {

struct DeviceProfile {
  std::string name = "Quillet Host GPU";
  int cc_major = 8;
  int cc_minor = 6;
  int sm_count = 82;
  std::uint32_t smem_per_sm = 102400;          // bytes
  std::uint32_t smem_per_block_optin = 101376;  // bytes a kernel may opt into
  std::uint64_t total_memory = 24ull << 30;
  std::uint64_t other_process_used = 0;  // memory held by other programs
  bool pools_supported = true;
};

// Replaces the device list. Only valid while no context, stream or allocation
// of the old devices is alive (tests set it first, or after reset_device_state).
void set_device_profiles(std::vector<DeviceProfile> profiles);
void set_device_profile(const DeviceProfile& profile);  // one device
std::vector<DeviceProfile> device_profiles();
// Changes memory used by other processes on a live device (VRAM gate tests).
void set_other_process_used(int device, std::uint64_t bytes);

// Frees every allocation, stream, event, graph and context, clears faults,
// last errors of the calling thread and the launch log, and restores the
// default single-device profile. Test-only; no other thread may use the layer.
void reset_device_state();

// Entry points that can be made to fail.
enum class Api : int {
  Init, DeviceGet, DeviceGetCount, DeviceGetName, DeviceGetAttribute, PrimaryCtxRetain, CtxGetCurrent,
  CtxSetCurrent, CtxGetStreamPriorityRange, StreamCreate, StreamCreateWithPriority, StreamSynchronize,
  StreamWaitEvent, EventCreate, EventRecord, MemAlloc, MemFree, MemAllocAsync, MemFreeAsync, MemsetD8Async,
  MemcpyHtoDAsync, MemcpyDtoHAsync, MemcpyDtoDAsync, MemcpyPeerAsync, MemGetInfo, MemHostAlloc,
  MemHostRegister, DeviceGetMemPool, MemPoolGetAttribute, MemPoolTrimTo, GetErrorString, GraphInstantiate,
  GraphLaunch, LaunchKernel, FuncSetAttribute, Malloc, MallocAsync, RtGetDevice, RtDeviceGetAttribute,
  kCount,
};

enum class FaultMode { Next, Nth, Always };

// Arms a fault: the next call, the nth call from now (1 = next), or every call
// of `api` returns `code` instead of doing its work.
void inject_fault(Api api, int code, FaultMode mode = FaultMode::Next, std::uint32_t nth = 1);
void clear_faults();

struct LaunchRecord {
  std::string kernel;
  Dim3 grid;
  Dim3 block;
  std::uint64_t dynamic_smem = 0;
  Stream* stream = nullptr;
  bool programmatic_serialization = false;  // launch attribute 6 set to 1
  bool captured = false;                    // recorded into a graph, not run
  int result = 0;
};

// The launch log is off until enabled; it keeps every launch attempt.
void set_launch_logging(bool on);
std::vector<LaunchRecord> take_launch_records();

struct MemoryStats {
  std::uint64_t live_allocations = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t total_allocations = 0;  // ever made
};
MemoryStats memory_stats();

// Size of a live device allocation that starts exactly at `ptr`.
std::optional<std::uint64_t> allocation_size(DevicePtr ptr);
// True when [ptr, ptr + bytes) lies inside one live device allocation.
bool is_device_range(DevicePtr ptr, std::uint64_t bytes);

// The buffer behind a tensor map: its base and the end of the allocation that
// holds the base when it was encoded (0: none). Kernel bodies that read
// through a map check each access against it: a map may describe more rows
// than its buffer has.
struct TensorMapBounds {
  DevicePtr base = 0, end = 0;
  bool covers(DevicePtr ptr, std::uint64_t bytes) const {
    return end != 0 && ptr >= base && ptr <= end && bytes <= end - ptr;
  }
};
TensorMapBounds tensor_map_bounds(const TensorMap& map);

// Kernel bodies call this when an access would leave its allocation; the
// stream's context then reports CUDA_ERROR_ILLEGAL_ADDRESS from its next
// synchronizing call, as a faulting kernel does on hardware.
void report_illegal_address(Stream* stream);

// Worker threads that run kernel blocks (default: hardware concurrency).
void set_worker_threads(unsigned count);
unsigned worker_threads();

}  // namespace quillet::platform::cuda
