#include "runner/chat/media_pairing.hpp"

#include <gtest/gtest.h>

namespace quillet::runner::chat {
namespace {

constexpr std::uint32_t kPad = 99;

PromptPiece image(std::uint32_t w) { return {PromptPiece::Image{DecodedImage{{}, w, 1}}}; }

// Texts as id lists and images as their widths, in order.
std::vector<std::vector<std::uint32_t>> shape(const std::vector<PromptPiece>& pieces) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& p : pieces) {
    if (auto* t = std::get_if<PromptPiece::Text>(&p.value)) out.push_back(t->ids);
    else if (auto* i = std::get_if<PromptPiece::Image>(&p.value)) out.push_back({1000 + i->image.width});
  }
  return out;
}

TEST(MediaSplit, PlaceholdersBecomeGaps) {
  struct Case {
    std::vector<std::uint32_t> prompt;
    std::size_t images;
    std::vector<std::vector<std::uint32_t>> pieces;
    std::vector<std::uint32_t> text;
  };
  const Case cases[] = {
      {{1, 2, 3}, 0, {{1, 2, 3}}, {1, 2, 3}},
      {{kPad, 5, kPad}, 2, {{}, {1001}, {5}, {1002}, {}}, {5}},
      {{1, kPad, kPad, 2}, 2, {{1}, {1001}, {}, {1002}, {2}}, {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<PromptPiece> media;
    for (std::size_t i = 0; i < c.images; ++i) media.push_back(image(static_cast<std::uint32_t>(i + 1)));
    auto r = split_prompt_at_media_markers(c.prompt, kPad, std::move(media));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(shape(r->pieces), c.pieces);
    EXPECT_EQ(r->text_ids, c.text);
  }
}

TEST(MediaSplit, CountMismatchEitherWay) {
  std::vector<PromptPiece> two;
  two.push_back(image(1));
  two.push_back(image(2));
  EXPECT_EQ(split_prompt_at_media_markers(std::vector<std::uint32_t>{kPad, kPad, kPad}, kPad, two).error(),
            "template rendered 3 media slot(s) for 2 media item(s)");
  EXPECT_EQ(split_prompt_at_media_markers(std::vector<std::uint32_t>{1, kPad}, kPad, two).error(),
            "template rendered 1 media slot(s) for 2 media item(s)");
}

TEST(MediaEstimate, AudioFrontEnds) {
  struct Case {
    std::uint8_t front_end;
    std::uint64_t samples;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {0, 16000, 0}, {1, 100, 7}, {1, 8000, 7}, {1, 16000, 13}, {1, 16160, 14}, {2, 16000, 12}, {2, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_tokens(c.front_end, c.samples), c.tokens) << int(c.front_end) << " " << c.samples;
  }
  // 480,000 samples: 3000 frames, r = 0 -> 0 + 13 * 30.
  EXPECT_EQ(audio_tokens(1, 480000), 390u);
  // Past 30 s the frame count is floored: 480,160 samples -> 3001 frames, r = 1 -> 1 + 390.
  EXPECT_EQ(audio_tokens(1, 480160), 391u);
}

TEST(MediaEstimate, ImagesFitTheGeometry) {
  const VisionGeometry g{256, 4, 100, 4 * 256, 100 * 256, std::nullopt};
  std::vector<PromptPiece> pieces{{PromptPiece::Text{{1, 2}}}, {PromptPiece::Image{DecodedImage{{}, 32, 32}}},
                                  {PromptPiece::PixelLimits{}}, {PromptPiece::Image{DecodedImage{{}, 4000, 3000}}}};
  const MediaEstimate e = estimate_media_tokens({g, 0}, 10, pieces);
  EXPECT_EQ(e.image_count, 2u);
  // 32x32 = 4 tokens; the big one is shrunk to the 100-token pixel budget.
  EXPECT_EQ(e.media_tokens, 4u + 100u);
  EXPECT_EQ(e.total, 114u);
  const MediaEstimate without = estimate_media_tokens({}, 10, pieces);
  EXPECT_EQ(without.image_count, 2u);
  EXPECT_EQ(without.media_tokens, 0u);
}

TEST(FitImage, NeverEnlargesAndHonoursMaxSide) {
  const VisionGeometry g{256, 4, 1000, 1024, 256000, 512};
  EXPECT_EQ(fit_image_to_geometry(g, 100, 50, 1000), (FittedSize{100, 50}));
  EXPECT_EQ(fit_image_to_geometry(g, 2048, 1024, 1000), (FittedSize{512, 256}));
  EXPECT_EQ(fit_image_to_geometry(g, 0, 0, 1000), (FittedSize{1, 1}));
  const FittedSize f = fit_image_to_geometry(g, 4000, 4000, 4);  // 1024-pixel target
  EXPECT_EQ(f, (FittedSize{32, 32}));
}

}  // namespace
}  // namespace quillet::runner::chat
