// libFuzzer target: tokenizers assembled from GGUF metadata. The input is a
// GGUF file; one that yields a tokenizer must encode and decode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "models/gguf.hpp"
#include "tokenizer/gguf_tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = quillet::models::parse_gguf(std::span(data, size), size);
  if (!file) return 0;
  auto tok = quillet::tokenizer::load_tokenizer_from_gguf(file->metadata);
  if (!tok) {
    (void)tok.error().to_string();
    return 0;
  }
  auto ids = tok->encode_text("Hello world, 東京 🙂 <s> \t\n  x");
  if (ids) (void)tok->decode_ids(*ids, false);
  return 0;
}
