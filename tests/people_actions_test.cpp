// The People page's changes against a running `quorvel_control run`, in a network whose rules
// the control plane keeps and in one with signed rules: roles, removals, invitations and the
// page's fetches, and the signed change they share when another admin's device signs between
// its attempts.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/admin_actions/people_actions.h"
#include "quorvel/desktop/admin_actions/people_fetch.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"

#include "quorvel/transport/testing/run.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using desktop::PersonInvite;
using proto::MemberRole;

// The fixture builds a small network per test and reduces what the control plane answers to sorted
// strings, so a test can compare a whole list in one check, whatever order the answer came in. The
// helpers take the asking device as a parameter, because the same question can be put by different
// devices.
class PeopleActionsTest : public MeshDevicesTest {
protected:
  // A network with Ada's admin laptop of this process and two machines "nas" and "pi".
  struct Office {
    // The three come from separate joins, and the tests check them for null before using them.
    // Ada's is a `MeshDevice` because she asks the control plane through `asker()`; of the
    // machines the tests use just the ids.
    MeshDevice* ada = nullptr;
    TestDevice* nas = nullptr;
    TestDevice* pi = nullptr;
  };
  Office office(const std::string& name) {
    Office made;
    // The network has to be created first: the two agent keys below are made for it by name. What
    // the create command gives brings in the laptop as Ada's admin device.
    made.ada =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    made.nas = enrolled(command({"key", "create", name, "--agent"}).value(), device_info("nas"));
    made.pi = enrolled(command({"key", "create", name, "--agent"}).value(), device_info("pi"));
    return made;
  }

