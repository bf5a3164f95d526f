#pragma once
// Bytes held below a folder: what retiring a cache namespace gives back.
#include <cstdint>
#include <filesystem>

namespace quillet::common {

// Sum of the sizes of everything below `dir`. Subfolders are walked; a
// symbolic link counts its own size and is never followed, so a link to a
// large tree adds a few bytes. Unreadable entries count 0, an unreadable
// folder gives 0; never fails.
std::uint64_t dir_size_bytes(const std::filesystem::path& dir);

}  // namespace quillet::common
