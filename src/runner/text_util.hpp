#pragma once
// Small text helpers of the settings code.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace quillet::runner {

inline bool is_valid_utf8(std::string_view s) { return common::valid_utf8(s); }
// Invalid sequences become U+FFFD.
using common::utf8_lossy;
// Without surrounding ASCII white space.
std::string trim_ws(std::string_view s);
// Settings files are small: anything larger is refused unread.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;

// The whole file as UTF-8 text, or the error's text: the operating system's
// ("No such file or directory (os error 2)"), "stream did not contain valid
// UTF-8", "not a regular file" (a FIFO, device or folder is never read, so
// it can neither hang nor feed bytes without end) or "file is larger than
// 16 MiB".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace quillet::runner
