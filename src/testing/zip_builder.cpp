#include "testing/zip_builder.hpp"

#include <zip.h>
#include <zlib.h>

#include <stdexcept>

namespace quillet::testing {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The fields a local header and a central record share, from the version
// needed to extract through the extra-field length.
void put_common_fields(std::vector<std::uint8_t>& out, const RawZip::Entry& e) {
  put16(out, 20);  // version needed
  put16(out, 0);   // flags
  put16(out, e.method);
  put16(out, 0);     // time
  put16(out, 0x21);  // date: 1980-01-01
  put32(out, e.crc);
  put32(out, static_cast<std::uint32_t>(e.payload.size()));
  put32(out, e.declared_size);
  put16(out, static_cast<std::uint32_t>(e.name.size()));
  put16(out, 0);  // extra field length
}

}  // namespace

std::vector<std::uint8_t> write_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buffer == nullptr) throw std::runtime_error("zip buffer");
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error(zip_error_strerror(&err));
  zip_source_keep(buffer);
  for (const ZipEntry& e : entries) {
    // libzip copies nothing until close: the entries outlive the archive here.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW);
    if (idx < 0) throw std::runtime_error(zip_strerror(za));
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
  std::vector<std::uint8_t> out;
  if (zip_source_open(buffer) != 0) throw std::runtime_error("zip reopen");
  std::uint8_t chunk[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(buffer, chunk, sizeof chunk);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

std::string deflate_zeros(std::uint64_t count) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit");
  static const std::uint8_t zeros[1 << 16] = {};
  std::string out;
  std::uint8_t buf[1 << 16];
  std::uint64_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      std::uint64_t n = std::min<std::uint64_t>(left, sizeof zeros);
      z.next_in = const_cast<std::uint8_t*>(zeros);
      z.avail_in = static_cast<uInt>(n);
      left -= n;
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = deflate(&z, flush);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&z);
  return out;
}

std::string deflate_bytes(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

RawZip::Entry RawZip::stored(std::string name, std::string data) {
  Entry e{std::move(name), {}, 0, crc32_of(data), static_cast<std::uint32_t>(data.size())};
  e.payload = std::move(data);
  return e;
}

RawZip::Entry RawZip::deflated(std::string name, std::string data) {
  Entry e{std::move(name), deflate_bytes(data), 8, crc32_of(data), static_cast<std::uint32_t>(data.size())};
  return e;
}

std::size_t RawZip::add(Entry e) {
  entries_.push_back(std::move(e));
  central_.push_back(entries_.size() - 1);
  return entries_.size() - 1;
}

void RawZip::add_alias(std::size_t index) { central_.push_back(index); }

std::vector<std::uint8_t> RawZip::bytes() const {
  std::vector<std::uint8_t> out;
  std::vector<std::uint32_t> offsets;
  for (const Entry& e : entries_) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put32(out, 0x04034b50);
    put_common_fields(out, e);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.payload.begin(), e.payload.end());
  }
  const auto cd_start = static_cast<std::uint32_t>(out.size());
  for (std::size_t idx : central_) {
    const Entry& e = entries_[idx];
    put32(out, 0x02014b50);
    put16(out, 20);  // version made by
    put_common_fields(out, e);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, offsets[idx]);
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd_start;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(central_.size()));
  put16(out, static_cast<std::uint32_t>(central_.size()));
  put32(out, cd_size);
  put32(out, cd_start);
  put16(out, 0);
  return out;
}

}  // namespace quillet::testing
