/*
 * Checks the people page as a whole: its counts and lists, and the dialogs for inviting, changing
 * roles and removing. Most tests set the session and page state directly, draw some frames, click
 * by text and then read both the state and the drawn texts. Changes run as tasks on an io_context
 * that moves only when a test runs it, so the moments before and after an outcome can be checked
 * apart. Refusals come from the fixture's asker, successes from ready-made tasks put into the
 * page.
 */
#include "quorvel/desktop/people/people_page.h"

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/people/people_texts.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::people_page_test {
namespace {

namespace asio = boost::asio;

// The owner is an address. None leaves the device without a person, and an address that is not
// among the people makes it a device of nobody on the page.
proto::Device client(std::string name, std::uint8_t id, std::optional<std::string> owner) {
  proto::Device made;
  made.id = proto::EndpointId(proto::EndpointId::Array{id});
  made.name = name;
  made.kind = proto::DeviceKind::Client;
  made.info.hostname = std::move(name);
  made.info.os = "linux";
  made.info.arch = "x86_64";
  made.online = true;
  made.user = std::move(owner);
  return made;
}

proto::User person(std::string email, std::string name, proto::MemberRole role) {
  return proto::User{.email = std::move(email), .name = std::move(name), .role = role};
}

// An asio awaitable starts when it is awaited, not when it is called, so the outcome is taken by
// value; a reference to a temporary would be gone by then.
asio::awaitable<base::Result<std::string>> answer(base::Result<std::string> outcome) {
  co_return outcome;
}

// The page drawn whole over a state the test sets, on an io_context the test runs.
struct PeoplePageUi {
  static constexpr float WIDTH = 1000;
  static constexpr float HEIGHT = 800;
  // Declared first because the state takes its executor from it, and so destroyed last, after the
  // page whose tasks were started on it.
  asio::io_context io;
  testing::HeadlessUi ui{ImVec2(WIDTH, HEIGHT)};
  AppState state{.runtime = io.get_executor(),
                 .repaint = [] {},
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  PageChoice shown;
  std::vector<Host> saved;
  PeoplePage page;
  // The lambda holds `this`, so the fixture has to stay where it was made; a copy would draw the
  // first one's page.
  std::function<void()> draw = [this] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    PageContext context{state, shown, saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(page, context);
    ImGui::EndChild();
  };

  PeoplePageUi() {
    state.session.network_name = "Lab";
    // Asked, the control plane refuses: what a member's device hears.
    page.links->asker = []() -> asio::awaitable<base::Result<mesh::RulesAsker>> {
      co_return base::Error("only admin devices can do this", base::ErrorKind::PermissionDenied);
    };
  }

  void this_device_is(const proto::Device& device) { state.session.this_device = device; }

  // Popups and dialogs need several frames: one to open, more for ImGui to fit them to their
  // content.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      ui.frame(draw);
    }
  }

  // Runs what was started, then the frames that take its outcome.
  void run_started() {
    // An io_context that ran out of work is stopped, and run() would then return at once. Without
    // the restart, the second call in a test would never finish its task.
    io.restart();
    io.run();
    settle();
  }

  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
};

TEST(PeoplePage, ThePageCountsPeopleAndComputersAndListsTheDevicesOfNobody) {
  PeoplePageUi ui;
  // Ann's three devices make two computers, because "ann-laptop" and "ann-laptop-network" are
  // parts of one. The owner of "stray" is not among the people, so it is left out of the count of
  // 2 and listed apart.
  ui.state.session.devices = SharedList<proto::Device>(std::vector<proto::Device>{
      client("ann-laptop", 1, "ann@example.com"),
      client("ann-laptop-network", 2, "ann@example.com"), client("ann-desk", 3, "ann@example.com"),
      client("stray", 4, "gone@example.com")});
  ui.page.people_loader.set_value({person("ann@example.com", "Ann", proto::MemberRole::Admin)});
  ui.settle();
  EXPECT_TRUE(ui.shows("People"));
  EXPECT_TRUE(ui.shows("1 person with 2 devices"));
  EXPECT_TRUE(ui.shows("Devices that belong to nobody"));
  EXPECT_TRUE(ui.shows("stray"));
  // Fewer than four people: the card is open and shows the person's computers.
  EXPECT_TRUE(ui.shows("Uses Quorvel on"));
  EXPECT_TRUE(ui.shows("ann-laptop"));
}

TEST(PeoplePage, BeforeThePeopleArriveThereIsNeitherNobodyMatchesNorTheDevicesOfNobody) {
  PeoplePageUi ui;
  ui.state.session.devices =
      SharedList<proto::Device>(std::vector<proto::Device>{client("stray", 4, "gone@example.com")});
  // Until the list is there, an empty result says nothing about the search, and a device's owner
  // may simply not have arrived. Both statements have to wait for the loader.
  ui.page.search = "zed";
  ui.settle();
  EXPECT_TRUE(ui.shows("Who can use this network"));
  EXPECT_FALSE(ui.shows("Nobody matches \u201czed\u201d."));
  EXPECT_FALSE(ui.shows("Devices that belong to nobody"));

  ui.page.people_loader.set_value({person("ann@example.com", "Ann", proto::MemberRole::Admin)});
  // The spaces are trimmed off before the search text is quoted.
  ui.page.search = "  zed ";
  ui.settle();
  EXPECT_TRUE(ui.shows("Nobody matches \u201czed\u201d."));
}

TEST(PeoplePage, TheConfirmationNamesThePersonOrComputerAndItsButton) {
  // One name needs trimming and the other is nothing but blanks, so the titles show "Bob" for the
  // first and the address for the second.
  const proto::User member = person("bob@example.com", "  Bob ", proto::MemberRole::Member);
  const proto::User admin = person("ann@example.com", " \t", proto::MemberRole::Admin);
  const proto::Device one = client("desk", 1, "bob@example.com");
  struct Case {
    PersonConfirm confirm;
    ConfirmWords words;
  };
  // A role change offers the opposite of the person's present role. For devices the button goes by
  // their number, one or several, so the same device listed three times is enough for "Remove all
  // of it".
  const Case cases[] = {
      {ConfirmRole{member}, {"Make Bob an admin?", "Make admin"}},
      {ConfirmRole{admin}, {"Make ann@example.com a member?", "Make member"}},
      {ConfirmRemovePerson{admin}, {"Remove ann@example.com?", "Remove person"}},
      {ConfirmRemoveDevices{"desk", {one}}, {"Remove desk?", "Remove device"}},
      {ConfirmRemoveDevices{"desk", {one, one, one}}, {"Remove desk?", "Remove all of it"}},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(confirm_words(each.confirm), each.words) << each.words.title;
  }
  EXPECT_EQ(invite_dialog_title(InviteDraft{.for_person = admin}),
            "Invite another device of ann@example.com");
  EXPECT_EQ(invite_dialog_title(InviteDraft{}), "Invite a person");
  // A created invite decides the title first; without one it depends on whether the draft is for a
  // known person.
  EXPECT_EQ(invite_dialog_title(InviteDraft{.created = CreatedInvite{"qvj", "m"}}),
            "Send this invite");
}

TEST(PeoplePage, WithoutThisDevicesIdTheInviteDialogSaysTheControlPlaneIsNotKnownYet) {
  PeoplePageUi ui;
  ui.page.people_loader.set_value({});
  ui.page.invite = InviteDraft{.email = "bob@example.com"};
  PageContext context{ui.state, ui.shown, ui.saved, crypto::EndpointId{}, 1};
  // The request is applied directly, without a click. No device id is set, so no task is started
  // and the error is there at once, before any frame or run of the io_context.
  apply_people_asked(ui.page, PeopleAsked{.create_invite = true}, context);
  ASSERT_TRUE(ui.page.invite);
  EXPECT_FALSE(ui.page.invite->task);
  EXPECT_EQ(ui.page.invite->error, "the control plane is not known yet; try again in a moment");
  ui.settle();
  EXPECT_TRUE(ui.shows("the control plane is not known yet; try again in a moment"));
}

TEST(PeoplePage, ARefusedInviteStaysInTheDialogAndAMadeOneShowsItsCodeOnce) {
  PeoplePageUi ui;
  ui.this_device_is(client("ann-laptop", 1, "ann@example.com"));
  ui.page.people_loader.set_value({});
  ui.page.invite = InviteDraft{.email = "bob@example.com"};
  ui.settle();
  EXPECT_TRUE(ui.shows("Invite a person"));
  ASSERT_TRUE(ui.ui.click_text("Create invite", ui.draw));
  // The click has only started the task; the refusal comes with the run below, and the draft
  // survives it so that the user can try again.
  ASSERT_TRUE(ui.page.invite && ui.page.invite->task);
  ui.run_started();
  ASSERT_TRUE(ui.page.invite);
  EXPECT_EQ(ui.page.invite->error, "only admin devices can do this");
  EXPECT_TRUE(ui.shows("only admin devices can do this"));

  // The invite made: its code, and a close before copying keeps it with the warning.
  ui.page.invite->task.emplace(
      start_action(ui.state.runtime, answer(std::string("qvjINVITE")), ui.state.repaint));
  ui.run_started();
  ASSERT_TRUE(ui.page.invite && ui.page.invite->created);
  EXPECT_EQ(ui.page.invite->created->code, "qvjINVITE");
  EXPECT_TRUE(ui.page.invite->created->message.starts_with("You are invited to Lab on Quorvel."));
  EXPECT_TRUE(ui.shows("Send this invite"));
  // A made invite also marks the list of people for another fetch.
  EXPECT_TRUE(ui.page.people_loader.due());
  // The first Escape meets an invite that was not copied, so the dialog stays and warns, as the
  // code cannot be shown again. After the copy below, the same key closes it.
  ui.ui.tap_key(ImGuiKey_Escape, ui.draw);
  ui.settle();
  ASSERT_TRUE(ui.page.invite);
  EXPECT_TRUE(ui.shows("Copy the invite before you close this. It is not shown again."));
  ASSERT_TRUE(ui.ui.click_text("Copy invite with instructions", ui.draw));
  EXPECT_TRUE(ui.page.invite->copied);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), ui.page.invite->created->message);
  ui.ui.tap_key(ImGuiKey_Escape, ui.draw);
  ui.settle();
  EXPECT_FALSE(ui.page.invite);
}

