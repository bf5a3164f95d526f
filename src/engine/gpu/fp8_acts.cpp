#include "engine/gpu/fp8_acts.hpp"

namespace quillet::engine::gpu {

namespace {

constexpr cu::DevicePtr kNull = 0;
using U = std::uint32_t;
using I = std::int32_t;

}  // namespace

GpuResult<void> quantize_e4m3_row(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s, std::uint64_t cols,
                                  std::int32_t rows, Here at) {
  return gpu.launch<184>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(cols), static_cast<U>(rows));
}

GpuResult<void> quantize_e4m3_row_i16(const Gpu& gpu, const Act16& x, const ActU8& q, const ActF32& s,
                                      std::uint64_t cols, std::int32_t rows, Here at) {
  return gpu.launch<303>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(cols), static_cast<U>(rows), I{1});
}

GpuResult<void> quantize_e4m3_swiglu(const Gpu& gpu, const ActF32& g, const ActF32& u, const ActU8& q, const ActU8& s,
                                     std::int32_t n, Here at) {
  return gpu.launch<114>(at, g.addr(), u.addr(), q.addr(), s.addr(), static_cast<U>(n));
}

GpuResult<void> quantize_e4m3_geglu(const Gpu& gpu, const ActF32& g, const ActF32& u, const ActU8& q, const ActU8& s,
                                    std::int32_t n, Here at) {
  return gpu.launch<182>(at, g.addr(), u.addr(), q.addr(), s.addr(), static_cast<U>(n));
}

GpuResult<void> quantize_e4m3_swiglu2(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActU8& s, std::uint64_t f,
                                      std::int32_t rows, bool swiglu, Here at) {
  if (swiglu) return gpu.launch<356>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows));
  return gpu.launch<188>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows));
}

GpuResult<void> quantize_e4m3_swiglu2i(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActU8& s,
                                       std::uint64_t f, std::int32_t rows, bool swiglu, Here at) {
  if (swiglu) return gpu.launch<357>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows));
  return gpu.launch<268>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows));
}

GpuResult<void> quantize_e4m3_swiglu2_row(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s,
                                          std::uint64_t f, std::int32_t rows, bool swiglu, Here at) {
  if (swiglu) return gpu.launch<358>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows));
  return gpu.launch<190>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows));
}

GpuResult<void> quantize_e4m3_swiglu2_nz(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s,
                                         std::uint64_t f, std::int32_t rows, std::int32_t nz, bool swiglu, Here at) {
  if (swiglu)
    return gpu.launch<359>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows), static_cast<U>(nz));
  return gpu.launch<202>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows), static_cast<U>(nz));
}

GpuResult<void> quantize_e4m3_glu2_row_b16(const Gpu& gpu, const Act16& x, const ActU8& q, const ActF32& s,
                                           std::uint64_t f, std::int32_t rows, bool swiglu, Here at) {
  return gpu.launch<378>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows), I{swiglu ? 1 : 0});
}

GpuResult<void> quantize_e4m3_swiglu_b16(const Gpu& gpu, const Act16& g, const Act16& u, const ActU8& q,
                                         const ActU8& s, std::int32_t n, Here at) {
  return gpu.launch<246>(at, g.addr(), u.addr(), q.addr(), s.addr(), static_cast<U>(n));
}

GpuResult<void> quantize_e4m3_swiglu_b16_gu(const Gpu& gpu, const Act16& gu, const ActU8& q, const ActU8& s,
                                            std::uint64_t n, std::int32_t f, Here at) {
  return gpu.launch<261>(at, gu.addr(), q.addr(), s.addr(), static_cast<U>(n), static_cast<U>(f));
}

GpuResult<void> swiglu_fused_e4m3(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActU8& s, std::uint64_t f,
                                  std::int32_t rows, Here at) {
  return gpu.launch<252>(at, x.addr(), q.addr(), s.addr(), static_cast<U>(f), static_cast<U>(rows));
}

GpuResult<void> quantize_e4m3_smooth(const Gpu& gpu, const ActF32& x, const ActF32& smooth, const ActU8& q,
                                     const ActU8& s, std::int32_t n, std::int32_t cols, Here at) {
  return gpu.launch<131>(at, x.addr(), smooth.addr(), q.addr(), s.addr(), static_cast<U>(n), static_cast<U>(cols));
}

GpuResult<void> quantize_e4m3_swiglu_smooth(const Gpu& gpu, const ActF32& g, const ActF32& u, const ActF32& smooth,
                                            const ActU8& q, const ActU8& s, std::int32_t n, std::int32_t cols,
                                            Here at) {
  return gpu.launch<132>(at, g.addr(), u.addr(), smooth.addr(), q.addr(), s.addr(), static_cast<U>(n),
                         static_cast<U>(cols));
}

