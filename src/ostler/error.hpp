#pragma once
// The error of every ostler reader. Hostile input is normal input here, so
// every failure is a value with a fixed text form, never an exception.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace quillet::ostler {

class MetadataError {
 public:
  enum class Kind : std::uint8_t { Io, Format, Truncated, Unsupported, Cycle };

  static MetadataError io(std::string text);
  static MetadataError io(const std::error_code& ec);
  static MetadataError format(std::string message);
  static MetadataError truncated(std::uint64_t need, std::uint64_t available);
  static MetadataError unsupported(std::string message);
  static MetadataError cycle(std::uint64_t offset);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Io, Format and Unsupported: the message; empty for the others.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::uint64_t need() const noexcept { return need_; }
  [[nodiscard]] std::uint64_t available() const noexcept { return available_; }
  [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }

  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const MetadataError&, const MetadataError&) = default;

 private:
  MetadataError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string message_;
  std::uint64_t need_ = 0;
  std::uint64_t available_ = 0;
  std::uint64_t offset_ = 0;
};

template <typename T>
using MetadataResult = std::expected<T, MetadataError>;

}  // namespace quillet::ostler
