/*
 * Tests the card on which a waiting device is approved or refused. The warning and the title are
 * checked as plain text for different viewers, and then the card is drawn in a headless window and
 * its buttons clicked. The page callbacks overwrite the choice in each frame, so it tells what the
 * last drawn frame answered and not what happened earlier.
 */
#include "quorvel/desktop/machines/join_request_card.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::desktop::join_request_card_test {
namespace {

using testing::HeadlessUi;

// An absent e-mail stands for a device that came in by an invitation. becomes_admin is set by the
// test that needs it.
JoinRequest request(std::optional<std::string> email, bool comes_back = false) {
  return {"ada-laptop", std::move(email), "4821-0937", comes_back, false};
}

TEST(JoinRequestCard, TheWarningNamesWhoMaySafelyApprove) {
  const JoinRequestViewer admin{true, "ada@example.com"};
  const JoinRequestViewer member{false, "ada@example.com"};
  struct Case {
    const char* name;
    JoinRequest request;
    JoinRequestViewer viewer;
    const char* want;
  };
  const Case cases[] = {
      {"on a member's device, whatever the e-mail", request("bob@example.com"), member,
       "Somebody signed in on it as you. It becomes a device of yours and gets your access, so "
       "approve it only if that was you."},
      {"a member's device with an invitation", request(std::nullopt), member,
       "Somebody signed in on it as you. It becomes a device of yours and gets your access, so "
       "approve it only if that was you."},
      {"an invitation that names nobody", request(std::nullopt), admin,
       "Someone used an invite on it. Approve it only if you know who that was."},
      {"the admin's own e-mail", request("ada@example.com"), admin,
       "Somebody signed in on it as you. Approve it only if that was you."},
      {"an e-mail that differs in case is someone else", request("Ada@example.com"), admin,
       "Ada@example.com signed in on it. Approve it only if you know that was really them."},
      {"another person", request("bob@example.com"), admin,
       "bob@example.com signed in on it. Approve it only if you know that was really them."},
      {"an admin whose own e-mail is not known",
       request("bob@example.com"),
       {true, std::nullopt},
       "bob@example.com signed in on it. Approve it only if you know that was really them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_request_warning(c.request, c.viewer), c.want);
  }
  EXPECT_EQ(join_request_title(request(std::nullopt)), "ada-laptop wants to join");
  EXPECT_EQ(join_request_title(request(std::nullopt, true)), "ada-laptop wants to come back");
}

TEST(JoinRequestCard, ADeviceThatComesBackIsOnlyApprovedAndTheAdminLineIsAmber) {
  HeadlessUi ui(ImVec2(700, 400));
  JoinRequest back = request("bob@example.com", true);
  back.becomes_admin = true;
  const JoinRequestViewer admin{true, "ada@example.com"};
  WaitingChoice choice = WaitingChoice::None;
  const auto page = [&] {
    choice = show_join_request_card(back, admin, false);
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("ada-laptop wants to come back"));
  // A device that comes back can be approved but not refused, so this button is missing and not
  // merely greyed.
  EXPECT_FALSE(ui.find_text("Refuse"));
  const auto warning = ui.find_text(
      "bob@example.com signed in on it. Approve it only if you know that was really them.");
  const auto admin_line =
      ui.find_text("It becomes an admin\u2019s device, which can change the whole network.");
  const auto code = ui.find_text("4821-0937");
  // The three results are read through pointers below, so the test must stop here if one of them
  // was not found.
  ASSERT_TRUE(warning && admin_line && code);
  EXPECT_EQ(kit::to_string(admin_line->colour), kit::to_string(kit::AMBER));
  // The admin line has to begin under the warning; the 1 lets the two overlap by less than a pixel
  // through rounding.
  EXPECT_GT(admin_line->min.y, warning->max.y - 1);
  EXPECT_EQ(kit::to_string(code->colour), kit::to_string(kit::ACCENT));
  ASSERT_TRUE(ui.click_text("Approve", page));
  EXPECT_EQ(choice, WaitingChoice::Approve);
}

TEST(JoinRequestCard, WhileTheAnswerRunsNeitherButtonAnswers) {
  HeadlessUi ui(ImVec2(700, 400));
  const JoinRequest fresh = request("bob@example.com");
  const JoinRequestViewer admin{true, "ada@example.com"};
  bool answering = false;
  WaitingChoice choice = WaitingChoice::None;
  const auto page = [&] {
    choice = show_join_request_card(fresh, admin, answering);
  };
  ui.frame(page);
  // Shows first that the button does answer, so that the None further down can only come from the
  // answering flag.
  ASSERT_TRUE(ui.click_text("Refuse", page));
  EXPECT_EQ(choice, WaitingChoice::Refuse);
  // The page holds this by reference, so the change takes effect with the next frame.
  answering = true;
  for (const char* button : {"Approve", "Refuse"}) {
    SCOPED_TRACE(button);
    // This frame sets the choice back to None, so the Refuse from the earlier click cannot be
    // taken for a new answer.
    ui.frame(page);
    // Whether the text could be clicked is left open; what counts is that the card reports no
    // choice.
    ui.click_text(button, page);
    EXPECT_EQ(choice, WaitingChoice::None);
  }
}

} // namespace
} // namespace quorvel::desktop::join_request_card_test
