// Runtime face of the host device layer: the kernel registry, launch checks,
// the worker pool that runs kernel blocks, per-thread last errors and the
// launch log.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cuda/control.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/internal.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::platform::cuda {

namespace {

thread_local int t_last_error = cudaSuccess;

CudaError set_error(CudaError e) {
  if (e != cudaSuccess) t_last_error = e;
  return e;
}

CudaError from_driver(CuResult r) {
  switch (r) {
    case CUDA_SUCCESS: return cudaSuccess;
    case CUDA_ERROR_OUT_OF_MEMORY: return cudaErrorMemoryAllocation;
    case CUDA_ERROR_INVALID_DEVICE: return cudaErrorInvalidDevice;
    case CUDA_ERROR_INVALID_HANDLE: return cudaErrorInvalidResourceHandle;
    case CUDA_ERROR_ILLEGAL_ADDRESS: return cudaErrorIllegalAddress;
    case CUDA_ERROR_NOT_SUPPORTED: return cudaErrorNotSupported;
    case CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED: return cudaErrorStreamCaptureUnsupported;
    case CUDA_ERROR_STREAM_CAPTURE_INVALIDATED: return cudaErrorStreamCaptureInvalidated;
    case CUDA_ERROR_LAUNCH_FAILED: return cudaErrorLaunchFailure;
    case CUDA_ERROR_UNKNOWN: return cudaErrorUnknown;
    default: return cudaErrorInvalidValue;
  }
}

// Kernels live for the process; a deque keeps their addresses stable.
struct Registry {
  std::mutex mu;
  std::deque<KernelEntry> kernels;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

struct LaunchLog {
  std::mutex mu;
  std::atomic<bool> on{false};
  std::vector<LaunchRecord> records;
};

LaunchLog& launch_log() {
  static LaunchLog* l = new LaunchLog();
  return *l;
}

// One kernel launch being spread over the workers.
struct Job {
  KernelHandle kernel = nullptr;
  Dim3 grid, block;
  std::uint64_t shared_bytes = 0;
  void* const* args = nullptr;
  std::uint64_t blocks = 0;
  std::uint64_t chunk = 1;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
};

using Clock = std::chrono::steady_clock;

// Measured cost of one block of a kernel, a running estimate over its chunks
// (relaxed: a lost update only delays it). It follows lower measurements
// quickly and higher ones slowly: a chunk that was preempted, or that paid a
// setup cost its neighbours would have shared in one chunk, reads high, and
// such readings must not push small launches off the launching thread.
void note_cost(KernelHandle kernel, Clock::duration spent, std::uint64_t blocks) {
  auto* k = const_cast<KernelEntry*>(kernel);
  const float ns = static_cast<float>(std::chrono::duration<double, std::nano>(spent).count()) /
                   static_cast<float>(std::max<std::uint64_t>(blocks, 1));
  const float old = k->block_ns.load(std::memory_order_relaxed);
  const float next = old <= 0.0f ? ns : old + (ns - old) * (ns < old ? 0.5f : 0.05f);
  k->block_ns.store(next, std::memory_order_relaxed);
}

void run_chunks(Job& job) {
  thread_local std::vector<std::byte> shared;
  if (shared.size() < job.shared_bytes) shared.resize(job.shared_bytes);
  BlockRange r;
  r.grid = job.grid;
  r.block = job.block;
  r.shared = shared.data();
  r.shared_bytes = job.shared_bytes;
  const KernelDesc& d = job.kernel->desc;
  for (;;) {
    std::uint64_t b = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (b >= job.blocks) break;
    r.begin = b;
    r.end = std::min(b + job.chunk, job.blocks);
    const auto t0 = Clock::now();
    try {
      d.invoke(d.host_fn, r, job.args);
    } catch (...) {
      job.failed.store(true);  // never let a body's exception leave a worker
    }
    note_cost(job.kernel, Clock::now() - t0, r.end - r.begin);
  }
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How long an idle worker keeps polling for the next launch before it sleeps:
// a decode step issues launches microseconds apart, so work that follows
// work finds the workers awake and costs no system call.
constexpr auto kWorkerSpin = std::chrono::microseconds(200);
// How long a launcher polls for the last workers before it sleeps.
constexpr auto kOwnerSpin = std::chrono::microseconds(50);

// Workers that run the blocks of one launch at a time with the launching
// thread. A launch publishes its job by bumping `signal_` (generation << 1,
// low bit set while the job is open); idle workers poll it for a while, then
// sleep on it, and one futex call wakes every sleeper. A worker counts itself
// in `inside_` before it touches the job and checks that the job is still
// open; the launcher closes the job once no block is left and waits for
// `inside_` to drain, so the job never outlives its launch. A launch that
// finds the pool held by another stream runs its blocks alone: the launch
// path never blocks on another stream.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) : size_(std::max(1u, count)) {
    for (unsigned i = 1; i < size_; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~WorkerPool() { stop(); }
  unsigned size() const { return size_; }

  // Ends the worker threads; launches still holding the pool run alone.
  void stop() {
    if (stop_.exchange(true, std::memory_order_seq_cst)) return;
    signal_.fetch_add(2, std::memory_order_seq_cst);
    futex_wake_all(signal_);
    for (auto& t : threads_) t.join();
  }

  void run(Job& job) {
    if (size_ == 1 || busy_.exchange(true, std::memory_order_acquire)) {
      run_chunks(job);
      return;
    }
    job_ = &job;
    const std::uint32_t open = (signal_.load(std::memory_order_relaxed) + 2) | 1u;
    signal_.store(open, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(signal_);
    run_chunks(job);
    signal_.store(open & ~1u, std::memory_order_seq_cst);  // close: no new joiners
    wait_inside_drained();
    job_ = nullptr;
    busy_.store(false, std::memory_order_release);
  }

 private:
  void wait_inside_drained() {
    const auto until = Clock::now() + kOwnerSpin;
    for (int i = 0; inside_.load(std::memory_order_seq_cst) != 0; ++i) {
      if ((i & 63) != 63 || Clock::now() < until) {
        cpu_relax();
        continue;
      }
      owner_waiting_.store(1, std::memory_order_seq_cst);
      const std::uint32_t v = inside_.load(std::memory_order_seq_cst);
      if (v != 0) futex_wait(inside_, v);
      owner_waiting_.store(0, std::memory_order_relaxed);
    }
  }

  // The next open generation other than `seen`, polling then sleeping.
  std::uint32_t wait_for_job(std::uint32_t seen) {
    for (;;) {
      auto until = Clock::now() + kWorkerSpin;
      for (int i = 0;; ++i) {
        const std::uint32_t s = signal_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_relaxed)) return 0;
        if ((s & 1u) && (s | 1u) != (seen | 1u)) return s;
        if ((i & 63) == 63 && Clock::now() >= until) break;
        cpu_relax();
      }
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t s = signal_.load(std::memory_order_seq_cst);
      if (!stop_.load(std::memory_order_seq_cst) && !((s & 1u) && (s | 1u) != (seen | 1u))) futex_wait(signal_, s);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  void loop() {
    std::uint32_t seen = signal_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint32_t s = wait_for_job(seen);
      if (stop_.load(std::memory_order_relaxed)) return;
      seen = s;
      inside_.fetch_add(1, std::memory_order_seq_cst);
      if (signal_.load(std::memory_order_seq_cst) == s) run_chunks(*job_);
      if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 && owner_waiting_.load(std::memory_order_seq_cst))
        futex_wake_all(inside_);
    }
  }

  unsigned size_;
  std::vector<std::thread> threads_;
  alignas(64) std::atomic<std::uint32_t> signal_{0};
  alignas(64) std::atomic<std::uint32_t> inside_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> owner_waiting_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  Job* job_ = nullptr;  // written before the job opens, read by workers inside it
};

// The pool of the process. Replacing it (tests change the worker count)
// stops the old one's threads but keeps the object, so a launch that has
// just read the old pointer still finds a pool (and runs alone on it).
std::mutex g_pool_mu;  // serializes replacing the pool, not launches
std::atomic<WorkerPool*> g_pool{nullptr};
std::vector<std::unique_ptr<WorkerPool>> g_pools;  // every pool made, under g_pool_mu
unsigned g_worker_count = 0;  // 0 = hardware concurrency

WorkerPool& pool() {
  if (WorkerPool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lk(g_pool_mu);
  if (WorkerPool* p = g_pool.load(std::memory_order_acquire)) return *p;
  unsigned n = g_worker_count ? g_worker_count : std::max(1u, std::thread::hardware_concurrency());
  g_pools.push_back(std::make_unique<WorkerPool>(n));
  g_pool.store(g_pools.back().get(), std::memory_order_release);
  return *g_pools.back();
}

// Launches whose measured work is below this run on the launching thread:
// waking the workers and collecting them costs about this much.
constexpr float kInlineNs = 6000.0f;
// Each chunk a worker takes should hold at least this much work.
constexpr float kChunkNs = 3000.0f;
// Before a kernel's cost is known: grids below this many threads run inline.
constexpr std::uint64_t kInlineThreads = 1u << 15;

CudaError check_geometry(const KernelEntry* k, Dim3 grid, Dim3 block, std::uint64_t dynamic_smem,
                         std::uint32_t smem_optin) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
    return cudaErrorInvalidConfiguration;
  if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return cudaErrorInvalidConfiguration;
  if (block.x > 1024 || block.y > 1024 || block.z > 64 || block.count() > 1024) return cudaErrorInvalidConfiguration;
  if (k->desc.launch_bound != 0 && block.count() > k->desc.launch_bound) return cudaErrorLaunchOutOfResources;
  std::uint64_t static_smem = k->desc.static_smem;
  if (static_smem + dynamic_smem > smem_optin) return cudaErrorInvalidValue;
  std::uint64_t default_room = static_smem >= 49152 ? 0 : 49152 - static_smem;
  std::uint64_t raised = static_cast<std::uint64_t>(std::max(0, k->max_dynamic_smem.load()));
  if (dynamic_smem > std::max(default_room, raised)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

namespace detail {

void run_kernel(Context* ctx, KernelHandle kernel, Dim3 grid, Dim3 block, std::uint64_t dynamic_smem,
                void* const* args) {
  Job job;
  job.kernel = kernel;
  job.grid = grid;
  job.block = block;
  job.shared_bytes = kernel->desc.static_smem + dynamic_smem;
  job.args = args;
  job.blocks = grid.count();
  // Chunks sized by the kernel's measured cost per block: a few per worker
  // for balance, none smaller than kChunkNs; little work stays inline.
  const float block_ns = kernel->block_ns.load(std::memory_order_relaxed);
  bool inline_run = job.blocks == 1;
  if (!inline_run) {
    inline_run = block_ns > 0.0f ? block_ns * static_cast<float>(job.blocks) < kInlineNs
                                 : job.blocks * block.count() < kInlineThreads;
  }
  if (inline_run) {
    job.chunk = job.blocks;
    run_chunks(job);
  } else {
    WorkerPool& p = pool();
    const std::uint64_t parts = p.size();
    std::uint64_t chunk = (job.blocks + parts * 4 - 1) / (parts * 4);
    if (block_ns > 0.0f) chunk = std::max(chunk, static_cast<std::uint64_t>(kChunkNs / block_ns) + 1);
    job.chunk = std::min(chunk, job.blocks);
    p.run(job);
  }
  if (job.failed.load() && ctx != nullptr) ctx->sticky.store(CUDA_ERROR_LAUNCH_FAILED);
}

bool launch_logging_on() { return launch_log().on.load(std::memory_order_relaxed); }

void log_launch(const LaunchRecord& record) {
  auto& l = launch_log();
  std::lock_guard lk(l.mu);
  l.records.push_back(record);
}

void reset_runtime_state() {
  t_last_error = cudaSuccess;
  auto& l = launch_log();
  std::lock_guard lk(l.mu);
  l.records.clear();
  l.on.store(false);
}

}  // namespace detail

KernelHandle register_kernel(KernelDesc desc) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  KernelEntry& e = r.kernels.emplace_back();
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < desc.arg_sizes.size(); ++i) {
    std::uint64_t size = desc.arg_sizes[i];
    std::uint64_t align = i < desc.arg_aligns.size() ? desc.arg_aligns[i] : 0;
    if (align == 0) align = std::min<std::uint64_t>(std::bit_floor(std::max<std::uint64_t>(size, 1)), 16);
    off = (off + align - 1) / align * align;
    e.arg_offsets.push_back(static_cast<std::uint32_t>(off));
    off += size;
  }
  e.arg_bytes = static_cast<std::uint32_t>(off);
  e.desc = std::move(desc);
  return &e;
}

const char* kernel_name(KernelHandle kernel) { return kernel ? kernel->desc.name : ""; }

CudaError cuda_get_device(int* device) {
  if (int f = detail::take_fault(Api::RtGetDevice)) return set_error(static_cast<CudaError>(f));
  if (device == nullptr) return set_error(cudaErrorInvalidValue);
  Context* c = detail::ensure_runtime_context();
  if (c == nullptr) return set_error(cudaErrorInvalidDevice);
  *device = detail::context_device(c);
  return cudaSuccess;
}

CudaError cuda_set_device(int device) {
  if (!detail::select_runtime_device(device)) return set_error(cudaErrorInvalidDevice);
  return cudaSuccess;
}

CudaError cuda_get_device_count(int* count) {
  if (count == nullptr) return set_error(cudaErrorInvalidValue);
  *count = detail::device_count();
  return cudaSuccess;
}

CudaError cuda_device_get_attribute(int* value, int attribute, int device) {
  if (int f = detail::take_fault(Api::RtDeviceGetAttribute)) return set_error(static_cast<CudaError>(f));
  return set_error(from_driver(cu_device_get_attribute(value, attribute, device)));
}

CudaError cuda_device_synchronize() {
  Context* c = detail::ensure_runtime_context();
  if (c == nullptr) return set_error(cudaErrorInvalidDevice);
  return set_error(from_driver(cu_ctx_synchronize()));
}

CudaError cuda_get_last_error() {
  int e = t_last_error;
  t_last_error = cudaSuccess;
  return static_cast<CudaError>(e);
}

CudaError cuda_peek_at_last_error() { return static_cast<CudaError>(t_last_error); }

static CudaError launch_impl(const KernelEntry* k, Dim3 grid, Dim3 block, std::uint64_t dynamic_smem,
                             Stream* stream, void* const* args, bool programmatic) {
  if (int f = detail::take_fault(Api::LaunchKernel)) return set_error(static_cast<CudaError>(f));
  if (k == nullptr) return set_error(cudaErrorInvalidDeviceFunction);
  Context* c = detail::ensure_runtime_context();
  if (c == nullptr) return set_error(cudaErrorInvalidDevice);
  Stream* st = detail::resolve_stream(stream);
  CudaError check = check_geometry(k, grid, block, dynamic_smem, c->smem_optin.load(std::memory_order_relaxed));
  auto cap = detail::capture_of(st);
  if (detail::launch_logging_on()) {
    LaunchRecord r;
    r.kernel = k->desc.name;
    r.grid = grid;
    r.block = block;
    r.dynamic_smem = dynamic_smem;
    r.stream = st;
    r.programmatic_serialization = programmatic;
    r.captured = cap != nullptr;
    r.result = check;
    detail::log_launch(r);
  }
  if (check != cudaSuccess) return set_error(check);
  if (cap) {
    // Bind the argument values now; replay runs exactly this launch.
    detail::Node n;
    n.kind = detail::Node::Kind::Kernel;
    n.kernel = k;
    n.grid = grid;
    n.block = block;
    n.dynamic_smem = dynamic_smem;
    n.programmatic = programmatic;
    n.args.resize((k->arg_bytes + sizeof(detail::Node::ArgChunk) - 1) / sizeof(detail::Node::ArgChunk));
    for (std::size_t i = 0; i < k->desc.arg_sizes.size(); ++i)
      std::memcpy(n.arg_data() + k->arg_offsets[i], args[i], k->desc.arg_sizes[i]);
    detail::append_node(*cap, std::move(n));
    return cudaSuccess;
  }
  if (st == nullptr) return set_error(cudaErrorInvalidResourceHandle);
  // Issue order on the stream: hold it while the blocks run.
  std::lock_guard order(st->mu);
  detail::run_kernel(st->ctx, k, grid, block, dynamic_smem, args);
  return cudaSuccess;
}

CudaError cuda_launch_kernel(KernelHandle kernel, Dim3 grid, Dim3 block, void* const* args,
                             std::uint64_t dynamic_smem, Stream* stream) {
  return launch_impl(kernel, grid, block, dynamic_smem, stream, args, false);
}

CudaError cuda_launch_kernel_ex(const LaunchConfig& config, KernelHandle kernel, void* const* args) {
  bool programmatic = false;
  for (unsigned i = 0; i < config.num_attrs; ++i) {
    const LaunchAttribute& a = config.attrs[i];
    if (a.id == kLaunchAttrProgrammaticStreamSerialization) {
      programmatic = a.value != 0;
    } else {
      return set_error(cudaErrorInvalidValue);
    }
  }
  return launch_impl(kernel, config.grid, config.block, config.dynamic_smem, config.stream, args, programmatic);
}

CudaError cuda_func_set_attribute(KernelHandle kernel, int attribute, int value) {
  if (int f = detail::take_fault(Api::FuncSetAttribute)) return set_error(static_cast<CudaError>(f));
  if (kernel == nullptr) return set_error(cudaErrorInvalidDeviceFunction);
  auto* k = const_cast<KernelEntry*>(kernel);
  switch (attribute) {
    case kFuncAttrMaxDynamicSharedMemorySize: {
      Context* c = detail::ensure_runtime_context();
      DeviceProfile p = detail::profile_of(detail::context_device(c));
      if (value < 0 || static_cast<std::uint64_t>(value) + k->desc.static_smem > p.smem_per_block_optin)
        return set_error(cudaErrorInvalidValue);
      k->max_dynamic_smem.store(value);
      return cudaSuccess;
    }
    case kFuncAttrPreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return set_error(cudaErrorInvalidValue);
      k->carveout.store(value);
      return cudaSuccess;
    default:
      return set_error(cudaErrorInvalidValue);
  }
}

CudaError cuda_func_get_attributes(FuncAttributes* out, KernelHandle kernel) {
  if (out == nullptr) return set_error(cudaErrorInvalidValue);
  if (kernel == nullptr) return set_error(cudaErrorInvalidDeviceFunction);
  out->shared_size_bytes = kernel->desc.static_smem;
  out->max_threads_per_block = kernel->desc.launch_bound ? static_cast<int>(kernel->desc.launch_bound) : 1024;
  std::uint64_t def = kernel->desc.static_smem >= 49152 ? 0 : 49152 - kernel->desc.static_smem;
  out->max_dynamic_shared_size_bytes =
      static_cast<int>(std::max<std::uint64_t>(def, static_cast<std::uint64_t>(kernel->max_dynamic_smem.load())));
  out->preferred_carveout = kernel->carveout.load();
  return cudaSuccess;
}

CudaError cuda_malloc(void** ptr, std::uint64_t bytes) {
  if (int f = detail::take_fault(Api::Malloc)) return set_error(static_cast<CudaError>(f));
  if (ptr == nullptr) return set_error(cudaErrorInvalidValue);
  if (detail::ensure_runtime_context() == nullptr) return set_error(cudaErrorInvalidDevice);
  if (bytes == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  DevicePtr p = 0;
  CudaError e = from_driver(detail::alloc_sync(&p, bytes));
  if (e != cudaSuccess) return set_error(e);
  *ptr = reinterpret_cast<void*>(p);
  return cudaSuccess;
}

CudaError cuda_free(void* ptr) {
  if (ptr == nullptr) return cudaSuccess;
  return set_error(from_driver(detail::free_sync(reinterpret_cast<DevicePtr>(ptr))));
}

CudaError cuda_memset(void* ptr, int value, std::uint64_t bytes) {
  if (detail::ensure_runtime_context() == nullptr) return set_error(cudaErrorInvalidDevice);
  return set_error(from_driver(
      detail::memset_async(reinterpret_cast<DevicePtr>(ptr), static_cast<std::uint8_t>(value), bytes, nullptr)));
}

CudaError cuda_malloc_async(void** ptr, std::uint64_t bytes, Stream* stream) {
  if (int f = detail::take_fault(Api::MallocAsync)) return set_error(static_cast<CudaError>(f));
  if (ptr == nullptr) return set_error(cudaErrorInvalidValue);
  if (detail::ensure_runtime_context() == nullptr) return set_error(cudaErrorInvalidDevice);
  if (bytes == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  DevicePtr p = 0;
  CudaError e = from_driver(detail::alloc_async(&p, bytes, stream));
  if (e != cudaSuccess) return set_error(e);
  *ptr = reinterpret_cast<void*>(p);
  return cudaSuccess;
}

CudaError cuda_free_async(void* ptr, Stream* stream) {
  if (ptr == nullptr) return cudaSuccess;
  if (detail::ensure_runtime_context() == nullptr) return set_error(cudaErrorInvalidDevice);
  return set_error(from_driver(detail::free_async(reinterpret_cast<DevicePtr>(ptr), stream)));
}

CudaError cuda_stream_is_capturing(Stream* stream, CaptureStatus* status) {
  if (detail::ensure_runtime_context() == nullptr) return set_error(cudaErrorInvalidDevice);
  return set_error(from_driver(cu_stream_is_capturing(stream, status)));
}

CudaError cuda_stream_synchronize(Stream* stream) {
  if (detail::ensure_runtime_context() == nullptr) return set_error(cudaErrorInvalidDevice);
  return set_error(from_driver(detail::stream_synchronize(stream)));
}

namespace {
struct RtErrorText {
  int code;
  const char* name;
  const char* text;
};
constexpr RtErrorText kRuntimeErrors[] = {
    {0, "cudaSuccess", "no error"},
    {1, "cudaErrorInvalidValue", "invalid argument"},
    {2, "cudaErrorMemoryAllocation", "out of memory"},
    {9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {98, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {101, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {701, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {719, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {801, "cudaErrorNotSupported", "operation not supported"},
    {900, "cudaErrorStreamCaptureUnsupported", "operation not permitted when stream is capturing"},
    {901, "cudaErrorStreamCaptureInvalidated", "operation failed due to a previous error during capture"},
    {999, "cudaErrorUnknown", "unknown error"},
};
const RtErrorText* find_rt(int code) {
  for (const auto& e : kRuntimeErrors)
    if (e.code == code) return &e;
  return nullptr;
}
}  // namespace

const char* cuda_get_error_name(int error) {
  const auto* e = find_rt(error);
  return e ? e->name : "cudaErrorUnknown";
}

const char* cuda_get_error_string(int error) {
  const auto* e = find_rt(error);
  return e ? e->text : "unrecognized error code";
}

CudaError cuda_get_driver_entry_point(const char* symbol, void** fn) {
  if (symbol == nullptr || fn == nullptr) return set_error(cudaErrorInvalidValue);
  if (std::strcmp(symbol, "cuTensorMapEncodeTiled") == 0) {
    TensorMapEncodeFn f = &cu_tensor_map_encode_tiled;
    *fn = reinterpret_cast<void*>(f);
    return cudaSuccess;
  }
  *fn = nullptr;
  return set_error(cudaErrorInvalidValue);
}

// ---- control ----------------------------------------------------------------

void set_launch_logging(bool on) { launch_log().on.store(on); }

std::vector<LaunchRecord> take_launch_records() {
  auto& l = launch_log();
  std::lock_guard lk(l.mu);
  return std::exchange(l.records, {});
}

void set_worker_threads(unsigned count) {
  std::lock_guard lk(g_pool_mu);
  g_worker_count = count;
  if (WorkerPool* old = g_pool.exchange(nullptr)) old->stop();
}

unsigned worker_threads() { return pool().size(); }

}  // namespace quillet::platform::cuda
