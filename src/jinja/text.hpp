// UTF-8 and Python-string helpers of the template engine.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace quillet::jinja {

// Decodes one code point at `i` and advances `i`; an invalid byte decodes
// as itself (Latin-1) so that no input is lost.
char32_t decode_utf8(std::string_view s, std::size_t& i);
using common::append_utf8;
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
std::size_t utf8_length(std::string_view s);

// Python's str.isspace / isalpha / isalnum for one code point.
bool py_isspace(char32_t cp);
bool py_isalpha(char32_t cp);
bool py_isalnum(char32_t cp);
// str.strip / lstrip / rstrip; `chars` null strips white space.
std::string py_strip(std::string_view s, const std::string* chars, bool left, bool right);
// str.split / rsplit; `sep` null splits on white-space runs.
// `on_piece` runs before each piece is added (a render charges its work there).
std::vector<std::string> py_split(std::string_view s, const std::string* sep, long maxsplit,
                                  bool from_right, const std::function<void()>& on_piece = {});
// str.splitlines() (no keepends).
std::vector<std::string> py_splitlines(std::string_view s, const std::function<void()>& on_piece = {});
std::string py_lower(std::string_view s);
std::string py_upper(std::string_view s);
std::string py_swapcase(std::string_view s);
std::string py_capitalize(std::string_view s);
// str.title (Python's, not the Jinja filter).
std::string py_title(std::string_view s);
std::string py_replace(std::string_view s, std::string_view old, std::string_view repl, long count);

}  // namespace quillet::jinja
