// The "Networks behind it" section of a machine's panel and its add-network dialog, drawn
// headless from a loaded view: what each row offers, where its buttons lead, and what the
// dialog lets through.

#include "quorvel/desktop/subnets/networks_behind.h"

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::networks_behind_test {
namespace {

using testing::HeadlessUi;

// Each call makes a fresh key pair, so two machines in one test get different ids. The secret half
// is dropped.
crypto::EndpointId new_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

proto::Subnet network(std::string_view address, std::uint8_t length) {
  return proto::Subnet{base::IpAddress::parse(address).value(), length};
}

// Plays the part of a finished offer: it ends without waiting, with the given failure or with
// success for nullopt. The parameter is taken by value so that it lives in the coroutine frame
// until the io_context runs it.
boost::asio::awaitable<base::Result<void>> offer_ending(std::optional<std::string> failure) {
  if (failure) {
    co_return base::Error(*failure, base::ErrorKind::TimedOut);
  }
  co_return base::ok();
}

// Keeps what the section and the dialog share between frames. A test fills the view with load,
// draws, then reads the drawn texts from ui and the effects from behind, state and closed.
struct NetworksBehindSection : ::testing::Test {
  // Declared before state, which takes its path while being built. Members are destroyed in
  // reverse order, so the folder also outlives the state.
  base::testing::TempFolder folder;
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  NetworksBehind behind;
  HeadlessUi ui{ImVec2(900, 800)};
  proto::Device machine;
  bool closed = false;

  NetworksBehindSection() {
    machine.id = new_id();
    machine.name = "office";
    machine.online = true;
    machine.info.os = "linux";
    machine.access = "exec, shell, read";
    machine.addrs.direct = {"172.17.0.1:41641", "192.168.10.20:41641"};
  }

  void load(mesh::SubnetsOverview overview) { behind.view.set_value(std::move(overview)); }
  // The null pointer and the empty optional leave out what an action needs to run, so a press
  // reaches the checks but starts nothing.
  NetworksBehindView view() { return NetworksBehindView{state, nullptr, std::nullopt}; }
  // Once true, closed stays true. The call must stay on the left of ||, or the section would no
  // longer be drawn after it had asked to close.
  void draw() { closed = show_networks_behind_section(behind, machine, view()) || closed; }
  // Dear ImGui places some items by sizes measured in the frame before, so the second frame gives
  // the settled layout.
  void frame() {
    ui.frame([&] { draw(); });
    ui.frame([&] { draw(); });
  }
  // A null listed means that the machine is no longer in the list, while the open dialog still
  // holds its own copy of name, id and os.
  void dialog_frame(const proto::Device* listed) {
    const auto draw_dialog = [&] {
      show_network_behind_dialog(behind, listed, view());
    };
    ui.frame(draw_dialog);
    ui.frame(draw_dialog);
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
};

TEST_F(NetworksBehindSection, RowsShowTheirStateAndTheDecisionsThatAreLeft) {
  const crypto::EndpointId other = new_id();
  load({.approved = {{3, other, network("10.1.0.0", 16)},
                     {4, machine.id, network("10.1.0.0", 16)},
                     {5, machine.id, network("10.2.0.0", 16)}},
        .rules = {{9,
                   {proto::Selector{proto::Selector::Any{}}, network("10.1.0.0", 16), {{80, 80}}}}},
        .offers = {{machine.id, network("10.1.0.0", 16), 1, false},
                   {machine.id, network("10.2.0.0", 16), 1, false},
                   {machine.id, network("192.168.5.0", 24), 1, false},
                   {other, network("10.1.0.0", 16), 1, false}},
        .signed_rules = true});
  frame();
  EXPECT_TRUE(shows("Networks behind it"));
  EXPECT_TRUE(shows("Approved, for when other machines with this network are away."));
  EXPECT_TRUE(shows("Try it first"));
  EXPECT_TRUE(shows("Approved. Nobody can use it until a rule allows something there."));
  EXPECT_TRUE(shows("Offered, and waits for an admin."));
  EXPECT_TRUE(shows("192.168.5.0/24"));
  // One button for each approved row of this machine. The waiting offer and the other machine's
  // approval add none.
  EXPECT_EQ(ui.find_texts("Take back").size(), 2u);
  // This relies on find_text matching a whole drawn text, since a longer sentence that starts with
  // "Approved." is on screen.
  EXPECT_FALSE(shows("Approved.")) << "the other machine's row is not this panel's";
  EXPECT_FALSE(shows("Reach printers, cameras and servers in the network of this machine "
                     "through it."));

  // The approved network without a rule leads to the Access page and closes the panel.
  ASSERT_TRUE(ui.click_text("Add a rule", [&] { draw(); }));
  EXPECT_TRUE(closed);
  ASSERT_FALSE(state.commands.empty());
  EXPECT_EQ(state.commands.back(), AppCommand{command::ShowPage{Page::Access}});
}

TEST_F(NetworksBehindSection, WithoutSignedRulesOffersHaveNoButtonsAndAPressNeedsTheOwnId) {
  load({.approved = {},
        .rules = {},
        .offers = {{machine.id, network("192.168.5.0", 24), 1, false}},
        .signed_rules = false});
  frame();
  EXPECT_TRUE(shows("Offered. Approving it needs rules that admins sign."));
  EXPECT_FALSE(shows("Approve"));
  EXPECT_FALSE(shows("Refuse"));

  // Signed, but this device's id is not known yet: the press says so instead of doing nothing.
  load({.approved = {},
        .rules = {},
        .offers = {{machine.id, network("192.168.5.0", 24), 1, false}},
        .signed_rules = true});
  frame();
  ASSERT_TRUE(ui.click_text("Approve", [&] { draw(); }));
  // No decision may be started, so the toast is the only effect of the press.
  EXPECT_FALSE(behind.decision.has_value());
  ASSERT_EQ(state.toasts.shown().size(), 1u);
  EXPECT_EQ(state.toasts.shown()[0].text,
            "The control plane is not known yet; try again in a moment.");
  EXPECT_EQ(state.toasts.shown()[0].colour, kit::RED);
}

TEST_F(NetworksBehindSection, AddANetworkOpensTheDialogWithTheSuggestedNetwork) {
  load({.approved = {}, .rules = {}, .offers = {}, .signed_rules = true});
  frame();
  EXPECT_TRUE(
      shows("Reach printers, cameras and servers in the network of this machine through it."));
  ASSERT_TRUE(ui.click_text("Add a network", [&] { draw(); }));
  EXPECT_TRUE(closed);
  ASSERT_TRUE(behind.dialog.has_value());
  EXPECT_EQ(behind.network_text, "192.168.10.0/24");
  EXPECT_TRUE(behind.dialog->admins_use_all);
  EXPECT_EQ(behind.dialog->machine.id, machine.id);

  dialog_frame(&machine);
  EXPECT_TRUE(shows("A network behind office"));
  EXPECT_TRUE(shows("Network or address"));
  EXPECT_TRUE(shows("Admins may use all of it"));
  EXPECT_TRUE(shows("Add this network"));
  // Read only after a frame, because drawing the dialog is what turns network_text into network.
  ASSERT_TRUE(behind.dialog->network.has_value());
  EXPECT_EQ(*behind.dialog->network, network("192.168.10.0", 24));
}

TEST_F(NetworksBehindSection, TheDialogHoldsBackWhatCannotBeOffered) {
  load({.approved = {}, .rules = {}, .offers = {}, .signed_rules = true});
  struct Case {
    std::string name;
    std::string text;
    bool online;
    std::string access;
    // Whether the text reads as a network, which is separate from being held back: the offline
    // case has a valid network and is still forbidden.
    bool network;
    std::string shown; // in amber
  };
  // Without a node, key and asker nothing can run: that holds back every press, and says so.
  const std::string not_known = "The control plane is not known yet; try again in a moment.";
  const std::vector<Case> cases = {
      {"a network", "10.4.0.0/16", true, "exec", true, not_known},
      {"one address", " 10.4.0.9 ", true, "exec", true, not_known},
      {"empty", "  ", true, "exec", false, not_known},
      {"offline", "10.4.0.0/16", false, "exec", true, "This machine is offline."},
      {"no exec", "10.4.0.0/16", true, "shell", true,
       "No rule lets you run commands on this machine. Run \u201cquorveld subnet offer\u201d there "
       "instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.online = c.online;
    machine.access = c.access;
    // A new dialog for each case, so that no network or reason is carried over from the one
    // before.
    behind.dialog = AddNetworkDialog{.machine = {machine.name, machine.id, machine.info.os}};
    behind.network_text = c.text;
    dialog_frame(&machine);
    EXPECT_EQ(behind.dialog->network.has_value(), c.network);
    const std::optional<testing::DrawnText> shown = ui.find_text(c.shown);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->colour, kit::AMBER);
    EXPECT_TRUE(behind.dialog->forbidden.has_value());
    // The button is drawn even while the press is forbidden. Pressing it must neither close the
    // dialog nor start a task.
    ASSERT_TRUE(ui.click_text("Add this network",
                              [&] { show_network_behind_dialog(behind, &machine, view()); }));
    ASSERT_TRUE(behind.dialog.has_value());
    EXPECT_FALSE(behind.dialog->task.has_value());
  }

  // A reserved network says why, as a sentence.
  machine.online = true;
  machine.access = "exec";
  behind.network_text = "127.0.0.0/8";
  dialog_frame(&machine);
  EXPECT_FALSE(behind.dialog->network.has_value());
  bool amber_reason = false;
  // The reason continues after this beginning, so the texts are searched by prefix instead of with
  // find_text.
  for (const testing::DrawnText& text : ui.texts()) {
    amber_reason = amber_reason || (text.colour == kit::AMBER &&
                                    text.text.starts_with("127.0.0.0/8 cannot be offered"));
  }
  EXPECT_TRUE(amber_reason);
}

TEST_F(NetworksBehindSection, WithoutSignedRulesTheDialogOnlyExplainsAndTheMachineGoneClosesIt) {
  load({.approved = {}, .rules = {}, .offers = {}, .signed_rules = false});
  behind.dialog = AddNetworkDialog{.machine = {machine.name, machine.id, machine.info.os}};
  dialog_frame(&machine);
  EXPECT_TRUE(shows("This needs signed rules, so that nobody but an admin can open a network."));
  EXPECT_TRUE(shows("Go to Who decides"));
  EXPECT_FALSE(shows("Network or address"));
  EXPECT_FALSE(shows("Add this network"));

  dialog_frame(nullptr);
  EXPECT_FALSE(behind.dialog.has_value());
}

TEST_F(NetworksBehindSection, AnOfferThatEndedIsTakenWhateverPageIsShown) {
  boost::asio::io_context io;
  // Takes one offer from start to result. Polling alone collects the result, as no frame is drawn
  // in this test. The dialog must be open, because the task lives in it.
  const auto end_offer = [&](std::optional<std::string> failure) {
    behind.dialog->task = start_action(io.get_executor(), offer_ending(std::move(failure)), [] {});
    // run() leaves the context stopped when its work is done. Without restart the second offer
    // would never run.
    io.restart();
    io.run();
    poll_networks_behind(behind, state);
  };
  behind.dialog = AddNetworkDialog{.machine = {machine.name, machine.id, machine.info.os}};
  behind.network_text = "10.4.0.0/16";
  // Set by hand because no press started this offer. It becomes the text of the toast on success.
  behind.offer_sentence = "10.4.0.0/16 can be reached through office";

  // A failure stays in the dialog, as a sentence, with what was typed.
  end_offer("the machine has not offered it yet: try again in a moment");
  ASSERT_TRUE(behind.dialog.has_value());
  // The first letter is made a capital and a full stop is added to the raw error text.
  EXPECT_EQ(behind.dialog->error, "The machine has not offered it yet: try again in a moment.");
  // The ended task is removed while the dialog stays open, which leaves room for the second
  // attempt below.
  EXPECT_FALSE(behind.dialog->task.has_value());
  EXPECT_EQ(behind.network_text, "10.4.0.0/16");
  EXPECT_TRUE(state.toasts.shown().empty());

  end_offer(std::nullopt);
  EXPECT_FALSE(behind.dialog.has_value());
  ASSERT_EQ(state.toasts.shown().size(), 1u);
  EXPECT_EQ(state.toasts.shown()[0].text, "10.4.0.0/16 can be reached through office");
  EXPECT_EQ(state.toasts.shown()[0].colour, kit::GREEN);
}

} // namespace
} // namespace quorvel::desktop::networks_behind_test
