#pragma once
// Activation quantizers and matrix products of the Q8_0 road, the split-K
// Q8_0 products of the expert module, and the half-precision GEMM.
//
// Every wrapper reads its slot first (an empty slot is MissingOp with the
// op name and nothing else happens), refuses shapes it can see on the host
// before launching, launches on the handle's primary stream and turns a
// non-zero launcher status into Launch. Buffer lengths are the caller's:
// quants M x K bytes, scales M x K / 32 floats, an MMQ buffer
// mmq_bytes(K, M) bytes (packs/cuda/mmq_layout.hpp), outputs M x N floats.
// Weights are RepackedQ8 planes: K = shape[0], N = shape[1].
#include <cstdint>
#include <span>

#include "engine/gpu/q8_weights.hpp"

namespace quillet::engine::gpu {

// Activations quantized per 32 values: int8 codes and one f32 scale per run.
struct Q8Activations {
  DeviceView<std::int8_t> q;
  DeviceView<float> s;
};
// Activations in 144-byte MMQ records.
using MmqActivations = DeviceView<std::uint8_t>;

// ---- quantizers ---------------------------------------------------------------
GpuResult<void> quantize_q8(const Gpu& gpu, const DeviceView<float>& x, const Q8Activations& out, std::uint32_t n,
                            Here at = Here::current());
GpuResult<void> quantize_q8_relu2(const Gpu& gpu, const DeviceView<float>& x, const Q8Activations& out,
                                  std::uint32_t n, Here at = Here::current());
GpuResult<void> quantize_q8_mmq(const Gpu& gpu, const DeviceView<float>& x, const MmqActivations& out,
                                std::uint32_t k, std::uint32_t m, Here at = Here::current());
GpuResult<void> quantize_q8_mmq_swiglu(const Gpu& gpu, const DeviceView<float>& gate, const DeviceView<float>& up,
                                       const MmqActivations& out, std::uint32_t k, std::uint32_t m,
                                       Here at = Here::current());
GpuResult<void> quantize_q8_mmq_geglu(const Gpu& gpu, const DeviceView<float>& gate, const DeviceView<float>& up,
                                      const MmqActivations& out, std::uint32_t k, std::uint32_t m,
                                      Here at = Here::current());
// swish: the SwiGLU form, else the GeGLU form.
GpuResult<void> quantize_q8_mmq_glu(const Gpu& gpu, const DeviceView<float>& gate, const DeviceView<float>& up,
                                    const MmqActivations& out, std::uint32_t k, std::uint32_t m, bool swish,
                                    Here at = Here::current());
// x (+= addend when given; bf16 addend with addend_bf16), RMS-normalised with
// weight, optionally stored to normed, quantized into out.
GpuResult<void> add_rmsnorm_quant_mmq(const Gpu& gpu, const DeviceView<float>& x, cu::DevicePtr addend,
                                      bool addend_bf16, const DeviceView<float>& weight, cu::DevicePtr normed,
                                      const MmqActivations& out, std::uint32_t k, std::uint32_t m, float eps,
                                      Here at = Here::current());

// ---- products ------------------------------------------------------------------
// Optional operands are null pointers (bias, scratch).
GpuResult<void> q8_0_gemm_mma(const Gpu& gpu, const RepackedQ8Weight& w, const Q8Activations& x,
                              const DeviceView<float>& y, std::uint32_t m, Here at = Here::current());
GpuResult<void> q8_0_gemm_mt_dp4a(const Gpu& gpu, const RepackedQ8Weight& w, const Q8Activations& x,
                                  const DeviceView<float>& y, std::uint32_t m, Here at = Here::current());
GpuResult<void> q8_0_gemm_mmq(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                              const DeviceView<float>* scratch, const DeviceView<float>& y, std::uint32_t m,
                              Here at = Here::current());
GpuResult<void> q8_0_gemm_mmq_b(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                const DeviceView<float>* bias, const DeviceView<float>* scratch,
                                const DeviceView<float>& y, std::uint32_t m, Here at = Here::current());
GpuResult<void> q8_0_gemm_mmq_hi(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                 const DeviceView<float>& y, std::uint32_t m, Here at = Here::current());
GpuResult<void> q8_0_gemm_mmq_pipe(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                   const DeviceView<float>* bias, const DeviceView<float>& y, std::uint32_t m,
                                   Here at = Here::current());
// Passes the handle's multiprocessor count as the wave size.
GpuResult<void> q8_0_gemm_mmq_pipe_sk(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                      const DeviceView<float>& y, const DeviceView<float>* scratch, std::uint32_t m,
                                      Here at = Here::current());
GpuResult<void> q8_0_gemm_repacked(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                   const DeviceView<float>& x, const DeviceView<float>& y, std::uint32_t m,
                                   Here at = Here::current());
GpuResult<void> q8_0_gemm_repacked_mt(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                      const DeviceView<float>& x, const DeviceView<float>& y, std::uint32_t m,
                                      Here at = Here::current());
GpuResult<void> q8_0_gemv_repacked(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                   const DeviceView<float>& x, const DeviceView<float>& y, Here at = Here::current());
GpuResult<void> q8_0_gemm_repacked_x2(const Gpu& gpu, const RepackedQ8Weight& w1, const RepackedQ8Weight& w2,
                                      const DeviceView<float>& x, const DeviceView<float>& y1,
                                      const DeviceView<float>& y2, std::uint32_t m, Here at = Here::current());
// One weight and its output; the weights of one call share in_dim.
struct Q8Segment {
  const RepackedQ8Weight* w = nullptr;
  DeviceView<float> y;
};
GpuResult<void> q8_0_gemv_repacked_multi(const Gpu& gpu, std::span<const Q8Segment> segments,
                                         const DeviceView<float>& x, Here at = Here::current());
GpuResult<void> q8_0_gemv_dp4a_nc_multi(const Gpu& gpu, std::span<const Q8Segment> segments, const Q8Activations& x,
                                        std::uint32_t m, Here at = Here::current());
// A Q8_0 tensor uploaded as its own bytes (not repacked).
GpuResult<void> q8_0_gemm(const Gpu& gpu, const DeviceTensor& w, const DeviceView<float>* bias,
                          const DeviceView<float>& x, const DeviceView<float>& y, std::uint32_t m,
                          Here at = Here::current());
// Split-K products for up to 192 rows; ws holds 8 x M x N floats.
GpuResult<void> q8_0_gemm_mma_ks(const Gpu& gpu, const RepackedQ8Weight& w, const Q8Activations& x,
                                 const DeviceView<float>& ws, const DeviceView<float>& y, std::int32_t m,
                                 Here at = Here::current());
GpuResult<void> q8_0_gemm_mma_ks_b(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                   const Q8Activations& x, const DeviceView<float>& ws, const DeviceView<float>& y,
                                   std::int32_t m, Here at = Here::current());

// Scratch of the MMQ products: partial tiles below 16 MiB, counters above.
// Allocate it zero-filled, once, and pass it unchanged.
inline constexpr std::uint64_t kMmqScratchBytes = (16ull << 20) + 1024;

// ---- choosing a member ---------------------------------------------------------
enum class Q8GemmMember : std::uint8_t { MmqPipeSk, MmqPipe, MmqHi, Mma, Mmq };
// For M rows of K values: QUILLET_MMQ_HI_MIN (an integer of at least 64, read
// at the first decision of the process), else the family's value, else 1024
// is the threshold T; then the first of: pipelined split-K (M > T, K % 128 = 0,
// slots 110 and 141, scratch), pipelined (M > T, K % 128 = 0, slot 110),
// large-row (M > T, slot 109), tensor-core tile (M <= 64), tiled MMQ.
Q8GemmMember q8_gemm_route(const Gpu& gpu, std::uint32_t m, std::uint64_t k, bool have_split_scratch);
std::uint32_t mmq_hi_min();
// A model family's threshold for the process (used when the switch is unset).
void set_mmq_hi_min_default(std::uint32_t value);
void reset_mmq_hi_min_for_testing();

enum class Q8BiasMember : std::uint8_t { GemvDp4aNcB, MmaKsB, MmqPipe, MmqB };
Q8BiasMember q8_gemm_route_bias(const Gpu& gpu, std::uint32_t m);
enum class Q8ActMember : std::uint8_t { GemvDp4aNc, MmaKs, MtDp4a };
// workspace_floats: the caller's split-K workspace (0 without one).
Q8ActMember q8_gemm_route_q8(std::uint32_t m, std::uint64_t n, std::uint64_t workspace_floats);

// ---- half precision ------------------------------------------------------------
// y = beta * y + W x^T with W N x K and X M x K f16, y M x N f32; beta = 0
// never reads y.
GpuResult<void> f16_gemm(const Gpu& gpu, const DeviceView<std::uint16_t>& w, const DeviceView<std::uint16_t>& x,
                         const DeviceView<float>& y, std::uint32_t k, std::uint32_t n, std::uint32_t m, float beta,
                         Here at = Here::current());
// f16_gemm with beta 0 or 1 at the operand census point "B-gemmEx-f16" (the
// census is fixed off in this build, so nothing is traced).
GpuResult<void> f16_gemm_trace(const Gpu& gpu, const DeviceView<std::uint16_t>& w,
                               const DeviceView<std::uint16_t>& x, const DeviceView<float>& y, std::uint32_t k,
                               std::uint32_t n, std::uint32_t m, Here at = Here::current());
GpuResult<void> f16_gemm_trace_acc(const Gpu& gpu, const DeviceView<std::uint16_t>& w,
                                   const DeviceView<std::uint16_t>& x, const DeviceView<float>& y, std::uint32_t k,
                                   std::uint32_t n, std::uint32_t m, Here at = Here::current());

}  // namespace quillet::engine::gpu
