#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "testing/temp_dir.hpp"
#include "tokenizer/pipeline.hpp"
#include "tokenizer/test_data.hpp"
#include "tokenizer/unicode.hpp"

namespace quillet::tokenizer {
namespace {

using Kind = TokenizerError::Kind;

// A byte-level definition: the 256 byte characters, "ab", and three added
// tokens (two special).
std::string tiny_definition() {
  std::string vocab;
  std::uint32_t id = 0;
  for (const auto& s : byte_to_unicode()) {
    std::string esc;
    for (char c : s) {
      if (c == '"' || c == '\\') esc.push_back('\\');
      esc.push_back(c);
    }
    if (id) vocab += ',';
    vocab += '"';
    vocab += esc;
    vocab += "\":";
    vocab += std::to_string(id);
    ++id;
  }
  vocab += R"(,"ab":256)";
  return R"({"added_tokens":[
      {"id":257,"content":"<s>","special":true,"normalized":false},
      {"id":258,"content":"</s>","special":true,"normalized":false},
      {"id":259,"content":"<tool>","special":false,"normalized":false}],
    "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true},
    "decoder":{"type":"ByteLevel"},
    "model":{"type":"BPE","vocab":{)" +
         vocab + R"(},"merges":["a b"]}})";
}

TEST(FolderLoader, OnlyTokenizerJson) {
  testing::TempDir dir;
  dir.write("tokenizer.json", tiny_definition());
  auto tok = load_tokenizer_from_dir(dir.path());
  ASSERT_TRUE(tok.has_value()) << tok.error().to_string();
  EXPECT_EQ(tok->chat_template, std::nullopt);
  EXPECT_EQ(tok->bos_token_id, std::nullopt);
  EXPECT_EQ(tok->eos_token_id, std::nullopt);
  EXPECT_EQ(tok->eot_token_id, std::nullopt);
  EXPECT_EQ(tok->pad_token_id, std::nullopt);
  EXPECT_FALSE(tok->add_bos);
  EXPECT_EQ(tok->vocab_size, 260u);
  EXPECT_EQ(tok->encode_text("ab<s>a").value(), (std::vector<std::uint32_t>{256, 257, 'a'}));
}

TEST(FolderLoader, ConfigurationFilesTable) {
  struct Case {
    const char* what;
    const char* config;      // tokenizer_config.json, or nullptr
    const char* generation;  // generation_config.json, or nullptr
    const char* jinja;       // chat_template.jinja, or nullptr
    std::optional<std::uint32_t> bos, eos, eot, pad;
    bool add_bos;
    std::optional<std::string> tmpl;
  };
  const Case cases[] = {
      {"eos pair", nullptr, R"({"eos_token_id":[1,106]})", nullptr, {}, 1, 106, {}, false, {}},
      {"odd elements skipped", nullptr, R"({"eos_token_id":[-1,"x",7]})", nullptr, {}, 7, {}, {}, false, {}},
      {"fraction falls back to eos_token", R"({"eos_token":"</s>"})", R"({"eos_token_id":2.5})", nullptr, {}, 258,
       {}, {}, false, {}},
      {"single number", R"({"eos_token":"</s>"})", R"({"eos_token_id":4294967295})", nullptr, {}, 4294967295u, {},
       {}, false, {}},
      {"too large falls back", R"({"eos_token":"</s>"})", R"({"eos_token_id":4294967296})", nullptr, {}, 258, {},
       {}, false, {}},
      {"object token text", R"({"bos_token":{"content":"<s>"},"pad_token":"<tool>","add_bos_token":true})",
       nullptr, nullptr, 257, {}, {}, 259, true, {}},
      {"number token text ignored", R"({"bos_token":5,"add_bos_token":"true"})", nullptr, nullptr, {}, {}, {}, {},
       false, {}},
      {"unknown token text", R"({"bos_token":"<nope>"})", nullptr, nullptr, {}, {}, {}, {}, false, {}},
      {"jinja file wins", R"({"chat_template":"from config"})", nullptr, "from file", {}, {}, {}, {}, false,
       "from file"},
      {"config template", R"({"chat_template":"from config"})", nullptr, nullptr, {}, {}, {}, {}, false,
       "from config"},
      {"named template list", R"({"chat_template":[{"name":"default","template":"x"}]})", nullptr, nullptr, {}, {},
       {}, {}, false, {}},
      {"config not JSON", R"({"bos_token":"<s>",)", nullptr, nullptr, {}, {}, {}, {}, false, {}},
      {"config not an object", R"(["<s>"])", nullptr, nullptr, {}, {}, {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.write("tokenizer.json", tiny_definition());
    if (c.config) dir.write("tokenizer_config.json", c.config);
    if (c.generation) dir.write("generation_config.json", c.generation);
    if (c.jinja) dir.write("chat_template.jinja", c.jinja);
    auto tok = load_tokenizer_from_dir(dir.path());
    ASSERT_TRUE(tok.has_value()) << c.what << ": " << tok.error().to_string();
    EXPECT_EQ(tok->bos_token_id, c.bos) << c.what;
    EXPECT_EQ(tok->eos_token_id, c.eos) << c.what;
    EXPECT_EQ(tok->eot_token_id, c.eot) << c.what;
    EXPECT_EQ(tok->pad_token_id, c.pad) << c.what;
    EXPECT_EQ(tok->add_bos, c.add_bos) << c.what;
    EXPECT_EQ(tok->chat_template, c.tmpl) << c.what;
  }
}

TEST(FolderLoader, Failures) {
  {
    testing::TempDir dir;
    auto r = load_tokenizer_from_dir(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::TokenizerFileMissing);
    EXPECT_EQ(r.error().to_string(),
              "this model's GGUF ships an SPM vocab without merges; its real tokenizer lives in the checkpoint's "
              "tokenizer.json \xE2\x80\x94 place that file next to the weights (looked for " +
                  (dir.path() / "tokenizer.json").string() + ")");
  }
  {
    testing::TempDir dir;
    dir.write("tokenizer.json", tiny_definition());
    dir.write("generation_config.json", R"({"eos_token_id":[1,106,107]})");
    auto r = load_tokenizer_from_dir(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "tokenizers library error: generation_config eos set has 3 ids; the eos/eot contract holds two");
  }
  {
    // A folder where the file should be cannot be read either.
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "tokenizer.json");
    auto r = load_tokenizer_from_dir(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::TokenizerFileMissing);
  }
  {
    // Deeply nested junk anywhere in the definition is refused before it
    // is copied.
    const std::string junk = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& text : {R"({"model":{"type":"BPE","vocab":{},"junk":)" + junk + "}}",
                                     R"({"junk":)" + junk + R"(,"model":{"type":"BPE","vocab":{}}})"}) {
      testing::TempDir dir;
      dir.write("tokenizer.json", text);
      auto r = load_tokenizer_from_dir(dir.path());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                "tokenizers library error: tokenizer definition nests lists and objects more than 128 levels deep");
    }
  }
  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad bad[] = {
      {R"({"model":{"type":"Unigram","vocab":[["a",0.0]]}})",
       "tokenizers library error: tokenizer model type \"Unigram\" is not supported (supported: BPE)"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":0}}})",
       "tokenizers library error: tokenizer model type \"WordPiece\" is not supported (supported: BPE)"},
      {R"({"model":{"type":"WordLevel","vocab":{"a":0}}})",
       "tokenizers library error: tokenizer model type \"WordLevel\" is not supported (supported: BPE)"},
      {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"]}})",
       "tokenizers library error: merge token \"b\" is not in the vocabulary"},
      {R"({"model":{"type":"BPE","vocab":{"a":-1}}})",
       "tokenizers library error: vocabulary entry \"a\" must be a token id"},
      {R"({"model":{"type":"BPE","vocab":{}},"normalizer":{"type":"Lowercase"}})",
       "tokenizers library error: normalizer type \"Lowercase\" is not supported"},
      {R"({"model":{"type":"BPE","vocab":{}},"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated"}})",
       nullptr},
      {R"({"model":{"type":"BPE","vocab":{}})", nullptr},
  };
  std::string nested = R"({"type":"Fuse"})";
  for (int i = 0; i < 40; ++i) nested = R"({"type":"Sequence","decoders":[)" + nested + "]}";
  const std::string deep = R"({"model":{"type":"BPE","vocab":{}},"decoder":)" + nested + "}";
  for (const auto& b : bad) {
    testing::TempDir dir;
    dir.write("tokenizer.json", b.json ? std::string(b.json) : deep);
    auto r = load_tokenizer_from_dir(dir.path());
    ASSERT_FALSE(r.has_value()) << (b.json ? b.json : "nested");
    EXPECT_EQ(r.error().kind(), Kind::Library);
    if (b.message) {
      EXPECT_EQ(r.error().to_string(), b.message);
    }
  }
}

TEST(Decoding, TrailingReplacementCharactersAreHeldBack) {
  testing::TempDir dir;
  dir.write("tokenizer.json", tiny_definition());
  auto tok = load_tokenizer_from_dir(dir.path()).value();
  // U+20AC is E2 82 AC: each byte is its own token here.
  auto ids = tok.encode_text("x\xE2\x82\xAC").value();
  ASSERT_EQ(ids.size(), 4u);
  for (std::size_t n = 2; n <= 3; ++n) {
    EXPECT_EQ(tok.decode_ids(std::span(ids).first(n), false).value(), "x") << n;
  }
  EXPECT_EQ(tok.decode_ids(ids, false).value(), "x\xE2\x82\xAC");
  // A replacement character the model wrote itself also goes at the end,
  // but stays in the middle.
  auto fffd = tok.encode_text("a\xEF\xBF\xBD\xEF\xBF\xBD").value();
  EXPECT_EQ(tok.decode_ids(fffd, false).value(), "a");
  auto mid = tok.encode_text("\xEF\xBF\xBDz").value();
  EXPECT_EQ(tok.decode_ids(mid, false).value(), "\xEF\xBF\xBDz");
  // Special tokens are left out only when asked.
  auto sp = tok.encode_text("<s>ab</s><tool>").value();
  EXPECT_EQ(tok.decode_ids(sp, false).value(), "<s>ab</s><tool>");
  EXPECT_EQ(tok.decode_ids(sp, true).value(), "ab<tool>");
  // Ids without a token are skipped.
  std::vector<std::uint32_t> unknown = {'a', 999999, 'b'};
  EXPECT_EQ(tok.decode_ids(unknown, false).value(), "ab");
  // Invalid UTF-8 input is refused, not guessed at.
  EXPECT_EQ(tok.encode_text("a\xFF").error().kind(), Kind::Library);
}

TEST(Qwen3, EncodingRoundTripsAndIgnoresAddBos) {
  const Tokenizer& tok = testdata::shared_tokenizer("qwen3");
  EXPECT_FALSE(tok.add_bos);
  EXPECT_EQ(tok.eos_token_id, tok.token_to_id("<|im_end|>"));
  EXPECT_EQ(tok.pad_token_id, tok.token_to_id("<|endoftext|>"));
  ASSERT_TRUE(tok.chat_template.has_value());
  Tokenizer with_bos = tok;
  with_bos.add_bos = true;
  with_bos.bos_token_id = 1;
  EXPECT_EQ(tok.encode_text("hello").value(), with_bos.encode_text("hello").value());
  EXPECT_EQ(tok.encode_text("hello").value(), (std::vector<std::uint32_t>{14990}));
  // Special tokens inside text, a text of only whitespace, combining marks
  // (NFC composes e + U+0301), long runs.
  EXPECT_EQ(tok.encode_text("<|im_start|>user\n").value(), (std::vector<std::uint32_t>{151644, 872, 198}));
  EXPECT_EQ(tok.encode_text("e\xCC\x81").value(), tok.encode_text("\xC3\xA9").value());
  const std::string texts[] = {
      "", " ", "\n\n\n", std::string(5000, ' '), std::string(3000, '9') + "x",
      "👩‍👩‍👧‍👦 family, ﷽, 𝔘𝔫𝔦𝔠𝔬𝔡𝔢, Z̤͔ͧ̑̓ä͖̭̈̇lͮ̒ͫǫ̗̻",
      "tabs\tand\u00a0nbsp\u2003em-space\u3000ideographic",
  };
  for (const auto& t : texts) {
    auto ids = tok.encode_text(t).value();
    EXPECT_EQ(tok.decode_ids(ids, false).value(), t);
  }
}

TEST(Qwen3, DecodeStreamMatchesWholeDecodingAtEveryStep) {
  const Tokenizer& tok = testdata::shared_tokenizer("qwen3");
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "Paragraph " + std::to_string(i) + ": streaming text 東京 🙂 with café and ∑ symbols.\n";
  }
  auto ids = tok.encode_text(text).value();
  ASSERT_GT(ids.size(), 200u);
  DecodeStream stream(false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string got = stream.step(tok, ids[i]);
    ASSERT_EQ(got, tok.decode_ids(std::span(ids).first(i + 1), false).value()) << "after " << i + 1 << " ids";
    if (i + 1 < 64) {
      EXPECT_EQ(stream.window().size(), i + 1);
    }
    if (i + 1 == 64) {
      // First re-anchoring: the first candidate cut keeps 8 ids when it is
      // clean, never fewer.
      EXPECT_GE(stream.window().size(), 8u);
      EXPECT_LE(stream.window().size(), 15u);
    }
    EXPECT_LT(stream.window().size(), 64u);
  }
  EXPECT_EQ(stream.committed() + tok.decode_ids(stream.window(), false).value(), text);
}

