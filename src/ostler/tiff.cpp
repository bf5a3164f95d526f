#include "ostler/tiff.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "common/checked.hpp"

namespace quillet::ostler {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t available_from(Bytes buf, std::uint64_t start) {
  return start >= buf.size() ? 0 : buf.size() - start;
}

// `n` bytes at an absolute offset, with the byte reader's checks and errors.
MetadataResult<Bytes> bytes_at(Bytes buf, std::uint64_t offset, std::uint64_t n) {
  ByteReader r(buf);
  r.seek(offset);
  return r.read_bytes(n);
}

MetadataResult<std::uint64_t> read_u64_at(Bytes buf, std::uint64_t offset, bool big_endian) {
  auto b = bytes_at(buf, offset, 8);
  if (!b) return std::unexpected(std::move(b.error()));
  return load_uint(*b, big_endian);
}

MetadataResult<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  auto s = common::checked_add(a, b);
  if (!s) return std::unexpected(offset_overflow());
  return *s;
}

// One entry; `base` is added (wrapping) to out-of-entry value offsets.
MetadataResult<IfdEntry> parse_entry(Bytes buf, std::uint64_t e, bool big_endian, bool bigtiff, std::uint64_t base) {
  const ByteReader r(buf);
  IfdEntry entry;
  auto tag = r.read_u16_at(e, big_endian);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto type_at = add(e, 2);
  if (!type_at) return std::unexpected(std::move(type_at.error()));
  auto raw_type = r.read_u16_at(*type_at, big_endian);
  if (!raw_type) return std::unexpected(std::move(raw_type.error()));
  entry.tag = *tag;
  entry.raw_type = *raw_type;
  entry.field_type = normalize_field_type(*raw_type);
  const std::uint64_t width = field_type_width(entry.field_type);

  auto count_at = add(e, 4);
  if (!count_at) return std::unexpected(std::move(count_at.error()));
  const std::uint64_t field_size = bigtiff ? 8 : 4;
  auto field_at = add(e, bigtiff ? 12 : 8);
  if (!field_at) return std::unexpected(std::move(field_at.error()));

  if (bigtiff) {
    auto count = read_u64_at(buf, *count_at, big_endian);
    if (!count) return std::unexpected(std::move(count.error()));
    entry.count = *count;
  } else {
    auto count = r.read_u32_at(*count_at, big_endian);
    if (!count) return std::unexpected(std::move(count.error()));
    entry.count = *count;
  }
  const std::uint64_t n = common::checked_mul(entry.count, width).value_or(kU64Max);

  if (n <= field_size) {
    auto value = bytes_at(buf, *field_at, n);
    if (!value) return std::unexpected(std::move(value.error()));
    entry.data = *value;
    entry.is_inline = true;
    return entry;
  }

  std::uint64_t stored = 0;
  if (bigtiff) {
    auto v = read_u64_at(buf, *field_at, big_endian);
    if (!v) return std::unexpected(std::move(v.error()));
    stored = *v;
  } else {
    auto v = r.read_u32_at(*field_at, big_endian);
    if (!v) return std::unexpected(std::move(v.error()));
    stored = *v;
  }
  const std::uint64_t v = stored + base;  // wrapping by design
  if (v >= buf.size()) return std::unexpected(MetadataError::truncated(n, 0));
  // A value running past the end is shortened, not refused.
  const std::uint64_t end = std::min<std::uint64_t>(common::checked_add(v, n).value_or(kU64Max), buf.size());
  entry.data = buf.subspan(static_cast<std::size_t>(v), static_cast<std::size_t>(end - v));
  entry.is_inline = false;
  return entry;
}

struct Layout {
  std::uint64_t count_size;
  std::uint64_t entry_size;
  std::uint64_t next_size;
};

Layout layout_of(bool bigtiff) { return bigtiff ? Layout{8, 20, 8} : Layout{2, 12, 4}; }

// The directory's header checks; on success the entry count and table start.
struct Table {
  std::uint64_t count;
  std::uint64_t start;
};

MetadataResult<Table> read_table(Bytes buf, std::uint64_t o, bool big_endian, bool bigtiff) {
  const Layout l = layout_of(bigtiff);
  const auto start = common::checked_add(o, l.count_size);
  if (!start || *start > buf.size()) {
    return std::unexpected(MetadataError::truncated(l.count_size, available_from(buf, o)));
  }
  std::uint64_t count = 0;
  if (bigtiff) {
    count = load_uint(buf.subspan(static_cast<std::size_t>(o), 8), big_endian);
  } else {
    auto c = ByteReader(buf).read_u16_at(o, big_endian);
    if (!c) return std::unexpected(std::move(c.error()));
    count = *c;
  }
  if (count > kMaxIfdEntries) {
    return std::unexpected(MetadataError::format("IFD entry count " + std::to_string(count) + " exceeds maximum " +
                                                 std::to_string(kMaxIfdEntries)));
  }
  const std::uint64_t table_size = count * l.entry_size;  // at most 200000
  if (table_size > available_from(buf, *start)) {
    return std::unexpected(MetadataError::truncated(table_size, available_from(buf, *start)));
  }
  return Table{count, *start};
}

