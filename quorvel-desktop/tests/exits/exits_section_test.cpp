// A machine's exit state and the Access page's "Internet through exits", worked out and drawn
// headless from a loaded view: each state's line, colour and buttons, the rules as sentences,
// and what an ended action does before anything is drawn.

#include "quorvel/desktop/exits/exits_section.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::exits_section_test {
namespace {

using testing::HeadlessUi;

// Makes a fresh key pair for each call and keeps its public half, so two ids in a test differ. The
// secret half is dropped, as the tests here sign nothing.
crypto::EndpointId new_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

// Names a machine the way a rule does, by its name and not by its id.
proto::Selector device(std::string name) {
  return proto::Selector{proto::Selector::Device{name}};
}
proto::Selector any() {
  return proto::Selector{proto::Selector::Any{}};
}

// Each row goes through two steps: exit_offer_state works out where nas stands in the view, and
// exit_state_line turns that into text and colour. The second step needs the view as well, because
// an approved exit that still offers reads green or amber depending on whether a rule exists.
TEST(ExitStates, EachStateReadsItsLineInItsColour) {
  const crypto::EndpointId nas = new_id();
  const crypto::EndpointId pi = new_id();
  const mesh::ExitRule rule_via_pi{7, {any(), device("pi")}};
  struct Case {
    std::string name;
    mesh::ExitsView view;
    std::string_view line;
    kit::Colour colour;
  };
  // A view lists, in this order, the approvals with their numbers, the rules, the offers with the
  // refused flag last, and whether the rules are signed. The rows for an offer that waits differ
  // in that last flag alone, which changes the text but not the colour.
  const std::vector<Case> cases = {
      {"offered, signed", {{}, {}, {{nas, 1, false}}, true}, EXIT_OFFERED_WAITS, kit::AMBER},
      {"offered, not signed",
       {{}, {}, {{nas, 1, false}}, false},
       "It offers to be an exit. Approving it needs signed rules.",
       kit::AMBER},
      {"refused",
       {{}, {}, {{nas, 1, true}}, true},
       "It offers to be an exit, and an admin said no.",
       kit::MUTED},
      // A rule that names another exit still counts as a rule for exits.
      {"approved, offers, a rule",
       {{{3, nas}, {4, pi}}, {rule_via_pi}, {{nas, 1, false}}, true},
       "Approved. Devices that a rule names can leave through it.",
       kit::GREEN},
      {"approved, offers, no rule",
       {{{3, nas}}, {}, {{nas, 1, false}}, true},
       "Approved. Nobody can use it before a rule allows it.",
       kit::AMBER},
      {"approved, no longer offers, a rule",
       {{{3, nas}}, {rule_via_pi}, {}, true},
       "Approved, but it does not offer to be an exit any more.",
       kit::AMBER},
      // An approval wins over a refused offer.
      {"approved, refused offer",
       {{{3, nas}}, {}, {{nas, 1, true}}, true},
       "Approved. Nobody can use it before a rule allows it.",
       kit::AMBER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ExitOfferState> state = exit_offer_state(c.view, nas);
    // The state is dereferenced below, so a row without one has to stop the test here.
    ASSERT_TRUE(state);
    const ExitStateLine line = exit_state_line(*state, c.view);
    EXPECT_EQ(line.text, c.line);
    EXPECT_EQ(line.colour, c.colour);
  }
  // The view is not empty: pi is approved and offers. The result for nas must still be empty, so
  // the lookup goes by machine and not by whether the view holds anything.
  EXPECT_FALSE(exit_offer_state({{{4, pi}}, {}, {{pi, 1, false}}, true}, nas))
      << "a machine that neither offers nor is approved has no exit state";
}

// Buttons depend on the state and on whether the rules are signed. Without signed rules an offer
// gets none, whether it is waiting or refused; with them a refused offer can still be approved,
// but not refused again.
TEST(ExitStates, ButtonsFollowTheStateAndTheFirstExitIsNotTriedFirstAgain) {
  const crypto::EndpointId nas = new_id();
  const crypto::EndpointId pi = new_id();
  const std::vector<proto::ExitOffer> both_offer = {{nas, 1, false}, {pi, 1, false}};
  // The order of the approvals is what counts: nas comes first and so lacks "Try it first", while
  // pi comes second and has it. Both machines offer, so nothing else sets the two apart.
  const mesh::ExitsView approved{{{3, nas}, {4, pi}}, {}, both_offer, true};
  using Buttons = std::vector<ExitButton>;
  const ExitButton approve{"Approve", ExitOperation::Approve};
  const ExitButton refuse{"Refuse", ExitOperation::Refuse};
  const ExitButton try_first{"Try it first", ExitOperation::TryFirst};
  const ExitButton take_back{"Take back", ExitOperation::TakeBack};
  struct Case {
    std::string name;
    mesh::ExitsView view;
    crypto::EndpointId machine;
    Buttons buttons;
  };
  const std::vector<Case> cases = {
      {"offered, signed", {{}, {}, {{nas, 1, false}}, true}, nas, {approve, refuse}},
      {"offered, not signed", {{}, {}, {{nas, 1, false}}, false}, nas, {}},
      {"refused, signed", {{}, {}, {{nas, 1, true}}, true}, nas, {approve}},
      {"refused, not signed", {{}, {}, {{nas, 1, true}}, false}, nas, {}},
      {"the first exit", approved, nas, {take_back}},
      {"a later exit", approved, pi, {try_first, take_back}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ExitOfferState> state = exit_offer_state(c.view, c.machine);
    ASSERT_TRUE(state);
    // Compares the whole list, so the order of the buttons and their labels are checked along with
    // their operations.
    EXPECT_EQ(exit_state_buttons(*state, c.view.signed_rules), c.buttons);
  }
  // The later exit's buttons carry its own approval's number.
  const std::optional<ExitOfferState> later = exit_offer_state(approved, pi);
  // The number names the approval, and the position is its place in the list counted from zero.
  // For pi these are 4 and 1, so using one for the other would show up here.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->number, 4u);
  EXPECT_EQ(later->position, 1u);
}

// Approving and refusing go by the machine's id, since an offer has no approval number yet; the 0
// given here does not reach the change. Taking back and trying first go by the approval's number
// and carry the name along. Removing a rule needs its number alone, so id and name may be empty.
TEST(ExitStates, ChoicesBecomeTheirChangesAndRulesTheirSentences) {
  const crypto::EndpointId nas = new_id();
  using C = mesh::ExitChange;
  EXPECT_EQ(exit_change_of({ExitOperation::Approve, nas, "nas", 0}),
            (C{C::ApproveOffer{"nas", nas}}));
  EXPECT_EQ(exit_change_of({ExitOperation::Refuse, nas, "nas", 0}),
            (C{C::RefuseOffer{"nas", nas}}));
  EXPECT_EQ(exit_change_of({ExitOperation::TakeBack, nas, "nas", 3}), (C{C::TakeBack{3, "nas"}}));
  EXPECT_EQ(exit_change_of({ExitOperation::TryFirst, nas, "nas", 3}), (C{C::TryFirst{3, "nas"}}));
  EXPECT_EQ(exit_change_of({ExitOperation::RemoveRule, {}, "", 9}), (C{C::RemoveExitRule{9}}));

  // The same selector reads differently on each side: Any is "Everybody" as the one who leaves and
  // "any exit" as the way out. Tags and users keep their prefix, while a device is named bare.
  const std::vector<std::pair<mesh::ExitRuleSpec, std::string>> sentences = {
      {{any(), any()}, "Everybody may leave through any exit"},
      {{any(), device("nas")}, "Everybody may leave through nas"},
      {{proto::Selector{proto::Selector::Tag{"laptop"}}, any()},
       "tag:laptop may leave through any exit"},
      {{proto::Selector{proto::Selector::User{"bo@example.org"}}, device("nas")},
       "user:bo@example.org may leave through nas"},
      {{device("desk"), device("nas")}, "desk may leave through nas"},
  };
  for (const auto& [spec, sentence] : sentences) {
    EXPECT_EQ(exit_rule_sentence(spec), sentence);
  }
}

// Stands in for a page action that ends as soon as it runs. The result is a parameter, so it lives
// in the coroutine's own frame until the action starts.
boost::asio::awaitable<base::Result<std::string>> ending(base::Result<std::string> result) {
  co_return result;
}

// Holds what the page would hold and lets each test set the loaded view by hand, so nothing is
// fetched. The order of the members matters: io is declared ahead of state and exits and is
// therefore destroyed after them, while they may still hold executors and actions that belong to
// it.
struct ExitsSection : ::testing::Test {
  base::testing::TempFolder folder;
  boost::asio::io_context io;
  // The places come from a function that gives back an empty set, and both folders are the
  // temporary one, so the state is filled without the real user's folders.
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  ExitsState exits;
  HeadlessUi ui{ImVec2(900, 800)};
  proto::Device nas;
  proto::Device pi;

  ExitsSection() {
    // Work started through the state lands on io and waits there until a test runs it.
    state.runtime = io.get_executor();
    nas.id = new_id();
    nas.name = "nas";
    pi.id = new_id();
    pi.name = "pi";
    // Both machines are in the session under the names that the rules below use.
    state.session.devices = SharedList<proto::Device>(std::vector<proto::Device>{nas, pi});
  }
  // The page choice keeps its default, which is outside the administration pages; the last test
  // relies on that.
  PageContext context() { return PageContext{state, shown, saved, new_id()}; }
  void draw_section() { show_exits_section(exits, state, std::nullopt); }
  void draw_state(const proto::Device& machine) {
    show_exit_state(exits, state, machine, std::nullopt);
  }
  // Draws twice because Dear ImGui lays out some items from what it measured in the frame before.
  // The texts read afterwards are those of the settled second frame.
  void frame(const std::function<void()>& draw) {
    ui.frame(draw);
    ui.frame(draw);
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
  // Leaves a finished action in exits, as if the person had pressed a button and the answer had
  // come. io.run() returns once the action is done and no work is left; without the restart the
  // context would stay stopped, and a second call in the same test would run nothing.
  void ended_with(base::Result<std::string> result) {
    exits.action = start_action(io.get_executor(), ending(std::move(result)), [] {});
    io.run();
    io.restart();
  }
};

// Two steps lead to an empty section: first no view is loaded, then one is loaded that has an
// offer but neither an approval nor a rule. The offer shows up at its machine instead, where it
// can be answered.
TEST_F(ExitsSection, NothingIsDrawnWithoutAnExitOrARule) {
  frame([&] { draw_section(); });
  EXPECT_TRUE(ui.texts().empty()) << "nothing is loaded yet";
  exits.view.set_value({{}, {}, {{nas.id, 1, false}}, true});
  frame([&] { draw_section(); });
  EXPECT_FALSE(shows("Internet through exits"));
  // The machine that offers shows its state; one without an offer shows nothing.
  frame([&] { draw_state(nas); });
  EXPECT_TRUE(shows("Exit"));
  EXPECT_TRUE(shows("It offers to be an exit, and waits for an answer."));
  EXPECT_TRUE(shows("Approve"));
  EXPECT_TRUE(shows("Refuse"));
  // The view is the same as for nas, but it says nothing about pi.
  frame([&] { draw_state(pi); });
  EXPECT_FALSE(shows("Exit"));
}

// Starts with one approved exit and no rule, which is enough for the section to appear with its
// text for an empty list. The form and the list of rules are then checked on the same state, one
// after the other.
TEST_F(ExitsSection, TheSectionListsTheRulesAndOpensTheForm) {
  exits.view.set_value({{{3, nas.id}}, {}, {{nas.id, 1, false}}, true});
  frame([&] { draw_section(); });
  EXPECT_TRUE(shows("Internet through exits"));
  EXPECT_TRUE(shows("Who may send all their internet traffic through which machines."));
  EXPECT_TRUE(shows("Nobody yet."));
  ASSERT_TRUE(ui.click_text("Add a rule for exits", [&] { draw_section(); }));
  // The click creates the form in exits, and the frames after it draw the fields; Cancel empties
  // it again.
  ASSERT_TRUE(exits.form.has_value());
  frame([&] { draw_section(); });
  EXPECT_TRUE(shows("Who"));
  EXPECT_TRUE(shows("Through"));
  EXPECT_TRUE(shows("Any exit"));
  ASSERT_TRUE(ui.click_text("Cancel", [&] { draw_section(); }));
  EXPECT_FALSE(exits.form.has_value());

  // Replaces the view as a fresh load would. The two rules have numbers of their own, 7 and 8, and
  // each gets its own line and its own button.
  exits.view.set_value({{{3, nas.id}},
                        {{7, {any(), any()}}, {8, {device("pi"), device("nas")}}},
                        {{nas.id, 1, false}},
                        true});
  frame([&] { draw_section(); });
  EXPECT_FALSE(shows("Nobody yet."));
  EXPECT_TRUE(shows("Everybody may leave through any exit"));
  EXPECT_TRUE(shows("pi may leave through nas"));
  EXPECT_EQ(ui.find_texts("Remove").size(), 2u);

  // Without the control plane a press says so instead of doing nothing.
  ASSERT_TRUE(ui.click_text("Remove", [&] { draw_section(); }));
  // The fixture has set no control plane, so the press must not leave an action behind that could
  // never end; the one trace is the toast.
  EXPECT_FALSE(exits.action.has_value());
  ASSERT_EQ(state.toasts.shown().size(), 1u);
  EXPECT_EQ(state.toasts.shown()[0].text,
            "The control plane is not known yet; try again in a moment.");
  EXPECT_EQ(state.toasts.shown()[0].colour, kit::RED);
}

// poll_exits takes the outcome and decides where it is told: in the form if one is open, otherwise
// in a toast. The three steps build on each other, since the form left open by the first failure
// is the one the success closes, and the toasts add up.
TEST_F(ExitsSection, AnEndedActionIsTakenBeforeTheFrameDraws) {
  // A failure with the form open stays in the form; the view is due again.
  exits.form = ExitRuleForm{"tag:laptop", "", std::nullopt};
  ended_with(base::Error("exits need signed rules", base::ErrorKind::Unsupported));
  // Nothing is drawn in this test, so all that changes comes from this call.
  poll_exits(exits, context());
  ASSERT_TRUE(exits.form.has_value());
  EXPECT_EQ(exits.form->error, std::optional<std::string>("exits need signed rules"));
  EXPECT_TRUE(state.toasts.shown().empty());
  // The slot must be free again, or the next action could not take its place.
  EXPECT_FALSE(exits.action.has_value());

  // A success closes the form and toasts in green.
  ended_with(std::string("Rule added: tag:laptop may leave through any exit"));
  poll_exits(exits, context());
  EXPECT_FALSE(exits.form.has_value());
  ASSERT_EQ(state.toasts.shown().size(), 1u);
  EXPECT_EQ(state.toasts.shown()[0].text, "Rule added: tag:laptop may leave through any exit");
  EXPECT_EQ(state.toasts.shown()[0].colour, kit::GREEN);

  // Without a form a failure is a red toast, made a sentence.
  ended_with(base::Error("only admin devices can do this", base::ErrorKind::PermissionDenied));
  // The success closed the form, so this failure has nowhere else to go. The error text "only
  // admin devices can do this" gains a capital and a full stop on its way to the toast.
  poll_exits(exits, context());
  ASSERT_EQ(state.toasts.shown().size(), 2u);
  EXPECT_EQ(state.toasts.shown()[1].text, "Only admin devices can do this.");
  EXPECT_EQ(state.toasts.shown()[1].colour, kit::RED);
}

// The loaded view would draw both the section and the state of nas. After one poll from a page
// that does not need it the view is empty, and neither draws a thing.
TEST_F(ExitsSection, OutsideTheAdministrationPagesTheViewIsDropped) {
  exits.view.set_value({{{3, nas.id}}, {}, {{nas.id, 1, false}}, true});
  poll_exits(exits, context());
  EXPECT_FALSE(exits.view.value().has_value());
  frame([&] {
    draw_section();
    draw_state(nas);
  });
  EXPECT_TRUE(ui.texts().empty());
}

} // namespace
} // namespace quorvel::desktop::exits_section_test
