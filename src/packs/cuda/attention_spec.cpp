// Speculative verification attention: `spec_width` consecutive query rows per
// sequence over the paged cache, in split mode (partials for the combine) or
// finalize mode (normalised rows, no sink). One configuration routine elects
// the flash variant by shape, device limits and switches; the fixed-shape
// launchers (slot 423 and the LCO verify of slot 270) have their own rules.
// Every variant runs the shared attention core over the sequence's rows.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "packs/cuda/attention_kernels.hpp"
#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_switches.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using Form = CachedSwitch::Form;

constexpr std::uint32_t kFinalize = 0x80000000u, kModeBit30 = 0x40000000u, kSplitMask = 0x3FFFFFFFu;

CachedSwitch g_no_fa6{"QUILLET_NO_SPEC_FA6", Form::Presence};
CachedSwitch g_no_fa_f8{"QUILLET_NO_SPEC_FA_F8", Form::Presence};
CachedSwitch g_fa_db{"QUILLET_SPEC_FA_DB", Form::Presence};
CachedSwitch g_kr_pt{"QUILLET_SPEC_KR_PT", Form::Number, 32};
CachedSwitch g_vr{"QUILLET_SPEC_VR", Form::FirstChar};
CachedSwitch g_vr_pt{"QUILLET_SPEC_VR_PT", Form::Number, 0};
CachedSwitch g_dbk{"QUILLET_SPEC_DBK", Form::FirstChar};
CachedSwitch g_dbk_pt{"QUILLET_SPEC_DBK_PT", Form::Number, 32};
CachedSwitch g_no_qk8{"QUILLET_NO_SPEC_QK8", Form::Presence};
CachedSwitch g_no_p8{"QUILLET_NO_SPEC_P8", Form::Presence};
CachedSwitch g_no_kvs{"QUILLET_NO_SPEC_KVS", Form::Presence};
CachedSwitch g_generic{"QUILLET_SPEC_FA_GENERIC", Form::Presence};
CachedSwitch g_lco{"QUILLET_SPEC_LCO", Form::Presence};
CachedSwitch g_lco_pos{"QUILLET_SPEC_LCO_POS", Form::Presence};
CachedSwitch g_423_no_fa_f8{"QUILLET_NO_SPEC_FA_F8", Form::Presence};  // slot 423 keeps its own cache
CachedSwitch g_423_fa_db{"QUILLET_SPEC_FA_DB", Form::Presence};

// '0' or 'n': 0; 's': 1; 'g': 2; any other character: 3; unset: `unset`.
int mode_bits(CachedSwitch& sw, int unset) {
  const int c = sw.value();
  if (c == 0) return unset;
  if (c == '0' || c == 'n') return 0;
  if (c == 's') return 1;
  if (c == 'g') return 2;
  return 3;
}

std::uint32_t round16(std::uint32_t x) { return (x + 15u) & ~15u; }

int optin_bytes() {
  const int v = device_smem_optin();
  return v > 0 ? v : 49152;
}
int smem_per_sm() {
  const int v = device_smem_per_sm();
  return v > 0 ? v : 102400;
}

// A table-A variant: one kernel, one [spec-krs] line, one shared-memory record.
struct KrsLine {
  std::uint32_t pt, tpw, hd;
  int vr, qk8, dbk, p8, kvs;
};
struct KrsVariant {
  const AttnKernel& kernel;
  OnceLine& line;
  SmemLimit& record;
  KrsLine values;
};

void launch_variant(const KrsVariant& v, Dim3 grid, std::uint32_t smem, const QlAttnArgs& a, StreamHandle s) {
  if (v.line.first())
    std::fprintf(stderr, "[spec-krs] PT=%u TPW=%u HD=%u VR=%d QK8=%d DBK=%d P8=%d KVS=%d\n", v.values.pt,
                 v.values.tpw, v.values.hd, v.values.vr, v.values.qk8, v.values.dbk, v.values.p8, v.values.kvs);
  if (smem > 49152 && smem > v.record.raised.load()) {
    rt::cuda_func_set_attribute(v.kernel.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(smem));
    v.record.raised.store(smem);
  }
  launch_pdl(v.kernel, grid, Dim3{256, 1, 1}, smem, s, a);
}

