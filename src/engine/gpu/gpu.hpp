#pragma once
// Gpu: the engine's handle on one device. It owns the context reference, two
// streams, the kernel pack and its own copy of the kernel table, and offers
// the launch wrappers, transfers and VRAM queries of the engine.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/gpu/binding.hpp"
#include "engine/gpu/error.hpp"
#include "engine/gpu/pack.hpp"
#include "packs/cuda/signatures.hpp"

namespace quillet::engine::gpu {

// Row of the GPU generation table.
struct GpuGeneration {
  std::uint32_t major;
  std::uint32_t minor;
  const char* name;  // generation name
  std::uint8_t status;  // 0 validated, 1 bring-up, 2 and 3 not validated
  const char* note;     // validation note, or null
};
std::span<const GpuGeneration> gpu_generations();

struct GenerationEntry {
  std::uint32_t major;
  std::uint32_t minor;
  std::string name;  // the note when the row has one, else the generation name
};
// Rows whose status equals `status`, in table order.
std::vector<GenerationEntry> generations_with_status(std::uint8_t status);

struct ArchVerdict {
  enum class Kind { Validated, Warn, Refused };
  Kind kind = Kind::Validated;
  std::string text;
};
ArchVerdict arch_verdict(std::uint32_t major, std::uint32_t minor, std::string_view device_name,
                         bool allow_unvalidated);

class Gpu;
using GpuRef = std::shared_ptr<Gpu>;

// Opens the device's primary context, two streams and the kernel pack (the
// outside library at `pack_path`, else the built-in pack), and refuses
// devices the engine does not serve.
GpuResult<GpuRef> open_gpu(int ordinal, std::optional<std::string> pack_path = std::nullopt);
// The same with an already loaded pack (test packs linked into the program).
GpuResult<GpuRef> open_gpu_with_pack(int ordinal, GpuResult<PackRef> pack);

GpuResult<void> check_pack_arch(Gpu& gpu);

// Error text of the VRAM gate, or success.
std::expected<void, std::string> check_vram_gate(const Gpu& gpu, std::uint64_t weight_bytes, std::string_view model);
// Settles memory after a load and logs the split; (used read ok, used bytes).
std::pair<bool, std::uint64_t> log_vram_residency(Gpu& gpu);

class Gpu {
 public:
  struct Private {};
  explicit Gpu(Private) {}

  const std::shared_ptr<CudaContext>& context() const { return context_; }
  const std::shared_ptr<CudaStream>& stream() const { return stream_; }
  const std::shared_ptr<CudaStream>& stream2() const { return stream2_; }
  const PackRef& pack() const { return pack_; }
  const KernelTable& table() const { return table_; }
  std::uint64_t sm_count() const { return sm_count_; }
  std::uint32_t cc_major() const { return cc_major_; }
  std::uint32_t cc_minor() const { return cc_minor_; }
  std::uint64_t vram_budget() const { return vram_budget_; }
  void set_vram_budget(std::uint64_t bytes) { vram_budget_ = bytes; }

  // Empties one slot of this handle's table (tests of slot fallbacks).
  void clear_slot_for_testing(int slot) { table_.slot(slot) = nullptr; }

  // A new handle sharing context, pack, table, device facts and budget, with
  // two new streams and empty staging; the primary stream is drained first.
  GpuResult<GpuRef> with_fresh_streams() const;
  GpuResult<std::shared_ptr<CudaStream>> new_stream() const;

  // ---- launches -------------------------------------------------------------
  // The launch sequence for slot `Slot`: MissingOp when the slot is empty,
  // else the launcher with `args` and the primary stream, its status checked.
  template <int Slot, class... A>
  GpuResult<void> launch(std::source_location at, A... args) const {
    using S = packs::cuda::SlotSignature<Slot>;
    GpuError missing = GpuError::missing_op(S::op);
    packs::cuda::AnyLauncher raw = table_.slot(Slot);
    if (raw == nullptr) return std::unexpected(missing);
    context_->make_current();
    auto fn = reinterpret_cast<typename S::Fn>(raw);
    return check_launch_status(fn(args..., stream_->raw()), at);
  }

