// Host/device transfers, zero-fills, region copies and read-backs of a handle.
#include <cstring>

#include "engine/gpu/gpu.hpp"
#include "engine/gpu/host_routines.hpp"

namespace quillet::engine::gpu {

namespace {
GpuResult<void> check(cu::CuResult r) {
  if (r == cu::CUDA_SUCCESS) return {};
  return std::unexpected(cuda_result_to_gpu_error(r));
}

template <class T>
GpuResult<void> upload_checked(const Gpu& gpu, std::span<const T> host, DeviceBuffer<T>& dst, std::uint64_t start,
                               const char* text, auto&& copy) {
  if (start > dst.len() || host.size() > dst.len() - start) return std::unexpected(GpuError::driver(text));
  (void)gpu;
  return copy(dst.addr() + start * sizeof(T), host.data(), host.size_bytes());
}
}  // namespace

GpuResult<void> Gpu::copy_to_device(cu::DevicePtr dst, const void* src, std::uint64_t bytes) const {
  if (bytes == 0) return {};
  if (auto r = context_->bind_to_thread(); !r) return r;
  return check(cu::cu_memcpy_htod_async(dst, src, bytes, stream_->raw()));
}

GpuResult<void> Gpu::memset_zero(cu::DevicePtr dst, std::uint64_t bytes) const {
  if (bytes == 0) return {};
  if (auto r = context_->bind_to_thread(); !r) return r;
  return check(cu::cu_memset_d8_async(dst, 0, bytes, stream_->raw()));
}

GpuResult<void> Gpu::zero_range(cu::DevicePtr base, std::uint64_t len, std::uint64_t elem, std::uint64_t start,
                                std::uint64_t count, const char* text) const {
  if (!in_range(start, count, len)) return std::unexpected(GpuError::driver(text));
  return memset_zero(base + start * elem, count * elem);
}

GpuResult<void> Gpu::copy_device(cu::DevicePtr dst, const CudaContext& dst_ctx, cu::DevicePtr src,
                                 const CudaContext& src_ctx, std::uint64_t bytes) const {
  if (bytes == 0) return {};
  if (auto r = context_->bind_to_thread(); !r) return r;
  if (&dst_ctx == &src_ctx) return check(cu::cu_memcpy_dtod_async(dst, src, bytes, stream_->raw()));
  return check(cu::cu_memcpy_peer_async(dst, dst_ctx.raw(), src, src_ctx.raw(), bytes, stream_->raw()));
}

GpuResult<void> Gpu::read_bytes(void* dst, cu::DevicePtr src, std::uint64_t bytes) const {
  if (auto r = stream_->synchronize(); !r) return r;
  if (bytes == 0) return {};
  return check(cu::cu_memcpy_dtoh_async(dst, src, bytes, stream_->raw()));
}

GpuResult<void> Gpu::read_bytes_after(void* dst, cu::DevicePtr src, std::uint64_t bytes, const CudaEvent& event) const {
  if (auto r = context_->bind_to_thread(); !r) return r;
  if (auto r = check(cu::cu_stream_wait_event(stream2_->raw(), event.raw(), 0)); !r) return r;
  if (auto r = stream2_->synchronize(); !r) return r;
  if (bytes == 0) return {};
  return check(cu::cu_memcpy_dtoh_async(dst, src, bytes, stream2_->raw()));
}

GpuResult<void> Gpu::upload_f32(std::span<const float> host, DeviceBuffer<float>& dst) const {
  return upload_checked(*this, host, dst, 0, "upload_f32: host longer than buffer",
                        [&](auto d, auto s, auto n) { return copy_to_device(d, s, n); });
}
GpuResult<void> Gpu::upload_u32(std::span<const std::uint32_t> host, DeviceBuffer<std::uint32_t>& dst) const {
  return upload_checked(*this, host, dst, 0, "upload_u32: host longer than buffer",
                        [&](auto d, auto s, auto n) { return copy_to_device(d, s, n); });
}
GpuResult<void> Gpu::upload_u64(std::span<const std::uint64_t> host, DeviceBuffer<std::uint64_t>& dst) const {
  return upload_checked(*this, host, dst, 0, "upload_u64: host longer than buffer",
                        [&](auto d, auto s, auto n) { return copy_to_device(d, s, n); });
}
GpuResult<void> Gpu::upload_u8(std::span<const std::uint8_t> host, DeviceBuffer<std::uint8_t>& dst) const {
  return upload_checked(*this, host, dst, 0, "upload_u8: host longer than buffer",
                        [&](auto d, auto s, auto n) { return copy_to_device(d, s, n); });
}
GpuResult<void> Gpu::upload_f32_at(std::span<const float> host, DeviceBuffer<float>& dst, std::uint64_t start) const {
  return upload_checked(*this, host, dst, start, "upload_f32_at: range outside buffer",
                        [&](auto d, auto s, auto n) { return copy_to_device(d, s, n); });
}
GpuResult<void> Gpu::upload_u32_at(std::span<const std::uint32_t> host, DeviceBuffer<std::uint32_t>& dst,
                                   std::uint64_t start) const {
  return upload_checked(*this, host, dst, start, "upload_u32_at: range outside buffer",
                        [&](auto d, auto s, auto n) { return copy_to_device(d, s, n); });
}
GpuResult<void> Gpu::upload_u8_at(std::span<const std::uint8_t> host, DeviceBuffer<std::uint8_t>& dst,
                                  std::uint64_t start) const {
  return upload_checked(*this, host, dst, start, "upload_u8_at: range out of bounds",
                        [&](auto d, auto s, auto n) { return copy_to_device(d, s, n); });
}

GpuResult<DeviceBuffer<std::uint16_t>> Gpu::upload_f32_as_f16(std::span<const float> host, std::string_view name) const {
  auto narrowed = narrow_f32_to_f16(host, name);
  if (!narrowed) return std::unexpected(narrowed.error());
  return upload_new<std::uint16_t>(*narrowed);
}

GpuResult<std::vector<std::uint8_t>> Gpu::to_host_range_u8(const DeviceBuffer<std::uint8_t>& buf, std::uint64_t start,
                                                           std::uint64_t count) const {
  if (!in_range(start, count, buf.len())) return std::unexpected(GpuError::driver("to_host_range_u8: range out of bounds"));
  return read_back<std::uint8_t>(buf.addr() + start, count);
}

GpuResult<std::vector<std::uint32_t>> Gpu::to_host_u32_after(const DeviceBuffer<std::uint32_t>& buf, std::uint64_t start,
                                                             std::uint64_t count, const CudaEvent& event) const {
  if (!in_range(start, count, buf.len()))
    return std::unexpected(GpuError::driver("to_host_u32_after: range out of bounds"));
  return read_back_after<std::uint32_t>(buf.addr() + start * 4, count, event);
}

GpuResult<std::shared_ptr<CudaEvent>> Gpu::record_event() const { return CudaEvent::record_on(*stream_); }

GpuResult<void> Gpu::wait_event(const CudaEvent& event) const {
  if (auto r = context_->bind_to_thread(); !r) return r;
  return check(cu::cu_stream_wait_event(stream_->raw(), event.raw(), 0));
}

GpuResult<void> Gpu::synchronize() const { return stream_->synchronize(); }

}  // namespace quillet::engine::gpu
