#pragma once
// The main generative model as the HTTP side sees it: the engine thread's
// handle plus what the handlers need to know about the model (tokenizer,
// stop ids, template, placeholder tokens, input kinds). Built once at
// start-up by `start_main_engine`, which blocks until the engine thread has
// loaded the model and reported ready.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/spawn.hpp"
#include "runner/constrained/chat_template.hpp"
#include "runner/reasoning_probe.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillet::runner {

// The output and template family of an architecture (one type with the
// template renderer's).
using TemplateFamily = constrained::OutputFamily;
inline TemplateFamily template_family(std::string_view architecture) {
  return constrained::output_family_of_architecture(architecture);
}

class StartError {
 public:
  enum class Kind : std::uint8_t { Open, NoArch, Tokenizer, Engine };
  static StartError open(std::filesystem::path path, std::string message);
  static StartError no_arch();
  static StartError tokenizer(std::string message);
  static StartError engine(std::string message);
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Engine;
  std::string path_;
  std::string message_;
};

struct MainModel {
  engine::EngineHandle engine;
  std::string served_name;
  std::string architecture;
  std::vector<std::uint32_t> stop_ids;
  std::vector<constrained::TemplateTagRewrite> template_tags;
  ReasoningProbe reasoning;
  std::optional<std::string> drafter_name;
  bool hybrid_arch = false;
  std::optional<std::string> chat_template;
  std::optional<std::string> audio_placeholder;
  std::optional<std::uint32_t> bos_token;
  std::optional<std::uint32_t> image_token;
  std::optional<std::uint32_t> audio_token;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  // The text of every token, built on first use by a constrained request.
  std::shared_ptr<tokenizer::TokenTextTableCell> token_texts = std::make_shared<tokenizer::TokenTextTableCell>();
  bool image_input = false;
  bool audio_input = false;
  bool speech_plus = false;
  bool deepseek_ocr = false;
  bool paddle_ocr = false;
  bool ocr_model = false;
  std::uint8_t audio_kind = 0;
  TemplateFamily template_family = TemplateFamily::Other;
};

struct MainModelArgs {
  std::string served_name;
  std::filesystem::path model_path;
  std::string device = "cuda";
  std::uint64_t gpu = 0;
  std::optional<std::filesystem::path> kernel_pack;
  std::uint64_t max_ctx = 0;
  std::uint64_t max_batch = 1;
  std::optional<std::filesystem::path> mmproj;
  std::optional<std::filesystem::path> drafter;
  std::optional<std::filesystem::path> native_snapshot;
  std::optional<std::uint64_t> vram_budget;  // bytes
};

// The file stem as the drafter's name: ".." stays, a name whose only dot
// leads stays whole.
std::optional<std::string> drafter_name_of(const std::optional<std::filesystem::path>& drafter);

std::expected<MainModel, StartError> start_main_engine(MainModelArgs args);

}  // namespace quillet::runner
