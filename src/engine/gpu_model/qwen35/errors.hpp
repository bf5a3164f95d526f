#pragma once
// The family's error plumbing, for its own .cpp files only: a GPU result as
// a model result, the text of a broken invariant, and early returns.
#include <string>
#include <utility>

#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35 {

template <typename T>
ModelResult<void> ok(gpu::GpuResult<T> r) {
  if (!r) return std::unexpected(model_error(r.error()));
  return {};
}

// An invariant of the family that a caller broke.
inline ModelError internal(std::string text) { return ModelError::message(std::move(text)); }

}  // namespace quillet::engine::gpu_model::qwen35

// Returns the failure of a model result from the enclosing function.
#define QL_TRY(expr)                                               \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)
// The same for a GPU result.
#define QL_GPU(expr) QL_TRY(::quillet::engine::gpu_model::qwen35::ok(expr))
