// Device model of the host device layer: devices and their profiles, primary
// contexts, streams, events, the allocation registry with pool accounting,
// copies, stream capture into graphs, and fault injection.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/cuda/control.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/internal.hpp"

namespace quillet::platform::cuda {

namespace {

constexpr std::uint64_t kAlign = 256;

enum class AllocKind { Sync, Pool, Graph };

struct Allocation {
  std::uint64_t size = 0;       // requested bytes
  std::uint64_t footprint = 0;  // bytes counted against the device
  int device = 0;
  AllocKind kind = AllocKind::Sync;
};

struct DeviceState {
  DeviceProfile profile;
  std::unique_ptr<Context> primary;
  int retains = 0;
  std::uint64_t sync_bytes = 0;
  std::uint64_t graph_bytes = 0;
  std::uint64_t pool_used = 0;
  std::uint64_t pool_retained = 0;
  MemPool pool;
};

struct FaultSlot {
  bool armed = false;
  FaultMode mode = FaultMode::Next;
  std::uint32_t countdown = 0;
  int code = 0;
};

struct State {
  std::recursive_mutex mu;  // re-entered when a graph's memory is freed under it
  std::vector<std::unique_ptr<DeviceState>> devices;
  std::map<std::uint64_t, Allocation> allocs;
  std::map<std::uint64_t, std::uint64_t> host_allocs;  // pinned host memory
  std::map<std::uint64_t, std::uint64_t> host_registered;  // host ranges registered as pinned
  std::unordered_set<Stream*> streams;
  std::unordered_set<Event*> events;
  std::unordered_set<Graph*> graphs;
  std::unordered_set<GraphExec*> execs;
  std::uint64_t total_allocations = 0;
  std::array<FaultSlot, static_cast<std::size_t>(Api::kCount)> faults{};
  std::atomic<bool> any_fault{false};

  State() { reset_devices({DeviceProfile{}}); }

  void reset_devices(std::vector<DeviceProfile> profiles) {
    devices.clear();
    for (auto& p : profiles) {
      auto d = std::make_unique<DeviceState>();
      d->profile = std::move(p);
      d->pool.device = static_cast<int>(devices.size());
      devices.push_back(std::move(d));
    }
  }

  DeviceState* device(int ordinal) {
    if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= devices.size()) return nullptr;
    return devices[static_cast<std::size_t>(ordinal)].get();
  }

  std::uint64_t device_used(const DeviceState& d) const {
    return d.sync_bytes + d.graph_bytes + d.pool_used + d.pool_retained + d.profile.other_process_used;
  }
  std::uint64_t device_free(const DeviceState& d) const {
    std::uint64_t used = device_used(d);
    return used >= d.profile.total_memory ? 0 : d.profile.total_memory - used;
  }

  // True when [ptr, ptr + bytes) lies in one pinned host range.
  bool is_pinned(std::uint64_t ptr, std::uint64_t bytes) const {
    for (const auto* m : {&host_allocs, &host_registered}) {
      auto it = m->upper_bound(ptr);
      if (it == m->begin()) continue;
      --it;
      std::uint64_t off = ptr - it->first;
      if (off <= it->second && bytes <= it->second - off) return true;
    }
    return false;
  }

