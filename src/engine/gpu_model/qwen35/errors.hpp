#pragma once
// The family's error plumbing, for its own .cpp files only: a GPU result as
// a model result, the text of a broken invariant, and early returns.
#include <cstdint>
#include <span>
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

// The embedding gather reads row `id` unchecked: an id past the table (a
// client's raw token list, a tokenizer larger than the embedding) must stop here.
inline ModelResult<void> check_token_ids(std::span<const std::uint32_t> ids, std::uint64_t vocab) {
  for (std::uint32_t id : ids)
    if (id >= vocab)
      return std::unexpected(ModelError::message("token id " + std::to_string(id) +
                                                 " is outside the model's vocabulary of " + std::to_string(vocab)));
  return {};
}

}  // namespace quillet::engine::gpu_model::qwen35

// Returns the failure of a model result from the enclosing function.
#define QL_TRY(expr)                                               \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)
// The same for a GPU result.
#define QL_GPU(expr) QL_TRY(::quillet::engine::gpu_model::qwen35::ok(expr))
