#pragma once
// Pieces the matrix-product launchers share: the naming of their K, N, M
// arguments, cached per-process values, and typed views of device pointers.
#include <atomic>
#include <climits>
#include <cstdint>

#include "packs/cuda/abi.hpp"
#include "packs/cuda/switches.hpp"

namespace quillet::packs::cuda {

// The count arguments of the Q8_0 product launchers, by position. After the
// pointers come K (the reduction length), then the weight's row count N (the
// output features) and last the activation row count M (the tokens). Some
// launcher tables call the last two "M" and "N" the other way round; the
// positions, and therefore the meaning, are the same in every table.
struct Q8Shape {
  std::uint32_t k = 0;
  std::uint32_t n = 0;  // weight rows
  std::uint32_t m = 0;  // activation rows
};
inline Q8Shape q8_shape(std::uint32_t k, std::uint32_t weight_rows, std::uint32_t activation_rows) {
  return Q8Shape{k, weight_rows, activation_rows};
}

// One weight of the multi-segment GEMV records passed to kernels by value
// (QlQ8GemvSegs3, QlQ8NcSegs4): quants, f16 scales, optional bias, output,
// output rows.
struct QlQ8Seg {
  const std::int8_t* qs;
  const std::uint16_t* d;
  const float* bias;
  float* out;
  std::uint32_t rows;
};

// A value computed on first need and kept for the process (tests may forget it).
class CachedValue {
 public:
  template <class F>
  int get(F compute) {
    int v = value_.load(std::memory_order_acquire);
    if (v == kUnset) {
      v = compute();
      value_.store(v, std::memory_order_release);
    }
    return v;
  }
  void forget() { value_.store(kUnset); }

 private:
  static constexpr int kUnset = INT_MIN;
  std::atomic<int> value_{kUnset};
};

// The device's multiprocessor count, with the fallback a family names for a
// failed query (a count below 1).
inline std::uint32_t sm_count_or(std::uint32_t fallback) {
  const int n = device_sm_count();
  return n < 1 ? fallback : static_cast<std::uint32_t>(n);
}

template <class T>
const T* cptr(DevPtr p) {
  return reinterpret_cast<const T*>(p);
}
template <class T>
T* mptr(DevPtr p) {
  return reinterpret_cast<T*>(p);
}

inline std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

}  // namespace quillet::packs::cuda
