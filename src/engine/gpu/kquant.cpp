#include "engine/gpu/kquant.hpp"

#include <string>

#include "numeric/gguf_codecs.hpp"

namespace quillet::engine::gpu {

namespace {

using Kind = models::GgmlType::Kind;

constexpr const char* kNotKquant = "RepackedKQ holds a k-quant type";

// Product of the dims, or nothing when it overflows.
std::optional<std::uint64_t> elements(std::span<const std::uint64_t> dims) {
  std::uint64_t n = 1;
  for (auto d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  return n;
}

std::uint64_t superblocks(std::span<const std::uint64_t> shape) {
  if (shape.empty()) return 0;
  auto n = elements(shape);
  return n ? *n / 256 : UINT64_MAX / 256;
}

bool filled(const Gpu& gpu, int slot) { return gpu.table().slot(slot) != nullptr; }

GpuResult<models::MappedModel::TensorData> lookup(const models::MappedModel& model, std::string_view name) {
  auto t = model.tensor_data(name);
  if (!t) return std::unexpected(GpuError::map(t.error()));
  return *t;
}

GpuResult<std::uint32_t> weight_id(const RepackedKQ& w) {
  auto id = kquant_type_id(w.ty);
  if (!id) return std::unexpected(GpuError::unsupported(kNotKquant));
  return *id;
}

GpuResult<DeviceBuffer<float>> upload_values(const Gpu& gpu, std::vector<float> values) {
  return gpu.upload_new<float>(values);
}

}  // namespace

std::optional<std::uint32_t> kquant_type_id(models::GgmlType ty) {
  switch (ty.kind()) {
    case Kind::Q4_0: return 2;
    case Kind::Q4K: return 12;
    case Kind::Q5K: return 13;
    case Kind::Q6K: return 14;
    case Kind::Iq4Xs: return 23;
    default: return std::nullopt;
  }
}

bool kquant_needs_sums(models::GgmlType ty) {
  return ty == Kind::Q4_0 || ty == Kind::Q4K || ty == Kind::Q5K;
}

std::uint32_t kquant_file_bytes(models::GgmlType ty) {
  return ty == Kind::Q5K ? 176 : ty == Kind::Q6K ? 210 : ty == Kind::Iq4Xs ? 136 : 144;
}

std::uint32_t kquant_record_bytes(models::GgmlType ty) { return ty == Kind::Q5K ? 160 : ty == Kind::Q6K ? 192 : 128; }

GpuResult<RepackedKQ> kquant_repack(Gpu& gpu, std::span<const std::uint8_t> bytes, std::vector<std::uint64_t> shape,
                                    models::GgmlType ty, std::string_view name) {
  const auto id = kquant_type_id(ty);
  if (!id) return std::unexpected(GpuError::no_kernel(std::string(name), ty));
  if (!filled(gpu, 204)) return std::unexpected(GpuError::missing_op("kquant_repack"));
  const std::uint64_t n_sb = superblocks(shape);
  const std::uint64_t per = kquant_file_bytes(ty);
  std::uint64_t want = 0;
  if (__builtin_mul_overflow(n_sb, per, &want) || want != bytes.size())
    return std::unexpected(GpuError::driver("kquant repack " + std::string(name) + ": " +
                                                        std::to_string(bytes.size()) + " raw bytes for " +
                                                        std::to_string(n_sb) + " superblocks (want " +
                                                        std::to_string(n_sb * per) + ")"));
  auto qs = gpu.alloc<std::uint8_t>(n_sb * kquant_record_bytes(ty));
  if (!qs) return std::unexpected(qs.error());
  auto sc = gpu.alloc<std::uint8_t>(n_sb * 24);
  if (!sc) return std::unexpected(sc.error());
  auto run = [&](cu::DevicePtr staged) {
    return gpu.launch<204>(Here::current(), staged, qs->addr(), sc->addr(), n_sb, *id);
  };
  auto r = bytes.empty() ? run(0) : gpu.staged_convert(bytes.data(), bytes.size(), run);
  if (!r) return std::unexpected(r.error());
  return RepackedKQ{std::move(shape), ty, std::move(*qs), std::move(*sc)};
}

GpuResult<RepackedKQ> kquant_concat_repack(Gpu& gpu, const models::MappedModel& model,
                                           std::span<const std::string_view> names) {
  if (names.empty()) return std::unexpected(GpuError::unsupported("concat of zero tensors"));
  std::vector<models::MappedModel::TensorData> parts;
  for (auto name : names) {
    auto t = lookup(model, name);
    if (!t) return std::unexpected(t.error());
    parts.push_back(*t);
  }
  const auto& first = *parts.front().info;
  if (first.dims.size() < 2)
    return std::unexpected(GpuError::driver("kquant concat: " + first.name + " is not a matrix"));
  const std::uint64_t in_dim = first.dims[0];
  std::uint64_t n_sb = 0, rows = 0;
  for (const auto& p : parts) {
    const auto& info = *p.info;
    if (!(info.ggml_type == first.ggml_type) || info.dims.size() < 2 || info.dims[0] != in_dim)
      return std::unexpected(
          GpuError::driver("kquant concat: " + info.name + " breaks type/in_dim agreement"));
    n_sb += superblocks(info.dims);
    rows += info.dims[1];
  }
  const auto id = kquant_type_id(first.ggml_type);
  if (!id) return std::unexpected(GpuError::no_kernel(first.name, first.ggml_type));
  if (in_dim % 256 != 0)
    return std::unexpected(GpuError::driver("kquant concat: in_dim " + std::to_string(in_dim) + " not superblock-aligned"));
  if (!filled(gpu, 204)) return std::unexpected(GpuError::missing_op("kquant_repack"));
  const std::uint64_t rec = kquant_record_bytes(first.ggml_type);
  auto qs = gpu.alloc<std::uint8_t>(n_sb * rec);
  if (!qs) return std::unexpected(qs.error());
  auto sc = gpu.alloc_zeros<std::uint8_t>(n_sb * 24);
  if (!sc) return std::unexpected(sc.error());
  std::uint64_t off = 0;
  for (auto name : names) {
    auto t = lookup(model, name);
    if (!t) return std::unexpected(t.error());
    const std::uint64_t count = superblocks(t->info->dims);
    auto run = [&](cu::DevicePtr staged) {
      return gpu.launch<204>(Here::current(), staged, qs->addr() + off * rec, sc->addr() + off * 24, count, *id);
    };
    if (auto r = gpu.staged_convert(t->bytes.data(), t->bytes.size(), run); !r) return std::unexpected(r.error());
    off += count;
  }
  return RepackedKQ{{in_dim, rows}, first.ggml_type, std::move(*qs), std::move(*sc)};
}

GpuResult<std::vector<RepackedKQ>> kquant_bands(Gpu& gpu, const models::MappedModel& model, std::string_view name,
                                                std::uint32_t bands) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  const auto& info = *t->info;
  if (!kquant_type_id(info.ggml_type)) return std::unexpected(GpuError::no_kernel(std::string(name), info.ggml_type));
  const std::uint64_t in_dim = info.dims.empty() ? 0 : info.dims[0];
  const std::uint64_t rows = info.dims.size() < 2 ? 0 : info.dims[1];
  const std::uint64_t w = bands == 0 ? 0 : in_dim / bands;
  if (info.dims.size() < 2 || bands == 0 || in_dim % bands != 0 || w % 256 != 0)
    return std::unexpected(GpuError::driver("kquant bands " + std::string(name) + ": in_dim " +
                                            std::to_string(in_dim) + " does not split into " + std::to_string(bands) +
                                            " superblock-aligned strips"));
  const std::uint64_t per = kquant_file_bytes(info.ggml_type);
  const std::uint64_t u = w / 256 * per, row_bytes = in_dim / 256 * per;
  std::vector<std::uint8_t> strip(rows * u);
  std::vector<RepackedKQ> out;
  for (std::uint32_t b = 0; b < bands; ++b) {
    for (std::uint64_t r = 0; r < rows; ++r)
      std::copy_n(t->bytes.data() + r * row_bytes + b * u, u, strip.data() + r * u);
    auto one = kquant_repack(gpu, strip, {w, rows}, info.ggml_type, name);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

GpuResult<RepackedKQ> upload_kquant(Gpu& gpu, const models::MappedModel& model, std::string_view name) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  return kquant_repack(gpu, t->bytes, t->info->dims, t->info->ggml_type, name);
}

GpuResult<std::optional<RepackedKQ>> try_upload_kquant(Gpu& gpu, const models::MappedModel& model,
                                                       std::string_view name) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  if (!kquant_type_id(t->info->ggml_type)) return std::optional<RepackedKQ>{};
  auto w = kquant_repack(gpu, t->bytes, t->info->dims, t->info->ggml_type, name);
  if (!w) return std::unexpected(w.error());
  return std::optional<RepackedKQ>{std::move(*w)};
}

GpuResult<MatWeight> upload_matmul_weight(Gpu& gpu, const models::MappedModel& model, std::string_view name) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  const auto& info = *t->info;
  const Kind kind = info.ggml_type.kind();
  auto kquant_slots = [&] {
    for (int slot : {203, 204, 205, 206, 207, 209, 210, 211, 212})
      if (!filled(gpu, slot)) return false;
    return true;
  };
  auto as_q8 = [&]() -> GpuResult<MatWeight> {
    auto w = upload_q8_0_repacked(gpu, model, name);
    if (!w) return std::unexpected(w.error());
    return MatWeight{std::move(*w)};
  };
  auto as_kq = [&]() -> GpuResult<MatWeight> {
    auto w = kquant_repack(gpu, t->bytes, info.dims, info.ggml_type, name);
    if (!w) return std::unexpected(w.error());
    return MatWeight{std::move(*w)};
  };
  switch (kind) {
    case Kind::Q8_0: return as_q8();
    case Kind::Q4_0:
      // Slot 478 is never called here: its presence enables the k-quant form.
      if (kquant_slots() && filled(gpu, 478) && !info.dims.empty() && info.dims[0] % 256 == 0) return as_kq();
      return as_q8();
    case Kind::Q4K:
    case Kind::Q5K:
    case Kind::Q6K:
    case Kind::Iq4Xs:
      if (kquant_slots()) return as_kq();
      return std::unexpected(GpuError::no_kernel(std::string(name), info.ggml_type));
    default: return std::unexpected(GpuError::no_kernel(std::string(name), info.ggml_type));
  }
}

