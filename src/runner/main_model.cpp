#include "runner/main_model.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "models/mapped.hpp"
#include "runner/serve_prepare.hpp"
#include "tokenizer/gguf_tokenizer.hpp"

namespace quillet::runner {

namespace fs = std::filesystem;

StartError StartError::open(fs::path path, std::string message) {
  StartError e;
  e.kind_ = Kind::Open;
  e.path_ = common::utf8_lossy(path.native());
  e.message_ = std::move(message);
  return e;
}
StartError StartError::no_arch() {
  StartError e;
  e.kind_ = Kind::NoArch;
  return e;
}
StartError StartError::tokenizer(std::string message) {
  StartError e;
  e.kind_ = Kind::Tokenizer;
  e.message_ = std::move(message);
  return e;
}
StartError StartError::engine(std::string message) {
  StartError e;
  e.kind_ = Kind::Engine;
  e.message_ = std::move(message);
  return e;
}

std::string StartError::to_string() const {
  switch (kind_) {
    case Kind::Open: return "cannot open model " + path_ + ": " + message_;
    case Kind::NoArch: return "model has no architecture metadata";
    case Kind::Tokenizer: return "tokenizer: " + message_;
    case Kind::Engine: return "engine startup: " + message_;
  }
  return message_;
}

std::optional<std::string> drafter_name_of(const std::optional<fs::path>& drafter) {
  if (!drafter) return std::nullopt;
  const std::string name = common::utf8_lossy(drafter->filename().native());
  if (name.empty()) return std::nullopt;
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

namespace {

bool ends_with_plus(const models::GgufValue* v) {
  if (!v || !v->as_str()) return false;
  std::string s = *v->as_str();
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s.ends_with("plus");
}

void add_stop(std::vector<std::uint32_t>& ids, std::optional<std::uint32_t> id) {
  if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
}

}  // namespace

std::expected<MainModel, StartError> start_main_engine(MainModelArgs args) {
  std::error_code ec;
  if (fs::is_directory(args.model_path, ec) && fs::exists(args.model_path / "config.json", ec)) {
    // The checkpoint road belongs to a family that this build does not carry.
    return std::unexpected(StartError::engine(engine::unsupported_architecture_text("nemotron")));
  }
  MainModel m;
  {
    auto mapped = models::MappedModel::open(args.model_path);
    if (!mapped) return std::unexpected(StartError::open(args.model_path, mapped.error().to_string()));
    auto arch = mapped->architecture();
    if (!arch) return std::unexpected(StartError::no_arch());
    m.architecture = std::string(*arch);
    const fs::path dir = args.model_path.has_parent_path() ? args.model_path.parent_path() : fs::path(".");
    auto tok = tokenizer::load_tokenizer_for_gguf_model(mapped->gguf().metadata, dir);
    if (!tok) return std::unexpected(StartError::tokenizer(tok.error().to_string()));
    const tokenizer::Tokenizer& t = *tok;
    add_stop(m.stop_ids, t.eos_token_id);
    add_stop(m.stop_ids, t.eot_token_id);
    for (std::string_view s : {"<|return|>", "<|call|>", "<|endoftext|>", "<end_of_turn>", "<eos>", "</assistant>"}) {
      add_stop(m.stop_ids, t.token_to_id(s));
    }
    const bool granite_speech =
        m.architecture == "granite" && args.mmproj && mmproj_has_audio_encoder(*args.mmproj);
    if (granite_speech) {
      m.speech_plus = ends_with_plus(mapped->gguf().get("general.finetune")) ||
                      ends_with_plus(mapped->gguf().get("general.name"));
      m.audio_input = true;
      m.audio_kind = 2;
      m.audio_placeholder = "<|audio|>";
    }
    if (m.architecture == "paddleocr") {
      m.paddle_ocr = true;
    } else if (m.architecture == "deepseek2-ocr") {
      m.deepseek_ocr = true;
    } else if (m.architecture == "qwen3vl" && args.mmproj) {
      m.audio_input = true;
      m.audio_kind = 1;
    } else {
      m.chat_template = t.chat_template;
    }
    if (m.architecture == "dudu-vavazor") {
      m.image_token = t.token_to_id("<|patch|>");
    } else if (m.architecture == "paddleocr") {
      m.image_token = t.token_to_id("<|IMAGE_PLACEHOLDER|>");
    } else {
      for (std::string_view s : {"<|image_pad|>", "<|image|>", "<image>"}) {
        if ((m.image_token = t.token_to_id(s))) break;
      }
    }
    m.audio_token = t.token_to_id("<|audio_pad|>");
    if (!m.audio_token) m.audio_token = t.token_to_id("<|audio|>");
    if (t.add_bos) m.bos_token = t.bos_token_id;
    static const std::vector<std::string_view> kImageArchs = {"qwen35",   "qwen35moe", "gemma4",       "granite",
                                                              "paddleocr", "dudu-vavazor", "deepseek2-ocr"};
    m.image_input = args.mmproj && !granite_speech &&
                    std::find(kImageArchs.begin(), kImageArchs.end(), m.architecture) != kImageArchs.end();
    m.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(*tok));
  }  // the mapping is released before the engine maps the file itself
  m.ocr_model = m.deepseek_ocr || m.paddle_ocr;
  m.hybrid_arch = m.architecture == "qwen35" || m.architecture == "qwen35moe" || m.architecture == "nemotron-h" ||
                  m.architecture == "nemotron_h_moe";
  m.template_family = template_family(m.architecture);
  m.drafter_name = drafter_name_of(args.drafter);
  if (m.chat_template) {
    m.template_tags = constrained::template_tag_probe(*m.chat_template);
    m.reasoning = probe_reasoning(*m.chat_template, m.template_family);
  }

  engine::EngineArgs ea;
  ea.vram_budget = args.vram_budget;
  ea.architecture = m.architecture;
  ea.model_path = args.model_path;
  ea.device = args.device;
  ea.kernel_pack = args.kernel_pack;
  ea.mmproj = args.mmproj;
  ea.mtp = args.drafter;
  ea.fp8_native = args.native_snapshot;
  ea.gpu = args.gpu;
  ea.max_ctx = args.max_ctx;
  auto handle = engine::spawn_engine_thread(std::move(ea), std::max<std::uint64_t>(args.max_batch, 1));
  if (!handle) return std::unexpected(StartError::engine(handle.error()));
  m.engine = std::move(*handle);
  m.served_name = std::move(args.served_name);
  return m;
}

}  // namespace quillet::runner
