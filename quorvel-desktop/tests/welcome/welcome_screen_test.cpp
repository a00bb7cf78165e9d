/*
 * Tests the welcome screen by drawing it headless and comparing what it asks for. Each frame is
 * drawn from two states that the tests set by hand: WelcomeState with the form's fields and
 * choices, and SessionState with the phase and this device. What the frames return is gathered in
 * the fixture's asked, and no command is carried out, so a click never changes the session. The
 * last test covers the next step, in which apply_welcome_asked posts the commands, copies a text
 * and opens an address.
 */
#include "quorvel/desktop/welcome/welcome_screen.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/sign_in/sign_in.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

// A fixed id is enough, as no expectation depends on its bytes.
crypto::EndpointId own_id() {
  crypto::EndpointId::Array bytes{};
  bytes.fill(3);
  return crypto::EndpointId(bytes);
}

struct WelcomeScreenTest : ::testing::Test {
  HeadlessUi ui{{1000, 900}};
  WelcomeState welcome;
  SessionState session;
  WelcomeAsked asked;
  std::function<void()> page = [this] {
    WelcomeAsked now = draw_welcome_screen(welcome, {session, own_id()});
    // What the click's frames asked, together.
    for (AppCommand& each : now.commands) {
      asked.commands.push_back(std::move(each));
    }
    // A frame without an address must not wipe out the one an earlier frame asked for.
    if (now.open_address) {
      asked.open_address = now.open_address;
    }
  };

  // The first frame is there to find where the text is drawn now, and the click then goes to the
  // middle of its rectangle. A missing text ends only this helper: the failure is recorded, but
  // the calling test runs on.
  void click(const std::string& text) {
    ui.frame(page);
    const auto drawn = ui.find_text(text);
    ASSERT_TRUE(drawn) << text;
    ui.click(ImVec2((drawn->min.x + drawn->max.x) / 2, (drawn->min.y + drawn->max.y) / 2), page);
  }
  // Draws a frame before looking, so changes made to the states since the last one are taken into
  // account.
  bool shows(const std::string& text) {
    ui.frame(page);
    return ui.find_text(text).has_value();
  }
};

TEST_F(WelcomeScreenTest, TheFormsPostOnlyWhatCanBeUsed) {
  struct Case {
    SessionPhase phase;
    bool email_sign_in;
    // A pointer to member lets one table fill the e-mail, code and ticket fields alike.
    std::string WelcomeState::* field;
    std::string typed;
    std::string button;
    std::optional<AppCommand> posted;
  };
  const SessionPhase not_in_network{SessionPhase::NotInNetwork{}};
  const SessionPhase code_sent{SessionPhase::EmailCode{"ann@example.com", std::nullopt}};
  // An address is trimmed and needs an @, so "@" alone passes and "ann" does not. A code needs
  // eight digits: spaces and dashes are not counted, but are posted as typed, while seven or nine
  // digits post nothing. A ticket must hold more than spaces and is posted untrimmed.
  const Case cases[] = {
      {not_in_network, true, &WelcomeState::email, "  ann@example.com ", "Email me a code",
       command::EmailSignIn{"ann@example.com"}},
      {not_in_network, true, &WelcomeState::email, "@", "Email me a code",
       command::EmailSignIn{"@"}},
      {not_in_network, true, &WelcomeState::email, "ann", "Email me a code", std::nullopt},
      {code_sent, true, &WelcomeState::code, "12345678", "Sign in", command::EmailCode{"12345678"}},
      {code_sent, true, &WelcomeState::code, "1234 5678", "Sign in",
       command::EmailCode{"1234 5678"}},
      {code_sent, true, &WelcomeState::code, "12 34-56 78", "Sign in",
       command::EmailCode{"12 34-56 78"}},
      {code_sent, true, &WelcomeState::code, "1234567", "Sign in", std::nullopt},
      {code_sent, true, &WelcomeState::code, "123456789", "Sign in", std::nullopt},
      {not_in_network, false, &WelcomeState::ticket, "   ", "Join network", std::nullopt},
      {not_in_network, false, &WelcomeState::ticket, " qvj1abc ", "Join network",
       command::JoinWithTicket{" qvj1abc "}},
  };
  for (const Case& each : cases) {
    session.phase = each.phase;
    // Both states are reset in each round, because asked gathers over frames and a command left
    // from the previous case would be counted for this one.
    welcome = WelcomeState{};
    welcome.email_sign_in = each.email_sign_in;
    welcome.*each.field = each.typed;
    asked = {};
    click(each.button);
    if (each.posted) {
      EXPECT_EQ(asked.commands, AppCommands{*each.posted}) << each.typed;
    } else {
      EXPECT_TRUE(asked.commands.empty()) << each.typed;
    }
  }
  // A sent ticket stays in its field, for another try after a failure.
  EXPECT_EQ(welcome.ticket, " qvj1abc ");
}

