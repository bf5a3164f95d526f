#pragma once
// The two error types of a model family: `ModelError`, returned by loaders
// and model operations, and `StepError`, what a `GpuModel` operation hands
// to the serve loop. A family converts at the interface boundary with
// `to_step_error`.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

namespace quillet::engine {

// What a ModelError keeps of a GPU-layer failure: its display text and
// whether it is the out-of-memory or pool-exhausted case (the only cases
// the serve loop tells apart). Built from the GPU layer's error type.
struct GpuFailure {
  enum class Kind : std::uint8_t { Other, OutOfMemory, PoolExhausted };
  Kind kind = Kind::Other;
  std::string text;  // the GPU error's own display text
};

class ModelError {
 public:
  enum class Kind : std::uint8_t {
    Gpu,
    MissingMetadataKey,
    Message,
    BatchNotEnabled,
    BatchTooLarge,
    PromptTooLong,
    KvPoolExhausted,
    Passthrough,
    Refused,
  };

  static ModelError gpu(GpuFailure failure) { return ModelError(Kind::Gpu, std::move(failure)); }
  static ModelError missing_metadata_key(std::string key) {
    return ModelError(Kind::MissingMetadataKey, std::move(key));
  }
  static ModelError message(std::string text) { return ModelError(Kind::Message, std::move(text)); }
  static ModelError batch_not_enabled() { return ModelError(Kind::BatchNotEnabled, std::monostate{}); }
  static ModelError batch_too_large(std::uint64_t requested, std::uint64_t max_batch) {
    return ModelError(Kind::BatchTooLarge, Pair{requested, max_batch});
  }
  static ModelError prompt_too_long(std::uint64_t prompt_len, std::uint64_t context_window) {
    return ModelError(Kind::PromptTooLong, Pair{prompt_len, context_window});
  }
  static ModelError kv_pool_exhausted() { return ModelError(Kind::KvPoolExhausted, std::monostate{}); }
  static ModelError passthrough(std::string text) {
    return ModelError(Kind::Passthrough, std::move(text));
  }
  static ModelError refused(std::string text) { return ModelError(Kind::Refused, std::move(text)); }

  Kind kind() const { return kind_; }
  // The GPU failure of a `Gpu` error; nullptr for the other kinds.
  const GpuFailure* gpu_failure() const { return std::get_if<GpuFailure>(&payload_); }
  // The carried text of the text kinds (key, message, passthrough, refused).
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  std::string to_string() const;

 private:
  struct Pair {
    std::uint64_t first;
    std::uint64_t second;
  };
  using Payload = std::variant<std::monostate, GpuFailure, std::string, Pair>;
  ModelError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The failure of a `GpuModel` operation.
class StepError {
 public:
  enum class Kind : std::uint8_t { Message, OutOfMemory, PoolExhausted, Passthrough };

  static StepError message(std::string text) { return StepError(Kind::Message, std::move(text)); }
  static StepError out_of_memory() { return StepError(Kind::OutOfMemory, {}); }
  static StepError pool_exhausted() { return StepError(Kind::PoolExhausted, {}); }
  static StepError passthrough(std::string text) {
    return StepError(Kind::Passthrough, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The carried text of `Message` and `Passthrough`; empty otherwise.
  const std::string& text() const { return text_; }
  // "generation failed: <text>", "GPU out of memory (CUDA_ERROR_OUT_OF_MEMORY)",
  // "KV pool exhausted" or the passthrough text alone.
  std::string to_string() const;

  friend bool operator==(const StepError&, const StepError&) = default;

 private:
  StepError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using StepResult = std::expected<T, StepError>;

template <typename T>
using ModelResult = std::expected<T, ModelError>;

// GPU out-of-memory -> OutOfMemory; KvPoolExhausted -> PoolExhausted;
// Passthrough -> Passthrough (text unchanged); anything else -> Message
// with the display text. A GPU pool-exhausted error prints like
// KvPoolExhausted but stays a Message: only the model's own exhaustion
// makes the serve loop preempt.
StepError to_step_error(const ModelError& error);

// Where the error form is text: the display text.
inline std::string model_error_to_string(const ModelError& error) { return error.to_string(); }

// The families whose only step errors the serve loop tells apart are pool
// exhaustion: KvPoolExhausted -> PoolExhausted, anything else (out of memory
// and refusals included) -> Message with the display text.
StepError model_result_to_message_n(const ModelError& error);

template <typename T>
StepResult<T> to_step_result(ModelResult<T> result) {
  if (result) return std::move(*result);
  return std::unexpected(to_step_error(result.error()));
}

}  // namespace quillet::engine
