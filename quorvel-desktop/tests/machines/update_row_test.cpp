/*
 * Checks a machine's update row first as plain strings and then as drawn text. The functions for
 * the title, the versions line and the progress line are called directly on hand-built rows and
 * compared with tables of expected values. The last test draws a whole row in a headless UI and
 * reads back what was painted: colours, vertical order and behaviour in columns too narrow for the
 * text. The rows start from one shared helper, and each case changes just the fields it is about.
 */
#include "quorvel/desktop/machines/update_row.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace quorvel::desktop::update_row_test {
namespace {

// Status, percent and restart_expected are not named here, so they keep the defaults of
// UpdateRowInfo; a test that depends on them has to set them. The name matters too: the later
// tests put "build-box" in the set of asked devices.
UpdateRowInfo machine(std::string os, std::optional<std::string> newest = std::nullopt) {
  return UpdateRowInfo{.name = "build-box",
                       .this_app = false,
                       .is_app = false,
                       .os = std::move(os),
                       .third = std::nullopt,
                       .version = "0.5.0",
                       .newest = std::move(newest)};
}

TEST(UpdateRowText, TheFirstTwoLinesSayWhichDeviceAndWhichVersions) {
  UpdateRowInfo app = machine("");
  app.name = "ada-laptop";
  app.is_app = true;
  app.this_app = true;
  app.newest = "0.6.1";
  UpdateRowInfo mac = machine("macos", "0.6.1");
  mac.third = "arm64";
  UpdateRowInfo other = machine("haiku");
  other.third = "";
  struct Case {
    const char* name;
    UpdateRowInfo row;
    const char* title;
    const char* versions;
  };
  const Case cases[] = {
      {"a Windows machine, newest not known", machine("windows"), "build-box",
       "machine \u00b7 Windows \u00b7 has 0.5.0 \u00b7 newest unknown"},
      {"the app itself without a system word", app, "ada-laptop (this app)",
       "app \u00b7 has 0.5.0 \u00b7 newest 0.6.1"},
      {"a third word after the system", mac, "build-box",
       "machine \u00b7 macOS \u00b7 arm64 \u00b7 has 0.5.0 \u00b7 newest 0.6.1"},
      {"an unknown system word as it is, an empty third left out", other, "build-box",
       "machine \u00b7 haiku \u00b7 has 0.5.0 \u00b7 newest unknown"},
      {"linux", machine("linux"), "build-box",
       "machine \u00b7 Linux \u00b7 has 0.5.0 \u00b7 newest unknown"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(update_row_title(each.row), each.title);
    EXPECT_EQ(update_row_versions(each.row), each.versions);
  }
}

TEST(UpdateRowText, TheProgressLineFollowsTheStatus) {
  // Names of the devices that were asked to update. Together with restart_expected it decides the
  // restart line: status 255 gives text for "build-box" but nothing for "db", although both rows
  // expect a restart.
  const std::set<std::string> asked = {"build-box"};
  struct Case {
    const char* name;
    std::uint8_t status;
    std::uint8_t percent;
    bool restart_expected;
    const char* device;
    std::optional<std::string> text;
    // Set for the download alone, where 40 percent becomes 0.4. The unknown step carries 70
    // percent and still yields no progress at all, so a percentage by itself never brings up the
    // line.
    std::optional<float> fraction;
  };
  const Case cases[] = {
      {"looking", 2, 0, false, "build-box", "Looking for the new version", std::nullopt},
      {"downloading", 3, 40, false, "build-box", "Downloading 40%", 0.4f},
      {"installing", 5, 0, false, "build-box", "Installing", std::nullopt},
      {"restarting when asked and expected", 255, 0, true, "build-box",
       "Restarting with the new version", std::nullopt},
      {"restarting, not asked", 255, 0, true, "db", std::nullopt, std::nullopt},
      {"restarting, not expected", 255, 0, false, "build-box", std::nullopt, std::nullopt},
      {"idle", 0, 0, false, "build-box", std::nullopt, std::nullopt},
      {"a step this app does not know", 4, 70, false, "build-box", std::nullopt, std::nullopt},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    UpdateRowInfo row = machine("linux");
    row.name = each.device;
    row.status = each.status;
    row.percent = each.percent;
    row.restart_expected = each.restart_expected;
    const std::optional<UpdateRowProgress> progress = update_row_progress(row, asked);
    // This has to be an ASSERT: once both sides agree, a present progress guarantees that
    // each.text can be dereferenced below. A mismatch ends the whole test, so the cases after it
    // do not run.
    ASSERT_EQ(progress.has_value(), each.text.has_value());
    if (progress) {
      EXPECT_EQ(progress->text, *each.text);
      ASSERT_EQ(progress->fraction.has_value(), each.fraction.has_value());
      if (each.fraction) {
        EXPECT_FLOAT_EQ(*progress->fraction, *each.fraction);
      }
    }
  }
}

TEST(UpdateRowText, TheRowDrawsItsLinesTheNoteAndTheStatusInANarrowColumn) {
  testing::HeadlessUi ui({800, 600});
  UpdateRowInfo row = machine("windows");
  row.status = 3;
  row.percent = 40;
  ui.frame([&] {
    show_update_row_text(row, 420, "This machine restarts after the update.", {"build-box"});
  });
  const std::optional<testing::DrawnText> title = ui.find_text("build-box");
  const std::optional<testing::DrawnText> versions =
      ui.find_text("machine \u00b7 Windows \u00b7 has 0.5.0 \u00b7 newest unknown");
  const std::optional<testing::DrawnText> note =
      ui.find_text("This machine restarts after the update.");
  const std::optional<testing::DrawnText> status = ui.find_text("Downloading 40%");
  // The positions and colours below dereference all four results, so a missing text must stop the
  // test here.
  ASSERT_TRUE(title && versions && note && status);
  EXPECT_EQ(versions->colour, kit::MUTED);
  EXPECT_EQ(note->colour, kit::MUTED);
  // Y grows downwards, so each line must end strictly above the start of the next; touching or
  // overlapping lines fail.
  EXPECT_LT(title->max.y, versions->min.y);
  EXPECT_LT(versions->max.y, note->min.y);
  EXPECT_LT(note->max.y, status->min.y);

  // A column narrower than its texts cuts them to one line, and nothing goes negative.
  for (const float width : {60.0f, 0.0f, -30.0f}) {
    SCOPED_TRACE(width);
    ui.frame([&] { show_update_row_text(row, width, "", {}); });
    EXPECT_FALSE(ui.find_text("machine \u00b7 Windows \u00b7 has 0.5.0 \u00b7 newest unknown"));
    const std::optional<testing::DrawnText> name = ui.find_text("build-box");
    // Passes when the name is not drawn at all. When it is drawn, its width may exceed the column
    // by half a pixel at most: 60.5 for a width of 60, and 0.5 for both 0 and -30, because the
    // negative width is raised to zero first.
    EXPECT_FALSE(name && name->max.x - name->min.x > std::max(width, 0.0f) + 0.5f);
  }
}

} // namespace
} // namespace quorvel::desktop::update_row_test