// Random ids, a quarter of them lone bytes of the byte-level alphabet:
// every step equals decoding all ids at once and is valid UTF-8.
TEST(Qwen3, DecodeStreamOfRandomIdsMatchesWholeDecoding) {
  const Tokenizer& tok = testdata::shared_tokenizer("qwen3");
  std::mt19937 rng(5);
  for (int seq = 0; seq < 8; ++seq) {
    const bool skip = seq % 2 == 1;
    DecodeStream stream(skip);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 200; ++i) {
      ids.push_back(static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() % 256 : rng() % tok.vocab_size));
      const std::string got = stream.step(tok, ids.back());
      ASSERT_TRUE(unicode::is_valid_utf8(got)) << "sequence " << seq << " step " << i;
      ASSERT_EQ(got, tok.decode_ids(ids, skip).value()) << "sequence " << seq << " step " << i;
    }
  }
}

TEST(DecodeStream, NeverShowsHalfACharacterAndCutsOnlyWhereClean) {
  testing::TempDir dir;
  dir.write("tokenizer.json", tiny_definition());
  auto tok = load_tokenizer_from_dir(dir.path()).value();
  // 70 copies of a three-byte character, one byte per token: every cut
  // point inside a character is refused.
  std::string text;
  for (int i = 0; i < 70; ++i) text += "\xE2\x82\xAC";
  auto ids = tok.encode_text(text).value();
  ASSERT_EQ(ids.size(), 210u);
  DecodeStream stream(true);
  std::string last;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    last = stream.step(tok, ids[i]);
    EXPECT_EQ(last.size(), ((i + 1) / 3) * 3) << i;
    EXPECT_EQ(stream.committed().size() % 3, 0u);
  }
  EXPECT_EQ(last, text);
  // With eight clean ASCII ids the first cut keeps exactly 8.
  DecodeStream ascii(false);
  for (int i = 0; i < 64; ++i) ascii.step(tok, 'a' + i % 26);
  EXPECT_EQ(ascii.window().size(), 8u);
}

