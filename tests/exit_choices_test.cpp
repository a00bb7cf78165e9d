// An admin's exits as the app's exits views load and change them, against a running
// `quorvel_control run`: two machines offer to be exits, the admin's device approves both,
// tries the second first, refuses nothing, adds rules for exits and removes one, each in the
// words the app shows; without signed rules only the offers load and a rule is refused; a
// machine's device may not load them.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/exits/exits_section.h"

#include "quorvel/mesh/exits/exit_changes.h"
#include "quorvel/mesh/rules/client/rules_current.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using desktop::ExitOperation;
using desktop::ExitPress;
using proto::SubnetReply;
using proto::SubnetRequest;

// Takes two machines' offers to be exits through approval, ordering, rules and withdrawal with the
// functions behind the app's exits views, and compares their texts word for word. The fixture
// joins an admin's laptop and two machines, lets a machine send its offer, and makes changes as
// the admin, turning success or error into one string. A loaded view is a copy that does not
// follow later changes, so the first test loads it again before checking their effect. Approval
// needs signed rules, which the first test sets up before the offers and the second leaves out.
asio::awaitable<base::Result<mesh::RulesAsker>> same_asker(mesh::RulesAsker asker) {
  co_return asker;
}

desktop::RulesAskerMaker maker_of(const mesh::RulesAsker& asker) {
  // The lambda itself is no coroutine: it passes its captured asker by value to one, whose frame
  // then owns a copy. A coroutine lambda would reach its captures through the closure, which may
  // be gone when it resumes.
  return [asker] {
    return same_asker(asker);
  };
}

proto::Selector device(std::string name) {
  return proto::Selector{proto::Selector::Device{name}};
}
proto::Selector any() {
  return proto::Selector{proto::Selector::Any{}};
}

class ExitChoicesOnNetwork : public MeshDevicesTest {
protected:
  // The pointers start as null, so a test checks all three before it uses any of them.
  struct Office {
    MeshDevice* ada = nullptr;
    MeshDevice* nas = nullptr;
    MeshDevice* pi = nullptr;
  };
  Office office(const std::string& name) {
    Office made;
    // Creating the network yields the admin's own ticket, so ada joins first; each machine then
    // gets a key of its own made with --agent.
    made.ada =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    made.nas = join_device(command({"key", "create", name, "--agent"}).value(), device_info("nas"));
    made.pi = join_device(command({"key", "create", name, "--agent"}).value(), device_info("pi"));
    return made;
  }

  void offer_exit(const MeshDevice& machine) {
    // The machine sends the offer from its own node; the admin has no part in it until the
    // approval.
    auto offered = run(mesh::ask_exit_service(*machine.node, machine.control,
                                              {SubnetRequest::OfferExit{true}}, 20s));
    ASSERT_TRUE(offered) << offered.error().chain_text();
    ASSERT_TRUE(std::holds_alternative<SubnetReply::ExitOffered>(offered->value));
  }

  std::string choose(const MeshDevice& admin, ExitPress choice) {
    auto outcome = run(desktop::run_exit_choice(maker_of(admin.asker()), std::move(choice)));
    // The prefix keeps an error apart from a success text, so one string comparison checks both
    // the result and its wording.
    return outcome ? *outcome : "failed: " + outcome.error().chain_text();
  }
  std::string add_rule(const MeshDevice& admin, mesh::ExitRuleSpec spec) {
    auto outcome = run(desktop::add_exit_rule(maker_of(admin.asker()), std::move(spec)));
    return outcome ? *outcome : "failed: " + outcome.error().chain_text();
  }
  mesh::ExitsView view_of(const MeshDevice& admin) {
    auto loaded = run(mesh::load_exits_view(admin.asker(), 20s));
    EXPECT_TRUE(loaded) << loaded.error().chain_text();
    // A failed load is already recorded above; the empty view lets the caller go on, since ASSERT
    // cannot be used in a function that returns a value.
    return loaded ? *loaded : mesh::ExitsView{};
  }
};

