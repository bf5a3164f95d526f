#pragma once
// The compact form of one activity record (a runner's request event) as the
// manager's store keeps it: byte 0x01, then one zstd frame made with a fixed
// built-in dictionary that decompresses to the record as CBOR. Rows written
// before this form hold the record's JSON text, told apart by the first
// byte. The dictionary bytes belong to format 0x01 and never change while it
// is written; any change takes a new format byte. Thread-safe.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

namespace quillet::admin {

class RecordError {
 public:
  enum class Kind { Cbor, Zstd, UnknownVersion, Empty };
  static RecordError cbor(std::string cause) { return RecordError(Kind::Cbor, std::move(cause), 0); }
  static RecordError zstd(std::string cause) { return RecordError(Kind::Zstd, std::move(cause), 0); }
  static RecordError unknown_version(std::uint8_t b) { return RecordError(Kind::UnknownVersion, {}, b); }
  static RecordError empty() { return RecordError(Kind::Empty, {}, 0); }
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  RecordError(Kind k, std::string cause, std::uint8_t b) : kind_(k), cause_(std::move(cause)), byte_(b) {}
  Kind kind_;
  std::string cause_;
  std::uint8_t byte_;
};

inline constexpr std::uint8_t kRecordFormat1 = 0x01;
inline constexpr std::size_t kRecordMaxDecoded = 4 * 1024 * 1024;

std::expected<std::vector<std::uint8_t>, RecordError> encode_record(const nlohmann::json& record);
std::expected<nlohmann::json, RecordError> decode_record(std::span<const std::uint8_t> blob);

// The CBOR layer on its own (preferred serialisation, keys in byte order).
void write_cbor(const nlohmann::json& value, std::vector<std::uint8_t>& out);
// Reads the first CBOR item; bytes after it are ignored.
std::expected<nlohmann::json, std::string> read_cbor(std::span<const std::uint8_t> bytes);

// The dictionary of format 0x01 (the CBOR of four sample records).
const std::vector<std::uint8_t>& record_dictionary();

}  // namespace quillet::admin