// Random text of every tokenizer of the test data, streamed id by id. Every
// step shows at least what decoding the ids so far shows and never anything
// the whole decoding does not have, and the end is the whole decoding.
// Characters beyond the BMP make byte-fallback vocabularies spell them byte
// by byte, so cut points fall inside characters. (Decoding a run of byte
// tokens that ends inside a character shows none of the run, so there the
// stream may show more than decoding the ids so far.)
TEST(DecodeStream, StreamingEqualsWholeDecodingForEveryTokenizer) {
  const char* const pieces[] = {"Hi ", " end.", "a", "the ", "\n", "  ", "\t", "東京", "é", "🙂", "\xf0\xa0\x80\x80",
                                "\xf0\xa0\x80\x93", "\xf0\x9f\xa7\xac", "\xe2\x80\xa8", "x\xcc\x81", "<s>", "123",
                                "\xf3\xa0\x80\x81", "\xea\xb0\x80", "Ω"};
  for (const char* name : {"qwen3", "gemma3", "gptoss", "llama3"}) {
    const Tokenizer& tok = testdata::shared_tokenizer(name);
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    // The case that used to leave replacement characters behind for good.
    std::string astral = "Hi ";
    for (char32_t c = 0x20000; c <= 0x20013; ++c) unicode::append_utf8(astral, c);
    texts.push_back(astral + " end.");
    for (int t = 0; t < 6; ++t) {
      std::string text;
      for (int i = 0; i < 120; ++i) text += pieces[rng() % std::size(pieces)];
      texts.push_back(std::move(text));
    }
    for (const auto& text : texts) {
      auto ids = tok.encode_text(text).value();
      for (bool skip : {false, true}) {
        const std::string whole = tok.decode_ids(ids, skip).value();
        DecodeStream stream(skip);
        std::string got;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          got = stream.step(tok, ids[i]);
          const std::string so_far = tok.decode_ids(std::span(ids).first(i + 1), skip).value();
          ASSERT_TRUE(got.starts_with(so_far) && whole.starts_with(got))
              << name << " after " << i + 1 << " of " << ids.size() << " ids: " << got;
        }
        EXPECT_EQ(got, whole) << name;
      }
    }
  }
}