#define QL_KRS(NAME, PT, TPW, HD, VR, QK8, DBK, P8, KVS)                                              \
  [&]() -> KrsVariant {                                                                               \
    static OnceLine line;                                                                             \
    static SmemLimit record;                                                                          \
    return KrsVariant{attn_kernel<NAME, attn_body_spec, 0, 256>(), line, record,                      \
                      KrsLine{PT, TPW, HD, VR, QK8, DBK, P8, KVS}};                                   \
  }()

OnceLine g_fa6_line;
SmemLimit g_fa6_record;
std::atomic<bool> g_fallback_carve{false};
SmemLimit g_fallback_record, g_main_record, g_small_record, g_compact_record, g_generic_records[4];

// Table-B flash kernels: the shape-specific instance unless the switch asks
// for the generic one.
template <KernelName G, KernelName H2, KernelName H8, KernelName H512>
const AttnKernel& table_b(std::uint32_t d, std::uint32_t g, int* record) {
  if (!g_generic.on()) {
    if (d == 256 && g == 2) {
      *record = 1;
      return attn_kernel<H2, attn_body_spec, 0, 256>();
    }
    if (d == 256 && g == 8) {
      *record = 2;
      return attn_kernel<H8, attn_body_spec, 0, 256>();
    }
    if (d == 512 && g == 8) {
      *record = 3;
      return attn_kernel<H512, attn_body_spec, 0, 256>();
    }
  }
  *record = 0;
  return attn_kernel<G, attn_body_spec, 0, 256>();
}

// One set of table-B kernels per (PT, TPW, b1, b2, cache type).
#define QL_TABLE_B(PT, TPW, B1, B2, F8)                                                                          \
  table_b<"k0133<" #PT "," #TPW "," #B1 "," #B2 ",0,0," #F8 ",false>",                                          \
          "k0133<" #PT "," #TPW "," #B1 "," #B2 ",256,1," #F8 ",false>",                                        \
          "k0133<" #PT "," #TPW "," #B1 "," #B2 ",256,3," #F8 ",false>",                                        \
          "k0133<" #PT "," #TPW "," #B1 "," #B2 ",512,3," #F8 ",false>">(d, g, &rec)

const AttnKernel& main_kernel(std::uint32_t pt, std::uint32_t tpw, bool b1, bool fp8, std::uint32_t d, std::uint32_t g) {
  int rec = 0;
  if (pt == 32 && b1) {
    if (tpw == 1) return fp8 ? QL_TABLE_B(32, 1, true, true, true) : QL_TABLE_B(32, 1, true, true, false);
    return fp8 ? QL_TABLE_B(32, 4, true, true, true) : QL_TABLE_B(32, 4, true, true, false);
  }
  if (pt == 32) {
    if (tpw == 1) return fp8 ? QL_TABLE_B(32, 1, false, true, true) : QL_TABLE_B(32, 1, false, true, false);
    return fp8 ? QL_TABLE_B(32, 4, false, true, true) : QL_TABLE_B(32, 4, false, true, false);
  }
  if (tpw == 1) return fp8 ? QL_TABLE_B(16, 1, false, true, true) : QL_TABLE_B(16, 1, false, true, false);
  return fp8 ? QL_TABLE_B(16, 4, false, true, true) : QL_TABLE_B(16, 4, false, true, false);
}
#undef QL_TABLE_B

// Kernels of these families share records with other shapes: the limit is
// compared with the kernel's own attribute.
void raise_to(const AttnKernel& k, SmemLimit& rec, std::uint32_t smem) {
  (void)rec;
  if (smem <= 49152) return;
  rt::FuncAttributes attrs;
  if (rt::cuda_func_get_attributes(&attrs, k.handle) == rt::cudaSuccess &&
      static_cast<std::uint32_t>(attrs.max_dynamic_shared_size_bytes) >= smem)
    return;
  rt::cuda_func_set_attribute(k.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(smem));
}

}  // namespace