  GpuResult<void> add_inplace(const DeviceView<float>& y, const DeviceView<float>& x, std::uint32_t n,
                              std::source_location at = std::source_location::current()) const;
  GpuResult<void> convert_f32_f16(const DeviceView<float>& x, const DeviceView<std::uint16_t>& y, std::uint64_t n,
                                  std::source_location at = std::source_location::current()) const;
  // RGB8 views to f16 patch vectors, each channel normalised by its mean and
  // std; `side` must be a multiple of `patch` (the launcher refuses others).
  GpuResult<void> ocr_patches_u8(const DeviceView<std::uint8_t>& src, const DeviceView<std::uint16_t>& dst,
                                 const float first[3], const float second[3], std::uint32_t patches,
                                 std::uint32_t side, std::int32_t patch,
                                 std::source_location at = std::source_location::current()) const;

  // ---- transfers --------------------------------------------------------------
  GpuResult<void> upload_f32(std::span<const float> host, DeviceBuffer<float>& dst) const;
  GpuResult<void> upload_u32(std::span<const std::uint32_t> host, DeviceBuffer<std::uint32_t>& dst) const;
  GpuResult<void> upload_u64(std::span<const std::uint64_t> host, DeviceBuffer<std::uint64_t>& dst) const;
  GpuResult<void> upload_u8(std::span<const std::uint8_t> host, DeviceBuffer<std::uint8_t>& dst) const;
  GpuResult<void> upload_f32_at(std::span<const float> host, DeviceBuffer<float>& dst, std::uint64_t start) const;
  GpuResult<void> upload_u32_at(std::span<const std::uint32_t> host, DeviceBuffer<std::uint32_t>& dst,
                                std::uint64_t start) const;
  GpuResult<void> upload_u8_at(std::span<const std::uint8_t> host, DeviceBuffer<std::uint8_t>& dst,
                               std::uint64_t start) const;

  template <class T>
  GpuResult<DeviceBuffer<T>> upload_new(std::span<const T> host) const {
    auto buf = alloc<T>(host.size());
    if (!buf) return buf;
    if (auto r = copy_to_device(buf->addr(), host.data(), host.size_bytes()); !r) return std::unexpected(r.error());
    return buf;
  }
  template <class Range>
  GpuResult<DeviceBuffer<std::uint64_t>> upload_u64_values(const Range& values) const {
    std::vector<std::uint64_t> host;
    for (auto v : values) host.push_back(static_cast<std::uint64_t>(v));
    return upload_new<std::uint64_t>(host);
  }
  GpuResult<DeviceBuffer<std::uint16_t>> upload_f32_as_f16(std::span<const float> host, std::string_view name) const;

  template <class T>
  GpuResult<DeviceBuffer<T>> alloc(std::uint64_t count) const {
    return allocate_buffer<T>(stream_, count);
  }
  template <class T>
  GpuResult<DeviceBuffer<T>> alloc_zeros(std::uint64_t count) const {
    auto buf = alloc<T>(count);
    if (!buf) return buf;
    if (auto r = memset_zero(buf->addr(), buf->bytes()); !r) return std::unexpected(r.error());
    return buf;
  }
  template <class T>
  GpuResult<void> zero_all(DeviceBuffer<T>& buf) const {
    return memset_zero(buf.addr(), buf.bytes());
  }
  template <class T>
    requires(sizeof(T) == 4)
  GpuResult<void> zero_region(DeviceBuffer<T>& buf, std::uint64_t start, std::uint64_t count) const {
    return zero_range(buf.addr(), buf.len(), 4, start, count, "zero_region: range past the buffer");
  }
  GpuResult<void> zero_region_f16(DeviceBuffer<std::uint16_t>& buf, std::uint64_t start, std::uint64_t count) const {
    return zero_range(buf.addr(), buf.len(), 2, start, count, "zero_region_f16: range past the buffer");
  }

  template <class T>
    requires(sizeof(T) == 4)
  GpuResult<void> copy_slice(const DeviceBuffer<T>& src, std::uint64_t start, std::uint64_t count,
                             DeviceBuffer<T>& dst) const {
    if (!in_range(start, count, src.len())) return std::unexpected(GpuError::driver("copy_slice: range out of bounds"));
    // The destination must hold count elements; refused rather than overrun.
    if (count > dst.len()) return std::unexpected(GpuError::driver("copy_slice: destination shorter than count"));
    return copy_device(dst.addr(), *dst.stream()->context(), src.addr() + start * 4, *src.stream()->context(),
                       count * 4);
  }
  template <class T>
    requires(sizeof(T) == 4 || sizeof(T) == 2)
  GpuResult<void> copy_region(const DeviceBuffer<T>& src, std::uint64_t src_start, DeviceBuffer<T>& dst,
                              std::uint64_t dst_start, std::uint64_t count) const {
    return copy_region_impl(src, src_start, dst, dst_start, count, "copy_region: src range out of bounds",
                            "copy_region: dst range out of bounds");
  }
  GpuResult<void> copy_region_f16(const DeviceBuffer<std::uint16_t>& src, std::uint64_t src_start,
                                  DeviceBuffer<std::uint16_t>& dst, std::uint64_t dst_start,
                                  std::uint64_t count) const {
    return copy_region_impl(src, src_start, dst, dst_start, count, "copy_region_f16: src range past the buffer",
                            "copy_region_f16: dst range past the buffer");
  }