TEST(Qwen3, ConcurrentUseOfOneTokenizer) {
  const Tokenizer& tok = testdata::shared_tokenizer("qwen3");
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    texts.push_back("thread " + std::to_string(i) + ": the same words, 同じ言葉, again and again " +
                    std::string(static_cast<std::size_t>(i + 1), '!'));
  }
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& t : texts) expected.push_back(tok.encode_text(t).value());
  std::vector<int> mismatches(texts.size(), 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 50; ++round) {
          if (tok.encode_text(texts[i]).value() != expected[i]) ++mismatches[i];
          if (tok.decode_ids(expected[i], false).value() != texts[i]) ++mismatches[i];
        }
      });
    }
  }
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Qwen3, TokenTextTable) {
  const Tokenizer& tok = testdata::shared_tokenizer("qwen3");
  TokenTextTableCell cell;
  std::vector<std::shared_ptr<const TokenTextTable>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = cell.get(tok); });
  }
  for (const auto& p : seen) EXPECT_EQ(p.get(), seen[0].get());
  const TokenTextTable& table = *seen[0];
  ASSERT_EQ(table.size(), tok.vocab_size);
  ASSERT_EQ(table.offsets.size(), tok.vocab_size + 1);
  EXPECT_EQ(table.offsets.back(), table.bytes.size());
  const std::uint32_t im_end = tok.token_to_id("<|im_end|>").value();
  EXPECT_EQ(table.text(im_end), "<|im_end|>");
  EXPECT_TRUE(table.special[im_end]);
  // "</think>" is an added token that is not special.
  const std::uint32_t think_end = tok.token_to_id("</think>").value();
  EXPECT_EQ(table.text(think_end), "</think>");
  EXPECT_FALSE(table.special[think_end]);
  // A lone byte of a multi-byte character: no text, not special.
  const std::uint32_t lead = tok.token_to_id(byte_to_unicode()[0xE4]).value();
  EXPECT_EQ(table.text(lead), "");
  EXPECT_FALSE(table.special[lead]);
  EXPECT_EQ(table.text(tok.token_to_id("hello").value()), "hello");
}

}  // namespace
}  // namespace quillet::tokenizer