void launch_krs_fa6(Dim3 grid, std::uint32_t p_rows, const QlAttnArgs& a, StreamHandle s) {
  static const KrsVariant fa6{attn_kernel<"k0134<32,2,256,0,true,true,true,float,true,true,6>", attn_body_spec, 0, 256>(),
                              g_fa6_line, g_fa6_record, KrsLine{32, 2, 256, 1, 1, 1, 1, 1}};
  launch_variant(fa6, grid, p_rows * (a.head_dim + 208u) + 128u * a.head_dim + 2048u, a, s);
}

int spec_attn_configure(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos, DevPtr slots,
                        DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                        std::uint32_t n_kv_heads, std::uint32_t D, std::uint32_t kv_width, std::uint32_t window,
                        std::uint32_t mode, std::uint32_t rows, std::uint32_t spec_width, float scale,
                        std::uint32_t fp8, bool half_q, StreamHandle s) {
  const std::uint32_t n_splits = mode & kSplitMask;
  if (rows == 0 || n_splits == 0) return 0;
  const std::uint32_t group = n_kv_heads == 0 ? 0 : n_heads / n_kv_heads;
  if (spec_width < 1 || spec_width > 8 || rows % spec_width != 0 || group == 0 || D > 512 ||
      n_heads != group * n_kv_heads)
    return -2;
  const bool e4m3 = fp8 == 1, finalize = (mode & kFinalize) != 0;
  const std::uint32_t seqs = rows / spec_width, S = group * spec_width, P = round16(S);
  const Dim3 grid{n_kv_heads, seqs, n_splits};

  QlAttnArgs a = attn_args(q, k, v, 0, 0, pos, slots, block_table, pages_per_slot, 0, n_heads, n_kv_heads, D,
                           kv_width, window, rows, scale, fp8);
  a.q_half = half_q;
  a.spec_width = spec_width;
  a.use_sinks = false;
  if (finalize) {
    a.out = reinterpret_cast<void*>(out);
    a.n_splits = 1;
  } else {
    a.partial = true;
    a.part_acc = reinterpret_cast<float*>(out);
    a.part_ml = reinterpret_cast<float*>(part_ml);
    a.n_splits = n_splits;
  }

  // 3. The group-6 FP8 arm.
  if (!g_no_fa6.on() && fp8_mma_available() && e4m3 && D == 256 && group == 6 && spec_width > 1) {
    if (half_q) return -3;
    launch_krs_fa6(grid, round16(6 * spec_width), a, s);
    return rt::cuda_get_last_error();
  }
  const bool nopad = spec_fa_nopad();
  const std::uint32_t pad8 = nopad ? 0 : 8, pad18 = nopad ? 0 : 18;
  const std::uint32_t optin = static_cast<std::uint32_t>(optin_bytes());
  const int vr = mode_bits(g_vr, 1), dbk = mode_bits(g_dbk, 0);
  const bool qk8 = !g_no_qk8.on() && fp8_mma_available(), p8 = !g_no_p8.on() && fp8_mma_available();
  // 4. The flash arms.
  if (spec_fa_enabled() && D % 64 == 0 && D >= 64 && D <= 512 && seqs >= 4 &&
      (!e4m3 || (!g_no_fa_f8.on() && !nopad))) {
    // 5. Register-resident arms: FP8, head_dim 256, two query heads per KV head.
    if (!g_fa_db.on() && !nopad && S <= 64 && e4m3 && D == 256 && group == 2 && spec_kr_enabled()) {
      if ((vr & 1) != 0 && (dbk & 1) != 0) {
        if (half_q) return -3;
        if (g_dbk_pt.value() == 16) {
          launch_variant(QL_KRS("k0134<16,1,256,1,true,false,true,float,false,false,0>", 16, 1, 256, 1, 0, 1, 0, 0),
                         grid, 2 * ((D + 72) * P + 32 * (D + 16)), a, s);
        } else {
          launch_variant(QL_KRS("k0134<32,1,256,1,true,false,true,float,false,false,0>", 32, 1, 256, 1, 0, 1, 0, 0),
                         grid, 2 * ((D + 120) * P + 64 * (D + 16)), a, s);
        }
        return rt::cuda_get_last_error();
      }
      if ((vr & 1) != 0) {
        const int vr_pt = g_vr_pt.value();
        if (vr_pt == 64 || (vr_pt == 0 && device_cc_major() == 10 && !half_q)) {
          if (half_q) return -3;
          launch_variant(QL_KRS("k0134<64,1,256,1,true,false,false,float,false,false,0>", 64, 1, 256, 1, 0, 0, 0, 0),
                         grid, 2 * ((D + 216) * P + 64 * (D + 16)), a, s);
        } else if (vr_pt == 40) {
          if (half_q) return -3;
          launch_variant(QL_KRS("k0134<40,1,256,1,true,false,false,float,false,false,0>", 40, 1, 256, 1, 0, 0, 0, 0),
                         grid, 2 * ((D + 144) * P + 44 * (D + 16)), a, s);
        } else if (half_q) {
          launch_variant(QL_KRS("k0134<32,1,256,1,true,false,false,half,false,false,0>", 32, 1, 256, 1, 0, 0, 0, 0),
                         grid, 2 * (P * (D + 120) + 32 * D + 512), a, s);
        } else {
          launch_variant(QL_KRS("k0134<32,1,256,1,true,false,false,float,false,false,0>", 32, 1, 256, 1, 0, 0, 0, 0),
                         grid, 2 * (P * (D + 120) + 32 * D + 512), a, s);
        }
        return rt::cuda_get_last_error();
      }
      if (half_q) return -3;
      if (g_kr_pt.value() == 40) {
        launch_variant(QL_KRS("k0134<40,1,256,1,false,false,false,float,false,false,0>", 40, 1, 256, 0, 0, 0, 0, 0),
                       grid, 2 * (68 * D + (D + 144) * P) + 1408, a, s);
      } else {
        launch_variant(QL_KRS("k0134<32,1,256,1,false,false,false,float,false,false,0>", 32, 1, 256, 0, 0, 0, 0, 0),
                       grid, 2 * ((D + 120) * P + 48 * D) + 1024, a, s);
      }
      return rt::cuda_get_last_error();
    }
    const std::uint32_t tpw = (P / 16) * (D / 64) < 9 ? 1 : 4;
    // 6. Main flash arms.
    if (S <= 64) {
      const std::uint32_t M = (2 * (D + pad18) + 204) * P + 256 * (D + pad8);
      const std::uint32_t C = 2 * (64 * (D + pad8) + P * (D + pad8 + 112));
      const std::uint32_t per_sm = static_cast<std::uint32_t>(smem_per_sm());
      if (!g_fa_db.on() && !nopad && optin >= C && per_sm < 2 * M && per_sm >= 2 * C) {
        if (half_q) return -3;
        const AttnKernel& kk = main_kernel(32, tpw, false, e4m3, D, group);
        raise_to(kk, g_compact_record, C);
        launch_pdl(kk, grid, Dim3{256, 1, 1}, C, s, a);
        return rt::cuda_get_last_error();
      }
      if (optin >= M) {
        if (half_q) return -3;
        if (nopad) {
          const AttnKernel& kk = tpw == 1 ? attn_kernel<"k0133<32,1,true,false,0,0,false,false>", attn_body_spec, 0, 256>()
                                          : attn_kernel<"k0133<32,4,true,false,0,0,false,false>", attn_body_spec, 0, 256>();
          raise_to(kk, g_main_record, M);
          launch_plain(kk, grid, Dim3{256, 1, 1}, M, s, a);
        } else {
          const AttnKernel& kk = main_kernel(32, tpw, true, e4m3, D, group);
          raise_to(kk, g_main_record, M);
          launch_pdl(kk, grid, Dim3{256, 1, 1}, M, s, a);
        }
        return rt::cuda_get_last_error();
      }
    }
    // 7. QK8 arm: FP8, head_dim 512, eight query heads per KV head, 33 to 64 rows.
    const std::uint32_t E = P * (2 * (D + pad18) + 108) + 64 * (D + pad8);
    if (e4m3 && D == 512 && group == 8 && S >= 33 && S <= 64 && !nopad && spec_kr_enabled() && qk8 &&
        optin >= 64 * (D + 16) + 752 * P) {
      if (p8) {
        if (half_q) {
          launch_variant(QL_KRS("k0134<32,4,512,3,true,true,false,half,true,false,0>", 32, 4, 512, 1, 1, 0, 1, 0),
                         grid, 720 * P + 64 * (D + 16), a, s);
        } else {
          launch_variant(QL_KRS("k0134<32,4,512,3,true,true,false,float,true,false,0>", 32, 4, 512, 1, 1, 0, 1, 0),
                         grid, 720 * P + 64 * (D + 16), a, s);
        }
      } else if (half_q) {
        launch_variant(QL_KRS("k0134<32,4,512,3,true,true,false,half,false,false,0>", 32, 4, 512, 1, 1, 0, 0, 0),
                       grid, 752 * P + 64 * (D + 16), a, s);
      } else {
        launch_variant(QL_KRS("k0134<32,4,512,3,true,true,false,float,false,false,0>", 32, 4, 512, 1, 1, 0, 0, 0),
                       grid, 752 * P + 64 * (D + 16), a, s);
      }
      return rt::cuda_get_last_error();
    }
    // 8. Small flash arms.
    if (S <= 48 && optin >= E) {
      if (nopad) {
        if (half_q) return -3;
        const AttnKernel& kk = tpw == 1 ? attn_kernel<"k0133<16,1,false,false,0,0,false,false>", attn_body_spec, 0, 256>()
                                        : attn_kernel<"k0133<16,4,false,false,0,0,false,false>", attn_body_spec, 0, 256>();
        raise_to(kk, g_small_record, E);
        launch_plain(kk, grid, Dim3{256, 1, 1}, E, s, a);
        return rt::cuda_get_last_error();
      }
      if (e4m3 && D == 512 && group == 8 && S <= 32 && spec_kr_enabled()) {
        if ((vr & 2) != 0) {
          if (g_vr_pt.value() == 48) {
            if (optin >= 2 * ((D + pad8 + 160) * P + 25344)) {
              if (half_q) return -3;
              launch_variant(QL_KRS("k0134<48,4,512,3,true,false,false,float,false,false,0>", 48, 4, 512, 1, 0, 0, 0, 0),
                             grid, 2 * (D + 168) * P + 50688, a, s);
              return rt::cuda_get_last_error();
            }
          } else if (optin >= 2 * ((D + pad8 + 112) * P + 16896)) {
            if (half_q) return -3;
            launch_variant(QL_KRS("k0134<32,4,512,3,true,false,false,float,false,false,0>", 32, 4, 512, 1, 0, 0, 0, 0),
                           grid, 2 * (D + 120) * P + 33792, a, s);
            return rt::cuda_get_last_error();
          }
        }
        const std::uint32_t X = 32 * D + 64 * (D + pad8) + 2 * P * (D + pad8 + 112) + 512;
        if (optin >= X) {
          if (qk8 && p8 && (dbk & 2) == 0 && (vr & 2) == 0 && optin >= 128 * (D + 16) + 720 * P) {
            const std::uint32_t size = 128 * (D + 16) + 720 * P;
            if (!g_no_kvs.on()) {
              if (half_q) {
                launch_variant(QL_KRS("k0134<32,4,512,3,true,true,true,half,true,true,0>", 32, 4, 512, 1, 1, 1, 1, 1),
                               grid, size, a, s);
              } else {
                launch_variant(QL_KRS("k0134<32,4,512,3,true,true,true,float,true,true,0>", 32, 4, 512, 1, 1, 1, 1, 1),
                               grid, size, a, s);
              }
            } else {
              const std::uint32_t p8size = P * (D + 208) + 128 * D + 2048;
              if (half_q) {
                launch_variant(QL_KRS("k0134<32,4,512,3,true,true,true,half,true,false,0>", 32, 4, 512, 1, 1, 1, 1, 0),
                               grid, p8size, a, s);
              } else {
                launch_variant(QL_KRS("k0134<32,4,512,3,true,true,true,float,true,false,0>", 32, 4, 512, 1, 1, 1, 1, 0),
                               grid, p8size, a, s);
              }
            }
            return rt::cuda_get_last_error();
          }
          if (qk8 && (dbk & 2) != 0) {
            if (half_q) return -3;
            launch_variant(QL_KRS("k0134<32,4,512,3,true,true,true,float,false,false,0>", 32, 4, 512, 1, 1, 1, 0, 0),
                           grid, 128 * (D + 16) + 752 * P, a, s);
            return rt::cuda_get_last_error();
          }
          if (qk8) {
            const std::uint32_t size = 96 * D + P * (D + 240) + 1024;
            if (half_q) {
              launch_variant(QL_KRS("k0134<32,4,512,3,false,true,false,half,false,false,0>", 32, 4, 512, 0, 1, 0, 0, 0),
                             grid, size, a, s);
            } else {
              launch_variant(QL_KRS("k0134<32,4,512,3,false,true,false,float,false,false,0>", 32, 4, 512, 0, 1, 0, 0, 0),
                             grid, size, a, s);
            }
            return rt::cuda_get_last_error();
          }
          if (half_q) return -3;
          launch_variant(QL_KRS("k0134<32,4,512,3,false,false,false,float,false,false,0>", 32, 4, 512, 0, 0, 0, 0, 0),
                         grid, 2 * (P * (D + 120) + 48 * D) + 1024, a, s);
          return rt::cuda_get_last_error();
        }
      }
      if (half_q) return -3;
      const AttnKernel& kk = main_kernel(16, tpw, false, e4m3, D, group);
      raise_to(kk, g_small_record, E);
      launch_pdl(kk, grid, Dim3{256, 1, 1}, E, s, a);
      return rt::cuda_get_last_error();
    }
  }
  // 10. Fallback.
  if ((mode & (kFinalize | kModeBit30)) != 0) return -2;
  if (half_q) return -3;
  const std::uint32_t h = group < 2 ? 1 : 2;
  if (group > 1 && group % 2 != 0) return -2;
  const std::uint32_t B = D <= 256 ? 256 : 512;
  if (B < h * D / 2) return -2;
  const std::uint32_t c = D <= 256 ? 32 : 16, e = D <= 256 ? 16 : 0;
  const std::uint32_t F = 4 * (c * (D + 8) + r4((D + e + 22) * h * spec_width));
  const AttnKernel* fb[4] = {&attn_kernel<"k0137<f16,16>", attn_body_spec>(), &attn_kernel<"k0137<f16,8>", attn_body_spec>(),
                             &attn_kernel<"k0137<e4m3,16>", attn_body_spec>(),
                             &attn_kernel<"k0137<e4m3,8>", attn_body_spec>()};
  if (!g_fallback_carve.exchange(true))
    for (const AttnKernel* kk : fb) set_carveout(*kk);
  if (F > 49152 && F > g_fallback_record.raised.load()) {
    for (const AttnKernel* kk : fb)
      rt::cuda_func_set_attribute(kk->handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(F));
    g_fallback_record.raised.store(F);
  }
  a.heads_per_block = h;
  launch_plain(*fb[(e4m3 ? 2 : 0) + (D <= 256 ? 0 : 1)], Dim3{n_kv_heads * group / h, seqs, n_splits}, Dim3{B, 1, 1},
               F, s, a);
  return rt::cuda_get_last_error();
}