GpuResult<DenseF32> kquant_dequant(Gpu& gpu, const models::MappedModel& model, std::string_view name) {
  auto t = lookup(model, name);
  if (!t) return std::unexpected(t.error());
  const auto& info = *t->info;
  const auto bytes = t->bytes;
  DenseF32 out{info.dims, {}};
  const std::uint64_t n = elements(info.dims).value_or(0);
  const Kind kind = info.ggml_type.kind();
  if (kind == Kind::F32 || kind == Kind::F16 || kind == Kind::Bf16) {
    const std::uint64_t width = kind == Kind::F32 ? 4 : 2;
    std::vector<float> values(bytes.size() / width);
    const auto whole = bytes.first(values.size() * width);
    const auto ok = kind == Kind::F32   ? numeric::dequantize_f32(whole, values)
                    : kind == Kind::F16 ? numeric::dequantize_f16(whole, values)
                                        : numeric::dequantize_bf16(whole, values);
    if (!ok) return std::unexpected(GpuError::driver(ok.error().message));
    auto buf = upload_values(gpu, std::move(values));
    if (!buf) return std::unexpected(buf.error());
    out.data = std::move(*buf);
    return out;
  }
  int slot = 0;
  std::uint64_t count = 0;
  std::optional<std::uint32_t> id = kquant_type_id(info.ggml_type);
  if (id) {
    if (!filled(gpu, 203)) return std::unexpected(GpuError::missing_op("kquant_dequant"));
    slot = 203;
    count = n / 256;
  } else if ((kind == Kind::Q8_0 && filled(gpu, 2)) || (kind == Kind::Mxfp4 && filled(gpu, 1))) {
    slot = kind == Kind::Q8_0 ? 2 : 1;
    count = n / 32;
  } else {
    return std::unexpected(GpuError::no_kernel(std::string(name), info.ggml_type));
  }
  auto raw = gpu.upload_new<std::uint8_t>(bytes);
  if (!raw) return std::unexpected(raw.error());
  auto dst = gpu.alloc<float>(n);
  if (!dst) return std::unexpected(dst.error());
  GpuResult<void> r;
  if (slot == 203) r = gpu.launch<203>(Here::current(), raw->addr(), dst->addr(), count, *id);
  else if (slot == 2) r = gpu.launch<2>(Here::current(), raw->addr(), dst->addr(), count);
  else r = gpu.launch<1>(Here::current(), raw->addr(), dst->addr(), count);
  if (!r) return std::unexpected(r.error());
  out.data = std::move(*dst);
  return out;
}