  // The allocation holding [ptr, ptr + bytes), or null.
  const Allocation* find_range(std::uint64_t ptr, std::uint64_t bytes) const {
    auto it = allocs.upper_bound(ptr);
    if (it == allocs.begin()) return nullptr;
    --it;
    std::uint64_t off = ptr - it->first;
    if (off > it->second.size || bytes > it->second.size - off) return nullptr;
    return &it->second;
  }
};

State& state() {
  static State* s = new State();  // never destroyed: buffers may drop during exit
  return *s;
}

thread_local Context* t_current = nullptr;

// Large buffers sit on 2 MiB boundaries and ask for huge pages, as device
// memory is mapped in large pages: kernels that gather scattered rows (paged
// KV caches) would otherwise spend their time on TLB misses.
constexpr std::uint64_t kHugePage = 2ull << 20;

void* host_alloc_aligned(std::uint64_t bytes) {
  if (bytes >= kHugePage) {
    const std::uint64_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only; failure changes nothing
    return p;
  }
  std::uint64_t rounded = (std::max<std::uint64_t>(bytes, 1) + kAlign - 1) / kAlign * kAlign;
  return std::aligned_alloc(kAlign, rounded);
}

std::uint64_t footprint_of(std::uint64_t bytes) {
  // Device allocations come in 2 MiB granules on hardware; small ones share.
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

CuResult register_alloc(DevicePtr* out, std::uint64_t bytes, int device, AllocKind kind) {
  void* p = host_alloc_aligned(bytes);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  auto& s = state();
  Allocation a;
  a.size = bytes;
  a.footprint = footprint_of(bytes);
  a.device = device;
  a.kind = kind;
  s.allocs.emplace(reinterpret_cast<std::uint64_t>(p), a);
  ++s.total_allocations;
  *out = reinterpret_cast<std::uint64_t>(p);
  return CUDA_SUCCESS;
}

struct ErrorText {
  int code;
  const char* name;
  const char* text;
};

constexpr ErrorText kDriverErrors[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {900, "CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED", "operation not permitted when stream is capturing"},
    {901, "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED", "operation failed due to a previous error during capture"},
    {903, "CUDA_ERROR_STREAM_CAPTURE_UNMATCHED", "the capture was not initiated in this stream"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

const ErrorText* find_error(int code) {
  for (const auto& e : kDriverErrors)
    if (e.code == code) return &e;
  return nullptr;
}


}  // namespace

namespace detail {

OwnedAllocs::~OwnedAllocs() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  for (DevicePtr p : ptrs) {
    auto it = s.allocs.find(p);
    if (it == s.allocs.end()) continue;
    if (auto* d = s.device(it->second.device)) d->graph_bytes -= it->second.footprint;
    s.allocs.erase(it);
    std::free(reinterpret_cast<void*>(p));
  }
}

int take_fault(Api api) {
  auto& s = state();
  if (!s.any_fault.load(std::memory_order_acquire)) return 0;
  std::lock_guard lk(s.mu);
  auto& f = s.faults[static_cast<std::size_t>(api)];
  if (!f.armed) return 0;
  switch (f.mode) {
    case FaultMode::Always:
      return f.code;
    case FaultMode::Next:
    case FaultMode::Nth:
      if (--f.countdown > 0) return 0;
      f.armed = false;
      return f.code;
  }
  return 0;
}

Context* current_context() { return t_current; }

thread_local int t_runtime_device = 0;

Context* ensure_runtime_context() {
  if (t_current != nullptr) return t_current;
  Context* c = nullptr;
  if (cu_device_primary_ctx_retain(&c, t_runtime_device) != CUDA_SUCCESS) return nullptr;
  t_current = c;
  return c;
}

bool select_runtime_device(int device) {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.device(device) == nullptr) return false;
  }
  t_runtime_device = device;
  Context* c = nullptr;
  if (cu_device_primary_ctx_retain(&c, device) != CUDA_SUCCESS) return false;
  t_current = c;
  return true;
}

int device_count() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return static_cast<int>(s.devices.size());
}

int context_device(const Context* ctx) { return ctx ? ctx->device : 0; }

DeviceProfile profile_of(int device) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  return d ? d->profile : DeviceProfile{};
}

