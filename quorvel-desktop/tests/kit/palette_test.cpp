/*
 * Pins the exact channel values of derived colours and checks the conversion to ImGui's colour
 * format and back. Colours are held premultiplied, so shading scales alpha together with red,
 * green and blue, while ImGui takes straight alpha. Comparisons go through `to_string`, which
 * makes a failure print the channels.
 */
#include "quorvel/desktop/kit/palette.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvel::desktop::kit {
namespace {

TEST(Palette, DerivedShadesHaveTheValuesOfTheLook) {
  struct Case {
    const char* name;
    Colour got;
    Colour want;
  };
  // Channels are rounded to the nearest integer: ACCENT (94, 224, 192, 255) × 0.14 is 13.16,
  // 31.36, 26.88 and 35.7, hence (13, 31, 27, 36).
  const Case cases[] = {
      {"ACCENT × 0.14", shade(ACCENT, TINT), {13, 31, 27, 36}},
      {"RED × 0.14", shade(RED, TINT), {34, 18, 19, 36}},
      {"ACCENT × 0.28", shade(ACCENT, SELECTION), {26, 63, 54, 71}},
      {"MUTED × 0.4", shade(MUTED, DISABLED_ICON), {61, 64, 72, 102}},
      {"RED × 0.5", shade(RED, HALF), {121, 63, 67, 128}},
      {"MUTED × 0.5", shade(MUTED, HALF), {76, 81, 90, 128}},
      {"ACCENT × 0.6", shade(ACCENT, HOVER_OUTLINE), {56, 134, 115, 153}},
      {"SURFACE × 0.6", shade(SURFACE, HOVER_OUTLINE), {20, 23, 30, 153}},
      {"MUTED × 0.75", shade(MUTED, DISABLED_LABEL), {114, 121, 134, 191}},
      {"SURFACE hovered", lighten(SURFACE), {60, 64, 75, 255}},
      {"ACCENT hovered", lighten(ACCENT), {113, 228, 200, 255}},
      {"halfway from BORDER to ACCENT", blend(BORDER, ACCENT, 0.5f), {68, 136, 127, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.got), to_string(c.want));
  }
}

TEST(Palette, ImGuiGetsStraightAlphaAndGivesThePremultipliedColourBack) {
  // ACCENT × 0.14 = (13, 31, 27, 36) is (92, 220, 191) at alpha 36 when not premultiplied.
  const ImU32 tint = to_imgui(shade(ACCENT, TINT));
  EXPECT_EQ(tint, IM_COL32(92, 220, 191, 36));
  EXPECT_EQ(to_imgui(ACCENT), IM_COL32(94, 224, 192, 255));
  // Alpha 0 leaves nothing to divide by, so it has to map to plain zero.
  EXPECT_EQ(to_imgui(TRANSPARENT), IM_COL32(0, 0, 0, 0));
  for (float k :
       {TINT, AVATAR_FILL, SELECTION, DISABLED_ICON, HALF, HOVER_OUTLINE, DISABLED_LABEL}) {
    for (Colour colour : {ACCENT, RED, MUTED, SURFACE, GREEN, AMBER, TEXT, ON_ACCENT}) {
      SCOPED_TRACE(fmt::format("{} × {}", to_string(colour), k));
      // The round trip is exact because a rounding error of half a step in the straight channel
      // shrinks by alpha / 255 on the way back.
      EXPECT_EQ(to_string(from_imgui(to_imgui(shade(colour, k)))), to_string(shade(colour, k)));
    }
  }
}

} // namespace
} // namespace quorvel::desktop::kit