GpuResult<void> kquant_dequant_rp(const Gpu& gpu, const RepackedKQ& w, const DeviceView<float>& out, Here at) {
  auto id = weight_id(w);
  if (!id) return std::unexpected(id.error());
  return gpu.launch<207>(at, w.qs.addr(), w.sc.addr(), out.addr(), superblocks(w.shape), *id);
}

GpuResult<void> kquant_gather(const Gpu& gpu, const RepackedKQ& w, const DeviceView<std::uint32_t>& ids,
                              const DeviceView<float>& out, std::uint32_t row_len, std::uint32_t count, Here at) {
  auto id = weight_id(w);
  if (!id) return std::unexpected(id.error());
  return gpu.launch<206>(at, w.qs.addr(), w.sc.addr(), ids.addr(), out.addr(), row_len, count, *id);
}

GpuResult<void> dequant_slice(const Gpu& gpu, const QuantTensor& t, std::uint64_t byte_offset,
                              const DeviceView<float>& out, Here at) {
  const Kind kind = t.ty.kind();
  const int slot = kind == Kind::Q8_0 ? 2 : kind == Kind::Mxfp4 ? 1 : kind == Kind::Bf16 ? 353 : 0;
  if (slot == 0 || !filled(gpu, slot)) return std::unexpected(GpuError::no_kernel("<quant slice>", t.ty));
  const std::uint64_t blocks = out.len / 32;
  const std::uint64_t block_bytes = kind == Kind::Q8_0 ? 34 : kind == Kind::Mxfp4 ? 17 : 64;
  const std::uint64_t len = t.bytes.len();
  // A slice that would run past the tensor is refused like an offset past it.
  if (byte_offset > len || blocks > (len - byte_offset) / block_bytes)
    return std::unexpected(GpuError::driver("dequant_slice: offset out of range"));
  const cu::DevicePtr src = t.bytes.addr() + byte_offset;
  if (slot == 2) return gpu.launch<2>(at, src, out.addr(), blocks);
  if (slot == 1) return gpu.launch<1>(at, src, out.addr(), blocks);
  return gpu.launch<353>(at, src, out.addr(), blocks);
}

