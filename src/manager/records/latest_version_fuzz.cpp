// libFuzzer target: the release service's answer body.
#include <cstddef>
#include <cstdint>

#include "manager/records/release.hpp"

using namespace quillet::manager::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto r = latest_version_from_reply(HttpReply{200, body});
  if (r && *r) (void)(*r)->version.size();
  return 0;
}
