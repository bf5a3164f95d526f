#include "engine/gpu/q8_weights.hpp"

#include <cstring>
#include <string>

#include "engine/gpu/host_routines.hpp"
#include "numeric/float_formats.hpp"

namespace quillet::engine::gpu {

namespace {

using Kind = models::GgmlType::Kind;

constexpr std::uint64_t kQ8Block = 34, kQ4Block = 18;

// Product of the dimensions / 32 (0 for no dimensions); nothing on overflow.
std::optional<std::uint64_t> block_count(std::span<const std::uint64_t> shape) {
  if (shape.empty()) return 0;
  std::uint64_t n = 1;
  for (std::uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  return n / 32;
}

GpuError too_large(std::string_view what) { return GpuError::driver(std::string(what) + ": shape too large"); }

GpuResult<models::MappedModel::TensorData> lookup(const models::MappedModel& model, std::string_view name) {
  auto t = model.tensor_data(name);
  if (!t) return std::unexpected(GpuError::map(t.error()));
  return *t;
}

struct Planes {
  DeviceBuffer<std::uint8_t> qs, d;
};

GpuResult<Planes> alloc_planes(const Gpu& gpu, std::uint64_t blocks) {
  auto qs = gpu.alloc_zeros<std::uint8_t>(blocks * 32);
  if (!qs) return std::unexpected(qs.error());
  auto d = gpu.alloc_zeros<std::uint8_t>(blocks * 2);
  if (!d) return std::unexpected(d.error());
  return Planes{std::move(*qs), std::move(*d)};
}

// Stages `bytes` and rewrites `blocks` blocks into the planes from block `first`.
GpuResult<void> repack_into(Gpu& gpu, std::span<const std::uint8_t> bytes, std::uint64_t blocks, Planes& p,
                            std::uint64_t first, Here at) {
  // A short source would make the kernel read past the staged bytes.
  if (bytes.size() / kQ8Block < blocks)
    return std::unexpected(GpuError::driver("q8_0_repack: " + std::to_string(bytes.size()) + " bytes hold fewer than " +
                                            std::to_string(blocks) + " Q8_0 blocks"));
  return gpu.staged_convert(bytes.data(), bytes.size(), [&](cu::DevicePtr staged) {
    return gpu.launch<52>(at, staged, p.qs.addr() + 32 * first, p.d.addr() + 2 * first, blocks);
  });
}

}  // namespace

std::vector<std::uint8_t> requant_q4_0_to_q8_0(std::span<const std::uint8_t> bytes) {
  const std::size_t blocks = bytes.size() / kQ4Block;
  std::vector<std::uint8_t> out(blocks * kQ8Block);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* src = bytes.data() + b * kQ4Block;
    std::uint8_t* dst = out.data() + b * kQ8Block;
    dst[0] = src[0];
    dst[1] = src[1];
    for (int j = 0; j < 16; ++j) {
      dst[2 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>((src[2 + j] & 0x0F) - 8));
      dst[18 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>((src[2 + j] >> 4) - 8));
    }
  }
  return out;
}

GpuResult<RepackedQ8> q8_0_repack(Gpu& gpu, std::span<const std::uint8_t> bytes, std::vector<std::uint64_t> shape,
                                  Here at) {
  const auto blocks = block_count(shape);
  if (!blocks) return std::unexpected(too_large("q8_0_repack"));
  if (gpu.table().slot(52) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_repack"));
  auto planes = alloc_planes(gpu, *blocks);
  if (!planes) return std::unexpected(planes.error());
  if (auto r = repack_into(gpu, bytes, *blocks, *planes, 0, at); !r) return std::unexpected(r.error());
  return RepackedQ8{std::move(shape), std::move(planes->qs), std::move(planes->d)};
}

GpuResult<RepackedQ8> q8_0_repack_fused(Gpu& gpu, const models::MappedModel& model, std::string_view name_a,
                                        std::string_view name_b, Here at) {
  auto a = lookup(model, name_a);
  if (!a) return std::unexpected(a.error());
  auto b = lookup(model, name_b);
  if (!b) return std::unexpected(b.error());
  for (const auto* t : {&*a, &*b})
    if (t->info->ggml_type != Kind::Q8_0) return std::unexpected(GpuError::no_kernel(t->info->name, t->info->ggml_type));
  const auto& da = a->info->dims;
  const auto& db = b->info->dims;
  if (da.size() < 2 || db.size() < 2 || da[0] != db[0])
    return std::unexpected(GpuError::unsupported("fused planes need one in_dim"));
  const auto na = block_count(da), nb = block_count(db);
  std::uint64_t rows = 0, total = 0;
  if (!na || !nb || __builtin_add_overflow(da[1], db[1], &rows) || __builtin_add_overflow(*na, *nb, &total))
    return std::unexpected(too_large("q8_0_repack_fused"));
  if (gpu.table().slot(52) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_repack"));
  auto planes = alloc_planes(gpu, total);
  if (!planes) return std::unexpected(planes.error());
  if (auto r = repack_into(gpu, a->bytes, *na, *planes, 0, at); !r) return std::unexpected(r.error());
  if (auto r = repack_into(gpu, b->bytes, *nb, *planes, *na, at); !r) return std::unexpected(r.error());
  return RepackedQ8{{da[0], rows}, std::move(planes->qs), std::move(planes->d)};
}

GpuResult<RepackedQ8> upload_q8_0_repacked(Gpu& gpu, const models::MappedModel& model, std::string_view name,
                                           Here at) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  std::vector<std::uint64_t> shape = t->info->dims;
  if (t->info->ggml_type == Kind::Q8_0) return q8_0_repack(gpu, t->bytes, std::move(shape), at);
  if (t->info->ggml_type == Kind::Q4_0) {
    const std::vector<std::uint8_t> q8 = requant_q4_0_to_q8_0(t->bytes);
    return q8_0_repack(gpu, q8, std::move(shape), at);
  }
  return std::unexpected(GpuError::no_kernel(std::string(name), t->info->ggml_type));
}

GpuResult<RepackedQ8> concat_q8(const Gpu& gpu, std::span<const RepackedQ8* const> parts) {
  if (parts.empty() || parts.front()->shape.empty())
    return std::unexpected(GpuError::driver("concat_q8: no parts to concatenate"));
  const std::uint64_t in_dim = parts.front()->shape[0];
  std::uint64_t rows = 0;
  for (const RepackedQ8* p : parts) {
    if (p->shape.size() < 2) return std::unexpected(GpuError::driver("concat_q8: parts need two dimensions"));
    if (__builtin_add_overflow(rows, p->shape[1], &rows)) return std::unexpected(too_large("concat_q8"));
  }
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(in_dim, rows, &total)) return std::unexpected(too_large("concat_q8"));
  auto qs = gpu.alloc<std::uint8_t>(total);
  if (!qs) return std::unexpected(qs.error());
  auto d = gpu.alloc<std::uint8_t>(2 * (total / 32));
  if (!d) return std::unexpected(d.error());
  std::uint64_t q_off = 0, d_off = 0;
  for (const RepackedQ8* p : parts) {
    const std::uint64_t ql = p->qs.len(), dl = p->d.len();
    if (ql > total - q_off) return std::unexpected(GpuError::driver("concat_q8: data range"));
    if (auto r = gpu.copy_region_u8(p->qs, 0, *qs, q_off, ql); !r) return std::unexpected(r.error());
    if (dl > d->len() - d_off) return std::unexpected(GpuError::driver("concat_q8: scale range"));
    if (auto r = gpu.copy_region_u8(p->d, 0, *d, d_off, dl); !r) return std::unexpected(r.error());
    q_off += ql;
    d_off += dl;
  }
  return RepackedQ8{{in_dim, rows}, std::move(*qs), std::move(*d)};
}

GpuResult<F16Plane> upload_f16(const Gpu& gpu, const models::MappedModel& model, std::string_view name) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  const auto type = t->info->ggml_type;
  std::vector<std::uint16_t> half;
  if (type == Kind::F16) {
    half.resize(t->bytes.size() / 2);
    std::memcpy(half.data(), t->bytes.data(), half.size() * 2);
  } else if (type == Kind::F32 || type == Kind::Bf16) {
    const std::vector<float> wide =
        type == Kind::F32 ? numeric::decode_f32_bytes(t->bytes) : numeric::decode_bf16_bytes(t->bytes);
    auto narrowed = narrow_f32_to_f16(wide, name);
    if (!narrowed) return std::unexpected(narrowed.error());
    half = std::move(*narrowed);
  } else {
    return std::unexpected(GpuError::driver("upload_f16(" + std::string(name) + "): " + std::string(type.name()) +
                                            " is a quantized type \u2014 it belongs on a quant-aware GEMM lane, not "
                                            "an f16 plane"));
  }
  auto data = gpu.upload_new<std::uint16_t>(half);
  if (!data) return std::unexpected(data.error());
  return F16Plane{t->info->dims, std::move(*data)};
}

GpuResult<DeviceTensor> upload_tensor_bytes(const Gpu& gpu, const models::MappedModel& model,
                                            std::string_view name) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  if (t->info->ggml_type == Kind::Q4_0) {
    const std::vector<std::uint8_t> q8 = requant_q4_0_to_q8_0(t->bytes);
    auto data = gpu.upload_new<std::uint8_t>(q8);
    if (!data) return std::unexpected(data.error());
    return DeviceTensor{t->info->dims, Kind::Q8_0, std::move(*data)};
  }
  auto data = gpu.upload_new<std::uint8_t>(t->bytes);
  if (!data) return std::unexpected(data.error());
  return DeviceTensor{t->info->dims, t->info->ggml_type, std::move(*data)};
}

}  // namespace quillet::engine::gpu
