#pragma once
// The one error type of the document model: a message and, where a lower
// layer failed (the archive reader, the XML reader, the store), that failure
// as the cause. Callers pass errors on unchanged or wrap them as a cause.
#include <memory>
#include <string>

namespace quillet::carrel {

class CarrelError {
 public:
  explicit CarrelError(std::string message) : message_(std::move(message)) {}
  CarrelError(std::string message, CarrelError cause)
      : message_(std::move(message)), cause_(std::make_shared<const CarrelError>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The failure this one wraps, or null.
  const CarrelError* cause() const { return cause_.get(); }
  // The message followed by each cause in turn, joined with ": ".
  std::string to_string() const;

 private:
  std::string message_;
  std::shared_ptr<const CarrelError> cause_;
};

}  // namespace quillet::carrel
