#include "testing/tiff_builder.hpp"

namespace quillet::testing {

TiffBuilder::TiffBuilder(bool big_endian, bool bigtiff) : big_endian_(big_endian), bigtiff_(bigtiff) {
  const std::uint8_t mark = big_endian ? 'M' : 'I';
  bytes_ = {mark, mark};
  if (bigtiff) {
    append(u16(43));
    append(u16(8));
    append(u16(0));
    append(u64(0));
  } else {
    append(u16(42));
    append(u32(0));
  }
}

std::vector<std::uint8_t> TiffBuilder::uint(std::uint64_t v, int width) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
    out[static_cast<std::size_t>(big_endian_ ? width - 1 - i : i)] = byte;
  }
  return out;
}

std::vector<std::uint8_t> TiffBuilder::u16(std::uint16_t v) const { return uint(v, 2); }
std::vector<std::uint8_t> TiffBuilder::u32(std::uint32_t v) const { return uint(v, 4); }
std::vector<std::uint8_t> TiffBuilder::u64(std::uint64_t v) const { return uint(v, 8); }

std::uint64_t TiffBuilder::append(const std::vector<std::uint8_t>& bytes) {
  const std::uint64_t at = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return at;
}

std::uint64_t TiffBuilder::add_ifd(const std::vector<TiffEntrySpec>& entries, std::uint64_t next) {
  const int count_size = bigtiff_ ? 8 : 2;
  const int entry_size = bigtiff_ ? 20 : 12;
  const int field_size = bigtiff_ ? 8 : 4;
  const std::uint64_t at = bytes_.size();
  std::uint64_t value_at = at + count_size + entries.size() * entry_size + field_size;

  append(uint(entries.size(), count_size));
  std::vector<std::uint8_t> values;
  for (const auto& e : entries) {
    append(u16(e.tag));
    append(u16(e.type));
    append(uint(e.count, bigtiff_ ? 8 : 4));
    if (e.raw_field) {
      append(uint(*e.raw_field, field_size));
    } else if (e.value.size() <= static_cast<std::size_t>(field_size)) {
      auto field = e.value;
      field.resize(static_cast<std::size_t>(field_size), 0);
      append(field);
    } else {
      append(uint(value_at, field_size));
      values.insert(values.end(), e.value.begin(), e.value.end());
      value_at += e.value.size();
    }
  }
  append(uint(next, field_size));
  append(values);
  return at;
}

void TiffBuilder::set_first_ifd(std::uint64_t offset) {
  if (bigtiff_) {
    patch(8, u64(offset));
  } else {
    patch(4, u32(static_cast<std::uint32_t>(offset)));
  }
}

void TiffBuilder::set_next_ifd(std::uint64_t ifd_offset, std::uint64_t next) {
  const int count_size = bigtiff_ ? 8 : 2;
  std::uint64_t count = 0;
  for (int i = 0; i < count_size; ++i) {
    const std::uint8_t b = bytes_.at(ifd_offset + static_cast<std::uint64_t>(big_endian_ ? i : count_size - 1 - i));
    count = (count << 8) | b;
  }
  const std::uint64_t at = ifd_offset + count_size + count * (bigtiff_ ? 20 : 12);
  patch(at, bigtiff_ ? u64(next) : u32(static_cast<std::uint32_t>(next)));
}

void TiffBuilder::patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size(), 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes_[offset + i] = bytes[i];
}

}  // namespace quillet::testing
