/*
 * Checks how a lifetime in seconds is shown and edited as whole days, and how the card turns a
 * submitted text into a settings change. One section lives through all frames of the card test, so
 * its edit buffer and error carry over from one step to the next.
 */
#include "quorvel/desktop/access_lifetime/access_lifetime.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(AccessLifetime, AccessLifetimesShowWholeDays) {
  EXPECT_EQ(access_days_text(0), "0");
  // Days are rounded down: 86399 is one second short of a day and gives 0, while 2592000 / 86400
  // gives 30.
  EXPECT_EQ(access_days_text(86399), "0");
  EXPECT_EQ(access_days_text(172800), "2");
  EXPECT_EQ(access_days_text(2592000), "30");
  // No buffer is needed while the text, without blanks, equals the shown days. An emptied field
  // differs from them and is kept as an edit.
  EXPECT_EQ(access_days_edit_buffer(" 2 ", "2"), std::nullopt);
  EXPECT_EQ(access_days_edit_buffer("2", "2"), std::nullopt);
  EXPECT_EQ(access_days_edit_buffer("20", "2"), "20");
  EXPECT_EQ(access_days_edit_buffer("", "2"), "");
}

TEST(AccessLifetime, TheLifetimeCardChangesOnlyTheAgeOnASubmitAndShowsARefusalAsASentence) {
  HeadlessUi ui;
  AccessLifetimeSection section;
  std::vector<proto::SettingsChange> changes;
  std::string typed;
  bool submit = false;
  std::string shown_days;
  auto page = [&] {
    // The second callback plays the input field: it notes the days it was handed, puts in the
    // typed text if there is one, and reports whether it was submitted.
    show_access_lifetime_card_body(
        [] { ImGui::TextUnformatted("How long access lasts"); }, 172800, section,
        [&](std::string& text, std::string_view days, bool& submitted) {
          shown_days = std::string(days);
          if (!typed.empty()) {
            text = typed;
          }
          submitted = submit;
        },
        [&](const proto::SettingsChange& change) { changes.push_back(change); });
  };
  ui.frame(page);
  EXPECT_EQ(shown_days, "2");
  EXPECT_FALSE(section.edit_buffer);

  // The shown days typed back with blanks: no buffer, and nothing starts without a submit.
  typed = " 2 ";
  ui.frame(page);
  EXPECT_FALSE(section.edit_buffer);
  EXPECT_TRUE(changes.empty());

  typed = "two";
  submit = true;
  ui.frame(page);
  // A text that is no number sends no change and stays in the buffer to be corrected.
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(section.error, "enter a number of days");
  EXPECT_EQ(section.edit_buffer, "two");
  EXPECT_EQ(ui.find_text("Enter a number of days.")->colour, kit::RED);
  // A dialog of the section shows the error instead.
  section.dialog_open = true;
  submit = false;
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Enter a number of days."));

  typed = "30";
  submit = true;
  ui.frame(page);
  ASSERT_EQ(changes.size(), 1u);
  // Comparing the whole change shows that no field but the age is set: 30 * 86400 is 2592000.
  proto::SettingsChange want;
  want.max_device_age_secs = 2592000;
  EXPECT_EQ(changes[0], want);
}

} // namespace
} // namespace quorvel::desktop