TEST(PeoplePage, DoneClosesAMadeInviteThatWasNotCopied) {
  PeoplePageUi ui;
  ui.page.people_loader.set_value({});
  // With the created invite set directly, the dialog opens at its last step and no task or device
  // id is needed.
  ui.page.invite = InviteDraft{.created = CreatedInvite{"qvj", "message"}};
  ui.settle();
  // Unlike Escape, this button closes the dialog without asking for a copy first.
  ASSERT_TRUE(ui.ui.click_text("Done", ui.draw));
  EXPECT_FALSE(ui.page.invite);
}

TEST(PeoplePage, AFailedChangeStaysInItsConfirmationAndASucceededOneToastsAndRefetches) {
  PeoplePageUi ui;
  ui.this_device_is(client("ann-laptop", 1, "ann@example.com"));
  const proto::User bob = person("bob@example.com", "Bob", proto::MemberRole::Member);
  ui.page.people_loader.set_value({bob});
  // The session has no devices, which is why the dialog says below that they have none here.
  ui.page.confirm = ConfirmRemovePerson{bob};
  ui.settle();
  EXPECT_TRUE(ui.shows("Remove Bob?"));
  EXPECT_TRUE(ui.shows("They have no devices here. Invites they have not used yet stop working."));
  ASSERT_TRUE(ui.ui.click_text("Remove person", ui.draw));
  ui.run_started();
  // The refusal keeps the confirmation open with the error beside its usual text, so the question
  // can be answered again.
  ASSERT_TRUE(ui.page.confirm);
  EXPECT_EQ(ui.page.confirm_error, "only admin devices can do this");
  EXPECT_TRUE(ui.shows("only admin devices can do this"));
  EXPECT_TRUE(ui.shows("What they did stays in the activity log."));

  // As with the invite, a task with a ready success replaces the refused one. Its string becomes
  // the text of the toast.
  ui.page.confirm_task.emplace(
      start_action(ui.state.runtime, answer(std::string("Bob removed")), ui.state.repaint));
  ui.run_started();
  EXPECT_FALSE(ui.page.confirm);
  EXPECT_TRUE(ui.page.people_loader.due());
  ASSERT_EQ(ui.state.toasts.shown().size(), 1u);
  EXPECT_EQ(ui.state.toasts.shown().front().text, "Bob removed");
  EXPECT_EQ(ui.state.toasts.shown().front().colour, kit::GREEN);
}