int launch_attn_spec_batch_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                 DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                 std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                 std::uint32_t kv_width, std::uint32_t window, std::uint32_t n_splits,
                                 std::uint32_t rows, std::uint32_t spec_width, float scale, std::uint32_t fp8,
                                 StreamHandle s) {
  return spec_attn_configure(q, k, v, part_out, part_ml, pos, slots, block_table, pages_per_slot, n_heads,
                             n_kv_heads, head_dim, kv_width, window, n_splits, rows, spec_width, scale, fp8, false, s);
}

int launch_attn_spec_batch_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                  DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                  std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                  std::uint32_t kv_width, std::uint32_t window, std::uint32_t n_splits,
                                  std::uint32_t rows, std::uint32_t spec_width, float scale, std::uint32_t fp8,
                                  std::uint32_t half_q, StreamHandle s) {
  return spec_attn_configure(q, k, v, part_out, part_ml, pos, slots, block_table, pages_per_slot, n_heads,
                             n_kv_heads, head_dim, kv_width, window, n_splits, rows, spec_width, scale, fp8,
                             half_q != 0, s);
}

int launch_attn_spec_batch_fin(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos, DevPtr slots,
                               DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                               std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                               std::uint32_t window, std::uint32_t rows, std::uint32_t spec_width, float scale,
                               std::uint32_t fp8, StreamHandle s) {
  return spec_attn_configure(q, k, v, out, part_ml, pos, slots, block_table, pages_per_slot, n_heads, n_kv_heads,
                             head_dim, kv_width, window, kFinalize | 1u, rows, spec_width, scale, fp8, false, s);
}

