// libFuzzer target: an endpoint spec request body, read and written back.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "json_record/body.hpp"
#include "manager/records/spawn_spec.hpp"
#include "manager/records/views.hpp"

using namespace quillet::manager::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = quillet::json_record::read_json_body<SpawnSpec>("application/json", body, 1 << 20);
  if (!r) {
    (void)r.error().message.size();
    return 0;
  }
  // What is read must write, and the written value must read back the same.
  std::string text = to_json(*r).dump();
  auto again = quillet::json_record::read_text<SpawnSpec>(text);
  if (!again || to_json(*again).dump() != text) __builtin_trap();
  std::string view;
  quillet::json_record::JsonWriter w(view);
  write_json(w, RunnerConfigView::from_spec(*r));
  if (nlohmann::json::parse(view, nullptr, false).is_discarded()) __builtin_trap();
  return 0;
}
