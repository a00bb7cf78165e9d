#include "quorvel/desktop/kit/settings_rows.h"

#include "quorvel/desktop/kit/release_notes.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(SettingsRows, AccessLifetimesShowWholeDays) {
  EXPECT_EQ(access_days_text(0), "0");
  EXPECT_EQ(access_days_text(86399), "0");
  EXPECT_EQ(access_days_text(172800), "2");
  EXPECT_EQ(access_days_text(2592000), "30");
  EXPECT_EQ(access_days_edit_buffer(" 2 ", "2"), std::nullopt);
  EXPECT_EQ(access_days_edit_buffer("2", "2"), std::nullopt);
  EXPECT_EQ(access_days_edit_buffer("20", "2"), "20");
  EXPECT_EQ(access_days_edit_buffer("", "2"), "");
}

TEST(SettingsRows, DaysAreReadAsWholeNumbersOfSeconds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> secs;
    const char* refusal;
  };
  const Case cases[] = {
      {"30", 2592000, ""},
      {" +2 ", 172800, ""},
      {"0", 0, ""},
      {"", std::nullopt, "enter a number of days"},
      {"+", std::nullopt, "enter a number of days"},
      {"-3", std::nullopt, "enter a number of days"},
      {"two", std::nullopt, "enter a number of days"},
      {"1 2", std::nullopt, "enter a number of days"},
      {"18446744073709551616", std::nullopt, "enter a number of days"},
      {"213503982334602", std::nullopt, "that is too long"},
      {"213503982334601", 213503982334601ull * 86400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto secs = parse_days_text(c.text);
    if (c.secs) {
      ASSERT_TRUE(secs);
      EXPECT_EQ(*secs, *c.secs);
    } else {
      ASSERT_FALSE(secs);
      EXPECT_EQ(secs.error().chain_text(), c.refusal);
    }
  }
}

TEST(SettingsRows, TheLifetimeCardChangesOnlyTheAgeOnASubmitAndShowsARefusalAsASentence) {
  HeadlessUi ui;
  AccessLifetimeSection section;
  std::vector<proto::SettingsChange> changes;
  std::string typed;
  bool submit = false;
  std::string shown_days;
  auto page = [&] {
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
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(section.error, "enter a number of days");
  EXPECT_EQ(section.edit_buffer, "two");
  EXPECT_EQ(ui.find_text("Enter a number of days.")->colour, RED);
  // A dialog of the section shows the error instead.
  section.dialog_open = true;
  submit = false;
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Enter a number of days."));

  typed = "30";
  submit = true;
  ui.frame(page);
  ASSERT_EQ(changes.size(), 1u);
  proto::SettingsChange want;
  want.max_device_age_secs = 2592000;
  EXPECT_EQ(changes[0], want);
}

TEST(SettingsRows, TheChannelCardShowsTheLastFailureAsASentence) {
  HeadlessUi ui;
  bool picker = false;
  ui.frame([&] {
    show_update_channel_card_body([] {}, [&] { picker = true; },
                                  std::string("the control plane does not answer"));
  });
  EXPECT_TRUE(picker);
  EXPECT_EQ(ui.find_text("The control plane does not answer.")->colour, RED);
}

TEST(SettingsRows, EachRowHasADividerAboveAndRemovesOnlyFromItsButton) {
  HeadlessUi ui;
  bool removed_first = false;
  bool removed_second = false;
  auto page = [&] {
    removed_first =
        add_page_row("ads.example.com", "Added to names without a dot", Badge{"Blocked", AMBER});
    removed_second = add_page_row("tracker.example.net", "");
  };
  ui.frame(page);
  // One divider per row, the first row's too.
  const auto dividers = ui.vertices_in(DIVIDER);
  std::vector<float> tops;
  for (const ImDrawVert& v : dividers) {
    if (std::find(tops.begin(), tops.end(), v.pos.y) == tops.end()) {
      tops.push_back(v.pos.y);
    }
  }
  EXPECT_EQ(tops.size(), 4u); // top and bottom edge of each 1-point line
  ASSERT_TRUE(ui.find_text("Blocked"));
  EXPECT_TRUE(ui.find_text("Added to names without a dot"));

  // A click on the text does nothing.
  auto text = ui.find_text("ads.example.com");
  ASSERT_TRUE(text);
  ui.click({text->min.x + 3, text->min.y + 3}, page);
  EXPECT_FALSE(removed_first);
  // The remove button sits at the right edge of the row.
  ImGui::SetCurrentContext(ui.context());
  const float right = 800 - ImGui::GetStyle().WindowPadding.x;
  ui.click({right - 14, text->min.y + 6}, page);
  EXPECT_TRUE(removed_first);
  EXPECT_FALSE(removed_second);
}

TEST(SettingsRows, ADisabledSwitchRowIgnoresClicks) {
  HeadlessUi ui;
  Response row;
  auto page = [&] {
    row = show_enabled_switch_row(false, "Allow exits", "", true);
  };
  ui.frame(page);
  ui.click({row.min.x + 10, row.min.y + 10}, page);
  EXPECT_FALSE(row.clicked);
}

TEST(ReleaseNotes, SectionsTakeTheirColourByTheirExactName) {
  EXPECT_EQ(release_section_colour("New"), ACCENT);
  EXPECT_EQ(release_section_colour("Fixed"), GREEN);
  EXPECT_EQ(release_section_colour("new"), TEXT);
  EXPECT_EQ(release_section_colour("Changed"), TEXT);
  HeadlessUi ui;
  ui.frame([] {
    show_release_notes({"Quorvel 2.4", {{"New", {"Ports open from the app"}}, {"Fixed", {}}}});
  });
  EXPECT_EQ(to_string(ui.find_text("New")->colour), to_string(ACCENT));
  EXPECT_EQ(to_string(ui.find_text("Fixed")->colour), to_string(GREEN));
  EXPECT_EQ(to_string(ui.find_text("Ports open from the app")->colour), to_string(MUTED));
  EXPECT_EQ(to_string(ui.find_text("\u2022")->colour), to_string(ACCENT));
}

} // namespace
} // namespace quorvel::desktop::kit
