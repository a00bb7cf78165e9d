#include "quorvel/desktop/kit/dialog_pieces.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(OfferButtons, ApproveNeedsRulesSignedByAdminsAndNeitherWorksWhileADecisionRuns) {
  struct Case {
    const char* name;
    bool running;
    bool admins_sign;
    OfferDecision approve_click;
    OfferDecision refuse_click;
  };
  const Case cases[] = {
      {"free, signed by admins", false, true, OfferDecision::Approve, OfferDecision::Refuse},
      {"free, decided by the server", false, false, OfferDecision::None, OfferDecision::Refuse},
      {"a decision runs", true, true, OfferDecision::None, OfferDecision::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    OfferDecision decision = OfferDecision::None;
    auto page = [&] {
      decision = show_offer_buttons(c.running, c.admins_sign);
    };
    ui.frame(page);
    auto approve = ui.find_text("Approve");
    auto refuse = ui.find_text("Refuse");
    ASSERT_TRUE(approve && refuse);
    ui.click({approve->min.x + 2, approve->min.y + 2}, page);
    EXPECT_EQ(decision, c.approve_click);
    ui.click({refuse->min.x + 2, refuse->min.y + 2}, page);
    EXPECT_EQ(decision, c.refuse_click);
  }
}

TEST(ScreenCard, ShowsASpinnerWhileBusyElseTheWarningAndItsButtons) {
  HeadlessUi ui;
  bool busy = true;
  ScreenCardAction action = ScreenCardAction::None;
  auto page = [&] {
    action = show_screen_connect_card(500, busy, "Reaching build-server…",
                                      std::string("It has been offline for a day."));
  };
  auto built = ui.frame(page);
  EXPECT_TRUE(built.requests.repaint_now);
  EXPECT_FALSE(ui.find_text("Try again"));
  EXPECT_TRUE(ui.find_text("It has been offline for a day."));
  busy = false;
  built = ui.frame(page);
  EXPECT_FALSE(built.requests.repaint_now);
  EXPECT_FALSE(ui.vertices_in(RED).empty());
  auto close = ui.find_text("Close");
  ASSERT_TRUE(close);
  ui.click({close->min.x + 2, close->min.y + 2}, page);
  EXPECT_EQ(action, ScreenCardAction::Close);
}

TEST(ReleaseColumns, AReleasePastTheListShowsAnEmptyColumn) {
  HeadlessUi ui;
  const std::vector<ReleaseNotes> releases = {{"Quorvel 2.4", {}}, {"Quorvel 2.3", {}}};
  std::size_t chosen = 1;
  auto page = [&] {
    show_release_notes_columns(300, chosen, releases, [] {});
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Quorvel 2.3"));
  chosen = 2;
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());
}

TEST(HelpColumns, EachTopicKeepsItsOwnScrollPosition) {
  HeadlessUi ui;
  int topic = 0;
  auto page = [&] {
    show_help_columns(
        200, topic, [] {},
        [] {
          for (int i = 0; i < 100; ++i) {
            ImGui::Text("line %d", i);
          }
        });
  };
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  auto find = [](const char* part) {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).find(part) != std::string_view::npos) {
        return window;
      }
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  ImGuiWindow* first = find("help-text-0");
  ASSERT_NE(first, nullptr);
  ImGui::SetScrollY(first, 300);
  ui.frame(page);
  topic = 1;
  ui.frame(page);
  ImGuiWindow* second = find("help-text-1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Scroll.y, 0);
  EXPECT_EQ(first->Scroll.y, 300);
}

} // namespace
} // namespace quorvel::desktop::kit