TEST_F(WelcomeScreenTest, TypingAndEnterSendTheAddress) {
  welcome.email_sign_in = true;
  ui.frame(page);
  // The e-mail field took the keyboard focus on its first frame.
  EXPECT_EQ(welcome.focus, 0);
  ui.frame(page);
  // ImGui works on one current context, so the one of this UI has to be selected before input is
  // added to its queue.
  ImGui::SetCurrentContext(ui.context());
  ImGui::GetIO().AddInputCharactersUTF8("ann@example.com ");
  ui.frame(page);
  EXPECT_EQ(welcome.email, "ann@example.com ");
  // Press and release get a frame each, so that ImGui sees a complete key stroke. The field keeps
  // the typed space at the end, while the posted address is trimmed.
  ui.press_key(ImGuiKey_Enter, true);
  ui.frame(page);
  ui.press_key(ImGuiKey_Enter, false);
  ui.frame(page);
  EXPECT_EQ(asked.commands, AppCommands{command::EmailSignIn{"ann@example.com"}});
}

TEST_F(WelcomeScreenTest, EachPhaseShowsItsCardAndFooter) {
  struct Case {
    const char* what;
    // Receives the fixture as an argument, so the lambdas in the table need no capture and can
    // change both states.
    std::function<void(WelcomeScreenTest&)> set;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"joining",
       [](WelcomeScreenTest& t) { t.session.phase.value = SessionPhase::Joining{}; },
       {"One moment\u2026"},
       {"Start over", "Continue without a network", "Leave this network"}},
      {"a code to type in the browser",
       [](WelcomeScreenTest& t) {
         t.session.phase.value = SessionPhase::SignInPrompt{"https://login.example/a", "WXYZ-1234"};
       },
       {"Sign in to join", "WXYZ-1234", "Open the sign-in page", "Waiting for you", "Start over"},
       {"Open the page again"}},
      {"the organisation's page",
       [](WelcomeScreenTest& t) {
         t.session.phase.value = SessionPhase::SignInPrompt{"https://login.example/a", ""};
       },
       {"Sign in in your browser", "Open the page again"},
       {"Open the sign-in page"}},
      {"a wrong code",
       [](WelcomeScreenTest& t) {
         t.session.phase.value = SessionPhase::EmailCode{"ann@example.com", "wrong code"};
       },
       {"Check your email", "Wrong code.", "Code", "Send a new code", "Start over"},
       {}},
      {"an expired device without e-mail sign-in",
       [](WelcomeScreenTest& t) {
         // Being connected does not decide the card, the status of the device does: an expired one
         // gets the ticket form, not the card for approval.
         t.session.phase.value = SessionPhase::Connected{};
         t.session.this_device = proto::Device{};
         t.session.this_device->status = proto::DeviceStatus::Expired;
       },
       {"Invite or sign-in ticket", "Join network", "All admins\u2019 devices are lost",
        "Leave this network"},
       {"Approve this computer"}},
      {"waiting for approval while reconnecting",
       [](WelcomeScreenTest& t) {
         // The pending device keeps its approval card while the connection is lost, and the line
         // about reconnecting comes in addition.
         t.session.phase.value = SessionPhase::Reconnecting{"lost"};
         t.session.this_device = proto::Device{};
         t.session.this_device->status = proto::DeviceStatus::Pending;
       },
       {"Approve this computer", "Trying to reach the network\u2026"},
       {}},
      {"set up here, e-mail offered",
       [](WelcomeScreenTest& t) {
         t.welcome.set_up_here = true;
         // The e-mail form brings the switch to the invite form with it; the next case, without
         // e-mail sign-in, must not offer that switch.
         t.welcome.email_sign_in = true;
       },
       {"Sign in to Quorvel as yourself", "Your email address", "I have an invite"},
       {"Continue without a network"}},
      {"no e-mail sign-in",
       [](WelcomeScreenTest&) {},
       {"Invite or sign-in ticket", "Continue without a network"},
       {"I have an invite", "Leave my old network for good"}},
      {"an old network remembered",
       [](WelcomeScreenTest& t) {
         t.session.phase.value = SessionPhase::MembershipEnded{};
         t.session.rules_file_present = true;
       },
       {"This device was removed from its network.", "Leave my old network for good"},
       {}},
  };
  for (const Case& each : cases) {
    // The cases only add to the states. Without this reset the device set up for one case would
    // still be there in the next and choose the wrong card.
    session = SessionState{};
    welcome = WelcomeState{};
    each.set(*this);
    for (const std::string& text : each.shown) {
      EXPECT_TRUE(shows(text)) << each.what << ": " << text;
    }
    for (const std::string& text : each.absent) {
      EXPECT_FALSE(shows(text)) << each.what << ": " << text;
    }
  }
}