TEST(PeoplePage, WithoutThisDevicesIdTheConfirmationWaits) {
  PeoplePageUi ui;
  const proto::User bob = person("bob@example.com", "Bob", proto::MemberRole::Member);
  ui.page.people_loader.set_value({bob});
  ui.page.confirm = ConfirmRole{bob};
  ui.settle();
  EXPECT_FALSE(ui.shows("Make Bob an admin?"));
  // The confirmation is kept while it is not drawn, so it appears as soon as the device id is
  // known and nobody has to ask for it again.
  ASSERT_TRUE(ui.page.confirm);
  ui.this_device_is(client("ann-laptop", 1, "ann@example.com"));
  ui.settle();
  EXPECT_TRUE(ui.shows("Make Bob an admin?"));
}

// Draws the person menu in a popup kept open, as the card's menu button does.
void in_menu(PeoplePage& page, const proto::User& person, bool is_viewer) {
  // Choosing an entry closes the menu. The next frame opens it again, which is why a frame is
  // drawn before most of the clicks below.
  if (!ImGui::IsPopupOpen("person-menu")) {
    ImGui::OpenPopup("person-menu");
  }
  if (ImGui::BeginPopup("person-menu")) {
    show_person_menu(page, person, is_viewer);
    ImGui::EndPopup();
  }
}

