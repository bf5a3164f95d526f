#pragma once
// K-quant weights on the device and their products.
//
// A RepackedKQ holds one GGUF Q4_0, Q4_K, Q5_K, Q6_K or IQ4_XS matrix as the
// kernel pack's two record planes: per 256-value super-block (numbered in the
// tensor's storage order, so row r of a [K, N] weight owns records
// r * K / 256 onward) one quant record of 128, 160 or 192 bytes and one
// 24-byte metadata record. The records' insides belong to the pack; host code
// only relies on their sizes. Every RepackedKQ holds one of the five types:
// the conversions refuse any other with NoKernel.
//
// Conversions run at model load and queue their work on the handle's
// primary stream; the products are launch wrappers (empty slot: MissingOp
// with the op name; non-zero status: Launch).
#include <cstdint>
#include <optional>
#include <variant>
#include <span>
#include <string_view>
#include <vector>

#include "engine/gpu/ops_basic.hpp"
#include "engine/gpu/q8_weights.hpp"
#include "models/ggml_type.hpp"
#include "models/mapped.hpp"

namespace quillet::engine::gpu {

struct RepackedKQ {
  std::vector<std::uint64_t> shape;  // first = in_dim (K), second = rows (N)
  models::GgmlType ty = models::GgmlType::Kind::Q4K;
  DeviceBuffer<std::uint8_t> qs;
  DeviceBuffer<std::uint8_t> sc;