// ---- products -------------------------------------------------------------------

namespace {
cu::DevicePtr sums_ptr(const DeviceView<float>* sums) { return sums != nullptr ? sums->addr() : cu::DevicePtr{0}; }
GpuResult<std::uint32_t> product_id(const RepackedKQ& w) {
  if (w.shape.size() < 2) return std::unexpected(GpuError::unsupported(kNotKquant));
  return weight_id(w);
}
}  // namespace

GpuResult<void> quantize_q8_sums(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<std::int8_t>& xq,
                                 const DeviceView<float>& xd, const DeviceView<float>& sums, std::uint32_t k, Here at) {
  return gpu.launch<219>(at, x.addr(), xq.addr(), xd.addr(), sums.addr(), k);
}

GpuResult<void> q8_sums_strided(const Gpu& gpu, const DeviceView<std::int8_t>& xq, const DeviceView<float>& sums,
                                std::uint32_t k, std::uint32_t m, Here at) {
  return gpu.launch<211>(at, xq.addr(), sums.addr(), k, m);
}

GpuResult<void> mmq_sums(const Gpu& gpu, const DeviceView<std::uint8_t>& x_mmq, const DeviceView<float>& sums,
                         std::uint32_t k, std::uint32_t m, Here at) {
  return gpu.launch<209>(at, x_mmq.addr(), sums.addr(), k, m);
}

