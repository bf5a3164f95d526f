// libFuzzer target: the elections file, read, written and read again.
#include <cstddef>
#include <cstdint>

#include "manager/records/elections.hpp"

using namespace quillet::manager::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = read_managed_file(text);
  if (!f) return 0;
  auto written = write_managed_file(*f);
  if (!written) return 0;  // a path without a Unicode form
  auto back = read_managed_file(*written);
  if (!back || back->runner.size() != f->runner.size() || back->version != f->version) __builtin_trap();
  for (std::size_t i = 0; i < f->runner.size(); ++i) {
    const auto& a = f->runner[i];
    const auto& b = back->runner[i];
    if (a.model != b.model || a.port != b.port || a.config != b.config || a.artifact != b.artifact ||
        a.runner_version != b.runner_version || a.pinned != b.pinned)
      __builtin_trap();
  }
  return 0;
}
