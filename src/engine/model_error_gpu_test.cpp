#include "engine/model_error_gpu.hpp"

#include <gtest/gtest.h>

namespace quillet::engine {
namespace {

TEST(ModelErrorFromGpu, KeepsTheCaseAndTheText) {
  auto oom = model_error(gpu::GpuError::out_of_memory());
  EXPECT_EQ(oom.to_string(), "CUDA out of memory (CUDA_ERROR_OUT_OF_MEMORY)");
  EXPECT_EQ(to_step_error(oom).kind(), StepError::Kind::OutOfMemory);
  EXPECT_EQ(to_step_error(oom).to_string(), "GPU out of memory (CUDA_ERROR_OUT_OF_MEMORY)");

  // The GPU layer's pool exhaustion prints like the model's but is not it.
  auto pool = model_error(gpu::GpuError::pool_exhausted());
  EXPECT_EQ(pool.to_string(), ModelError::kv_pool_exhausted().to_string());
  EXPECT_EQ(to_step_error(pool).kind(), StepError::Kind::Message);

  auto driver = gpu::GpuError::driver("bad handle");
  EXPECT_EQ(model_error(driver).to_string(), driver.to_string());
  EXPECT_EQ(to_step_error(model_error(driver)).to_string(), "generation failed: " + driver.to_string());

  // The text-only conversion keeps out-of-memory and refusals as text.
  EXPECT_EQ(model_result_to_message_n(oom), StepError::message("CUDA out of memory (CUDA_ERROR_OUT_OF_MEMORY)"));
  EXPECT_EQ(model_result_to_message_n(ModelError::refused("no")), StepError::message("no"));
  EXPECT_EQ(model_result_to_message_n(ModelError::passthrough("as is")), StepError::message("as is"));
  EXPECT_EQ(model_result_to_message_n(ModelError::kv_pool_exhausted()).kind(), StepError::Kind::PoolExhausted);
  EXPECT_EQ(model_result_to_message_n(pool).kind(), StepError::Kind::Message);
  EXPECT_EQ(model_error_to_string(ModelError::missing_metadata_key("k")), "missing metadata key: k");

  gpu::GpuResult<int> ok = 5;
  EXPECT_EQ(to_model_result(std::move(ok)).value(), 5);
  gpu::GpuResult<void> failed = std::unexpected(gpu::GpuError::out_of_memory());
  EXPECT_EQ(to_model_result(std::move(failed)).error().gpu_failure()->kind, GpuFailure::Kind::OutOfMemory);
}

}  // namespace
}  // namespace quillet::engine