  GpuResult<void> copy_region_u8(const DeviceBuffer<std::uint8_t>& src, std::uint64_t src_start,
                                 DeviceBuffer<std::uint8_t>& dst, std::uint64_t dst_start, std::uint64_t count) const {
    return copy_region_impl(src, src_start, dst, dst_start, count, "copy_region_u8: src range past the buffer",
                            "copy_region_u8: dst range past the buffer");
  }

  template <class T>
    requires(sizeof(T) == 4)
  GpuResult<std::vector<T>> to_host(const DeviceBuffer<T>& buf) const {
    return read_back<T>(buf.addr(), buf.len());
  }
  template <class T>
    requires(sizeof(T) == 4)
  GpuResult<std::vector<T>> to_host_len(const DeviceBuffer<T>& buf, std::uint64_t count) const {
    if (count > buf.len()) return std::unexpected(GpuError::driver("to_host_len: n out of range"));
    return read_back<T>(buf.addr(), count);
  }
  // Elements start .. start + count of the buffer.
  template <class T>
    requires(sizeof(T) == 4)
  GpuResult<std::vector<T>> to_host_range(const DeviceBuffer<T>& buf, std::uint64_t start, std::uint64_t count) const {
    if (start > buf.len() || count > buf.len() - start)
      return std::unexpected(GpuError::driver("to_host_range: range out of the buffer"));
    return read_back<T>(buf.addr() + start * sizeof(T), count);
  }
  GpuResult<std::vector<std::uint8_t>> to_host_range_u8(const DeviceBuffer<std::uint8_t>& buf, std::uint64_t start,
                                                        std::uint64_t count) const;
  template <class T>
    requires(sizeof(T) == 4)
  GpuResult<std::vector<T>> to_host_len_after(const DeviceBuffer<T>& buf, std::uint64_t count,
                                              const CudaEvent& event) const {
    if (count > buf.len()) return std::unexpected(GpuError::driver("to_host_len_after: n out of range"));
    return read_back_after<T>(buf.addr(), count, event);
  }
  GpuResult<std::vector<std::uint32_t>> to_host_u32_after(const DeviceBuffer<std::uint32_t>& buf, std::uint64_t start,
                                                          std::uint64_t count, const CudaEvent& event) const;

  GpuResult<std::shared_ptr<CudaEvent>> record_event() const;
  GpuResult<void> wait_event(const CudaEvent& event) const;
  GpuResult<void> synchronize() const;

  // ---- staged uploads -----------------------------------------------------
  // The conversion launch a staged upload runs, given the staged input address.
  using ConversionLaunch = std::function<GpuResult<void>(cu::DevicePtr staged)>;
  GpuResult<void> staged_convert(const void* host, std::uint64_t bytes, const ConversionLaunch& launch);
  // Bytes of the staging buffer now held (tests and residency).
  std::uint64_t staging_bytes() const;
  // The f8w scratch pair (data, scales), locked for one conversion: grown to
  // at least the given sizes (zero-filled when replaced), never shrunk.
  using ScratchUse = std::function<GpuResult<void>(DeviceBuffer<std::uint8_t>& data, DeviceBuffer<std::uint8_t>& scales)>;
  GpuResult<void> with_f8w_scratch(std::uint64_t data_bytes, std::uint64_t scale_bytes, const ScratchUse& use);
  std::pair<std::uint64_t, std::uint64_t> f8w_scratch_bytes() const;

  // ---- VRAM -----------------------------------------------------------------
  std::optional<std::uint64_t> vram_headroom() const;
  std::optional<std::uint64_t> pool_used_bytes() const;
  std::optional<std::uint64_t> pool_reserved_bytes() const;
  std::optional<std::uint64_t> sync_then_pool_used() const;
  void release_staging();

 private:
  friend GpuResult<GpuRef> open_gpu_with_pack(int, GpuResult<PackRef>);
  friend class GpuTestAccess;

