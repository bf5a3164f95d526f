#pragma once
// Real tokenizers of the npm test packages under testdata/ (tests only).
#include <memory>
#include <string_view>

#include "tokenizer/tokenizer.hpp"

namespace quillet::testing {

// The tokenizer of one package ("qwen3", "gemma3", "gptoss", "llama3"),
// loaded once per test program. A missing package throws with what to run.
std::shared_ptr<const tokenizer::Tokenizer> npm_tokenizer(std::string_view name);

}  // namespace quillet::testing
