/*
 * Checks the dialog that turns the agent on, from its plain helper functions up to the drawn
 * window. The helpers find a ticket in pasted text, list the ways to join and judge where the
 * agent program lies. The dialog tests draw the body without a screen, click on texts and look at
 * the outcome. The form keeps its values from frame to frame, while the body returns an answer
 * only in the frame in which one is given.
 */
#include "quorvel/desktop/agent_page/agent_dialogs.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

// The ticket runs from the first "qvj" to the first character that is not a letter, digit, "-" or
// "_", and something must follow those three letters. In `join 'qvj-T0ken_x'` the closing quote
// ends it. In "qvj. qvj-later" the dot ends the run right after "qvj", so there is no ticket.
// "qvjX" shows that the dash is not required, and "QVJ-abc" that case counts.
TEST(PickTicket, TakesTheRunFromTheFirstQvj) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"qvj-abc_D9", "qvj-abc_D9"},
      {"sudo quorveld --system join 'qvj-T0ken_x'\n", "qvj-T0ken_x"},
      {"qvj-a", "qvj-a"},
      {"qvj", std::nullopt},
      {"qvj tail", std::nullopt},
      {"no ticket here", std::nullopt},
      {"QVJ-abc", std::nullopt},
      // Only the first "qvj" counts, even when a whole ticket follows it.
      {"qvj. qvj-later", std::nullopt},
      {"  \"qvjX\"", "qvjX"},
  };
  for (const auto& [text, ticket] : cases) {
    EXPECT_EQ(pick_ticket(text), ticket) << text;
  }
}

TEST(JoinChoices, OfferTheOldPlaceAndThisNetworkOnlyWhenThere) {
  using Choices = std::vector<JoinChoice>;
  EXPECT_EQ(offered_join_choices(false, false), Choices{JoinChoice::Ticket});
  // A ticket is on offer in all four combinations and comes last, with the old place first. The
  // extra parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(offered_join_choices(true, false),
            (Choices{JoinChoice::KeepPlace, JoinChoice::Ticket}));
  EXPECT_EQ(offered_join_choices(false, true),
            (Choices{JoinChoice::ThisNetwork, JoinChoice::Ticket}));
  EXPECT_EQ(offered_join_choices(true, true),
            (Choices{JoinChoice::KeepPlace, JoinChoice::ThisNetwork, JoinChoice::Ticket}));
}

// A plain comparison of text would take "/opt/quorvel-old" for a part of "/opt/quorvel" and
// "/usr/binary" for a part of "/usr/bin". The path with ".." begins with /usr/bin but leads to
// /home/ada, so it counts as outside, and so does a bare name without a folder.
TEST(InstallFolders, AreComparedByWholeComponents) {
  const std::pair<std::string, bool> cases[] = {
      {"/usr/bin/quorveld", false},
      {"/opt/quorvel/quorveld", false},
      {"/opt/quorvel/bin/quorveld", false},
      {"/opt/quorvel-old/quorveld", true},
      {"/usr/binary/quorveld", true},
      {"/home/ada/build/quorveld", true},
      {"/usr/bin/../../home/ada/quorveld", true},
      {"quorveld", true},
  };
  for (const auto& [program, outside] : cases) {
    EXPECT_EQ(is_outside_install_folders(program), outside) << program;
  }
}

// Holds what the dialog body takes and the last answer it gave, so that a test can change an input
// between frames.
struct AgentOnDialogUnderTest {
  HeadlessUi ui{ImVec2(800, 700)};
  AgentOnForm form;
  std::vector<JoinChoice> choices;
  std::filesystem::path program = "/usr/bin/quorveld";
  std::optional<std::string> network_name;
  std::variant<std::monostate, AgentOnChoice, DialogCancelled> outcome;

  void draw() {
    auto drawn = show_agent_on_dialog_body(form, choices, program, network_name);
    // Most frames bring no answer. Only a real one is stored, so a later frame without an answer
    // does not wipe out the result of a click.
    if (!std::holds_alternative<std::monostate>(drawn)) {
      outcome = drawn;
    }
  }
  void frame() {
    ui.frame([this] { draw(); });
  }
  bool click(const std::string& text) {
    return ui.click_text(text, [this] { draw(); });
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
};

TEST(AgentOnDialog, TurnsOnWithAPickedTicketOnlyOnceOneIsThere) {
  AgentOnDialogUnderTest dialog;
  dialog.choices = {JoinChoice::Ticket};
  dialog.form.join_choice = JoinChoice::Ticket;
  dialog.frame();
  EXPECT_TRUE(dialog.shows("Use a machine ticket"));
  EXPECT_FALSE(dialog.shows("Use the network it joined before"));
  EXPECT_TRUE(dialog.shows("Ticket, or the whole command"));
  EXPECT_TRUE(dialog.shows("The system then asks for your permission."));
  // Inside /usr/bin: no warning about where the program lies.
  EXPECT_FALSE(dialog.shows("Installing Quorvel with its package is safer."));

  // The click succeeds because the button's text is there to be clicked, yet no answer may come of
  // it while the ticket field is empty.
  ASSERT_TRUE(dialog.click("Turn on"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(dialog.outcome)) << "no ticket yet";

  // The whole command is pasted, and only "qvj-abc" may come out: the run starts at "qvj" and ends
  // at the line break.
  dialog.form.ticket_text = "quorveld --system join qvj-abc\n";
  ASSERT_TRUE(dialog.click("Turn on"));
  EXPECT_EQ(std::get<AgentOnChoice>(dialog.outcome), (AgentOnChoice{"qvj-abc", false}));
}

TEST(AgentOnDialog, OffersItsChoicesAndNamesTheNetworkAndAProgramOutsideTheInstall) {
  AgentOnDialogUnderTest dialog;
  dialog.choices = {JoinChoice::KeepPlace, JoinChoice::ThisNetwork, JoinChoice::Ticket};
  dialog.network_name = "home";
  dialog.program = "/home/ada/quorvel/quorveld";
  dialog.frame();
  EXPECT_TRUE(dialog.shows("Use the network it joined before"));
  EXPECT_TRUE(dialog.shows("Join home"));
  EXPECT_FALSE(dialog.shows("Ticket, or the whole command"));
  // A sentence can be painted in several pieces, so they are joined with spaces before the search.
  const std::string painted = [&] {
    std::string all;
    for (const testing::DrawnText& text : dialog.ui.texts()) {
      all += text.text + ' ';
    }
    return all;
  }();
  // The warning names the folder, so the file name "quorveld" is dropped from the program's path.
  EXPECT_NE(painted.find("from /home/ada/quorvel,"), std::string::npos) << painted;

  // Choosing a way to join changes only the form. The answer comes with "Turn on", and it then
  // carries no ticket but the flag for this network.
  ASSERT_TRUE(dialog.click("Join home"));
  EXPECT_EQ(dialog.form.join_choice, JoinChoice::ThisNetwork);
  ASSERT_TRUE(dialog.click("Turn on"));
  EXPECT_EQ(std::get<AgentOnChoice>(dialog.outcome), (AgentOnChoice{std::nullopt, true}));

  dialog.network_name.reset();
  // The shown texts are those of the last frame, so a new one is drawn before looking for the
  // wording used without a network name.
  dialog.frame();
  EXPECT_TRUE(dialog.shows("Join your network"));
  ASSERT_TRUE(dialog.click("Cancel"));
  // The outcome still held the earlier AgentOnChoice, so this also proves that Cancel gave an
  // answer of its own.
  EXPECT_TRUE(std::holds_alternative<DialogCancelled>(dialog.outcome));
}

} // namespace
} // namespace quorvel::desktop