TEST(PeoplePage, ThePersonMenuAsksForAConfirmationButNotOfTheViewersOwnRoleOrRemoval) {
  testing::HeadlessUi ui(ImVec2(700, 500));
  PeoplePage page;
  const proto::User bob = person("bob@example.com", "Bob", proto::MemberRole::Member);
  const proto::User ann = person("ann@example.com", "Ann", proto::MemberRole::Admin);
  // The page starts with a confirmation for somebody else and its error. Asking for Bob's new role
  // must replace the first and clear the second, or the old error would show under the new
  // question.
  page.confirm = ConfirmRemovePerson{ann};
  page.confirm_error = "others keep changing the rules; try again in a moment";
  const auto bobs = [&] {
    in_menu(page, bob, false);
  };
  ui.frame(bobs);
  ASSERT_TRUE(ui.click_text("Make admin", bobs));
  ASSERT_TRUE(page.confirm);
  ASSERT_TRUE(std::holds_alternative<ConfirmRole>(*page.confirm));
  EXPECT_EQ(std::get<ConfirmRole>(*page.confirm).person, bob);
  EXPECT_FALSE(page.confirm_error);

  ui.frame(bobs);
  ASSERT_TRUE(ui.click_text("Invite another device", bobs));
  ASSERT_TRUE(page.invite);
  EXPECT_EQ(page.invite->for_person, bob);
  // The draft starts with a lifetime of 7 days, 7 * 86400 seconds.
  EXPECT_EQ(page.invite->validity_secs, 604'800u);
  ui.frame(bobs);
  ASSERT_TRUE(ui.click_text("Copy email address", bobs));
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "bob@example.com");

  // The viewer's own entry: both greyed, each saying why on hover.
  page.confirm.reset();
  const auto own = [&] {
    in_menu(page, ann, true);
  };
  // The first frame may have to open the menu again, and the second draws it with its size known.
  ui.frame(own);
  ui.frame(own);
  EXPECT_TRUE(ui.find_text("Make member"));
  // click_text finds both entries, so they are drawn and clicked, yet no confirmation follows. The
  // menu stays open too, as the search for the entry below needs.
  ASSERT_TRUE(ui.click_text("Remove person", own));
  ASSERT_TRUE(ui.click_text("Make member", own));
  EXPECT_FALSE(page.confirm);
  const std::optional<testing::DrawnText> entry = ui.find_text("Remove person");
  ASSERT_TRUE(entry);
  ui.move_mouse(ImVec2((entry->min.x + entry->max.x) / 2, (entry->min.y + entry->max.y) / 2));
  // Forty frames of 0.05 seconds add up to 2 seconds with the mouse at rest, enough for a tooltip
  // that waits before it shows.
  for (int i = 0; i < 40; ++i) {
    ui.frame(own, 0.05);
  }
  EXPECT_TRUE(ui.find_text("You cannot remove yourself. Ask another admin to do it."));
}

