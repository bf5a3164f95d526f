#include "engine/gpu_model/qwen35/head_planes.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "engine/gpu/fp8_products.hpp"
#include "engine/gpu/ops_fused_gemv.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/fp8_native.hpp"
#include "engine/gpu_model/qwen35/model.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/row_workers.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

using models::SafetensorsDtype;

constexpr std::uint64_t kChunkRows = 65'536;

std::string dims_text(std::uint64_t ne0, std::uint64_t ne1) {
  return "(" + std::to_string(ne0) + "x" + std::to_string(ne1) + ")";
}

std::uint64_t row_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 8 : std::min(hw, 16u);
}

// The checkpoint's lm_head with one BF16 scale per row, widened to BF16 on
// the device chunk by chunk, then converted; absent when anything differs.
std::optional<gpu::F8wPlanes> head_from_checkpoint(gpu::Gpu& gpu, const models::SafetensorsModel& ck,
                                                   std::uint64_t ne0, std::uint64_t ne1) {
  const auto w = ck.tensor("lm_head.weight");
  const auto s = ck.tensor("lm_head.weight_scale");
  if (!w || w->info->dtype != SafetensorsDtype::F8E4m3 || w->info->shape != std::vector<std::uint64_t>{ne1, ne0} ||
      w->bytes.size() != ne1 * ne0)
    return std::nullopt;
  std::uint64_t scale_count = 1;
  if (s) {
    for (std::uint64_t d : s->info->shape) scale_count *= d;
  }
  if (!s || s->info->dtype != SafetensorsDtype::Bf16 || scale_count != ne1 || s->bytes.size() != 2 * ne1)
    return std::nullopt;
  auto bf16 = gpu.alloc_zeros<std::uint8_t>(ne1 * ne0 * 2);
  if (!bf16) return std::nullopt;
  std::vector<std::uint8_t> staging(std::min(ne1, kChunkRows) * ne0 * 2);
  for (std::uint64_t done = 0; done < ne1;) {
    const std::uint64_t k = std::min(ne1 - done, kChunkRows);
    const std::uint64_t per = (k + row_threads() - 1) / row_threads();
    std::span<std::uint8_t> chunk(staging.data(), k * ne0 * 2);
    for_each_row_chunk(chunk, static_cast<std::size_t>(per), static_cast<std::size_t>(ne0 * 2),
                       [&](std::size_t row, std::span<std::uint8_t> dst) {
                         fp8_rows_to_bf16(w->bytes, ne0, done + row, 1, {}, s->bytes, dst);
                       });
    if (!gpu.upload_u8_at(chunk, *bf16, done * ne0 * 2)) return std::nullopt;
    done += k;
  }
  auto planes = gpu::bf16_to_f8w(gpu, *bf16, ne1 * ne0 * 2);
  if (!planes) return std::nullopt;
  common::log::info(kLoadTarget, "qwen35: f8 lm_head from checkpoint fp8 plane " + dims_text(ne0, ne1));
  return std::move(*planes);
}

bool shape_2d(const gpu::RepackedQ8& head, std::uint64_t& ne0, std::uint64_t& ne1) {
  if (head.shape.size() < 2) return false;
  ne0 = head.shape[0];
  ne1 = head.shape[1];
  return true;
}

}  // namespace

std::optional<F8Plane> build_f8_lm_head(gpu::Gpu& gpu, const gpu::RepackedQ8& head,
                                        const models::SafetensorsModel* checkpoint) {
  std::uint64_t ne0 = 0, ne1 = 0;
  if (!shape_2d(head, ne0, ne1) || ne0 % 128 != 0 || ne1 % 16 != 0) return std::nullopt;
  std::optional<gpu::F8wPlanes> planes;
  if (checkpoint != nullptr) planes = head_from_checkpoint(gpu, *checkpoint, ne0, ne1);
  if (!planes) {
    if (!has_f8t_group(gpu) && !has_f8_decode(gpu)) return std::nullopt;
    auto built = gpu::q8_0_to_f8w(gpu, head);
    if (!built) return std::nullopt;
    common::log::info(kLoadTarget, "qwen35: f8 lm_head plane built " + dims_text(ne0, ne1));
    planes = std::move(*built);
  }
  // Not conditional on the slots: a pack without the repack ends here.
  auto lin = lin_repack(gpu, F8Plane{std::move(*planes), ne0, ne1});
  if (!lin) return std::nullopt;
  return std::move(*lin);
}

std::optional<F8tPlane> build_f8t_lm_head(gpu::Gpu& gpu, const gpu::RepackedQ8& head) {
  std::uint64_t ne0 = 0, ne1 = 0;
  if (!shape_2d(head, ne0, ne1) || ne0 % 128 != 0 || ne1 % 128 != 0) return std::nullopt;
  auto rows = gpu::q8_0_to_f8row(gpu, head, ne1);
  if (!rows) return std::nullopt;
  auto tiles = gpu::f8_repack_tiles(gpu, std::move(*rows), ne0, ne1);
  if (!tiles) return std::nullopt;
  common::log::info(kLoadTarget, "qwen35: f8t lm_head tile plane built " + dims_text(ne0, ne1));
  return F8tPlane{std::move(*tiles), ne0, ne1};
}

gpu::GpuResult<F8Plane> lin_repack(gpu::Gpu& gpu, F8Plane plane) {
  if (plane.in % 128 != 0 || plane.out % 16 != 0) return plane;
  auto lin = gpu::f8w_repack_lin(gpu, std::move(plane.planes), plane.in, plane.out);
  if (!lin) return std::unexpected(lin.error());
  return F8Plane{std::move(*lin), plane.in, plane.out};
}

std::optional<F8Plane> maybe_lin_repack(gpu::Gpu& gpu, F8Plane plane) {
  if (!slots_present(gpu, {254, 255, 256})) return plane;
  auto lin = lin_repack(gpu, std::move(plane));
  if (!lin) return std::nullopt;
  return std::move(*lin);
}

ModelResult<void> f8_head_rows(const Qwen35Model& m, const gpu::DeviceView<float>& x,
                               const gpu::DeviceView<float>& out, std::uint32_t rows) {
  const Qwen35Model::F8Head& h = *m.f8_head;
  const gpu::Gpu& g = m.gpu();
  for (std::uint32_t r0 = 0; r0 < rows; r0 += Qwen35Model::kF8HeadRows) {
    const std::uint32_t n = std::min(rows - r0, Qwen35Model::kF8HeadRows);
    const gpu::DeviceView<float> xr{x.addr() + 4ull * r0 * h.in, std::uint64_t{n} * h.in};
    const gpu::ActU8 q{h.head_q.addr(), std::uint64_t{n} * h.in}, s{h.head_s.addr(), std::uint64_t{n} * h.in / 32};
    QL_GPU(gpu::quantize_e4m3(g, xr, q, gpu::DeviceView<float>{s.addr(), s.len / 4},
                              static_cast<std::uint32_t>(std::uint64_t{n} * h.in)));
    const gpu::ActF32 dst{out.addr() + 4ull * r0 * h.out, std::uint64_t{n} * h.out};
    QL_GPU(gpu::f8_gemm_lin(g, h.planes, h.in, h.out, q, s, gpu::ActF32{}, dst, n));
  }
  return {};
}

}  // namespace quillet::engine::gpu_model::qwen35
