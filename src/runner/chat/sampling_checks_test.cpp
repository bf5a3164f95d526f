#include "runner/chat/sampling_checks.hpp"

#include <gtest/gtest.h>

namespace quillet::runner::chat {
namespace {

TEST(LogitBias, KeysIdsAndRanges) {
  struct Case {
    std::map<std::string, float> bias;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"+42", 5.0f}}, ""},
      {{{"007", -100.0f}}, ""},
      {{{"42", 100.0f}}, ""},
      {{{"-1", 5.0f}}, "logit_bias key \"-1\" is not a token id"},
      {{{" 42", 5.0f}}, "logit_bias key \" 42\" is not a token id"},
      {{{"4294967296", 5.0f}}, "logit_bias key \"4294967296\" is not a token id"},
      {{{"+", 1.0f}}, "logit_bias key \"+\" is not a token id"},
      {{{"", 1.0f}}, "logit_bias key \"\" is not a token id"},
      {{{"++1", 1.0f}}, "logit_bias key \"++1\" is not a token id"},
      {{{"1000", 1.0f}}, "logit_bias token id 1000 is out of vocabulary"},
      {{{"42", 100.5f}}, "logit_bias for token 42 must be in -100..100 (got 100.5)"},
      {{{"42", std::numeric_limits<float>::quiet_NaN()}}, "logit_bias for token 42 must be in -100..100 (got NaN)"},
  };
  for (const auto& c : cases) {
    auto r = parse_logit_bias(c.bias, 1000);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.bias.begin()->first << ": " << r.error();
      ASSERT_EQ(r->size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.bias.begin()->first;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto plus = parse_logit_bias(std::map<std::string, float>{{"+42", 5.0f}, {"42", 1.0f}}, 1000);
  ASSERT_TRUE(plus);
  EXPECT_EQ(*plus, (LogitBias{{42, 5.0f}, {42, 1.0f}}));  // both kept: the engine decides
  EXPECT_TRUE(parse_logit_bias(std::nullopt, 10)->empty());
  EXPECT_TRUE(parse_logit_bias(std::map<std::string, float>{}, 10)->empty());
}

PromptPiece image(std::uint32_t w, std::uint32_t h) { return {PromptPiece::Image{DecodedImage{{}, w, h}}}; }

TEST(ContextLength, TextAndMediaMessages) {
  const MediaFacts none;
  EXPECT_EQ(check_context_length(none, 5000, {}, 4096),
            "the prompt is 5000 tokens but the model's context window is 4096; reduce the input (or restart with a "
            "larger --max-ctx)");
  EXPECT_FALSE(check_context_length(none, 4096, {}, 4096));
  EXPECT_FALSE(check_context_length(none, 1u << 30, {}, 0));

  // 600 tokens per image: 60x40 patches of 16x16 at a fixed 600-token size.
  MediaFacts vision;
  vision.vision_geometry = VisionGeometry{256, 600, 600, 600 * 256, 600 * 256, std::nullopt};
  const std::vector<PromptPiece> one{image(960, 640)};
  EXPECT_EQ(check_context_length(vision, 3600, one, 4096),
            "the prompt needs 4200 tokens (600 of them from 1 image) but the model's context window is 4096; send "
            "fewer or smaller pages (the attachment's `pages` selection, or a lower image `detail`), or restart with "
            "a larger --max-ctx");
  const std::vector<PromptPiece> two{image(960, 640), image(960, 640)};
  EXPECT_NE(check_context_length(vision, 3000, two, 4096)->find("(1200 of them from 2 images)"), std::string::npos);
  // An image without a geometry counts no tokens: the first message.
  EXPECT_EQ(check_context_length(none, 5000, one, 4096)->rfind("the prompt is 5000 tokens", 0), 0u);
}

}  // namespace
}  // namespace quillet::runner::chat