TEST_F(ExitChoicesOnNetwork, AnAdminApprovesPrefersAndRulesExitsInTheAppsWords) {
  Office office = this->office("exit-choices");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  MeshDevice& ada = *office.ada;
  // A fatal failure inside a helper only leaves that helper, so the wrapper is what stops the
  // test.
  ASSERT_NO_FATAL_FAILURE(sign_rules("exit-choices", ada));
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).has_value());
  ASSERT_NO_FATAL_FAILURE(offer_exit(*office.nas));
  ASSERT_NO_FATAL_FAILURE(offer_exit(*office.pi));

  mesh::ExitsView view = view_of(ada);
  EXPECT_TRUE(view.signed_rules);
  // An offer alone makes no exit: two are waiting while the list of exits is still empty.
  EXPECT_TRUE(view.exits.empty());
  EXPECT_EQ(view.offers.size(), 2u);
  std::optional<desktop::ExitOfferState> nas_state =
      desktop::exit_offer_state(view, office.nas->id());
  ASSERT_TRUE(nas_state);
  EXPECT_EQ(desktop::exit_state_line(*nas_state, view).text,
            "It offers to be an exit, and waits for an answer.");

  // The last field is 0 because an offer is named by its machine. TryFirst and TakeBack pass the
  // approval's number there, and RemoveRule the rule's id.
  EXPECT_EQ(choose(ada, {ExitOperation::Approve, office.nas->id(), "nas", 0}),
            "nas is an exit now");
  EXPECT_EQ(choose(ada, {ExitOperation::Approve, office.pi->id(), "pi", 0}), "pi is an exit now");
  view = view_of(ada);
  ASSERT_EQ(view.exits.size(), 2u);
  // nas was approved first and so comes first, which the change of order below turns around.
  EXPECT_EQ(view.exits[0].machine, office.nas->id());
  const std::optional<desktop::ExitOfferState> pi_state =
      desktop::exit_offer_state(view, office.pi->id());
  ASSERT_TRUE(pi_state);
  EXPECT_EQ(desktop::exit_state_line(*pi_state, view).text,
            "Approved. Nobody can use it before a rule allows it.");
  const std::vector<desktop::ExitButton> pi_buttons =
      desktop::exit_state_buttons(*pi_state, view.signed_rules);
  ASSERT_EQ(pi_buttons.size(), 2u);
  EXPECT_EQ(pi_buttons[0].operation, ExitOperation::TryFirst);

  // Trying the second first puts it ahead of the first.
  EXPECT_EQ(choose(ada, {ExitOperation::TryFirst, office.pi->id(), "pi", pi_state->number}),
            "pi is tried first");
  view = view_of(ada);
  ASSERT_EQ(view.exits.size(), 2u);
  EXPECT_EQ(view.exits[0].machine, office.pi->id());
  EXPECT_EQ(view.exits[1].machine, office.nas->id());

  EXPECT_EQ(add_rule(ada, {any(), any()}), "Rule added: Everybody may leave through any exit");
  EXPECT_EQ(add_rule(ada, {device("laptop"), device("pi")}),
            "Rule added: laptop may leave through pi");
  // Taken just before the refused rule, so that any version made by it would show as a higher
  // number.
  const std::uint64_t before_refusal = ada.newest();
  EXPECT_EQ(add_rule(ada, {any(), device("laptop")}),
            "failed: laptop is not a machine; only machines are exits");
  EXPECT_EQ(ada.newest(), before_refusal) << "a refused rule made a version";
  view = view_of(ada);
  // Three rules were tried and two remain, in the order they were added: index 0 is for everybody,
  // index 1 for the laptop.
  ASSERT_EQ(view.rules.size(), 2u);
  EXPECT_EQ(desktop::exit_rule_sentence(view.rules[1].spec), "laptop may leave through pi");
  // Read again because the earlier state dates from before the approval: it still says that nas
  // waits, and the number for taking it back comes from this one.
  nas_state = desktop::exit_offer_state(view, office.nas->id());
  ASSERT_TRUE(nas_state);
  EXPECT_EQ(desktop::exit_state_line(*nas_state, view).text,
            "Approved. Devices that a rule names can leave through it.");

  const std::uint64_t version = ada.newest();
  EXPECT_EQ(choose(ada, {ExitOperation::RemoveRule, {}, "", view.rules[0].id}), "Rule removed");
  // Removing one rule makes exactly one version: from version 7, say, the newest becomes 8.
  EXPECT_EQ(ada.newest(), version + 1);
  EXPECT_EQ(choose(ada, {ExitOperation::TakeBack, office.nas->id(), "nas", nas_state->number}),
            "nas is not an exit any more");
  view = view_of(ada);
  // The rule that lets the laptop leave through pi does not name nas, so it outlives the end of
  // nas as an exit.
  EXPECT_EQ(view.rules.size(), 1u);
  ASSERT_EQ(view.exits.size(), 1u);
  EXPECT_EQ(view.exits[0].machine, office.pi->id());

  // A machine signs no rules: it may not load the admins' view.
  auto from_machine = run(mesh::load_exits_view(office.pi->asker(), 20s));
  ASSERT_FALSE(from_machine);
  EXPECT_EQ(from_machine.error().chain_text(), "only admin devices can do this");
}

TEST_F(ExitChoicesOnNetwork, WithoutSignedRulesOffersLoadAndARuleIsRefused) {
  Office office = this->office("exit-plain");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  ASSERT_NO_FATAL_FAILURE(offer_exit(*office.nas));
  const mesh::ExitsView view = view_of(*office.ada);
  EXPECT_FALSE(view.signed_rules);
  EXPECT_TRUE(view.exits.empty());
  EXPECT_TRUE(view.rules.empty());
  // Only nas has offered here, so one offer is listed although the office has two machines.
  ASSERT_EQ(view.offers.size(), 1u);
  const std::optional<desktop::ExitOfferState> state =
      desktop::exit_offer_state(view, office.nas->id());
  ASSERT_TRUE(state);
  EXPECT_EQ(desktop::exit_state_line(*state, view).text,
            "It offers to be an exit. Approving it needs signed rules.");
  // With no signed rules there is nothing to press, not even for the admin; the line above tells
  // why.
  EXPECT_TRUE(desktop::exit_state_buttons(*state, view.signed_rules).empty());
  EXPECT_EQ(add_rule(*office.ada, {any(), any()}),
            "failed: exits need signed rules, so that nobody but an admin can let traffic leave "
            "through a machine: turn them on with `qv network trust on` or in the app");
}

} // namespace
} // namespace quorvel::control::e2e
