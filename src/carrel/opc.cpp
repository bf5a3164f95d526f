#include "carrel/opc.hpp"

#include <zip.h>

#include <algorithm>
#include <fmt/format.h>
#include <semaphore>

namespace quillet::carrel {
namespace {

// One open may hold a whole 1 GiB package in memory: let two run at once.
std::counting_semaphore<2>& open_slots() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

class SlotGuard {
 public:
  SlotGuard() { open_slots().acquire(); }
  ~SlotGuard() { open_slots().release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

CarrelError archive_error(zip_error_t* e) { return CarrelError(zip_error_strerror(e)); }

}  // namespace

const OpcPart* OpcPackage::find(std::string_view name) const {
  auto it = std::find_if(parts.begin(), parts.end(), [&](const OpcPart& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

std::expected<OpcPackage, CarrelError> open_opc_package(std::span<const std::uint8_t> bytes) {
  return open_opc_package(bytes, OpcLimits{});
}

std::expected<OpcPackage, CarrelError> open_opc_package(std::span<const std::uint8_t> bytes,
                                                        const OpcLimits& limits) {
  SlotGuard slot;
  const std::string open_message = "reading the file as a .docx (OPC zip package)";

  zip_error_t err;
  zip_error_init(&err);
  if (bytes.empty()) {
    // libzip takes an empty buffer for an empty archive; a file is never that.
    zip_error_set(&err, ZIP_ER_NOZIP, 0);
    CarrelError cause = archive_error(&err);
    zip_error_fini(&err);
    return std::unexpected(CarrelError(open_message, std::move(cause)));
  }
  // libzip only reads through the source (the buffer is not freed: last arg 0).
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    CarrelError cause = archive_error(&err);
    zip_error_fini(&err);
    return std::unexpected(CarrelError(open_message, std::move(cause)));
  }
  // No ZIP_CHECKCONS: it refuses duplicate names, which a package may hold.
  // Each entry's checksum is still verified as it is read.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!archive) {
    zip_source_free(src);
    CarrelError cause = archive_error(&err);
    zip_error_fini(&err);
    return std::unexpected(CarrelError(open_message, std::move(cause)));
  }
  zip_error_fini(&err);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  OpcPackage package;
  package.parts.reserve(count > 0 ? static_cast<std::size_t>(std::min<zip_int64_t>(count, 65536)) : 0);
  std::uint64_t total = 0;

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
      return std::unexpected(archive_error(zip_get_error(archive.get())));
    }
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return std::unexpected(archive_error(zip_get_error(archive.get())));
    std::string name = raw_name;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;

    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > limits.max_part) {
      return std::unexpected(CarrelError(
          fmt::format("part '{}' declares {} bytes, over the {}-byte limit", name, declared, limits.max_part)));
    }

    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), index, 0));
    if (!file) return std::unexpected(archive_error(zip_get_error(archive.get())));

    // Read at most one byte past the limit, whatever was declared.
    const std::uint64_t cap = limits.max_part + 1;
    std::vector<std::uint8_t> data;
    data.resize(static_cast<std::size_t>(std::min(declared, limits.initial_buffer)));
    std::uint64_t got = 0;
    for (;;) {
      if (got == data.size()) {
        if (got >= cap) break;
        std::uint64_t grown = std::max<std::uint64_t>(data.size() * 2, 65536);
        data.resize(static_cast<std::size_t>(std::min(grown, cap)));
      }
      const zip_int64_t n = zip_fread(file.get(), data.data() + got, data.size() - got);
      if (n < 0) return std::unexpected(archive_error(zip_file_get_error(file.get())));
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    data.resize(static_cast<std::size_t>(got));
    if (got > limits.max_part) {
      return std::unexpected(
          CarrelError(fmt::format("part '{}' exceeds the {}-byte limit", name, limits.max_part)));
    }
    total += got;
    if (total > limits.max_total) {
      return std::unexpected(CarrelError(fmt::format("package decompresses to over {} bytes", limits.max_total)));
    }
    if (data.capacity() - data.size() > (1u << 20)) data.shrink_to_fit();
    package.parts.push_back(OpcPart{std::move(name), std::move(data)});
  }
  return package;
}

}  // namespace quillet::carrel
