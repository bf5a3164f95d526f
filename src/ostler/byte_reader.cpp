#include "ostler/byte_reader.hpp"

#include "common/checked.hpp"

namespace quillet::ostler {

MetadataError offset_overflow() { return MetadataError::format("offset overflow"); }

MetadataResult<Bytes> ByteReader::window(std::uint64_t start, std::uint64_t n) const {
  const auto end = common::checked_add<std::uint64_t>(start, n);
  if (!end) return std::unexpected(offset_overflow());
  if (*end > data_.size()) {
    const std::uint64_t available = start >= data_.size() ? 0 : data_.size() - start;
    return std::unexpected(MetadataError::truncated(n, available));
  }
  return data_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(n));
}

MetadataResult<void> ByteReader::skip(std::uint64_t n) {
  const std::uint64_t left = remaining();
  if (left < n) return std::unexpected(MetadataError::truncated(n, left));
  position_ += n;
  return {};
}

MetadataResult<std::uint8_t> ByteReader::read_u8() {
  if (remaining() < 1) return std::unexpected(MetadataError::truncated(1, 0));
  return data_[static_cast<std::size_t>(position_++)];
}

MetadataResult<Bytes> ByteReader::read_bytes(std::uint64_t n) {
  auto w = window(position_, n);
  if (w) position_ += n;
  return w;
}

namespace {
template <typename T>
MetadataResult<T> as(MetadataResult<Bytes> w, bool big_endian) {
  if (!w) return std::unexpected(std::move(w.error()));
  return static_cast<T>(load_uint(*w, big_endian));
}
}  // namespace

MetadataResult<std::uint16_t> ByteReader::read_u16_be() { return as<std::uint16_t>(read_bytes(2), true); }
MetadataResult<std::uint32_t> ByteReader::read_u32_be() { return as<std::uint32_t>(read_bytes(4), true); }
MetadataResult<std::uint64_t> ByteReader::read_u64_be() { return as<std::uint64_t>(read_bytes(8), true); }
MetadataResult<std::uint16_t> ByteReader::read_u16_le() { return as<std::uint16_t>(read_bytes(2), false); }
MetadataResult<std::uint32_t> ByteReader::read_u32_le() { return as<std::uint32_t>(read_bytes(4), false); }
MetadataResult<std::int32_t> ByteReader::read_i32_le() {
  auto v = read_u32_le();
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::int32_t>(*v);  // two's complement since C++20
}

MetadataResult<std::uint16_t> ByteReader::read_u16_at(std::uint64_t offset, bool big_endian) const {
  return as<std::uint16_t>(window(offset, 2), big_endian);
}
MetadataResult<std::uint32_t> ByteReader::read_u32_at(std::uint64_t offset, bool big_endian) const {
  return as<std::uint32_t>(window(offset, 4), big_endian);
}

}  // namespace quillet::ostler
