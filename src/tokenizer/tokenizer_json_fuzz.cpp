// libFuzzer target: tokenizer.json loading. A definition that loads must
// encode and decode without failing hard.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillet::tokenizer::TokenizerEngine;
  auto engine = TokenizerEngine::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!engine) return 0;
  const auto& e = **engine;
  auto ids = e.encode("Hello world, 東京 🙂 <s> \t\n  x");
  if (ids) {
    (void)e.decode(*ids, false);
    (void)e.decode(*ids, true);
    for (auto id : *ids) (void)e.id_to_token(id);
  }
  (void)e.vocab_size();
  return 0;
}