std::uint64_t next_offset(Bytes buf, const Table& t, bool big_endian, bool bigtiff) {
  const Layout l = layout_of(bigtiff);
  const std::uint64_t at = t.start + t.count * l.entry_size;
  if (l.next_size > available_from(buf, at)) return 0;
  return load_uint(buf.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(l.next_size)), big_endian);
}

MetadataResult<Ifd> read_ifd_impl(Bytes buf, std::uint64_t o, bool big_endian, bool bigtiff, std::uint64_t base) {
  auto table = read_table(buf, o, big_endian, bigtiff);
  if (!table) return std::unexpected(std::move(table.error()));
  const std::uint64_t entry_size = layout_of(bigtiff).entry_size;
  Ifd ifd;
  ifd.offset = o;
  ifd.entries.reserve(static_cast<std::size_t>(table->count));
  for (std::uint64_t i = 0; i < table->count; ++i) {
    auto entry = parse_entry(buf, table->start + i * entry_size, big_endian, bigtiff, base);
    if (!entry) return std::unexpected(std::move(entry.error()));
    ifd.entries.push_back(*entry);
  }
  ifd.next_ifd_offset = next_offset(buf, *table, big_endian, bigtiff);
  return ifd;
}

}  // namespace

MetadataResult<TiffHeader> parse_tiff_header(Bytes buf) {
  if (buf.size() < 8) return std::unexpected(MetadataError::truncated(8, buf.size()));
  if (buf[0] != buf[1] || (buf[0] != 'I' && buf[0] != 'M')) {
    return std::unexpected(MetadataError::format("invalid TIFF byte order marker"));
  }
  TiffHeader h;
  h.big_endian = buf[0] == 'M';
  const ByteReader r(buf);
  const std::uint16_t magic = *r.read_u16_at(2, h.big_endian);
  switch (magic) {
    case 42:
    case 0x55:
    case 0x4F52:
    case 0x5352: h.first_ifd_offset = *r.read_u32_at(4, h.big_endian); return h;
    case 43: {
      if (buf.size() < 16) return std::unexpected(MetadataError::truncated(16, buf.size()));
      const std::uint16_t offset_size = *r.read_u16_at(4, h.big_endian);
      if (offset_size != 8) {
        return std::unexpected(
            MetadataError::format("BigTIFF offset size must be 8, got " + std::to_string(offset_size)));
      }
      h.bigtiff = true;
      h.first_ifd_offset = load_uint(buf.subspan(8, 8), h.big_endian);
      return h;
    }
    default:
      return std::unexpected(
          MetadataError::format("invalid TIFF magic number: " + std::to_string(magic) + " (expected 42 or 43)"));
  }
}

MetadataResult<IfdEntry> parse_ifd_entry(Bytes buf, std::uint64_t entry_offset, bool big_endian, bool bigtiff) {
  return parse_entry(buf, entry_offset, big_endian, bigtiff, 0);
}

MetadataResult<Ifd> read_ifd(Bytes buf, std::uint64_t offset, bool big_endian, bool bigtiff) {
  return read_ifd_impl(buf, offset, big_endian, bigtiff, 0);
}

MetadataResult<Ifd> read_ifd_with_base(Bytes buf, std::uint64_t offset, bool big_endian, std::int64_t base) {
  return read_ifd_impl(buf, offset, big_endian, false, static_cast<std::uint64_t>(base));
}

std::optional<Ifd> parse_ifd_entries(Bytes buf, std::uint64_t offset, bool big_endian, bool bigtiff) {
  auto table = read_table(buf, offset, big_endian, bigtiff);
  if (!table) return std::nullopt;
  const std::uint64_t entry_size = layout_of(bigtiff).entry_size;
  Ifd ifd;
  ifd.offset = offset;
  ifd.entries.reserve(static_cast<std::size_t>(table->count));
  for (std::uint64_t i = 0; i < table->count; ++i) {
    auto entry = parse_entry(buf, table->start + i * entry_size, big_endian, bigtiff, 0);
    if (entry) ifd.entries.push_back(*entry);
  }
  ifd.next_ifd_offset = next_offset(buf, *table, big_endian, bigtiff);
  return ifd;
}

std::vector<Ifd> read_ifd_chain(Bytes buf, std::uint64_t first_offset, bool big_endian, bool bigtiff) {
  std::vector<Ifd> out;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t offset = first_offset;
  while (offset != 0) {
    if (visited.size() >= kMaxIfdChain) break;  // quiet depth limit
    if (!visited.insert(offset).second) break;  // a loop in the chain
    auto ifd = read_ifd(buf, offset, big_endian, bigtiff);
    if (!ifd) break;
    offset = ifd->next_ifd_offset;
    out.push_back(std::move(*ifd));
  }
  return out;
}

}  // namespace quillet::ostler