int launch_attn_spec_batch_fin_e4s(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos,
                                   DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                   std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                   std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows,
                                   std::uint32_t spec_width, float scale, std::uint32_t fp8, StreamHandle s) {
  return spec_attn_configure(q, k, v, out, part_ml, pos, slots, block_table, pages_per_slot, n_heads, n_kv_heads,
                             head_dim, kv_width, window, kFinalize | kModeBit30 | 1u, rows, spec_width, scale, fp8,
                             false, s);
}

namespace {
std::atomic<int> g_423_optin{-1}, g_423_per_sm{-1};
SmemLimit g_423_record;
}  // namespace

int launch_attn_spec_batch_fin_e4(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos, DevPtr slots,
                                  DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                  std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                  std::uint32_t window, std::uint32_t rows, std::uint32_t spec_width, float scale,
                                  std::uint32_t fp8, StreamHandle s) {
  if (rows == 0) return 0;
  if (n_kv_heads != 1 || n_heads != 16 || head_dim != 256) return -2;
  if (spec_width < 1 || spec_width > 8 || rows % spec_width != 0) return -2;
  const std::uint32_t seqs = rows / spec_width;
  if (seqs < 4 || fp8 != 1 || !spec_fa_enabled() || spec_fa_nopad()) return -2;
  if (g_423_no_fa_f8.on() || spec_width * 16 > 64) return -2;
  int optin = g_423_optin.load();
  if (optin < 0) {
    optin = optin_bytes();
    g_423_optin.store(optin);
  }
  const std::uint32_t C = 32 * ((head_dim + 120) * spec_width + 8 * (head_dim + 8));
  if (C > static_cast<std::uint32_t>(optin)) return -2;
  int per_sm = g_423_per_sm.load();
  if (per_sm < 0) {
    per_sm = smem_per_sm();
    g_423_per_sm.store(per_sm);
  }
  if (!g_423_fa_db.on()) {
    const std::uint32_t H = 32 * ((head_dim + 120) * spec_width + 4 * (head_dim + 8));
    if (static_cast<std::uint32_t>(optin) >= H && static_cast<std::uint32_t>(per_sm) < 2 * C &&
        static_cast<std::uint32_t>(per_sm) >= 2 * H)
      return -2;
  }
  if (spec_width <= 2) return -2;
  const auto& kk = attn_kernel<"k0133<32,4,true,true,256,4,true,true>", attn_body_spec, 0, 256>();
  raise_to(kk, g_423_record, C);
  QlAttnArgs a = attn_args(q, k, v, 0, out, pos, slots, block_table, pages_per_slot, 0, 16, 1, 256, kv_width, window,
                           rows, scale, 1);
  a.spec_width = spec_width;
  a.use_sinks = false;
  (void)part_ml;
  launch_pdl(kk, Dim3{1, seqs, 1}, Dim3{256, 1, 1}, C, s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 270: LCO verify --------------------------------------------------------

namespace {
std::atomic<int> g_270_optin{-1};
SmemLimit g_270_records[3];
CachedSwitch g_270_kr_pt{"QUILLET_SPEC_KR_PT", Form::Number, 32};
}  // namespace

// The caches are read as E4M3: the mode argument, which must be 1, is the
// cache-type flag the engine passes.
int launch_attn_spec_lco_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr a6, DevPtr a7,
                               DevPtr a8, DevPtr pos, DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                               std::uint32_t H, std::uint32_t KH, std::uint32_t D, std::uint32_t kv_width,
                               std::uint32_t window, std::uint32_t S, std::uint32_t Q, std::uint32_t V, float scale,
                               std::uint32_t mode, StreamHandle s) {
  (void)a6, (void)a7, (void)a8;
  if (Q == 0 || S < 2 || S > 16) return -2;
  if (!(g_lco.on() || g_lco_pos.on())) return -2;
  if (!spec_fa_enabled() || spec_fa_nopad() || !spec_kr_enabled() || mode != 1) return -2;
  if (V < 1 || V > 8 || Q % V != 0) return -2;
  const std::uint32_t R = KH == 0 ? 0 : H / KH;
  if (R == 0 || H != R * KH || Q / V < 4) return -2;
  const std::uint32_t N = round16(V * R);
  int optin = g_270_optin.load();
  if (optin < 0) {
    optin = optin_bytes();
    g_270_optin.store(optin);
  }
  const AttnKernel* kk = nullptr;
  std::uint32_t smem = 0;
  int rec = 0;
  if (D == 256 && R == 2 && V * R <= 64) {
    if (g_270_kr_pt.value() == 40) {
      kk = &attn_kernel<"k0135<40,1,256,1,false>", attn_body_spec, 0, 256>();
      smem = 136 * D + 1408 + (2 * D + 288) * N;
      rec = 0;
    } else {
      kk = &attn_kernel<"k0135<32,1,256,1,false>", attn_body_spec, 0, 256>();
      smem = 96 * D + 1024 + (2 * D + 240) * N;
      rec = 1;
    }
  } else if (D == 512 && R == 8 && V * R <= 32) {
    smem = 2 * ((D + 120) * N + 48 * D) + 1024;
    if (smem > static_cast<std::uint32_t>(optin)) return -2;
    kk = &attn_kernel<"k0135<32,4,512,3,false>", attn_body_spec, 0, 256>();
    rec = 2;
  } else {
    return -2;
  }
  raise_to(*kk, g_270_records[rec], smem);
  QlAttnArgs a = attn_args(q, k, v, 0, 0, pos, slots, block_table, pages_per_slot, 0, H, KH, D, kv_width, window, Q,
                           scale, 1);
  a.partial = true;
  a.part_acc = reinterpret_cast<float*>(part_out);
  a.part_ml = reinterpret_cast<float*>(part_ml);
  a.n_splits = S;
  a.spec_width = V;
  launch_pdl(*kk, Dim3{KH, Q / V, S}, Dim3{256, 1, 1}, smem, s, a);
  return rt::cuda_get_last_error();
}

void reset_spec_attention_for_testing() {
  g_fa6_line.reset();
  g_fallback_carve.store(false);
  g_423_optin.store(-1);
  g_423_per_sm.store(-1);
  g_270_optin.store(-1);
}

}  // namespace quillet::packs::cuda