TEST(PeoplePage, TheDownloadLinkOpensOnlyAWebAddress) {
  PeoplePageUi ui;
  ui.page.people_loader.set_value({});
  // The address has a file scheme, so the click must end in a red toast that names it instead of
  // opening it. The link is part of the dialog for a made invite, hence the draft below.
  ui.page.links->download_page = "file:///etc/passwd";
  ui.page.invite = InviteDraft{.created = CreatedInvite{"qvj", "message"}};
  ui.settle();
  ASSERT_TRUE(ui.ui.click_text("the download page", ui.draw));
  ASSERT_EQ(ui.state.toasts.shown().size(), 1u);
  EXPECT_EQ(ui.state.toasts.shown().front().text, "not a web address: file:///etc/passwd");
  EXPECT_EQ(ui.state.toasts.shown().front().colour, kit::RED);
}

TEST(PeoplePage, RemovingAComputerNamesItsPartsAndTheOneMachineOfTheSameComputer) {
  PeoplePageUi ui;
  // The dialog needs a device id before it shows; this one belongs to another person, so it is not
  // among the devices being removed.
  ui.this_device_is(client("ada-pc", 9, "ada@example.com"));
  const proto::Device app = client("ann-laptop", 1, "ann@example.com");
  const proto::Device service = client("ann-laptop-network", 2, "ann@example.com");
  proto::Device machine = client("ann-laptop", 3, std::nullopt);
  machine.kind = proto::DeviceKind::Agent;
  // Copied after the kind was set, so the twin is an agent without an owner as well. It then gets
  // its own id, and a name that differs in case and has a suffix.
  proto::Device twin = machine;
  twin.id = proto::EndpointId(proto::EndpointId::Array{4});
  twin.name = "ANN-LAPTOP.lan";
  twin.info.hostname = "ANN-LAPTOP.lan";
  ui.state.session.devices =
      SharedList<proto::Device>(std::vector<proto::Device>{app, service, machine, twin});
  ui.page.people_loader.set_value({person("ann@example.com", "Ann", proto::MemberRole::Member)});
  ui.page.confirm = ConfirmRemoveDevices{"ann-laptop", {app, service}};
  ui.settle();
  EXPECT_TRUE(ui.shows("Remove ann-laptop?"));
  EXPECT_TRUE(ui.shows("App (ann-laptop)"));
  EXPECT_TRUE(ui.shows("Private network (ann-laptop-network)"));
  // Two agents are in the session, but exactly one line may name "ann-laptop" as the machine that
  // stays reachable.
  EXPECT_EQ(ui.ui
                .find_texts("Others can still reach it as the machine ann-laptop. Remove that "
                            "under Machines.")
                .size(),
            1u);
  EXPECT_TRUE(ui.shows("ann@example.com stays in the network."));

  // The app's device alone: no line per part, and its button says so.
  ui.page.confirm = ConfirmRemoveDevices{"ann-laptop", {app}};
  ui.settle();
  EXPECT_FALSE(ui.shows("App (ann-laptop)"));
  ASSERT_TRUE(ui.ui.click_text("Remove device", ui.draw));
  ui.run_started();
  // After the refusal the text about what removal does must still be drawn along with the error.
  EXPECT_EQ(ui.page.confirm_error, "only admin devices can do this");
  EXPECT_TRUE(ui.shows("It loses access at once, and open terminals on it end. It needs a new "
                       "invite to return."));
}

} // namespace
} // namespace quorvel::desktop::people_page_test
