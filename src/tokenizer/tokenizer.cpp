#include "tokenizer/tokenizer.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quillet::tokenizer {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string display_path(const std::filesystem::path& p) { return p.string(); }

}  // namespace

std::string TokenizerError::to_string() const {
  switch (kind_) {
    case Kind::MissingMetadata:
      return "GGUF is missing tokenizer metadata key " + text_;
    case Kind::UnsupportedModel:
      return "tokenizer model " + text_ +
             " not supported yet (supported: \"gpt2\" byte-level BPE, \"gemma4\" SPM-style BPE)";
    case Kind::UnknownPreTokenizer:
      return "pre-tokenizer " + text_ +
             " is not in the registry \xE2\x80\x94 add its regex (verified against the model's tokenizer.json) "
             "to pre_tokenizer rather than guessing a default";
    case Kind::MalformedMerge:
      return "merge entry " + text_ + " is malformed (expected \"left right\")";
    case Kind::TokenizerFileMissing:
      return "this model's GGUF ships an SPM vocab without merges; its real tokenizer lives in the "
             "checkpoint's tokenizer.json \xE2\x80\x94 place that file next to the weights (looked for " +
             text_ + ")";
    case Kind::Library:
      return "tokenizers library error: " + text_;
  }
  return text_;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // A folder opens like a file here but reads as nothing.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

TokenizerError library_error(std::string_view engine_message) {
  return TokenizerError::library(std::string(engine_message));
}

std::expected<std::vector<std::uint32_t>, TokenizerError> Tokenizer::encode_text(std::string_view text) const {
  auto r = engine->encode(text);
  if (!r) return std::unexpected(library_error(r.error()));
  return std::move(*r);
}

std::expected<std::string, TokenizerError> Tokenizer::decode_ids(std::span<const std::uint32_t> ids,
                                                                 bool skip_special) const {
  auto r = engine->decode(ids, skip_special);
  if (!r) return std::unexpected(library_error(r.error()));
  std::string s = std::move(*r);
  while (s.size() >= kReplacement.size() && s.ends_with(kReplacement)) s.resize(s.size() - kReplacement.size());
  return s;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  return engine->token_to_id(token);
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& dir, std::string_view name) {
  auto text = read_text_file(dir / name);
  if (!text) return std::nullopt;
  auto v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::string> json_token_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto it = value.find("content");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::expected<Tokenizer, TokenizerError> load_tokenizer_from_dir(const std::filesystem::path& dir) {
  const auto json_path = dir / "tokenizer.json";
  auto text = read_text_file(json_path);
  if (!text) return std::unexpected(TokenizerError::tokenizer_file_missing(display_path(json_path)));
  auto engine = TokenizerEngine::from_json(*text);
  text.reset();
  if (!engine) return std::unexpected(library_error(engine.error()));

  Tokenizer tok;
  tok.engine = std::move(*engine);

  nlohmann::json config = nlohmann::json::object();
  if (auto c = read_json_file(dir, "tokenizer_config.json"); c && c->is_object()) config = std::move(*c);
  auto lookup = [&](const char* key) -> std::optional<std::uint32_t> {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    auto t = json_token_text(*it);
    if (!t) return std::nullopt;
    return tok.engine->token_to_id(*t);
  };
  tok.bos_token_id = lookup("bos_token");
  tok.pad_token_id = lookup("pad_token");
  if (auto it = config.find("add_bos_token"); it != config.end() && it->is_boolean()) {
    tok.add_bos = it->get<bool>();
  }

  std::vector<std::uint32_t> ends;
  auto as_id = [](const nlohmann::json& v) -> std::optional<std::uint32_t> {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll) {
      return static_cast<std::uint32_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
  };
  if (auto gen = read_json_file(dir, "generation_config.json"); gen && gen->is_object()) {
    if (auto it = gen->find("eos_token_id"); it != gen->end()) {
      if (it->is_array()) {
        for (const auto& e : *it) {
          if (auto id = as_id(e)) ends.push_back(*id);
        }
      } else if (auto id = as_id(*it)) {
        ends.push_back(*id);
      }
    }
  }
  if (ends.empty()) {
    if (auto id = lookup("eos_token")) ends.push_back(*id);
  }
  if (ends.size() > 2) {
    return std::unexpected(TokenizerError::library("generation_config eos set has " + std::to_string(ends.size()) +
                                                   " ids; the eos/eot contract holds two"));
  }
  if (!ends.empty()) tok.eos_token_id = ends[0];
  if (ends.size() > 1) tok.eot_token_id = ends[1];

  if (auto tmpl = read_text_file(dir / "chat_template.jinja")) {
    tok.chat_template = std::move(*tmpl);
  } else if (auto it = config.find("chat_template"); it != config.end() && it->is_string()) {
    tok.chat_template = it->get<std::string>();
  }
  tok.vocab_size = tok.engine->vocab_size();
  return tok;
}

std::string DecodeStream::step(const Tokenizer& tokenizer, std::uint32_t id) {
  window_.push_back(id);
  auto decode = [&](std::span<const std::uint32_t> ids) {
    auto r = tokenizer.decode_ids(ids, skip_special_);
    return r ? std::move(*r) : std::string();
  };
  const std::size_t len = window_.size();
  if (len >= 64) {
    std::span<const std::uint32_t> all(window_);
    std::string whole = decode(all);
    for (std::size_t back = 8; back <= 15; ++back) {
      std::size_t cut = len - back;
      // A prefix whose own decoding ends in U+FFFD stops inside a character
      // (decode_ids hides that): committing it would make the break final.
      auto raw = tokenizer.engine->decode(all.first(cut), skip_special_);
      if (!raw || raw->ends_with(kReplacement)) continue;
      std::string a = decode(all.first(cut));
      std::string b = decode(all.subspan(cut));
      if (a.size() + b.size() == whole.size() && whole.compare(0, a.size(), a) == 0 &&
          whole.compare(a.size(), std::string::npos, b) == 0) {
        committed_ += a;
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(cut));
        return committed_ + b;
      }
    }
    return committed_ + whole;
  }
  return committed_ + decode(window_);
}

TokenTextTable build_token_text_table(const Tokenizer& tokenizer) {
  TokenTextTable t;
  const auto n = static_cast<std::size_t>(tokenizer.vocab_size);
  t.offsets.reserve(n + 1);
  t.special.reserve(n);
  t.offsets.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t id[1] = {static_cast<std::uint32_t>(i)};
    auto text = tokenizer.decode_ids(id, false);
    std::string full = text ? std::move(*text) : std::string();
    bool special = false;
    if (!full.empty()) {
      auto plain = tokenizer.decode_ids(id, true);
      special = !plain || plain->empty();
    }
    t.bytes += full;
    t.special.push_back(special);
    t.offsets.push_back(static_cast<std::uint32_t>(t.bytes.size()));
  }
  return t;
}

}  // namespace quillet::tokenizer
