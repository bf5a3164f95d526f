#pragma once
// Weights put on the device at model load: Q8_0 tensors repacked into a quant
// plane and an f16 scale plane (RepackedQ8), Q4_0 tensors re-quantized to
// Q8_0 on the way, fused and concatenated Q8_0 weights, and tensors uploaded
// as f16 planes or as their own bytes.
//
// RepackedQ8 invariant: block i (32 values, the file's block numbering) has
// its quants at qs bytes 32i .. 32i + 31 and its f16 scale, bit for bit as the
// file stores it, at d bytes 2i, 2i + 1; row r of a [K, N] matrix is blocks
// r * K / 32 .. (r + 1) * K / 32 - 1. The record owns its planes.
//
// All of these run on the model's thread while it loads; they queue their
// work on the handle's primary stream. Host bytes may be released when a
// call returns; a failing call frees what it allocated.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/gpu/ops_vision.hpp"
#include "models/mapped.hpp"

namespace quillet::engine::gpu {

struct RepackedQ8 {
  std::vector<std::uint64_t> shape;  // first = in_dim (K)
  DeviceBuffer<std::uint8_t> qs;
  DeviceBuffer<std::uint8_t> d;

  // The planes as the product wrappers take them.
  RepackedQ8Weight view() const { return {shape, qs.view(), d.view()}; }
};

// Q4_0 blocks (18 bytes) to Q8_0 blocks (34 bytes) of the same values; bytes
// after the last whole block are ignored.
std::vector<std::uint8_t> requant_q4_0_to_q8_0(std::span<const std::uint8_t> bytes);

// Host Q8_0 blocks into a new RepackedQ8 of `shape` (slot 52).
GpuResult<RepackedQ8> q8_0_repack(Gpu& gpu, std::span<const std::uint8_t> bytes, std::vector<std::uint64_t> shape,
                                  Here at = Here::current());
// Two Q8_0 matrices of one in_dim as one weight: A's rows, then B's.
GpuResult<RepackedQ8> q8_0_repack_fused(Gpu& gpu, const models::MappedModel& model, std::string_view name_a,
                                        std::string_view name_b, Here at = Here::current());
// A Q8_0 or Q4_0 tensor of the model as a RepackedQ8.
GpuResult<RepackedQ8> upload_q8_0_repacked(Gpu& gpu, const models::MappedModel& model, std::string_view name,
                                           Here at = Here::current());
// The parts' planes one after another: shape [in_dim of the first, sum of rows].
GpuResult<RepackedQ8> concat_q8(const Gpu& gpu, std::span<const RepackedQ8* const> parts);

// A tensor as half-precision values in file order.
struct F16Plane {
  std::vector<std::uint64_t> shape;
  DeviceBuffer<std::uint16_t> data;
};
// A tensor's bytes (Q4_0 re-quantized to Q8_0) with their element type.
struct DeviceTensor {
  std::vector<std::uint64_t> shape;
  models::GgmlType dtype = models::GgmlType::Kind::F32;
  DeviceBuffer<std::uint8_t> data;
};

GpuResult<F16Plane> upload_f16(const Gpu& gpu, const models::MappedModel& model, std::string_view name);
GpuResult<DeviceTensor> upload_tensor_bytes(const Gpu& gpu, const models::MappedModel& model, std::string_view name);

}  // namespace quillet::engine::gpu