GpuResult<void> kquant_gemv(const Gpu& gpu, const RepackedKQ& w, const DeviceView<float>& x,
                            const DeviceView<float>& out, Here at) {
  if (!filled(gpu, 205)) return std::unexpected(GpuError::missing_op("kquant_gemv"));
  auto id = product_id(w);
  if (!id) return std::unexpected(id.error());
  return gpu.launch<205>(at, w.qs.addr(), w.sc.addr(), x.addr(), out.addr(), w.k(), w.n(), *id);
}

GpuResult<void> kquant_gemv_w4a8(const Gpu& gpu, const RepackedKQ& w, const KqRows& x, const DeviceView<float>& out,
                                 Here at) {
  if (!filled(gpu, 218)) return std::unexpected(GpuError::missing_op("kquant_gemv_w4a8"));
  auto id = product_id(w);
  if (!id) return std::unexpected(id.error());
  return gpu.launch<218>(at, w.qs.addr(), w.sc.addr(), x.q.addr(), x.d.addr(), sums_ptr(x.sums), out.addr(), w.k(),
                         w.n(), *id);
}

GpuResult<void> kquant_gemv_w4a8_nc(const Gpu& gpu, const RepackedKQ& w, const KqRows& x,
                                    const DeviceView<float>& out, std::uint32_t m, Here at) {
  if (!filled(gpu, 233)) return std::unexpected(GpuError::missing_op("kquant_gemv_w4a8_nc"));
  auto id = product_id(w);
  if (!id) return std::unexpected(id.error());
  return gpu.launch<233>(at, w.qs.addr(), w.sc.addr(), x.q.addr(), x.d.addr(), sums_ptr(x.sums), out.addr(), w.k(),
                         w.n(), m, *id);
}

GpuResult<void> kquant_gemm_dp4a(const Gpu& gpu, const RepackedKQ& w, const KqRows& x, const DeviceView<float>& out,
                                 std::uint32_t m, Here at) {
  if (!filled(gpu, 212)) return std::unexpected(GpuError::missing_op("kquant_gemm_dp4a"));
  auto id = product_id(w);
  if (!id) return std::unexpected(id.error());
  return gpu.launch<212>(at, w.qs.addr(), w.sc.addr(), x.q.addr(), x.d.addr(), sums_ptr(x.sums), out.addr(), w.k(),
                         w.n(), m, *id);
}

GpuResult<void> kquant_gemm_mma_ks(const Gpu& gpu, const RepackedKQ& w, const KqRows& x,
                                   const DeviceView<float>& workspace, const DeviceView<float>& out, std::uint32_t m,
                                   Here at) {
  if (!filled(gpu, 213)) return std::unexpected(GpuError::missing_op("kquant_gemm_mma_ks"));
  auto id = product_id(w);
  if (!id) return std::unexpected(id.error());
  return gpu.launch<213>(at, w.qs.addr(), w.sc.addr(), x.q.addr(), x.d.addr(), sums_ptr(x.sums), workspace.addr(),
                         out.addr(), w.k(), w.n(), m, *id);
}