  static bool in_range(std::uint64_t start, std::uint64_t count, std::uint64_t len) {
    return start <= len && count <= len - start;
  }
  GpuResult<void> copy_to_device(cu::DevicePtr dst, const void* src, std::uint64_t bytes) const;
  GpuResult<void> memset_zero(cu::DevicePtr dst, std::uint64_t bytes) const;
  GpuResult<void> zero_range(cu::DevicePtr base, std::uint64_t len, std::uint64_t elem, std::uint64_t start,
                             std::uint64_t count, const char* text) const;
  GpuResult<void> copy_device(cu::DevicePtr dst, const CudaContext& dst_ctx, cu::DevicePtr src,
                              const CudaContext& src_ctx, std::uint64_t bytes) const;
  GpuResult<void> read_bytes(void* dst, cu::DevicePtr src, std::uint64_t bytes) const;
  GpuResult<void> read_bytes_after(void* dst, cu::DevicePtr src, std::uint64_t bytes, const CudaEvent& event) const;

  template <class T>
  GpuResult<void> copy_region_impl(const DeviceBuffer<T>& src, std::uint64_t src_start, DeviceBuffer<T>& dst,
                                   std::uint64_t dst_start, std::uint64_t count, const char* src_text,
                                   const char* dst_text) const {
    if (!in_range(src_start, count, src.len())) return std::unexpected(GpuError::driver(src_text));
    if (!in_range(dst_start, count, dst.len())) return std::unexpected(GpuError::driver(dst_text));
    return copy_device(dst.addr() + dst_start * sizeof(T), *dst.stream()->context(), src.addr() + src_start * sizeof(T),
                       *src.stream()->context(), count * sizeof(T));
  }
  template <class T>
  GpuResult<std::vector<T>> read_back(cu::DevicePtr src, std::uint64_t count) const {
    std::vector<T> out(count);
    if (auto r = read_bytes(out.data(), src, count * sizeof(T)); !r) return std::unexpected(r.error());
    return out;
  }
  template <class T>
  GpuResult<std::vector<T>> read_back_after(cu::DevicePtr src, std::uint64_t count, const CudaEvent& event) const {
    std::vector<T> out(count);
    if (auto r = read_bytes_after(out.data(), src, count * sizeof(T), event); !r) return std::unexpected(r.error());
    return out;
  }

  std::shared_ptr<CudaContext> context_;
  std::shared_ptr<CudaStream> stream_;
  std::shared_ptr<CudaStream> stream2_;
  PackRef pack_;
  KernelTable table_{};
  std::uint64_t sm_count_ = 0;
  std::uint32_t cc_major_ = 0;
  std::uint32_t cc_minor_ = 0;
  std::uint64_t vram_budget_ = 0;
  mutable std::mutex staging_mu_;
  std::optional<DeviceBuffer<std::uint8_t>> staging_;
  mutable std::mutex staging2_mu_;
  std::optional<std::pair<DeviceBuffer<std::uint8_t>, DeviceBuffer<std::uint8_t>>> staging2_;
};

// A conversion launch with a launcher the caller chose from the table: the
// staged input first, then both destinations, a 64-bit count, an optional
// 32-bit value, and the primary stream; the status goes through
// check_launch_status with the caller's location.
GpuResult<void> run_conversion_launch(const Gpu& gpu, packs::cuda::AnyLauncher launcher, cu::DevicePtr staged,
                                      cu::DevicePtr dst1, cu::DevicePtr dst2, std::uint64_t count,
                                      std::optional<std::uint32_t> value,
                                      std::source_location at = std::source_location::current());

// The offset forms of the conversion launch. Several BF16 planes converted
// into one FP8 weight: the first destination advances by `values_before`
// bytes, the scale plane by values_before / 32 bytes.
GpuResult<void> run_conversion_launch_at_offset(const Gpu& gpu, packs::cuda::AnyLauncher launcher, cu::DevicePtr staged,
                                                cu::DevicePtr dst1, cu::DevicePtr dst2, std::uint64_t count,
                                                std::uint64_t values_before,
                                                std::source_location at = std::source_location::current());
// Several tensors concatenated into one repacked weight: the first plane
// advances by first_row x row_bytes, the second by 24 x first_row bytes.
GpuResult<void> run_conversion_launch_at_row(const Gpu& gpu, packs::cuda::AnyLauncher launcher, cu::DevicePtr staged,
                                             cu::DevicePtr dst1, cu::DevicePtr dst2, std::uint64_t count,
                                             std::uint32_t value, std::uint64_t first_row, std::uint64_t row_bytes,
                                             std::source_location at = std::source_location::current());

}  // namespace quillet::engine::gpu
