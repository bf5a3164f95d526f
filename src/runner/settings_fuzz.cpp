// libFuzzer target: the settings file. The input is a TOML document, read
// as the runner reads its settings file and its live tool settings. Then a
// secret is planted in it (at the top level, under a table, dotted, quoted,
// in an inline table, in [[mcp_servers]], after a fault on its line): no
// error text may show it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "runner/config.hpp"

namespace {

constexpr std::string_view kSecret = "QLSECRET";

void must_hide_secret(const std::string& text) {
  if (text.find(kSecret) == std::string::npos) return;
  std::fprintf(stderr, "secret shown in:\n%s\n", text.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::runner;
  std::string doc(reinterpret_cast<const char*>(data), size);
  if (auto r = Config::load_text(doc, "quillet.toml"); !r) (void)r.error().to_string();
  if (auto r = decode_live_fields(doc); !r) (void)r.error();

  // The planted form: first byte picks the secret's line; the rest, split at
  // its first 0xFF byte, goes before and after it. Quotes in the rest could
  // turn the secret's line into a string value of another key: left out.
  if (size < 1) return 0;
  std::string_view rest(doc);
  rest.remove_prefix(1);
  if (rest.find_first_of("\"'") != std::string_view::npos || rest.find(kSecret) != std::string_view::npos)
    return 0;
  const std::size_t cut = rest.find('\xff');
  std::string before(rest.substr(0, cut));
  std::string after(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
  static const char* const lines[] = {
      "\napi_key = \"QLSECRET\"",
      "\n[forensics]\napi_key = \"QLSECRET\"",
      "\nforensics.api_key = \"QLSECRET\"",
      "\n\"api_key\" = \"QLSECRET\"",
      "\nx = { web_search_api_key = \"QLSECRET\" }",
      "\n[[mcp_servers]]\nurl = \"QLSECRET\"",
      " \"api_key\" = \"QLSECRET\"",
      " 'web_search_api_key' = 'QLSECRET'",
      "\nmcp_servers = [{ headers = { auth = \"QLSECRET\" } }]",
      "\napi_key = \"\"\"QLSECRET\"\"\"",
  };
  std::string planted = before + lines[static_cast<std::uint8_t>(doc[0]) % std::size(lines)] + "\n" + after;
  if (auto r = Config::load_text(planted, "quillet.toml"); !r) must_hide_secret(r.error().to_string());
  if (auto r = decode_live_fields(planted); !r) must_hide_secret(r.error());
  return 0;
}
