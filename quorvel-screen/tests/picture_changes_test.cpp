#include "quorvel/screen/picture_changes.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorvel::screen {
namespace {

Picture filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, value)};
}

void set_pixel(Picture& picture, std::uint32_t x, std::uint32_t y, std::uint8_t value) {
  picture.pixels[(std::size_t{y} * picture.width + x) * 4] = value;
}

TEST(PictureChanges, BlocksPerSideRoundUp) {
  EXPECT_EQ(blocks_across(1920), 30u);
  EXPECT_EQ(blocks_across(2561), 41u);
  EXPECT_EQ(blocks_across(64), 1u);
  EXPECT_EQ(blocks_across(1), 1u);
}

TEST(PictureChanges, FirstPictureIsWholeInBandsOfFourBlockRows) {
  KeptPicture kept;
  // 4 block columns (the last 8 pixels wide), 5 block rows (the last 44 pixels tall).
  auto rectangles = kept.take_changes(filled(200, 300, 1), 60);
  const std::vector<Rectangle> want{{0, 0, 200, 256}, {0, 256, 200, 44}};
  EXPECT_EQ(rectangles, want);
  EXPECT_EQ(kept.block_count(), 20u);
  for (std::size_t i = 0; i < kept.block_count(); ++i) {
    EXPECT_EQ(kept.block_quality(i), 60);
  }
  // The same picture again changes nothing; one of another size is whole again.
  EXPECT_TRUE(kept.take_changes(filled(200, 300, 1), 60).empty());
  EXPECT_EQ(kept.take_changes(filled(64, 64, 1), 60), (std::vector<Rectangle>{{0, 0, 64, 64}}));
}

TEST(PictureChanges, ChangedBlocksBecomeRectangles) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;
    std::vector<Rectangle> want;
  };
  const Case cases[] = {
      {"one pixel, one block", {{70, 130}}, {{64, 128, 64, 64}}},
      {"a run of blocks in one row", {{0, 0}, {64, 0}, {130, 10}}, {{0, 0, 192, 64}}},
      {"the clipped last column", {{199, 299}}, {{192, 256, 8, 44}}},
      {"blocks above each other join", {{0, 64}, {0, 128}, {0, 192}}, {{0, 64, 64, 192}}},
      {"but not across the fourth row of blocks",
       {{0, 192}, {0, 256}},
       {{0, 192, 64, 64}, {0, 256, 64, 44}}},
      {"runs of other widths stay apart",
       {{0, 0}, {64, 0}, {0, 64}},
       {{0, 0, 128, 64}, {0, 64, 64, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptPicture kept;
    Picture picture = filled(200, 300, 1);
    (void)kept.take_changes(picture, 70);
    for (auto [x, y] : c.pixels) {
      set_pixel(picture, x, y, 9);
    }
    EXPECT_EQ(kept.take_changes(picture, 50), c.want);
    // The kept picture now is the new one, and only the changed blocks took the quality.
    EXPECT_EQ(kept.picture().pixels, picture.pixels);
    int lowered = 0;
    for (std::size_t i = 0; i < kept.block_count(); ++i) {
      lowered += kept.block_quality(i) == 50 ? 1 : 0;
    }
    int blocks = 0;
    for (const Rectangle& r : c.want) {
      blocks += static_cast<int>(blocks_across(r.width) * blocks_across(r.height));
    }
    EXPECT_EQ(lowered, blocks);
  }
}

TEST(PictureChanges, StillScreenIsRefinedAQuarterAtATimeThenNoMore) {
  KeptPicture kept;
  // 8 blocks: a budget of (8 + 3) / 4 = 2 a round.
  (void)kept.take_changes(filled(256, 128, 1), 60);
  const std::vector<std::vector<Rectangle>> rounds{
      {{0, 0, 128, 64}}, {{128, 0, 128, 64}}, {{0, 64, 128, 64}}, {{128, 64, 128, 64}}};
  for (const auto& want : rounds) {
    EXPECT_EQ(kept.take_refinement(2), want);
  }
  for (std::size_t i = 0; i < kept.block_count(); ++i) {
    EXPECT_EQ(kept.block_quality(i), REFINED_QUALITY);
  }
  EXPECT_TRUE(kept.take_refinement(2).empty());
  // A picture sent at high quality needs no refinement.
  KeptPicture sharp;
  (void)sharp.take_changes(filled(64, 64, 1), REFINED_QUALITY);
  EXPECT_TRUE(sharp.take_refinement(1).empty());
  KeptPicture nothing;
  EXPECT_TRUE(nothing.take_refinement(4).empty());
}

} // namespace
} // namespace quorvel::screen
