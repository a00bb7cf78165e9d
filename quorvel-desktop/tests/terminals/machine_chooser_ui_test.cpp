#include "quorvel/desktop/terminals/machine_chooser.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

proto::Device online_shell(std::string name, std::vector<std::string> tags = {}) {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.online = true;
  device.access = "shell";
  device.tags = std::move(tags);
  return device;
}

// The chooser alone on a page, with the last machine it handed back.
struct Chooser {
  testing::HeadlessUi ui{ImVec2(800, 600)};
  SessionState session;
  MachineChooser chooser;
  ChooserForm form = ChooserForm::Plain;
  std::optional<ChosenMachine> chosen;
  std::function<void()> page = [this] {
    if (std::optional<ChosenMachine> choice =
            show_machine_chooser(chooser, session, form, CHOOSER_CARD_WIDTH)) {
      chosen = std::move(choice);
    }
  };

  explicit Chooser(std::vector<proto::Device> devices) {
    session.devices = SharedList<proto::Device>(std::move(devices));
    ui.use_app_style();
    ui.frame(page);
    ui.frame(page);
  }
  void tap(ImGuiKey_ key) { ui.tap_key(key, page); }
  // Ctrl held from the next frame on.
  void hold_ctrl(bool down) {
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().KeyCtrl = down;
  }
  // The middle of a row, found by its machine's name.
  ImVec2 row_of(const std::string& name) {
    const auto text = ui.find_text(name);
    EXPECT_TRUE(text) << name;
    return text ? ImVec2(text->max.x + 20, (text->min.y + text->max.y) / 2) : ImVec2();
  }
  // The row's right edge: the name starts 30 points into it.
  float row_right(const std::string& name) {
    const auto text = ui.find_text(name);
    return text ? text->min.x - 30 + CHOOSER_CARD_WIDTH : 0;
  }
  void click(ImVec2 at) {
    ui.move_mouse(ImVec2(at.x - 3, at.y));
    ui.frame(page);
    ui.click(at, page);
  }
};

