#pragma once
// A Word document's OPC package, read whole into memory.
//
// `open_opc_package` decompresses every file entry of the ZIP archive once,
// under fixed limits (256 MiB a part, 1 GiB in all; each entry is read to at
// most one byte past the part limit whatever its header declares, and its
// checksum is verified). Part names are kept exactly as stored: they are keys
// for lookup in memory and never become file paths, so names such as
// "../../x" or "/abs" are harmless.
//
// Because one open may hold up to 1 GiB, at most two opens run at once in a
// process; further callers wait their turn. No other shared state.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carrel/error.hpp"

namespace quillet::carrel {

struct OpcPart {
  std::string name;                // as stored in the archive
  std::vector<std::uint8_t> data;  // complete uncompressed contents

  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

// Parts in central-directory order; duplicate names are kept.
struct OpcPackage {
  std::vector<OpcPart> parts;

  // The first part with exactly this name, or null.
  const OpcPart* find(std::string_view name) const;
};

struct OpcLimits {
  std::uint64_t max_part = 268435456;           // 256 MiB
  std::uint64_t max_total = 1073741824;         // 1 GiB
  std::uint64_t initial_buffer = 8388608;       // 8 MiB
};

std::expected<OpcPackage, CarrelError> open_opc_package(std::span<const std::uint8_t> bytes);
// The same with other limits (tests use small ones).
std::expected<OpcPackage, CarrelError> open_opc_package(std::span<const std::uint8_t> bytes,
                                                        const OpcLimits& limits);

}  // namespace quillet::carrel
