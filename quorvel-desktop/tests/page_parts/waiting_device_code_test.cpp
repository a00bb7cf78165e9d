/*
 * Checks the wording, colours and placing of the line that shows a waiting device's code, and that
 * the code depends on the id's first ten bytes alone. id_of() varies the head and the tail of an
 * id separately, and painted_code() picks the code out of the frame by its colour, so its text
 * need not be known beforehand.
 */
#include "quorvel/desktop/page_parts/waiting_device_code.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quorvel::desktop::waiting_device_code_test {
namespace {

using testing::HeadlessUi;

crypto::EndpointId id_of(std::uint8_t head, std::uint8_t tail) {
  crypto::EndpointId::Array bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Head 0x10 gives 0x10 to 0x19 for the first ten bytes; tail 0x00 then goes on with 0x0a at
    // index 10.
    bytes[i] = static_cast<std::uint8_t>(i < 10 ? head + i : tail + i);
  }
  return crypto::EndpointId(bytes);
}

// The code painted after the caption, found as the one ACCENT text.
std::optional<testing::DrawnText> painted_code(const HeadlessUi& ui) {
  for (const testing::DrawnText& text : ui.texts()) {
    if (text.colour == kit::ACCENT) {
      return text;
    }
  }
  return std::nullopt;
}

TEST(WaitingDeviceCode, TheCodeStandsSixPointsAfterTheCaptionAndOnlyTheFirstTenBytesCount) {
  HeadlessUi ui(ImVec2(800, 200));
  ui.frame([] { draw_waiting_device_code_line(id_of(0x10, 0x00)); });
  const auto caption = ui.find_text("It must show this code:");
  ASSERT_TRUE(caption);
  EXPECT_EQ(kit::to_string(caption->colour), kit::to_string(kit::MUTED));
  const auto code = painted_code(ui);
  ASSERT_TRUE(code);
  // Four groups of four and three dashes make 19. Ten bytes are 80 bits, which sixteen characters
  // hold at five bits each. Asserted first because the loop indexes up to 14.
  ASSERT_EQ(code->text.size(), 19u);
  for (const std::size_t dash : {4u, 9u, 14u}) {
    EXPECT_EQ(code->text[dash], '-') << code->text;
  }
  EXPECT_EQ(std::count(code->text.begin(), code->text.end(), '-'), 3);
  // On one line, the gap alone between them: the caption ends in its colon, not a space.
  EXPECT_NEAR(code->min.y, caption->min.y, 4);
  EXPECT_NEAR(code->min.x - caption->max.x, 6, 1.5);

  // Only the tail differs from the first id, so the text must stay the same. The id after it
  // raises the head by one, which changes each of the first ten bytes.
  ui.frame([] { draw_waiting_device_code_line(id_of(0x10, 0xA0)); });
  const auto same = painted_code(ui);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->text, code->text);
  ui.frame([] { draw_waiting_device_code_line(id_of(0x11, 0x00)); });
  const auto other = painted_code(ui);
  ASSERT_TRUE(other);
  EXPECT_NE(other->text, code->text);
}

TEST(WaitingDeviceCode, ANarrowCardTakesTheCodeToTheNextLineWhole) {
  HeadlessUi ui(ImVec2(800, 200));
  ImVec2 left;
  ui.frame([&] {
    ImGui::BeginChild("card", ImVec2(200, 120));
    // Taken inside the child before the line is drawn, so it includes the child's padding; the
    // wrapped code must start at this x again.
    left = ImGui::GetCursorScreenPos();
    draw_waiting_device_code_line(id_of(0x10, 0x00));
    ImGui::EndChild();
  });
  const auto caption = ui.find_text("It must show this code:");
  const auto code = painted_code(ui);
  ASSERT_TRUE(caption);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->text.size(), 19u);
  // Starting at the caption's foot, give or take a point, means a new line; the full 19 characters
  // above show that the code was not split.
  EXPECT_GE(code->min.y, caption->max.y - 1);
  EXPECT_NEAR(code->min.x, left.x, 1);
  EXPECT_LE(code->max.x, left.x + 200);
}

} // namespace
} // namespace quorvel::desktop::waiting_device_code_test