TEST(MachineChooser, ArrowsMoveTheHighlightWithinTheRowsAndEnterOpensIt) {
  const std::vector<proto::Device> machines{online_shell("alpha"), online_shell("beta"),
                                            online_shell("gamma")};
  struct Case {
    const char* name;
    ChooserForm form;
    bool ctrl_enter;
    std::optional<OpenPlace> place;
  };
  const Case cases[] = {
      {"Enter in the plain form", ChooserForm::Plain, false, OpenPlace::NewTab},
      {"Ctrl+Enter in the plain form", ChooserForm::Plain, true, std::nullopt},
      {"Enter in the tab form", ChooserForm::Tab, false, OpenPlace::NewTab},
      {"Ctrl+Enter in the tab form", ChooserForm::Tab, true, OpenPlace::Right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chooser ui(machines);
    ui.form = c.form;
    for (int i = 0; i < 5; ++i) {
      ui.tap(ImGuiKey_DownArrow);
    }
    EXPECT_EQ(ui.chooser.selected, 2u) << "past the last row the highlight stays on it";
    ui.tap(ImGuiKey_UpArrow);
    EXPECT_EQ(ui.chooser.selected, 1u);
    ui.hold_ctrl(c.ctrl_enter);
    ui.tap(ImGuiKey_Enter);
    if (c.place) {
      EXPECT_EQ(ui.chosen, (ChosenMachine{"beta", machines[1].id, *c.place}));
    } else {
      EXPECT_FALSE(ui.chosen);
    }
  }
  {
    SCOPED_TRACE("typing into the filter");
    Chooser ui(machines);
    ui.tap(ImGuiKey_DownArrow);
    ui.tap(ImGuiKey_DownArrow);
    ui.chooser.focus = true;
    ui.ui.frame(ui.page);
    EXPECT_FALSE(ui.chooser.focus) << "the focus is asked for once";
    ui.ui.frame(ui.page);
    ImGui::SetCurrentContext(ui.ui.context());
    ImGui::GetIO().AddInputCharacter('a');
    ui.ui.frame(ui.page);
    ui.ui.frame(ui.page);
    EXPECT_EQ(ui.chooser.filter, "a");
    EXPECT_EQ(ui.chooser.selected, 0u) << "a changed filter starts at the first row again";
  }
  Chooser none({});
  none.tap(ImGuiKey_Enter);
  EXPECT_FALSE(none.chosen) << "Enter with no row";
}

TEST(MachineChooser, ClicksOpenATabOrInTheTabFormNextToTheCurrentPane) {
  const std::vector<proto::Device> machines{online_shell("alpha"), online_shell("beta")};
  struct Case {
    const char* name;
    ChooserForm form;
    bool ctrl;
    // From the row's right edge; 0 clicks beside the name.
    float from_right;
    OpenPlace place;
  };
  const Case cases[] = {
      {"a click in the plain form", ChooserForm::Plain, false, 0, OpenPlace::NewTab},
      {"Ctrl+click in the plain form", ChooserForm::Plain, true, 0, OpenPlace::NewTab},
      {"a click in the tab form", ChooserForm::Tab, false, 0, OpenPlace::NewTab},
      {"Ctrl+click in the tab form", ChooserForm::Tab, true, 0, OpenPlace::Right},
      {"the button below", ChooserForm::Tab, false, 20, OpenPlace::Below},
      {"the button to the right", ChooserForm::Tab, false, 48, OpenPlace::Right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chooser ui(machines);
    ui.form = c.form;
    ui.hold_ctrl(c.ctrl);
    ImVec2 at = ui.row_of("beta");
    if (c.from_right > 0) {
      at.x = ui.row_right("beta") - c.from_right;
    }
    ui.click(at);
    EXPECT_EQ(ui.chosen, (ChosenMachine{"beta", machines[1].id, c.place}));
    EXPECT_EQ(ui.chooser.selected, 1u) << "the pointer moved onto the row";
  }
}

TEST(MachineChooser, RowsShowTheirTagsWhereTheNameLeavesRoomAndTheListSaysWhyItIsEmpty) {
  {
    Chooser ui(
        {online_shell("db", {"prod", "eu"}), online_shell(std::string(60, 'w'), {"hidden-tag"})});
    EXPECT_TRUE(ui.ui.find_text("prod, eu"));
    EXPECT_FALSE(ui.ui.find_text("hidden-tag"));
    bool cut = false;
    for (const auto& text : ui.ui.texts()) {
      cut = cut || (text.text.starts_with("www") && text.text.ends_with("…"));
    }
    EXPECT_TRUE(cut) << "the long name is cut to the row";
    EXPECT_FALSE(ui.ui.find_text(std::string(CHOOSER_TAB_HINT)));
    ui.form = ChooserForm::Tab;
    ui.ui.frame(ui.page);
    EXPECT_TRUE(ui.ui.find_text("Enter opens a tab, Ctrl+Enter splits the current pane"));
  }
  {
    Chooser ui({});
    EXPECT_TRUE(ui.ui.find_text("No machine is online that you may open a shell on."));
    ui.chooser.filter = " db ";
    ui.ui.frame(ui.page);
    EXPECT_TRUE(ui.ui.find_text("No online machine matches."));
  }
}

TEST(MachineChooser, TheCardAndThePopupStoreTheChoiceInTheirSlot) {
  const std::vector<proto::Device> machines{online_shell("alpha")};
  for (const bool popup : {false, true}) {
    SCOPED_TRACE(popup ? "popup" : "card");
    testing::HeadlessUi ui;
    ui.use_app_style();
    SessionState session;
    session.devices = SharedList<proto::Device>(machines);
    MachineChooser chooser{.filter = "", .selected = 0, .focus = true};
    std::optional<ChosenMachine> slot;
    const auto page = [&] {
      if (popup) {
        show_chooser_popup(chooser, session, slot);
      } else {
        show_chooser_card(chooser, session, slot);
      }
    };
    ui.frame(page);
    EXPECT_FALSE(chooser.focus) << "the focus is asked for once";
    ui.tap_key(ImGuiKey_Enter, page);
    EXPECT_EQ(slot, (ChosenMachine{"alpha", machines[0].id, OpenPlace::NewTab}));
  }
}

} // namespace
} // namespace quorvel::desktop
