#pragma once
// Shared internals of the host device layer (not installed for callers).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cuda/control.hpp"
#include "platform/cuda/runtime.hpp"
#include "platform/cuda/types.hpp"

namespace quillet::platform::cuda {

struct KernelEntry {
  KernelDesc desc;
  std::uint32_t arg_bytes = 0;                // bound arguments, laid out with their alignment
  std::vector<std::uint32_t> arg_offsets;     // where each argument starts
  std::atomic<int> max_dynamic_smem{0};
  std::atomic<int> carveout{-1};
  // Measured nanoseconds per block (0 until the first run): sizes the chunks
  // a launch is split into and keeps small launches on the launching thread.
  std::atomic<float> block_ns{0.0f};
};

namespace detail {

// One operation recorded into a graph while a stream captures.
struct Node {
  enum class Kind { Kernel, Copy, Memset, Alloc, Free };
  Kind kind = Kind::Kernel;
  KernelHandle kernel = nullptr;
  Dim3 grid, block;
  std::uint64_t dynamic_smem = 0;
  bool programmatic = false;
  // Bound argument values at the kernel's argument offsets; the storage is
  // 64-byte aligned so that every argument is read at its own alignment.
  struct alignas(64) ArgChunk {
    std::byte bytes[64];
  };
  std::vector<ArgChunk> args;
  std::byte* arg_data() { return args.empty() ? nullptr : args.front().bytes; }
  const std::byte* arg_data() const { return args.empty() ? nullptr : args.front().bytes; }
  void* dst = nullptr;
  const void* src = nullptr;
  std::uint64_t bytes = 0;
  std::uint8_t value = 0;
};

struct OwnedAllocs {
  std::vector<DevicePtr> ptrs;
  ~OwnedAllocs();
};

struct CaptureState {
  Stream* origin = nullptr;
  std::vector<Node> nodes;
  std::shared_ptr<OwnedAllocs> allocs = std::make_shared<OwnedAllocs>();
  std::vector<Stream*> joined;
  bool invalidated = false;
};

// Fault check at the top of an entry point: 0 = go on, else the code to return.
int take_fault(Api api);

// The capture a stream records into, or null when it runs work directly.
std::shared_ptr<CaptureState> capture_of(Stream* stream);
// Appends a node under the state lock (forked streams may record from
// several threads into one capture).
void append_node(CaptureState& capture, Node node);
// Resolves the null stream to the current context's default stream.
Stream* resolve_stream(Stream* stream);
Context* current_context();
// Makes a context current for runtime-API calls when none is (device 0 or the
// thread's selected device).
Context* ensure_runtime_context();
int context_device(const Context* ctx);
bool select_runtime_device(int device);
int device_count();
DeviceProfile profile_of(int device);

// Runs a kernel's blocks now (worker pool); args point to argument values.
// A body that fails marks `ctx` (the stream's context) with a launch failure.
void run_kernel(Context* ctx, KernelHandle kernel, Dim3 grid, Dim3 block, std::uint64_t dynamic_smem,
                void* const* args);
// Records a launch into the log when logging is on.
void log_launch(const LaunchRecord& record);
bool launch_logging_on();

// Pool allocation used by both faces (driver and runtime stream-ordered malloc).
CuResult alloc_async(DevicePtr* ptr, std::uint64_t bytes, Stream* stream);
CuResult free_async(DevicePtr ptr, Stream* stream);
CuResult alloc_sync(DevicePtr* ptr, std::uint64_t bytes);
CuResult free_sync(DevicePtr ptr);
CuResult memset_async(DevicePtr dst, std::uint8_t value, std::uint64_t bytes, Stream* stream);
CuResult stream_synchronize(Stream* stream);

// Context error raised by a faulting kernel, or 0.
int sticky_error(Context* ctx);

void reset_runtime_state();

}  // namespace detail

struct Context {
  int device = 0;
  std::atomic<std::uint32_t> smem_optin{0};  // copy of the profile's value for the launch path
  std::atomic<int> sticky{0};
  std::unique_ptr<Stream> null_stream;
};

struct Stream {
  Context* ctx = nullptr;
  unsigned flags = 0;
  int priority = 0;
  std::recursive_mutex mu;  // serializes work issued on this stream
  std::shared_ptr<detail::CaptureState> capture;  // guarded by the state lock
  std::atomic<bool> capturing{false};             // lock-free hint for the launch path
};

struct Event {
  unsigned flags = 0;
  bool recorded = false;
  Context* ctx = nullptr;  // of the stream it was last recorded on
  std::shared_ptr<detail::CaptureState> capture;
};

struct Graph {
  std::vector<detail::Node> nodes;
  std::shared_ptr<detail::OwnedAllocs> allocs;
};

// Launches were checked when they were captured; replay only runs them. The
// argument pointers of every kernel node are bound once at instantiation.
struct GraphExec {
  std::vector<detail::Node> nodes;
  std::vector<std::vector<void*>> argv;  // per node; empty for other kinds
  std::shared_ptr<detail::OwnedAllocs> allocs;
};

struct MemPool {
  int device = 0;
};

}  // namespace quillet::platform::cuda