GpuResult<void> kquant_gemm_w4a8(const Gpu& gpu, const RepackedKQ& w, const DeviceView<std::uint8_t>& x_mmq,
                                 const DeviceView<float>* sums, const DeviceView<float>& out, std::uint32_t m,
                                 KqMmqKernel kernel, Here at) {
  const int slot = kernel == KqMmqKernel::Base ? 210 : kernel == KqMmqKernel::Pipe ? 315 : 316;
  if (!filled(gpu, slot))
    return std::unexpected(GpuError::missing_op(slot == 210   ? "kquant_gemm_w4a8"
                                                : slot == 315 ? "kquant_gemm_w4a8_pipe"
                                                              : "kquant_gemm_w4a8_pipe2"));
  auto id = product_id(w);
  if (!id) return std::unexpected(id.error());
  const auto args = [&](auto launch) {
    return launch(w.qs.addr(), w.sc.addr(), x_mmq.addr(), sums_ptr(sums), out.addr(), w.k(), w.n(), m, *id);
  };
  if (slot == 210) return args([&](auto... a) { return gpu.launch<210>(at, a...); });
  if (slot == 315) return args([&](auto... a) { return gpu.launch<315>(at, a...); });
  return args([&](auto... a) { return gpu.launch<316>(at, a...); });
}

GpuResult<void> kquant_gemv_w4a8_glu(const Gpu& gpu, const RepackedKQ& gate, const RepackedKQ& up, const KqRows& x,
                                     const DeviceView<float>& out, Here at) {
  if (!filled(gpu, 324)) return std::unexpected(GpuError::missing_op("kquant_gemv_w4a8_glu"));
  auto gid = product_id(gate);
  if (!gid) return std::unexpected(gid.error());
  auto uid = product_id(up);
  if (!uid) return std::unexpected(uid.error());
  if (gate.shape[0] != up.shape[0]) return std::unexpected(GpuError::unsupported("gate/up share in_dim"));
  if (gate.shape[1] != up.shape[1]) return std::unexpected(GpuError::unsupported("gate/up share out_dim"));
  const bool need = kquant_needs_sums(gate.ty) || kquant_needs_sums(up.ty);
  return gpu.launch<324>(at, gate.qs.addr(), gate.sc.addr(), up.qs.addr(), up.sc.addr(), x.q.addr(), x.d.addr(),
                         need ? sums_ptr(x.sums) : cu::DevicePtr{0}, out.addr(), gate.k(), gate.n(), *gid, *uid);
}

GpuResult<void> kquant_gemv_w4a8_multi(const Gpu& gpu, std::span<const KqSegment> segments, const KqRows& x, Here at) {
  if (!filled(gpu, 319)) return std::unexpected(GpuError::missing_op("kquant_gemv_w4a8_multi"));
  if (segments.size() < 2 || segments.size() > 3) return std::unexpected(GpuError::unsupported("2..=3 segments"));
  struct Seg {
    cu::DevicePtr qs = 0, sc = 0, out = 0;
    std::uint32_t rows = 0, id = 0;
  } s[3];
  bool need = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const RepackedKQ& w = *segments[i].w;
    auto id = product_id(w);
    if (!id) return std::unexpected(id.error());
    if (w.shape[0] != segments[0].w->shape[0]) return std::unexpected(GpuError::unsupported("segments share in_dim"));
    s[i] = {w.qs.addr(), w.sc.addr(), segments[i].out.addr(), w.n(), *id};
    need = need || kquant_needs_sums(w.ty);
  }
  return gpu.launch<319>(at, s[0].qs, s[0].sc, s[0].out, s[0].rows, s[0].id, s[1].qs, s[1].sc, s[1].out, s[1].rows,
                         s[1].id, s[2].qs, s[2].sc, s[2].out, s[2].rows, s[2].id, x.q.addr(), x.d.addr(),
                         need ? sums_ptr(x.sums) : cu::DevicePtr{0}, segments[0].w->k(),
                         static_cast<std::uint32_t>(segments.size()));
}

}  // namespace quillet::engine::gpu