  // A failed fetch is recorded as a test failure and then read as an empty list, so the caller's
  // comparison still runs instead of reaching for a value that is not there.
  std::vector<std::string> device_names(const MeshDevice& asking) {
    auto listed = run(mesh::list_network_devices(asking.asker(), 20s));
    EXPECT_TRUE(listed) << listed.error().chain_text();
    std::vector<std::string> names;
    for (const proto::Device& device : listed.value_or(std::vector<proto::Device>{})) {
      names.push_back(device.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> people_of(const MeshDevice& asking) {
    auto people = run(desktop::fetch_people(asking.asker()));
    EXPECT_TRUE(people) << people.error().chain_text();
    std::vector<std::string> found;
    for (const proto::User& person : people.value_or(std::vector<proto::User>{})) {
      found.push_back(fmt::format("{} {}", person.email,
                                  person.role == MemberRole::Admin ? "admin" : "member"));
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Folds success and failure into one string, so a single EXPECT_EQ covers either: a refusal
  // reads "failed: " and then the error's chain text.
  static std::string text_of(const base::Result<std::string>& outcome) {
    return outcome ? *outcome : "failed: " + outcome.error().chain_text();
  }
};

// Bo's whole stay in order: invited, joined, promoted, demoted and removed. The steps build on
// each other, since later lists and messages depend on the role and the devices he has by then.
TEST_F(PeopleActionsTest, WithoutSignedRulesTheControlPlaneMakesEachChange) {
  Office office = this->office("plain-people");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  MeshDevice& ada = *office.ada;

  // With no person given, the invite is for somebody new, described by address and name. The last
  // term is the lifetime in seconds, here one hour.
  auto invite = run(desktop::create_invite(
      ada.asker(), PersonInvite{std::nullopt, "bo@example.com", "Bo", MemberRole::Member, 3600}));
  ASSERT_TRUE(invite) << invite.error().chain_text();
  EXPECT_TRUE(invite->starts_with("qvj")) << *invite;
  MeshDevice* bo = join_device(*invite, device_info("bo-laptop"));
  ASSERT_NE(bo, nullptr);
  EXPECT_EQ(people_of(ada),
            (std::vector<std::string>{"ada@example.com admin", "bo@example.com member"}));

  // One more computer of Bo: a join key of his from the control plane.
  proto::User bo_person;
  // The address alone says who the person is; the invite's own address and name stay blank below.
  bo_person.email = "bo@example.com";
  auto another = run(desktop::create_invite(
      ada.asker(), PersonInvite{bo_person, "", "", MemberRole::Member, 3600}));
  ASSERT_TRUE(another) << another.error().chain_text();
  EXPECT_TRUE(another->starts_with("qvj")) << *another;

  // The control plane refuses a member's device.
  EXPECT_EQ(text_of(run(desktop::change_person_role(bo->asker(), "ada@example.com", "Ada",
                                                    MemberRole::Member))),
            "failed: only admin devices can do this");

  EXPECT_EQ(text_of(run(desktop::change_person_role(ada.asker(), "bo@example.com", "Bo",
                                                    MemberRole::Admin))),
            "Bo is now an admin");
  EXPECT_EQ(people_of(ada),
            (std::vector<std::string>{"ada@example.com admin", "bo@example.com admin"}));
  // The success message repeats the display name it was passed, so passing the address as the name
  // puts the address in the message.
  EXPECT_EQ(text_of(run(desktop::change_person_role(ada.asker(), "bo@example.com", "bo@example.com",
                                                    MemberRole::Member))),
            "bo@example.com is now a member");

  // As the page runs them: a change started in the slot stops the one it held, and a failure
  // reaches the page as its text.
  std::optional<desktop::StartedAction> slot;
  desktop::replace_action(
      slot, desktop::start_action(
                io_.get_executor(),
                desktop::change_person_role(ada.asker(), "bo@example.com", "Bo", MemberRole::Admin),
                [] {}));
  // Keeps the first action's outcome alive: after the next `replace_action`, `slot` refers to the
  // second action, and the first could no longer be read through it.
  const std::shared_ptr<desktop::ActionSlot> stopped = slot->slot;
  desktop::replace_action(
      slot, desktop::start_action(io_.get_executor(),
                                  desktop::change_person_role(bo->asker(), "ada@example.com", "Ada",
                                                              MemberRole::Member),
                                  [] {}));
  // An action has ended once its outcome is anything but Running, whether it succeeded, failed or
  // was stopped.
  const auto ended = [](const desktop::ActionSlot& one) {
    return !std::holds_alternative<desktop::ActionSlot::Running>(one.outcome());
  };
  // Both have to end before the checks: the stopped action must settle too, or its outcome and
  // Bo's role could still change afterwards.
  ASSERT_TRUE(until([&] { return ended(*slot->slot) && ended(*stopped); }));
  EXPECT_EQ(slot->slot->outcome(), desktop::ActionSlot::Outcome{desktop::ActionSlot::Failed{
                                       "only admin devices can do this"}});
  // Being stopped counts as a failure, not as an outcome of its own. The list below then shows Bo
  // still a member, so the stopped promotion did not take effect.
  EXPECT_TRUE(std::holds_alternative<desktop::ActionSlot::Failed>(stopped->outcome()));
  EXPECT_EQ(people_of(ada),
            (std::vector<std::string>{"ada@example.com admin", "bo@example.com member"}));

  // The rules the page shows each person's machines by, and no port rules to read.
  auto access = run(desktop::fetch_people_access(ada.asker()));
  ASSERT_TRUE(access) << access.error().chain_text();

  // The second of three devices is not there: the first stays removed, the third is not tried.
  const std::vector<std::string> three = {office.nas->id().to_string(), std::string(64, 'f'),
                                          office.pi->id().to_string()};
  auto removal = run(desktop::remove_computer_devices(ada.asker(), "the shelf", three));
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().chain_text(), "device " + std::string(64, 'f') + " not found");
  // Removal is not all or nothing: "nas" is gone although the call failed, and "pi" is still
  // listed.
  EXPECT_EQ(device_names(ada), (std::vector<std::string>{"bo-laptop", "laptop", "pi"}));
  EXPECT_EQ(text_of(run(desktop::remove_computer_devices(ada.asker(), "pi",
                                                         {office.pi->id().to_string()}))),
            "pi removed from the network");

  // Removing a person takes his devices along, and the message names them. Bo has one, hence "with
  // bo-laptop"; a person without devices gets the plain "Bo removed", as in the signed test.
  EXPECT_EQ(text_of(run(desktop::remove_person(ada.asker(), "bo@example.com", "Bo"))),
            "Bo removed with bo-laptop");
  EXPECT_EQ(people_of(ada), (std::vector<std::string>{"ada@example.com admin"}));
  EXPECT_EQ(device_names(ada), (std::vector<std::string>{"laptop"}));
}

// Success is also measured by the number of the newest rules version Ada's device keeps: a refused
// change must leave it alone, and an accepted one raises it.
TEST_F(PeopleActionsTest, WithSignedRulesEachChangeIsASignedVersion) {
  Office office = this->office("signed-people");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  MeshDevice& ada = *office.ada;
  ASSERT_NO_FATAL_FAILURE(sign_rules("signed-people", ada));
  // Ada's device must hold the signed rules before `first` is read, or the later differences would
  // be counted from the wrong version.
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).has_value());
  const std::uint64_t first = ada.newest();

  struct Refused {
    const char* name;
    PersonInvite terms;
    const char* want;
  };
  // Each row breaks one limit and is otherwise acceptable. Seven days are 7 * 24 * 3600 = 604800
  // seconds, so 604801 is one too many, and a lifetime of 0 is refused with the same message.
  const Refused refused[] = {
      {"an admin invite over a week",
       {std::nullopt, "cy@example.com", "Cy", MemberRole::Admin, 604801},
       "failed: invites and keys that make admins last at most 7 days"},
      {"an admin invite without time",
       {std::nullopt, "cy@example.com", "Cy", MemberRole::Admin, 0},
       "failed: invites and keys that make admins last at most 7 days"},
      {"a name of 129 bytes",
       {std::nullopt, "cy@example.com", std::string(129, 'c'), MemberRole::Member, 3600},
       "failed: names are at most 128 characters"},
      {"a person who is there",
       {std::nullopt, "ada@example.com", "Ada", MemberRole::Member, 3600},
       "failed: ada@example.com is already in this network"},
  };
  for (const Refused& one : refused) {
    SCOPED_TRACE(one.name);
    EXPECT_EQ(text_of(run(desktop::create_invite(ada.asker(), one.terms))), one.want);
  }
  // All four were refused before anything was signed.
  EXPECT_EQ(ada.newest(), first);

  // Exactly at both limits, 128 bytes of name and 604800 seconds, an admin invite is accepted.
  auto cy = run(desktop::create_invite(ada.asker(), PersonInvite{std::nullopt, "cy@example.com",
                                                                 std::string(128, 'c'),
                                                                 MemberRole::Admin, 604800}));
  ASSERT_TRUE(cy) << cy.error().chain_text();
  EXPECT_TRUE(cy->starts_with("qvj")) << *cy;
  auto bo = run(desktop::create_invite(
      ada.asker(), PersonInvite{std::nullopt, "bo@example.com", "Bo", MemberRole::Member, 3600}));
  ASSERT_TRUE(bo) << bo.error().chain_text();
  // One version for each of the two invites. The people are listed right away, though no device
  // has joined with either invite.
  EXPECT_EQ(ada.newest(), first + 2);
  EXPECT_EQ(people_of(ada),
            (std::vector<std::string>{"ada@example.com admin", "bo@example.com member",
                                      "cy@example.com admin"}));

  // One more computer of a person who is there.
  proto::User ada_person;
  ada_person.email = "ada@example.com";
  auto another = run(desktop::create_invite(
      ada.asker(), PersonInvite{ada_person, "", "", MemberRole::Admin, 3600}));
  ASSERT_TRUE(another) << another.error().chain_text();
  EXPECT_TRUE(another->starts_with("qvj")) << *another;

  EXPECT_EQ(text_of(run(desktop::change_person_role(ada.asker(), "bo@example.com", "Bo",
                                                    MemberRole::Admin))),
            "Bo is now an admin");
  EXPECT_EQ(text_of(run(desktop::change_person_role(ada.asker(), "ada@example.com", "Ada",
                                                    MemberRole::Member))),
            "failed: you cannot remove your own admin role; ask another admin");
  EXPECT_EQ(text_of(run(desktop::remove_person(ada.asker(), "ada@example.com", "Ada"))),
            "failed: you cannot remove yourself; ask another admin");
  EXPECT_EQ(text_of(run(desktop::remove_person(ada.asker(), "bo@example.com", "Bo"))),
            "Bo removed");
  EXPECT_EQ(people_of(ada),
            (std::vector<std::string>{"ada@example.com admin", "cy@example.com admin"}));

  auto access = run(desktop::fetch_people_access(ada.asker()));
  ASSERT_TRUE(access) << access.error().chain_text();
  EXPECT_FALSE(access->rules.empty());

  // This device among a computer's devices: the one before it goes, the one after it stays.
  const std::uint64_t before = ada.newest();
  // Ada's own device stands between the two machines, so the refusal comes after one removal has
  // been signed. That gives `before + 1`: "nas" is out, and "pi" is not tried.
  const std::vector<std::string> three = {office.nas->id().to_string(), ada.id().to_string(),
                                          office.pi->id().to_string()};
  EXPECT_EQ(text_of(run(desktop::remove_computer_devices(ada.asker(), "the shelf", three))),
            "failed: an admin device cannot remove itself");
  EXPECT_EQ(ada.newest(), before + 1);
  EXPECT_EQ(member_names(*ada.keeper->known()), (std::vector<std::string>{"laptop", "pi"}));
}

// `racing` forces conflicts at a known point instead of relying on timing: the other admin signs
// from inside Ada's own step, after her draft was made and before it can be signed.
TEST_F(PeopleActionsTest, ASignedChangeTriesFiveTimesWhileAnotherAdminSignsFirst) {
  MeshDevice* ada =
      join_device(command({"network", "create", "busy", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  // The other admin's device runs on its own `side.io`, because it has to complete a signed change
  // while the run that drives Ada's change is still under way.
  SideDevice side;
  ASSERT_NO_FATAL_FAILURE(join_side(side, command({"key", "create", "busy", "--admin"}).value()));
  ASSERT_NE(enrolled(command({"key", "create", "busy", "--agent"}).value(), device_info("nas")),
            nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("busy", *ada));
  MeshDevice& tab = *side.device;
  auto bound = transport::testing::run(side.io, mesh::ensure_rules_current(tab.asker(), 20s));
  // Three layers to check: that the run gave a result, that the result is not an error, and that
  // its own answer is true.
  ASSERT_TRUE(bound && *bound && **bound);

  // Ada's step lets the other admin's device sign a version first, `conflicts` times.
  std::uint64_t tags = 0;
  auto racing = [&](std::size_t conflicts,
                    std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> other) {
    // The counter is shared through a pointer because `step` may be copied on its way into the
    // signed change; copies must count together, and the total is read here afterwards.
    auto attempts = std::make_shared<std::size_t>(0);
    std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> step =
        [&, conflicts, attempts, other](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
      // The old count is compared: with 4 conflicts, attempts 0 to 3 are beaten and the fifth goes
      // through unopposed.
      if ((*attempts)++ < conflicts) {
        auto signing =
            transport::testing::run(side.io, mesh::run_signed_change(tab.asker(), 20s, other));
        EXPECT_TRUE(signing && *signing && **signing)
            << (signing && !*signing ? signing->error().chain_text() : "not signed");
      }
      // `tags` rises across all races, so no two of Ada's attempts write the same value.
      return retag("nas", ++tags)(draft);
    };
    auto changed = run(mesh::run_signed_change(ada->asker(), 20s, step));
    return std::pair{std::move(changed), *attempts};
  };

  ASSERT_TRUE(run(mesh::ensure_rules_current(ada->asker(), 20s)).has_value());
  const std::uint64_t start = ada->newest();
  auto [five, tried_five] = racing(5, retag("nas", 100));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().chain_text(), "others keep changing the rules; try again in a moment");
  EXPECT_EQ(tried_five, 5u);
  // Brought up to date once more after the last conflict.
  EXPECT_EQ(ada->newest(), start + 5);

  auto [four, tried_four] = racing(4, retag("nas", 200));
  ASSERT_TRUE(four && *four) << (four ? "not signed" : four.error().chain_text());
  EXPECT_EQ(tried_four, 5u);
  // The first race left the number at `start + 5`; four versions from the other admin and Ada's
  // own one make `start + 10`.
  EXPECT_EQ(ada->newest(), start + 10);

  // The other admin takes the admin role from Ada's laptop before her first attempt lands.
  const crypto::EndpointId laptop = ada->id();
  auto demote = [laptop](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
    for (mesh::Member& member : draft.document.devices) {
      if (member.id == laptop) {
        member.role = MemberRole::Member;
      }
    }
    return draft.number;
  };
  // Losing the role ends the change after one attempt: the retry stops with the refusal instead of
  // calling the step again.
  auto [demoted, tried_demoted] = racing(1, demote);
  ASSERT_FALSE(demoted);
  EXPECT_EQ(demoted.error().chain_text(), "only admin devices can do this");
  EXPECT_EQ(tried_demoted, 1u);
  close_side(side);
}

} // namespace
} // namespace quorvel::control::e2e