TEST_F(WelcomeScreenTest, TheFooterSwitchesFormsAndStartsOver) {
  welcome.email_sign_in = true;
  // This click does two things: it sets invite_chosen, which changes the form in the next frame,
  // and it posts StartOver for the session.
  click("I have an invite");
  EXPECT_TRUE(welcome.invite_chosen);
  EXPECT_EQ(asked.commands, AppCommands{command::StartOver{}});
  EXPECT_TRUE(shows("Continue without a network"));
  EXPECT_TRUE(shows("Join network"));
  asked = {};
  click("Continue without a network");
  EXPECT_EQ(asked.commands, AppCommands{command::ShowPage{Page::Machines}});

  // The phase is set by hand, since no session is there to act on the commands posted so far.
  session.phase.value = SessionPhase::EmailCode{"ann@example.com", std::nullopt};
  welcome.code = "1234";
  asked = {};
  click("Start over");
  EXPECT_EQ(welcome.code, "");
  EXPECT_EQ(asked.commands, AppCommands{command::StartOver{}});

  session.phase.value = SessionPhase::SignInPrompt{"https://login.example/a", "WXYZ-1234"};
  asked = {};
  // The button only reports the address; opening it is left to apply_welcome_asked.
  click("Open the sign-in page");
  EXPECT_EQ(asked.open_address, "https://login.example/a");
}

TEST(ApplyWelcomeAsked, OnlyWebAddressesOfTheControlPlaneAreOpened) {
  for (const char* address :
       {"file:///etc/passwd", "javascript:alert(1)", "ssh://host/x", "not an address"}) {
    AppCommands commands;
    Toasts toasts;
    std::vector<std::string> copied;
    WelcomeAsked asked;
    asked.commands.push_back(command::StartOver{});
    asked.open_address = address;
    asked.copy_text = "WXYZ-1234";
    // The opener here is the one the mesh library provides, so its refusal and the resulting error
    // text are part of what is tested.
    apply_welcome_asked(
        std::move(asked), commands, toasts,
        [&](const std::string& text) { copied.push_back(text); },
        mesh::open_sign_in_page_in_browser);
    // A refused address does not hold back the rest: the command is still posted and the code
    // copied, and one red toast tells of the failure.
    EXPECT_EQ(commands, AppCommands{command::StartOver{}});
    EXPECT_EQ(copied, std::vector<std::string>{"WXYZ-1234"});
    ASSERT_EQ(toasts.shown().size(), 1u) << address;
    EXPECT_TRUE(toasts.shown()[0].text.starts_with("Could not open the sign-in page: "))
        << toasts.shown()[0].text;
    EXPECT_EQ(toasts.shown()[0].colour, kit::RED);
  }
  // An address the check lets through reaches the browser.
  std::vector<std::string> opened;
  Toasts toasts;
  AppCommands commands;
  WelcomeAsked asked;
  asked.open_address = "https://login.example/a";
  // Nothing is to be copied here, so the copy callback may be null. This opener records the
  // address as a string of its own, as a view might not outlast the call, and starts no browser.
  apply_welcome_asked(std::move(asked), commands, toasts, nullptr, [&](std::string_view address) {
    opened.emplace_back(address);
    return base::ok();
  });
  EXPECT_EQ(opened, std::vector<std::string>{"https://login.example/a"});
  EXPECT_TRUE(toasts.shown().empty());
}

} // namespace
} // namespace quorvel::desktop
