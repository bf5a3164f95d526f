#pragma once
// The x86 intrinsics, for per-level bodies (include this, not <immintrin.h>).
// GCC 12 warns about the deliberately undefined registers inside the AVX-512
// headers once they are inlined at -O1; the warning is about the header.
#include "simd/level.hpp"

#if QL_SIMD_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
