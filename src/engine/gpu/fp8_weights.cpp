#include "engine/gpu/fp8_weights.hpp"

#include <string>
#include <utility>

namespace quillet::engine::gpu {

namespace {

constexpr std::uint64_t kLinTileBytes = 16896;  // 128 x 128 values + 512 scales

std::uint64_t lin_image_bytes(std::uint64_t k, std::uint64_t rows) { return (rows + 127) / 128 * (k / 128) * kLinTileBytes; }

GpuError precondition(std::string text) { return GpuError::unsupported(std::move(text)); }

// Elements of the shape / 32, 0 for no dimensions (saturating on overflow,
// which the allocation then refuses).
std::uint64_t blocks_of(const RepackedQ8& w) {
  if (w.shape.empty()) return 0;
  std::uint64_t n = 1;
  for (std::uint64_t d : w.shape)
    if (__builtin_mul_overflow(n, d, &n)) return UINT64_MAX / 32;
  return n / 32;
}

GpuResult<F8wPlanes> alloc_f8w(const Gpu& gpu, std::uint64_t blocks) {
  auto data = gpu.alloc_zeros<std::uint8_t>(blocks * 32);
  if (!data) return std::unexpected(data.error());
  auto scales = gpu.alloc_zeros<std::uint8_t>(blocks);
  if (!scales) return std::unexpected(scales.error());
  return F8wPlanes{std::move(*data), std::move(*scales)};
}

GpuResult<F8RowPlanes> alloc_f8row(const Gpu& gpu, std::uint64_t k, std::uint64_t rows) {
  auto data = gpu.alloc_zeros<std::uint8_t>(k * rows);
  if (!data) return std::unexpected(data.error());
  auto scales = gpu.alloc_zeros<float>(rows);
  if (!scales) return std::unexpected(scales.error());
  return F8RowPlanes{std::move(*data), std::move(*scales)};
}

// Stages one bf16 plane and converts it into the planes from element `first`.
GpuResult<void> bf16_plane_into(Gpu& gpu, std::span<const std::uint8_t> bytes, F8wPlanes& out, std::uint64_t first,
                                Here at) {
  const std::uint64_t blocks = bytes.size() / 2 / 32;
  auto run = [&](cu::DevicePtr staged) {
    return gpu.launch<249>(at, staged, out.data.addr() + first, out.scales.addr() + first / 32, blocks);
  };
  return bytes.empty() ? run(0) : gpu.staged_convert(bytes.data(), bytes.size(), run);
}

bool one_in_dim(const RepackedQ8& a, const RepackedQ8& b) {
  return !a.shape.empty() && !b.shape.empty() && a.shape[0] == b.shape[0];
}
GpuError in_dim_mismatch(const RepackedQ8& a, const RepackedQ8& b) {
  auto dim = [](const RepackedQ8& w) { return w.shape.empty() ? std::string("none") : std::to_string(w.shape[0]); };
  return precondition("fused planes need one in_dim (" + dim(a) + " and " + dim(b) + ")");
}

// The planes converted end to end into `data`/`scales` (block offsets are the
// running sums of the block counts).
GpuResult<void> q8_planes_into(Gpu& gpu, std::span<const RepackedQ8* const> planes, cu::DevicePtr data,
                               cu::DevicePtr scales, Here at) {
  std::uint64_t o = 0;
  for (const RepackedQ8* p : planes) {
    if (!one_in_dim(*p, *planes.front())) return std::unexpected(in_dim_mismatch(*planes.front(), *p));
    const std::uint64_t g = blocks_of(*p);
    if (auto r = gpu.launch<137>(at, p->qs.addr(), p->d.addr(), data + 32 * o, scales + o, g); !r) return r;
    o += g;
  }
  return {};
}

template <int Slot>
GpuResult<F8wPlanes> repack_lin(Gpu& gpu, F8wPlanes planes, std::uint64_t k, std::uint64_t rows, Here at) {
  if (gpu.table().slot(Slot) == nullptr) return std::unexpected(GpuError::missing_op(packs::cuda::SlotSignature<Slot>::op));
  auto placeholder = gpu.alloc_zeros<std::uint8_t>(4);
  if (!placeholder) return std::unexpected(placeholder.error());
  auto image = gpu.alloc_zeros<std::uint8_t>(lin_image_bytes(k, rows));
  if (!image) return std::unexpected(image.error());
  if (auto r = gpu.launch<Slot>(at, planes.data.addr(), planes.scales.addr(), image->addr(),
                                static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(rows));
      !r)
    return std::unexpected(r.error());
  if (auto r = gpu.synchronize(); !r) return std::unexpected(r.error());
  planes = F8wPlanes{};  // the input ends here
  if (auto r = gpu.synchronize(); !r) return std::unexpected(r.error());
  trim_mem_pool(gpu);  // give the freed input back at once; a failure is harmless
  return F8wPlanes{std::move(*image), std::move(*placeholder)};
}

template <int Slot, class RowsArg>
GpuResult<DeviceBuffer<std::uint8_t>> detile_copy(Gpu& gpu, const F8tWeight& w, std::uint64_t k, std::uint64_t rows,
                                                  Here at) {
  if (gpu.table().slot(Slot) == nullptr) return std::unexpected(GpuError::missing_op(packs::cuda::SlotSignature<Slot>::op));
  auto out = gpu.alloc_zeros<std::uint8_t>(k * rows);
  if (!out) return out;
  if (auto r = gpu.launch<Slot>(at, w.tiles.addr(), out->addr(), static_cast<std::uint32_t>(k),
                                static_cast<RowsArg>(rows));
      !r)
    return std::unexpected(r.error());
  return out;
}

}  // namespace

GpuResult<F8wPlanes> bf16_to_f8w_host(Gpu& gpu, std::span<const std::uint8_t> bytes, Here at) {
  if (gpu.table().slot(249) == nullptr) return std::unexpected(GpuError::missing_op("bf16_to_f8w"));
  const std::uint64_t n = bytes.size() / 2;
  if (n % 32 != 0)
    return std::unexpected(precondition("bf16 plane must be 32-aligned (" + std::to_string(n % 32) + " elements past a multiple of 32, want 0)"));
  auto out = alloc_f8w(gpu, n / 32);
  if (!out) return out;
  if (auto r = bf16_plane_into(gpu, bytes, *out, 0, at); !r) return std::unexpected(r.error());
  return out;
}

GpuResult<F8wPlanes> bf16_to_f8w_host_pair(Gpu& gpu, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                           Here at) {
  if (gpu.table().slot(249) == nullptr) return std::unexpected(GpuError::missing_op("bf16_to_f8w"));
  const std::uint64_t na = a.size() / 2, nb = b.size() / 2;
  if (na % 32 + nb % 32 != 0)
    return std::unexpected(precondition("bf16 planes must be 32-aligned (" + std::to_string(na % 32) + " and " +
                                        std::to_string(nb % 32) + " elements past a multiple of 32, want 0)"));
  auto out = alloc_f8w(gpu, (na + nb) / 32);
  if (!out) return out;
  if (auto r = bf16_plane_into(gpu, a, *out, 0, at); !r) return std::unexpected(r.error());
  if (auto r = bf16_plane_into(gpu, b, *out, na, at); !r) return std::unexpected(r.error());
  return out;
}

GpuResult<F8wPlanes> bf16_to_f8w(Gpu& gpu, const DeviceBuffer<std::uint8_t>& src, std::uint64_t len, Here at) {
  if (gpu.table().slot(249) == nullptr) return std::unexpected(GpuError::missing_op("bf16_to_f8w"));
  if ((len / 2) % 32 != 0)
    return std::unexpected(precondition("bf16 plane must be 32-aligned (" + std::to_string((len / 2) % 32) + " elements past a multiple of 32, want 0)"));
  if (src.len() < len)
    return std::unexpected(precondition("staging buffer too small (" + std::to_string(src.len()) + " bytes for " +
                                        std::to_string(len) + ")"));
  auto out = alloc_f8w(gpu, len / 64);
  if (!out) return out;
  if (auto r = gpu.launch<249>(at, src.addr(), out->data.addr(), out->scales.addr(), len / 64); !r)
    return std::unexpected(r.error());
  return out;
}

GpuResult<F8RowPlanes> bf16_to_f8row(Gpu& gpu, std::span<const std::uint8_t> bytes, std::uint64_t k,
                                     std::uint64_t rows, Here at) {
  if (gpu.table().slot(379) == nullptr) return std::unexpected(GpuError::missing_op("bf16_to_f8row"));
  std::uint64_t want = 0;
  if (__builtin_mul_overflow(2 * k, rows, &want) || bytes.size() != want || k > UINT32_MAX || rows > UINT32_MAX)
    return std::unexpected(GpuError::driver("bf16_to_f8row: " + std::to_string(bytes.size()) + " bytes for [" +
                                            std::to_string(k) + ", " + std::to_string(rows) + "] bf16 (want " +
                                            std::to_string(2 * k * rows) + ")"));
  auto src = gpu.upload_new<std::uint8_t>(bytes);
  if (!src) return std::unexpected(src.error());
  auto out = alloc_f8row(gpu, k, rows);
  if (!out) return out;
  if (auto r = gpu.launch<379>(at, src->addr(), out->data.addr(), out->row_scales.addr(), static_cast<std::uint32_t>(k),
                               static_cast<std::uint32_t>(rows));
      !r)
    return std::unexpected(r.error());
  if (auto r = gpu.synchronize(); !r) return std::unexpected(r.error());
  return out;
}

GpuResult<F8wPlanes> q8_0_to_f8w(Gpu& gpu, const RepackedQ8& w, Here at) {
  if (gpu.table().slot(137) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_to_f8w"));
  const std::uint64_t blocks = w.qs.len() / 32;
  auto out = alloc_f8w(gpu, blocks);
  if (!out) return out;
  if (auto r = gpu.launch<137>(at, w.qs.addr(), w.d.addr(), out->data.addr(), out->scales.addr(), blocks); !r)
    return std::unexpected(r.error());
  return out;
}

GpuResult<F8wPlanes> q8_0_to_f8w_pair(Gpu& gpu, const RepackedQ8& x, const RepackedQ8& y, Here at) {
  if (!one_in_dim(x, y)) return std::unexpected(in_dim_mismatch(x, y));
  const RepackedQ8* both[] = {&x, &y};
  return q8_0_to_f8w_fused(gpu, both, at);
}

GpuResult<F8wPlanes> q8_0_to_f8w_fused(Gpu& gpu, std::span<const RepackedQ8* const> planes, Here at) {
  if (gpu.table().slot(137) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_to_f8w"));
  std::uint64_t total = 0;
  for (const RepackedQ8* p : planes) total += blocks_of(*p);
  auto out = alloc_f8w(gpu, total);
  if (!out) return out;
  if (auto r = q8_planes_into(gpu, planes, out->data.addr(), out->scales.addr(), at); !r)
    return std::unexpected(r.error());
  return out;
}

GpuResult<F8wPlanes> q8_0_to_f8w_lin_fused(Gpu& gpu, std::span<const RepackedQ8* const> planes, std::uint64_t k,
                                           std::uint64_t rows, bool lin, Here at) {
  if (!lin || rows % 16 != 0 || k % 128 != 0) return q8_0_to_f8w_fused(gpu, planes, at);
  if (gpu.table().slot(137) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_to_f8w"));
  if (gpu.table().slot(254) == nullptr) return std::unexpected(GpuError::missing_op("f8w_repack_lin"));
  std::uint64_t total = 0;
  for (const RepackedQ8* p : planes) total += blocks_of(*p);
  std::optional<F8wPlanes> result;
  auto r = gpu.with_f8w_scratch(32 * total, total, [&](DeviceBuffer<std::uint8_t>& data,
                                                       DeviceBuffer<std::uint8_t>& scales) -> GpuResult<void> {
    if (auto c = q8_planes_into(gpu, planes, data.addr(), scales.addr(), at); !c) return c;
    auto placeholder = gpu.alloc_zeros<std::uint8_t>(4);
    if (!placeholder) return std::unexpected(placeholder.error());
    auto image = gpu.alloc_zeros<std::uint8_t>(lin_image_bytes(k, rows));
    if (!image) return std::unexpected(image.error());
    if (auto l = gpu.launch<254>(at, data.addr(), scales.addr(), image->addr(), static_cast<std::uint32_t>(k),
                                 static_cast<std::uint32_t>(rows));
        !l)
      return l;
    if (auto s = gpu.synchronize(); !s) return s;
    result = F8wPlanes{std::move(*image), std::move(*placeholder)};
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return std::move(*result);
}

GpuResult<F8RowPlanes> q8_0_to_f8row(Gpu& gpu, const RepackedQ8& w, std::uint64_t rows, Here at) {
  if (gpu.table().slot(183) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_to_f8row"));
  if (w.shape.empty()) return std::unexpected(precondition("q8_0_to_f8row: a weight without dimensions"));
  const std::uint64_t k = w.shape[0];
  auto out = alloc_f8row(gpu, k, rows);
  if (!out) return out;
  if (auto r = gpu.launch<183>(at, w.qs.addr(), w.d.addr(), out->data.addr(), out->row_scales.addr(),
                               static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(rows));
      !r)
    return std::unexpected(r.error());
  return out;
}

GpuResult<F8RowPlanes> q8_0_to_f8row_shaped(Gpu& gpu, const RepackedQ8& w, Here at) {
  if (w.shape.size() < 2)
    return std::unexpected(precondition("q8_0_to_f8row_shaped: a weight of " + std::to_string(w.shape.size()) +
                                        " dimensions (want at least 2)"));
  return q8_0_to_f8row(gpu, w, w.shape[1], at);
}

GpuResult<F8wPlanes> f8w_repack_lin(Gpu& gpu, F8wPlanes planes, std::uint64_t k, std::uint64_t rows, Here at) {
  return repack_lin<254>(gpu, std::move(planes), k, rows, at);
}

GpuResult<F8wPlanes> f8w_repack_lin_gui(Gpu& gpu, F8wPlanes planes, std::uint64_t k, std::uint64_t rows, Here at) {
  return repack_lin<267>(gpu, std::move(planes), k, rows, at);
}

GpuResult<F8tWeight> f8_repack_tiles(Gpu& gpu, F8RowPlanes planes, std::uint64_t k, std::uint64_t rows, Here at) {
  if (gpu.table().slot(186) == nullptr) return std::unexpected(GpuError::missing_op("f8_repack_tiles"));
  auto tiles = gpu.alloc_zeros<std::uint8_t>(k * rows);
  if (!tiles) return std::unexpected(tiles.error());
  if (auto r = gpu.launch<186>(at, planes.data.addr(), tiles->addr(), static_cast<std::uint32_t>(k),
                               static_cast<std::uint32_t>(rows));
      !r)
    return std::unexpected(r.error());
  F8tWeight w;
  w.tiles = std::move(*tiles);
  w.row_scales = std::move(planes.row_scales);
  return w;
}

GpuResult<void> f8t_detile(Gpu& gpu, F8tWeight& w, std::uint64_t k, std::uint64_t rows, Here at) {
  auto copy = detile_copy<373, std::uint32_t>(gpu, w, k, rows, at);
  if (!copy) return std::unexpected(copy.error());
  w.detiled = std::move(*copy);
  return {};
}

GpuResult<void> f8t_detile_gui(Gpu& gpu, F8tWeight& w, std::uint64_t k, std::uint64_t rows, Here at) {
  auto copy = detile_copy<433, std::uint64_t>(gpu, w, k, rows, at);
  if (!copy) return std::unexpected(copy.error());
  auto s = gpu.to_host_len(w.row_scales, rows);  // synchronizing read
  if (!s) return std::unexpected(s.error());
  std::vector<float> v(rows);
  for (std::uint64_t i = 0; i < rows / 2; ++i) {
    v[2 * i] = (*s)[i];
    v[2 * i + 1] = (*s)[rows / 2 + i];
  }
  if (rows % 2 != 0) v[rows - 1] = (*s)[rows - 1];  // callers pass 2F; an odd last row keeps its place
  auto dev = gpu.upload_new<float>(v);
  if (!dev) return std::unexpected(dev.error());
  w.gui_row_scales = std::move(*dev);
  w.detiled = std::move(*copy);
  w.gui = true;
  return {};
}

}  // namespace quillet::engine::gpu
