#include "engine/model_error.hpp"

namespace quillet::engine {

std::string ModelError::to_string() const {
  switch (kind_) {
    case Kind::Gpu:
      return std::get<GpuFailure>(payload_).text;
    case Kind::MissingMetadataKey:
      return "missing metadata key: " + std::get<std::string>(payload_);
    case Kind::Message:
    case Kind::Passthrough:
    case Kind::Refused:
      return std::get<std::string>(payload_);
    case Kind::BatchNotEnabled:
      return "batch not enabled \u2014 call enable_batch first";
    case Kind::BatchTooLarge: {
      const auto& p = std::get<Pair>(payload_);
      return "batch size " + std::to_string(p.first) + " exceeds max_batch " + std::to_string(p.second);
    }
    case Kind::PromptTooLong: {
      const auto& p = std::get<Pair>(payload_);
      return "prompt length " + std::to_string(p.first) + " exceeds context window " +
             std::to_string(p.second);
    }
    case Kind::KvPoolExhausted:
      return "KV pool exhausted";
  }
  return {};
}

std::string StepError::to_string() const {
  switch (kind_) {
    case Kind::Message:
      return "generation failed: " + text_;
    case Kind::OutOfMemory:
      return "GPU out of memory (CUDA_ERROR_OUT_OF_MEMORY)";
    case Kind::PoolExhausted:
      return "KV pool exhausted";
    case Kind::Passthrough:
      return text_;
  }
  return {};
}

StepError to_step_error(const ModelError& error) {
  switch (error.kind()) {
    case ModelError::Kind::Gpu:
      if (error.gpu_failure()->kind == GpuFailure::Kind::OutOfMemory) return StepError::out_of_memory();
      break;
    case ModelError::Kind::KvPoolExhausted:
      return StepError::pool_exhausted();
    case ModelError::Kind::Passthrough:
      return StepError::passthrough(*error.text());
    default:
      break;
  }
  return StepError::message(error.to_string());
}

StepError model_result_to_message_n(const ModelError& error) {
  if (error.kind() == ModelError::Kind::KvPoolExhausted) return StepError::pool_exhausted();
  return StepError::message(error.to_string());
}

}  // namespace quillet::engine