GpuResult<void> rmsnorm_e4m3(const Gpu& gpu, const ActF32& x, const ActF32& w, const ActU8& q, const ActU8& s,
                             std::int32_t cols, float eps, std::int32_t rows, Here at) {
  return gpu.launch<194>(at, x.addr(), w.addr(), q.addr(), s.addr(), static_cast<U>(cols), eps, static_cast<U>(rows));
}

GpuResult<void> rmsnorm_e4m3_batch(const Gpu& gpu, const ActF32& x, const ActF32& w, const ActU8& q, const ActU8& s,
                                   std::int32_t cols, std::int32_t rows, float eps, Here at) {
  return gpu.launch<191>(at, x.addr(), w.addr(), q.addr(), s.addr(), static_cast<U>(cols), static_cast<U>(rows), eps);
}

GpuResult<void> rmsnorm_e4m3_row(const Gpu& gpu, const ActF32& x, const ActF32& w, const ActU8& q, const ActF32& s,
                                 std::int32_t cols, float eps, std::int32_t rows, Here at) {
  return gpu.launch<195>(at, x.addr(), w.addr(), q.addr(), s.addr(), static_cast<U>(cols), eps, static_cast<U>(rows));
}

GpuResult<void> add_rmsnorm_e4m3_row(const Gpu& gpu, const ActF32& x, const ActF32& delta, const ActF32& w,
                                     const ActU8& q, const ActF32& s, std::int32_t cols, float eps, std::int32_t rows,
                                     Here at) {
  return gpu.launch<325>(at, x.addr(), delta.addr(), w.addr(), q.addr(), s.addr(), static_cast<U>(cols), eps,
                         static_cast<U>(rows));
}

GpuResult<void> add_rmsnorm_e4m3_xn(const Gpu& gpu, const ActF32& x, const std::optional<ActF32>& delta,
                                    const ActF32& w, const ActF32& xn, const ActU8& q, const ActU8& s,
                                    std::int32_t cols, std::int32_t rows, float eps, Here at) {
  return gpu.launch<253>(at, x.addr(), delta ? delta->addr() : kNull, w.addr(), xn.addr(), q.addr(), s.addr(),
                         static_cast<U>(cols), static_cast<U>(rows), eps);
}

GpuResult<void> add_rmsnorm_e4m3_xn_b16(const Gpu& gpu, const ActF32& x, const Act16& delta, const ActF32& w,
                                        const ActF32& xn, const ActU8& q, const ActU8& s, std::int32_t cols,
                                        std::int32_t rows, float eps, Here at) {
  return gpu.launch<257>(at, x.addr(), delta.addr(), w.addr(), xn.addr(), q.addr(), s.addr(), static_cast<U>(cols),
                         static_cast<U>(rows), eps);
}

GpuResult<void> addnorm_e4m3_b32(const Gpu& gpu, const AddNorm& a, const ActF32& delta, const ActU8& q, const ActU8& s,
                                 Here at) {
  return gpu.launch<265>(at, a.x.addr(), delta.addr(), a.w_post.addr(), a.w_pre.addr(), q.addr(), s.addr(),
                         static_cast<U>(a.cols), a.eps, a.scale, static_cast<U>(a.rows));
}

GpuResult<void> addnorm_e4m3_row(const Gpu& gpu, const AddNorm& a, const ActF32& delta, const ActU8& q,
                                 const ActF32& s, Here at) {
  return gpu.launch<196>(at, a.x.addr(), delta.addr(), a.w_post.addr(), a.w_pre.addr(), q.addr(), s.addr(),
                         static_cast<U>(a.cols), a.eps, a.scale, static_cast<U>(a.rows));
}

GpuResult<void> addnorm_e4m3_nz(const Gpu& gpu, const AddNorm& a, const ActF32& delta, std::int32_t nz, const ActU8& q,
                                const ActF32& s, Here at) {
  return gpu.launch<201>(at, a.x.addr(), delta.addr(), a.w_post.addr(), a.w_pre.addr(), q.addr(), s.addr(),
                         static_cast<U>(a.cols), a.eps, a.scale, static_cast<U>(a.rows), static_cast<U>(nz));
}

GpuResult<void> addnorm_e4m3_row2(const Gpu& gpu, const AddNorm& a, const Act16& delta, const ActU8& q,
                                  const ActF32& s, Here at) {
  return gpu.launch<294>(at, a.x.addr(), delta.addr(), a.w_post.addr(), a.w_pre.addr(), q.addr(), s.addr(),
                         static_cast<U>(a.cols), a.eps, a.scale, static_cast<U>(a.rows), I{1});
}

GpuResult<void> gated_rmsnorm_e4m3(const Gpu& gpu, const ActF32& x, const ActF32& z, const ActF32& w,
                                   const std::optional<ActF32>& y, const ActU8& q, const ActU8& s, std::int32_t rows,
                                   std::int32_t cols, float eps, Here at) {
  return gpu.launch<258>(at, x.addr(), z.addr(), w.addr(), y ? y->addr() : kNull, q.addr(), s.addr(),
                         static_cast<U>(rows), static_cast<U>(cols), eps);
}

}  // namespace quillet::engine::gpu