  std::uint32_t k() const { return shape.empty() ? 0 : static_cast<std::uint32_t>(shape[0]); }
  std::uint32_t n() const { return shape.size() < 2 ? 0 : static_cast<std::uint32_t>(shape[1]); }
};

// What a family's matrix route dispatches on: a Q8_0 weight or a k-quant one.
using MatWeight = std::variant<RepackedQ8, RepackedKQ>;

// A tensor read as f32 whatever its file type.
struct DenseF32 {
  std::vector<std::uint64_t> shape;
  DeviceBuffer<float> data;
};

// A tensor kept on the device in its file form.
struct QuantTensor {
  std::vector<std::uint64_t> shape;
  models::GgmlType ty = models::GgmlType::Kind::F32;
  DeviceBuffer<std::uint8_t> bytes;
};

// The GGUF type number the kernels take (2, 12, 13, 14, 23), or nothing for
// a type that is not one of the five.
std::optional<std::uint32_t> kquant_type_id(models::GgmlType ty);
// Q4_0, Q4_K, Q5_K: products with 8-bit activations need the code sums.
bool kquant_needs_sums(models::GgmlType ty);
// Bytes per super-block: in the file, in the quant record.
std::uint32_t kquant_file_bytes(models::GgmlType ty);
std::uint32_t kquant_record_bytes(models::GgmlType ty);

// ---- conversions (model load) ------------------------------------------------
GpuResult<RepackedKQ> kquant_repack(Gpu& gpu, std::span<const std::uint8_t> bytes, std::vector<std::uint64_t> shape,
                                    models::GgmlType ty, std::string_view name);
// The listed tensors' rows one after another (one type, one in_dim).
GpuResult<RepackedKQ> kquant_concat_repack(Gpu& gpu, const models::MappedModel& model,
                                           std::span<const std::string_view> names);
// `bands` column strips of equal, super-block-aligned width.
GpuResult<std::vector<RepackedKQ>> kquant_bands(Gpu& gpu, const models::MappedModel& model, std::string_view name,
                                                std::uint32_t bands);
GpuResult<RepackedKQ> upload_kquant(Gpu& gpu, const models::MappedModel& model, std::string_view name);
// Nothing (and no error) for a tensor of another type.
GpuResult<std::optional<RepackedKQ>> try_upload_kquant(Gpu& gpu, const models::MappedModel& model,
                                                       std::string_view name);
// Q8_0 as Q8; Q4_K, Q5_K, Q6_K, IQ4_XS as KQ when the pack has every k-quant
// kernel (slots 203-207, 209-212), else NoKernel; Q4_0 as KQ when those and
// slot 478 are there and in_dim is a multiple of 256, else re-quantized to
// Q8_0 (lossless); any other type NoKernel.
GpuResult<MatWeight> upload_matmul_weight(Gpu& gpu, const models::MappedModel& model, std::string_view name);
// F32, F16, BF16, the five k-quant types, Q8_0 and MXFP4 (slots 2 and 1).
GpuResult<DenseF32> kquant_dequant(Gpu& gpu, const models::MappedModel& model, std::string_view name);

// ---- reads of a repacked weight ------------------------------------------------
GpuResult<void> kquant_dequant_rp(const Gpu& gpu, const RepackedKQ& w, const DeviceView<float>& out,
                                  Here at = Here::current());
// Rows ids[0..count) of the weight, dequantized, row_len values each.
GpuResult<void> kquant_gather(const Gpu& gpu, const RepackedKQ& w, const DeviceView<std::uint32_t>& ids,
                              const DeviceView<float>& out, std::uint32_t row_len, std::uint32_t count,
                              Here at = Here::current());
// out.len / 32 blocks of a Q8_0, MXFP4 or BF16 tensor from a byte offset.
GpuResult<void> dequant_slice(const Gpu& gpu, const QuantTensor& t, std::uint64_t byte_offset,
                              const DeviceView<float>& out, Here at = Here::current());

// ---- products (out[r * N + n] = sum over k of x[r][k] * W[n][k]) ------------------
// Q8 rows: codes xq (M x K), scales xd (per 32), and for Q4_0, Q4_K and Q5_K
// weights the per-16 code sums (passed only when the weight needs them).
struct KqRows {
  DeviceView<std::int8_t> q;
  DeviceView<float> d;
  const DeviceView<float>* sums = nullptr;
};
// Activation sums: per 16 codes of Q8 rows (quantize_q8_sums also quantizes
// one f32 row of k values), and the per-record sums of MMQ rows.
GpuResult<void> quantize_q8_sums(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<std::int8_t>& xq,
                                 const DeviceView<float>& xd, const DeviceView<float>& sums, std::uint32_t k,
                                 Here at = Here::current());
GpuResult<void> q8_sums_strided(const Gpu& gpu, const DeviceView<std::int8_t>& xq, const DeviceView<float>& sums,
                                std::uint32_t k, std::uint32_t m, Here at = Here::current());
GpuResult<void> mmq_sums(const Gpu& gpu, const DeviceView<std::uint8_t>& x_mmq, const DeviceView<float>& sums,
                         std::uint32_t k, std::uint32_t m, Here at = Here::current());
// One f32 row, the weight dequantized exactly.
GpuResult<void> kquant_gemv(const Gpu& gpu, const RepackedKQ& w, const DeviceView<float>& x,
                            const DeviceView<float>& out, Here at = Here::current());
GpuResult<void> kquant_gemv_w4a8(const Gpu& gpu, const RepackedKQ& w, const KqRows& x, const DeviceView<float>& out,
                                 Here at = Here::current());
// M = 2..5 rows (the launcher refuses others).
GpuResult<void> kquant_gemv_w4a8_nc(const Gpu& gpu, const RepackedKQ& w, const KqRows& x,
                                    const DeviceView<float>& out, std::uint32_t m, Here at = Here::current());
GpuResult<void> kquant_gemm_dp4a(const Gpu& gpu, const RepackedKQ& w, const KqRows& x, const DeviceView<float>& out,
                                 std::uint32_t m, Here at = Here::current());
// M <= 64; `workspace` holds at least N x 512 floats of split-K partials.
GpuResult<void> kquant_gemm_mma_ks(const Gpu& gpu, const RepackedKQ& w, const KqRows& x,
                                   const DeviceView<float>& workspace, const DeviceView<float>& out, std::uint32_t m,
                                   Here at = Here::current());
// MMQ-layout rows and their mmq-form sums: slots 210, 315, 316.
enum class KqMmqKernel { Base, Pipe, Pipe2 };
GpuResult<void> kquant_gemm_w4a8(const Gpu& gpu, const RepackedKQ& w, const DeviceView<std::uint8_t>& x_mmq,
                                 const DeviceView<float>* sums, const DeviceView<float>& out, std::uint32_t m,
                                 KqMmqKernel kernel = KqMmqKernel::Base, Here at = Here::current());
// silu(gate . x) * (up . x) for one row; gate and up share K and N.
GpuResult<void> kquant_gemv_w4a8_glu(const Gpu& gpu, const RepackedKQ& gate, const RepackedKQ& up, const KqRows& x,
                                     const DeviceView<float>& out, Here at = Here::current());
// Two or three weights of one K over one row, each into its own output.
struct KqSegment {
  const RepackedKQ* w = nullptr;
  DeviceView<float> out;
};
GpuResult<void> kquant_gemv_w4a8_multi(const Gpu& gpu, std::span<const KqSegment> segments, const KqRows& x,
                                       Here at = Here::current());

}  // namespace quillet::engine::gpu