std::shared_ptr<CaptureState> capture_of(Stream* stream) {
  if (stream == nullptr || !stream->capturing.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(state().mu);
  return stream->capture;
}

void append_node(CaptureState& capture, Node node) {
  std::lock_guard lk(state().mu);
  capture.nodes.push_back(std::move(node));
}

Stream* resolve_stream(Stream* stream) {
  if (stream != nullptr) return stream;
  Context* c = t_current;
  return c ? c->null_stream.get() : nullptr;
}

int sticky_error(Context* ctx) { return ctx ? ctx->sticky.load() : 0; }

CuResult alloc_sync(DevicePtr* ptr, std::uint64_t bytes) {
  if (ptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  Context* c = t_current;
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(c->device);
  std::uint64_t fp = footprint_of(bytes);
  if (s.device_free(*d) < fp) return CUDA_ERROR_OUT_OF_MEMORY;
  CuResult r = register_alloc(ptr, bytes, c->device, AllocKind::Sync);
  if (r == CUDA_SUCCESS) d->sync_bytes += fp;
  return r;
}

CuResult free_sync(DevicePtr ptr) {
  if (ptr == 0) return CUDA_SUCCESS;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.allocs.find(ptr);
  if (it == s.allocs.end() || it->second.kind == AllocKind::Graph) return CUDA_ERROR_INVALID_VALUE;
  if (auto* d = s.device(it->second.device)) {
    if (it->second.kind == AllocKind::Sync) {
      d->sync_bytes -= it->second.footprint;
    } else {
      d->pool_used -= it->second.footprint;
      d->pool_retained += it->second.footprint;
    }
  }
  s.allocs.erase(it);
  std::free(reinterpret_cast<void*>(ptr));
  return CUDA_SUCCESS;
}

CuResult alloc_async(DevicePtr* ptr, std::uint64_t bytes, Stream* stream) {
  if (ptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  Stream* st = resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(st->ctx->device);
  if (!d->profile.pools_supported) return CUDA_ERROR_NOT_SUPPORTED;
  std::uint64_t fp = footprint_of(bytes);
  if (st->capture) {
    // A graph's allocation gets its address at capture and keeps it for
    // every replay; the graph owns the memory.
    if (s.device_free(*d) < fp) return CUDA_ERROR_OUT_OF_MEMORY;
    CuResult r = register_alloc(ptr, bytes, st->ctx->device, AllocKind::Graph);
    if (r != CUDA_SUCCESS) return r;
    d->graph_bytes += fp;
    st->capture->allocs->ptrs.push_back(*ptr);
    Node n;
    n.kind = Node::Kind::Alloc;
    n.dst = reinterpret_cast<void*>(*ptr);
    n.bytes = bytes;
    st->capture->nodes.push_back(std::move(n));
    return CUDA_SUCCESS;
  }
  std::uint64_t from_retained = std::min(fp, d->pool_retained);
  if (s.device_free(*d) < fp - from_retained) return CUDA_ERROR_OUT_OF_MEMORY;
  CuResult r = register_alloc(ptr, bytes, st->ctx->device, AllocKind::Pool);
  if (r != CUDA_SUCCESS) return r;
  d->pool_retained -= from_retained;
  d->pool_used += fp;
  return CUDA_SUCCESS;
}

CuResult free_async(DevicePtr ptr, Stream* stream) {
  if (ptr == 0) return CUDA_SUCCESS;
  Stream* st = resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  auto& s = state();
  std::unique_lock lk(s.mu);
  auto it = s.allocs.find(ptr);
  if (it == s.allocs.end()) return CUDA_ERROR_INVALID_VALUE;
  if (st->capture) {
    if (it->second.kind != AllocKind::Graph) {
      // Freeing outside memory inside a graph is not replayable here.
      st->capture->invalidated = true;
      return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
    }
    Node n;
    n.kind = Node::Kind::Free;
    n.dst = reinterpret_cast<void*>(ptr);
    st->capture->nodes.push_back(std::move(n));
    return CUDA_SUCCESS;
  }
  if (it->second.kind == AllocKind::Graph) return CUDA_ERROR_INVALID_VALUE;
  lk.unlock();
  std::lock_guard order(st->mu);  // the free follows the stream's earlier work
  return free_sync(ptr);
}

CuResult memset_async(DevicePtr dst, std::uint8_t value, std::uint64_t bytes, Stream* stream) {
  Stream* st = resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (bytes == 0) return CUDA_SUCCESS;
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.find_range(dst, bytes) == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (st->capture) {
      Node n;
      n.kind = Node::Kind::Memset;
      n.dst = reinterpret_cast<void*>(dst);
      n.bytes = bytes;
      n.value = value;
      st->capture->nodes.push_back(std::move(n));
      return CUDA_SUCCESS;
    }
  }
  std::lock_guard order(st->mu);
  std::memset(reinterpret_cast<void*>(dst), value, bytes);
  return CUDA_SUCCESS;
}

CuResult stream_synchronize(Stream* stream) {
  Stream* st = resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  {
    std::lock_guard lk(state().mu);
    if (st->capture) {
      st->capture->invalidated = true;
      return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
    }
  }
  std::lock_guard order(st->mu);  // waits for work another thread is issuing
  int sticky = st->ctx->sticky.load();
  return sticky ? static_cast<CuResult>(sticky) : CUDA_SUCCESS;
}

}  // namespace detail

using detail::take_fault;

#define QL_FAULT(api)                                          \
  do {                                                         \
    if (int f_ = take_fault(Api::api)) return static_cast<CuResult>(f_); \
  } while (0)

// ---- devices and contexts ---------------------------------------------------

CuResult cu_init(unsigned) {
  QL_FAULT(Init);
  return CUDA_SUCCESS;
}

CuResult cu_device_get_count(int* count) {
  QL_FAULT(DeviceGetCount);
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  *count = static_cast<int>(s.devices.size());
  return CUDA_SUCCESS;
}

CuResult cu_device_get(Device* device, int ordinal) {
  QL_FAULT(DeviceGet);
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.device(ordinal) == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CuResult cu_device_get_name(char* name, int len, Device device) {
  QL_FAULT(DeviceGetName);
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  std::size_t n = std::min<std::size_t>(d->profile.name.size(), static_cast<std::size_t>(len - 1));
  std::memcpy(name, d->profile.name.data(), n);
  name[n] = '\0';
  return CUDA_SUCCESS;
}

CuResult cu_device_get_attribute(int* value, int attribute, Device device) {
  QL_FAULT(DeviceGetAttribute);
  if (value == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  const auto& p = d->profile;
  switch (attribute) {
    case kAttrMaxThreadsPerBlock: *value = 1024; break;
    case kAttrMaxBlockDimX: *value = 1024; break;
    case kAttrMaxBlockDimY: *value = 1024; break;
    case kAttrMaxBlockDimZ: *value = 64; break;
    case kAttrMaxGridDimX: *value = 2147483647; break;
    case kAttrMaxGridDimY: *value = 65535; break;
    case kAttrMaxGridDimZ: *value = 65535; break;
    case kAttrMaxSharedMemoryPerBlock: *value = 49152; break;
    case kAttrWarpSize: *value = 32; break;
    case kAttrMultiprocessorCount: *value = p.sm_count; break;
    case kAttrComputeCapabilityMajor: *value = p.cc_major; break;
    case kAttrComputeCapabilityMinor: *value = p.cc_minor; break;
    case kAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(p.smem_per_sm); break;
    case kAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.smem_per_block_optin); break;
    case kAttrMemoryPoolsSupported: *value = p.pools_supported ? 1 : 0; break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

CuResult cu_device_get_uuid(std::uint8_t uuid[16], Device device) {
  if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  // Stable per ordinal and name: a hash spread over the 16 bytes.
  std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(device);
  for (unsigned char ch : d->profile.name) h = (h ^ ch) * 1099511628211ull;
  for (int i = 0; i < 16; ++i) {
    h = (h ^ static_cast<std::uint64_t>(i)) * 1099511628211ull;
    uuid[i] = static_cast<std::uint8_t>(h >> 56);
  }
  return CUDA_SUCCESS;
}

CuResult cu_device_total_mem(std::uint64_t* bytes, Device device) {
  if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  *bytes = d->profile.total_memory;
  return CUDA_SUCCESS;
}

CuResult cu_device_primary_ctx_retain(Context** ctx, Device device) {
  QL_FAULT(PrimaryCtxRetain);
  if (ctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  if (!d->primary) {
    d->primary = std::make_unique<Context>();
    d->primary->device = device;
    d->primary->smem_optin.store(d->profile.smem_per_block_optin);
    d->primary->null_stream = std::make_unique<Stream>();
    d->primary->null_stream->ctx = d->primary.get();
  }
  ++d->retains;
  *ctx = d->primary.get();
  return CUDA_SUCCESS;
}

CuResult cu_device_primary_ctx_release(Device device) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  if (d->retains > 0) --d->retains;
  return CUDA_SUCCESS;  // the context stays for the process, as primaries do
}

CuResult cu_ctx_get_current(Context** ctx) {
  QL_FAULT(CtxGetCurrent);
  if (ctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *ctx = t_current;
  return CUDA_SUCCESS;
}

CuResult cu_ctx_set_current(Context* ctx) {
  QL_FAULT(CtxSetCurrent);
  t_current = ctx;
  return CUDA_SUCCESS;
}

CuResult cu_ctx_get_device(Device* device) {
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (t_current == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *device = t_current->device;
  return CUDA_SUCCESS;
}

CuResult cu_ctx_synchronize() {
  if (t_current == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  int sticky = t_current->sticky.load();
  return sticky ? static_cast<CuResult>(sticky) : CUDA_SUCCESS;
}

CuResult cu_ctx_get_stream_priority_range(int* least, int* greatest) {
  QL_FAULT(CtxGetStreamPriorityRange);
  if (least) *least = 0;
  if (greatest) *greatest = -5;
  return CUDA_SUCCESS;
}

// ---- streams and events -----------------------------------------------------

static CuResult make_stream(Stream** stream, unsigned flags, int priority) {
  if (stream == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (t_current == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  auto st = std::make_unique<Stream>();
  st->ctx = t_current;
  st->flags = flags;
  st->priority = std::clamp(priority, -5, 0);
  auto& s = state();
  std::lock_guard lk(s.mu);
  *stream = st.release();
  s.streams.insert(*stream);
  return CUDA_SUCCESS;
}

CuResult cu_stream_create(Stream** stream, unsigned flags) {
  QL_FAULT(StreamCreate);
  return make_stream(stream, flags, 0);
}

CuResult cu_stream_create_with_priority(Stream** stream, unsigned flags, int priority) {
  QL_FAULT(StreamCreateWithPriority);
  return make_stream(stream, flags, priority);
}

CuResult cu_stream_destroy(Stream* stream) {
  if (stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.streams.erase(stream) == 0) return CUDA_ERROR_INVALID_HANDLE;
  }
  { std::lock_guard order(stream->mu); }  // let work in flight finish
  delete stream;
  return CUDA_SUCCESS;
}

CuResult cu_stream_synchronize(Stream* stream) {
  QL_FAULT(StreamSynchronize);
  return detail::stream_synchronize(stream);
}

CuResult cu_stream_query(Stream* stream) {
  Stream* st = detail::resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  return CUDA_SUCCESS;
}

CuResult cu_stream_get_priority(Stream* stream, int* priority) {
  Stream* st = detail::resolve_stream(stream);
  if (st == nullptr || priority == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *priority = st->priority;
  return CUDA_SUCCESS;
}

CuResult cu_stream_wait_event(Stream* stream, Event* event, unsigned) {
  QL_FAULT(StreamWaitEvent);
  Stream* st = detail::resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (event == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  // A capture that has ended no longer takes streams in: the event then
  // stands for work that has already run.
  Stream* origin = event->capture ? event->capture->origin : nullptr;
  const bool live = origin != nullptr && s.streams.count(origin) && origin->capture == event->capture;
  if (live && !st->capture) {
    // Waiting on an event of a capturing stream joins that capture (fork).
    if (event->capture->invalidated) return CUDA_ERROR_STREAM_CAPTURE_INVALIDATED;
    st->capture = event->capture;
    st->capturing.store(true);
    st->capture->joined.push_back(st);
  }
  // Work runs at enqueue, so a recorded event has always completed.
  return CUDA_SUCCESS;
}

CuResult cu_event_create(Event** event, unsigned flags) {
  QL_FAULT(EventCreate);
  if (event == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto e = std::make_unique<Event>();
  e->flags = flags;
  auto& s = state();
  std::lock_guard lk(s.mu);
  *event = e.release();
  s.events.insert(*event);
  return CUDA_SUCCESS;
}

CuResult cu_event_record(Event* event, Stream* stream) {
  QL_FAULT(EventRecord);
  Stream* st = detail::resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (event == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  event->capture = st->capture;
  event->ctx = st->ctx;
  event->recorded = true;
  return CUDA_SUCCESS;
}

CuResult cu_event_synchronize(Event* event) {
  if (event == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  int sticky = detail::sticky_error(event->ctx);
  return sticky ? static_cast<CuResult>(sticky) : CUDA_SUCCESS;
}

CuResult cu_event_query(Event* event) {
  if (event == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  return CUDA_SUCCESS;
}

CuResult cu_event_destroy(Event* event) {
  if (event == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.events.erase(event) == 0) return CUDA_ERROR_INVALID_HANDLE;
  }
  delete event;
  return CUDA_SUCCESS;
}

// ---- memory -----------------------------------------------------------------

CuResult cu_mem_alloc(DevicePtr* ptr, std::uint64_t bytes) {
  QL_FAULT(MemAlloc);
  return detail::alloc_sync(ptr, bytes);
}

CuResult cu_mem_free(DevicePtr ptr) {
  QL_FAULT(MemFree);
  return detail::free_sync(ptr);
}

CuResult cu_mem_alloc_async(DevicePtr* ptr, std::uint64_t bytes, Stream* stream) {
  QL_FAULT(MemAllocAsync);
  return detail::alloc_async(ptr, bytes, stream);
}

CuResult cu_mem_free_async(DevicePtr ptr, Stream* stream) {
  QL_FAULT(MemFreeAsync);
  return detail::free_async(ptr, stream);
}

CuResult cu_memset_d8_async(DevicePtr dst, std::uint8_t value, std::uint64_t bytes, Stream* stream) {
  QL_FAULT(MemsetD8Async);
  return detail::memset_async(dst, value, bytes, stream);
}

// Copies one range, after checking the device side(s) against the registry.
static CuResult copy_async(void* dst, const void* src, std::uint64_t bytes, Stream* stream, bool dst_dev,
                           bool src_dev, bool sync_result) {
  Stream* st = detail::resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (bytes == 0) return CUDA_SUCCESS;
  if (dst == nullptr || src == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (dst_dev && s.find_range(reinterpret_cast<std::uint64_t>(dst), bytes) == nullptr)
      return CUDA_ERROR_INVALID_VALUE;
    if (src_dev && s.find_range(reinterpret_cast<std::uint64_t>(src), bytes) == nullptr)
      return CUDA_ERROR_INVALID_VALUE;
    if (st->capture) {
      // A graph replays a host copy later, from the same address: only pinned
      // host memory can be captured (pageable copies are refused, as on hardware).
      if ((!dst_dev && !s.is_pinned(reinterpret_cast<std::uint64_t>(dst), bytes)) ||
          (!src_dev && !s.is_pinned(reinterpret_cast<std::uint64_t>(src), bytes))) {
        st->capture->invalidated = true;
        return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
      }
      detail::Node n;
      n.kind = detail::Node::Kind::Copy;
      n.dst = dst;
      n.src = src;
      n.bytes = bytes;
      st->capture->nodes.push_back(std::move(n));
      return CUDA_SUCCESS;
    }
  }
  std::lock_guard order(st->mu);
  if (sync_result) {
    if (int sticky = st->ctx->sticky.load()) return static_cast<CuResult>(sticky);
  }
  std::memmove(dst, src, bytes);
  return CUDA_SUCCESS;
}

CuResult cu_memcpy_htod_async(DevicePtr dst, const void* src, std::uint64_t bytes, Stream* stream) {
  QL_FAULT(MemcpyHtoDAsync);
  return copy_async(reinterpret_cast<void*>(dst), src, bytes, stream, true, false, false);
}

CuResult cu_memcpy_dtoh_async(void* dst, DevicePtr src, std::uint64_t bytes, Stream* stream) {
  QL_FAULT(MemcpyDtoHAsync);
  return copy_async(dst, reinterpret_cast<const void*>(src), bytes, stream, false, true, true);
}

CuResult cu_memcpy_dtod_async(DevicePtr dst, DevicePtr src, std::uint64_t bytes, Stream* stream) {
  QL_FAULT(MemcpyDtoDAsync);
  return copy_async(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes, stream, true, true,
                    false);
}

CuResult cu_memcpy_peer_async(DevicePtr dst, Context* dst_ctx, DevicePtr src, Context* src_ctx,
                              std::uint64_t bytes, Stream* stream) {
  QL_FAULT(MemcpyPeerAsync);
  if (dst_ctx == nullptr || src_ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  return copy_async(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes, stream, true, true,
                    false);
}

CuResult cu_mem_get_info(std::uint64_t* free_bytes, std::uint64_t* total_bytes) {
  QL_FAULT(MemGetInfo);
  Context* c = t_current;
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(c->device);
  if (free_bytes) *free_bytes = s.device_free(*d);
  if (total_bytes) *total_bytes = d->profile.total_memory;
  return CUDA_SUCCESS;
}

CuResult cu_mem_host_alloc(void** ptr, std::uint64_t bytes, unsigned) {
  QL_FAULT(MemHostAlloc);
  if (ptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  void* p = host_alloc_aligned(bytes);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.host_allocs.emplace(reinterpret_cast<std::uint64_t>(p), bytes);
  *ptr = p;
  return CUDA_SUCCESS;
}

CuResult cu_mem_free_host(void* ptr) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.host_allocs.erase(reinterpret_cast<std::uint64_t>(ptr)) == 0) return CUDA_ERROR_INVALID_VALUE;
  std::free(ptr);
  return CUDA_SUCCESS;
}

CuResult cu_mem_host_register(void* ptr, std::uint64_t bytes, unsigned) {
  QL_FAULT(MemHostRegister);
  if (ptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Host memory is already reachable by "device" code; the range is kept so
  // that graph capture can tell pinned from pageable memory.
  if (!s.host_registered.emplace(reinterpret_cast<std::uint64_t>(ptr), bytes).second) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CuResult cu_mem_host_unregister(void* ptr) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.host_registered.erase(reinterpret_cast<std::uint64_t>(ptr)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CuResult cu_device_get_mem_pool(MemPool** pool, Device device) {
  QL_FAULT(DeviceGetMemPool);
  if (pool == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(device);
  if (d == nullptr) return CUDA_ERROR_INVALID_DEVICE;
  if (!d->profile.pools_supported) return CUDA_ERROR_NOT_SUPPORTED;
  *pool = &d->pool;
  return CUDA_SUCCESS;
}

CuResult cu_mem_pool_get_attribute(MemPool* pool, int attribute, std::uint64_t* value) {
  QL_FAULT(MemPoolGetAttribute);
  if (pool == nullptr || value == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(pool->device);
  if (d == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  switch (attribute) {
    case kPoolAttrUsedMemCurrent: *value = d->pool_used; return CUDA_SUCCESS;
    case kPoolAttrReservedMemCurrent: *value = d->pool_used + d->pool_retained; return CUDA_SUCCESS;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

CuResult cu_mem_pool_trim_to(MemPool* pool, std::uint64_t keep) {
  QL_FAULT(MemPoolTrimTo);
  if (pool == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto* d = s.device(pool->device);
  if (d == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  std::uint64_t room = keep > d->pool_used ? keep - d->pool_used : 0;
  d->pool_retained = std::min(d->pool_retained, room);
  return CUDA_SUCCESS;
}

// ---- graphs -----------------------------------------------------------------

CuResult cu_stream_begin_capture(Stream* stream, CaptureMode) {
  if (stream == nullptr) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;  // legacy stream
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (stream->capture) return CUDA_ERROR_INVALID_VALUE;
  stream->capture = std::make_shared<detail::CaptureState>();
  stream->capturing.store(true);
  stream->capture->origin = stream;
  return CUDA_SUCCESS;
}

CuResult cu_stream_end_capture(Stream* stream, Graph** graph) {
  if (stream == nullptr || graph == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto cap = stream->capture;
  if (!cap) return CUDA_ERROR_INVALID_VALUE;
  if (cap->origin != stream) {
    cap->invalidated = true;
    return CUDA_ERROR_STREAM_CAPTURE_UNMATCHED;
  }
  stream->capture.reset();
  stream->capturing.store(false);
  for (Stream* j : cap->joined)
    if (s.streams.count(j) && j->capture == cap) {
      j->capture.reset();
      j->capturing.store(false);
    }
  if (cap->invalidated) {
    *graph = nullptr;
    return CUDA_ERROR_STREAM_CAPTURE_INVALIDATED;
  }
  auto g = std::make_unique<Graph>();
  g->nodes = std::move(cap->nodes);
  g->allocs = cap->allocs;
  *graph = g.release();
  s.graphs.insert(*graph);
  return CUDA_SUCCESS;
}

CuResult cu_stream_is_capturing(Stream* stream, CaptureStatus* status) {
  if (status == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Stream* st = detail::resolve_stream(stream);
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (st == nullptr || !st->capture) {
    *status = CaptureStatus::None;
  } else {
    *status = st->capture->invalidated ? CaptureStatus::Invalidated : CaptureStatus::Active;
  }
  return CUDA_SUCCESS;
}

CuResult cu_graph_instantiate(GraphExec** exec, Graph* graph) {
  QL_FAULT(GraphInstantiate);
  if (exec == nullptr || graph == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto e = std::make_unique<GraphExec>();
  e->nodes = graph->nodes;
  e->allocs = graph->allocs;
  e->argv.resize(e->nodes.size());
  for (std::size_t i = 0; i < e->nodes.size(); ++i) {
    detail::Node& n = e->nodes[i];
    if (n.kind != detail::Node::Kind::Kernel) continue;
    const KernelEntry* k = n.kernel;
    e->argv[i].resize(k->desc.arg_sizes.size() + 1);
    for (std::size_t a = 0; a < k->desc.arg_sizes.size(); ++a) e->argv[i][a] = n.arg_data() + k->arg_offsets[a];
  }
  auto& s = state();
  std::lock_guard lk(s.mu);
  *exec = e.release();
  s.execs.insert(*exec);
  return CUDA_SUCCESS;
}

CuResult cu_graph_launch(GraphExec* exec, Stream* stream) {
  QL_FAULT(GraphLaunch);
  if (exec == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  Stream* st = detail::resolve_stream(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (detail::capture_of(st)) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
  std::lock_guard order(st->mu);
  const bool logging = detail::launch_logging_on();
  for (std::size_t i = 0; i < exec->nodes.size(); ++i) {
    const detail::Node& n = exec->nodes[i];
    switch (n.kind) {
      case detail::Node::Kind::Kernel: {
        const KernelEntry* k = n.kernel;
        if (logging) {
          LaunchRecord r;
          r.kernel = k->desc.name;
          r.grid = n.grid;
          r.block = n.block;
          r.dynamic_smem = n.dynamic_smem;
          r.stream = st;
          r.programmatic_serialization = n.programmatic;
          detail::log_launch(r);
        }
        detail::run_kernel(st->ctx, k, n.grid, n.block, n.dynamic_smem, exec->argv[i].data());
        break;
      }
      case detail::Node::Kind::Copy:
        std::memmove(n.dst, n.src, n.bytes);
        break;
      case detail::Node::Kind::Memset:
        std::memset(n.dst, n.value, n.bytes);
        break;
      case detail::Node::Kind::Alloc:
      case detail::Node::Kind::Free:
        break;  // the graph owns its memory for its whole life
    }
  }
  return CUDA_SUCCESS;
}

CuResult cu_graph_destroy(Graph* graph) {
  if (graph == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.graphs.erase(graph) == 0) return CUDA_ERROR_INVALID_HANDLE;
  }
  delete graph;
  return CUDA_SUCCESS;
}

CuResult cu_graph_exec_destroy(GraphExec* exec) {
  if (exec == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.execs.erase(exec) == 0) return CUDA_ERROR_INVALID_HANDLE;
  }
  delete exec;
  return CUDA_SUCCESS;
}

std::size_t graph_node_count(const Graph* graph) { return graph ? graph->nodes.size() : 0; }

// ---- errors and tensor maps -------------------------------------------------

CuResult cu_get_error_name(int code, const char** out) {
  if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const ErrorText* e = find_error(code);
  if (e == nullptr) {
    *out = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *out = e->name;
  return CUDA_SUCCESS;
}

CuResult cu_get_error_string(int code, const char** out) {
  QL_FAULT(GetErrorString);
  if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const ErrorText* e = find_error(code);
  if (e == nullptr) {
    *out = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *out = e->text;
  return CUDA_SUCCESS;
}

CuResult cu_tensor_map_encode_tiled(TensorMap* map, int data_type, std::uint32_t rank, void* global_address,
                                    const std::uint64_t* global_dim, const std::uint64_t* global_strides,
                                    const std::uint32_t* box_dim, const std::uint32_t* element_strides,
                                    int interleave, int swizzle, int l2_promotion, int oob_fill) {
  if (map == nullptr || rank == 0 || rank > 5 || global_address == nullptr || global_dim == nullptr ||
      box_dim == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  if (reinterpret_cast<std::uint64_t>(global_address) % 16 != 0) return CUDA_ERROR_INVALID_VALUE;
  for (std::uint32_t i = 0; i < rank; ++i) {
    if (global_dim[i] == 0 || global_dim[i] > (1ull << 32)) return CUDA_ERROR_INVALID_VALUE;
    if (box_dim[i] == 0 || box_dim[i] > 256) return CUDA_ERROR_INVALID_VALUE;
    if (element_strides && (element_strides[i] == 0 || element_strides[i] > 8)) return CUDA_ERROR_INVALID_VALUE;
  }
  for (std::uint32_t i = 0; i + 1 < rank; ++i) {
    if (global_strides == nullptr || global_strides[i] % 16 != 0) return CUDA_ERROR_INVALID_VALUE;
  }
  // Our own layout: the fields a host body needs to walk the tensor.
  std::memset(map, 0, sizeof(TensorMap));
  map->opaque[0] = reinterpret_cast<std::uint64_t>(global_address);
  map->opaque[1] = (static_cast<std::uint64_t>(rank) << 32) | static_cast<std::uint32_t>(data_type);
  for (std::uint32_t i = 0; i < rank; ++i) map->opaque[2 + i] = global_dim[i];
  for (std::uint32_t i = 0; i + 1 < rank; ++i) map->opaque[7 + i] = global_strides[i];
  for (std::uint32_t i = 0; i < rank; ++i) map->opaque[11] |= static_cast<std::uint64_t>(box_dim[i] - 1) << (8 * i);
  map->opaque[12] = (static_cast<std::uint64_t>(interleave) << 0) | (static_cast<std::uint64_t>(swizzle) << 8) |
                    (static_cast<std::uint64_t>(l2_promotion) << 16) | (static_cast<std::uint64_t>(oob_fill) << 24);
  // The end of the allocation the map describes: reads through the map are
  // checked against it (a map may describe more rows than its buffer holds).
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    const std::uint64_t base = reinterpret_cast<std::uint64_t>(global_address);
    auto it = s.allocs.upper_bound(base);
    if (it != s.allocs.begin()) {
      --it;
      if (base - it->first < it->second.size) map->opaque[13] = it->first + it->second.size;
    }
  }
  return CUDA_SUCCESS;
}

// ---- control ----------------------------------------------------------------

void set_device_profiles(std::vector<DeviceProfile> profiles) {
  if (profiles.empty()) profiles.push_back(DeviceProfile{});
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Contexts must outlive threads that still name them current; keep old
  // devices' contexts alive by moving them into the new list where possible.
  std::vector<std::unique_ptr<Context>> keep;
  for (auto& d : s.devices)
    if (d->primary) keep.push_back(std::move(d->primary));
  s.reset_devices(std::move(profiles));
  for (auto& c : keep) {
    auto* d = s.device(c->device);
    if (d != nullptr && !d->primary) {
      c->smem_optin.store(d->profile.smem_per_block_optin);
      d->primary = std::move(c);
    } else {
      static std::vector<std::unique_ptr<Context>> orphans;  // never reused, never freed
      orphans.push_back(std::move(c));
    }
  }
}

void set_device_profile(const DeviceProfile& profile) { set_device_profiles({profile}); }

std::vector<DeviceProfile> device_profiles() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::vector<DeviceProfile> out;
  for (auto& d : s.devices) out.push_back(d->profile);
  return out;
}

void set_other_process_used(int device, std::uint64_t bytes) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (auto* d = s.device(device)) d->profile.other_process_used = bytes;
}

void inject_fault(Api api, int code, FaultMode mode, std::uint32_t nth) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto& f = s.faults[static_cast<std::size_t>(api)];
  f.armed = true;
  f.mode = mode;
  f.code = code;
  f.countdown = mode == FaultMode::Nth ? std::max<std::uint32_t>(nth, 1) : 1;
  s.any_fault.store(true, std::memory_order_release);
}

void clear_faults() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  for (auto& f : s.faults) f = FaultSlot{};
  s.any_fault.store(false, std::memory_order_release);
}

MemoryStats memory_stats() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  MemoryStats m;
  for (auto& [p, a] : s.allocs) {
    if (a.kind == AllocKind::Graph) continue;
    ++m.live_allocations;
    m.live_bytes += a.size;
  }
  m.total_allocations = s.total_allocations;
  return m;
}

std::optional<std::uint64_t> allocation_size(DevicePtr ptr) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.allocs.find(ptr);
  if (it == s.allocs.end()) return std::nullopt;
  return it->second.size;
}

bool is_device_range(DevicePtr ptr, std::uint64_t bytes) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.find_range(ptr, bytes) != nullptr;
}

TensorMapBounds tensor_map_bounds(const TensorMap& map) { return TensorMapBounds{map.opaque[0], map.opaque[13]}; }

void report_illegal_address(Stream* stream) {
  Stream* st = detail::resolve_stream(stream);
  if (st != nullptr) st->ctx->sticky.store(CUDA_ERROR_ILLEGAL_ADDRESS);
}

void reset_device_state() {
  auto& s = state();
  std::vector<Graph*> graphs;
  std::vector<GraphExec*> execs;
  {
    std::lock_guard lk(s.mu);
    graphs.assign(s.graphs.begin(), s.graphs.end());
    execs.assign(s.execs.begin(), s.execs.end());
    s.graphs.clear();
    s.execs.clear();
  }
  for (Graph* g : graphs) delete g;  // frees graph memory (takes the lock)
  for (GraphExec* e : execs) delete e;
  std::lock_guard lk(s.mu);
  for (Stream* st : s.streams) delete st;
  for (Event* e : s.events) delete e;
  s.streams.clear();
  s.events.clear();
  for (auto& [p, a] : s.allocs) std::free(reinterpret_cast<void*>(p));
  for (auto& [p, n] : s.host_allocs) std::free(reinterpret_cast<void*>(p));
  s.allocs.clear();
  s.host_allocs.clear();
  s.host_registered.clear();
  for (auto& f : s.faults) f = FaultSlot{};
  s.any_fault.store(false);
  // Contexts are kept (threads may still name them); their state is reset.
  std::vector<std::unique_ptr<Context>> keep;
  for (auto& d : s.devices)
    if (d->primary) keep.push_back(std::move(d->primary));
  s.reset_devices({DeviceProfile{}});
  for (auto& c : keep) {
    c->sticky.store(0);
    if (c->null_stream) {
      c->null_stream->capture.reset();
      c->null_stream->capturing.store(false);
    }
    if (c->device == 0) {
      c->smem_optin.store(s.devices[0]->profile.smem_per_block_optin);
      s.devices[0]->primary = std::move(c);
    } else {
      static std::vector<std::unique_ptr<Context>> orphans;
      orphans.push_back(std::move(c));
    }
  }
  t_current = nullptr;
  detail::reset_runtime_state();
}

}  // namespace quillet::platform::cuda
