// The Access page's fetches and changes against a running `quorvel_control run`, in a network
// whose rules the control plane keeps and in one with signed rules: each kind of rule added and
// removed, rules behind machines refused without signed rules, a host behind machines looked
// up on machines that answer late, never, badly or well, and the signed change when another
// admin's device signs between its attempts.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/access/access_changes.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/testing/run.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using proto::Selector;

// Compared as a whole after "failed: ", so it has to match the refusal word for word.
constexpr std::string_view NEED_SIGNED =
    "subnets need signed rules, so that nobody but an admin can open a network: turn them on "
    "with `qv network trust on` or in the app";

Selector any() {
  return {Selector::Any{}};
}
Selector members() {
  return {Selector::Role{proto::MemberRole::Member}};
}
Selector named(std::string name) {
  return {Selector::Device{std::move(name)}};
}
// The parsed address is taken without a check, so callers must pass a valid literal.
proto::Subnet network(const char* address, std::uint8_t length) {
  return proto::Subnet{*base::IpAddress::parse(address), length};
}

// Keeps the outcome of `action` where the test can look while it runs.
asio::awaitable<void> keep_outcome(asio::awaitable<base::Result<void>> action,
                                   std::shared_ptr<std::optional<base::Result<void>>> into) {
  // The result is stored after the action has ended, so a filled slot means it is finished. The
  // coroutine holds its own share of the slot, which therefore outlives a test that returns early.
  base::Result<void> done = co_await std::move(action);
  into->emplace(std::move(done));
}

class AccessActionsTest : public MeshDevicesTest {
protected:
  // Plain pointers that nothing here deletes. Tests check both for null before using them.
  struct Office {
    MeshDevice* ada = nullptr;
    TestDevice* nas = nullptr;
  };
  // Creating the network gives what ada joins with as its admin; nas joins with a separate agent
  // key. The device name nas is what named("nas") refers to in the rules.
  Office office(const std::string& name) {
    Office made;
    made.ada =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    made.nas = enrolled(command({"key", "create", name, "--agent"}).value(), device_info("nas"));
    return made;
  }

  // Turns a result into one text, so that a failed comparison prints the whole chain of errors
  // rather than just true or false.
  static std::string outcome(const base::Result<void>& done) {
    return done ? "done" : "failed: " + done.error().chain_text();
  }
  // For results that carry a value, which is ignored here; tests that need the value keep the
  // result itself.
  template <class T> static std::string outcome(const base::Result<T>& done) {
    return done ? "done" : "failed: " + done.error().chain_text();
  }

  // The access rules and the rules for ports as "from -> to" lines, the same way the page
  // fetches them.
  std::vector<std::string> listed(const MeshDevice& asking) {
    // Access rules come first, as "rule " and their permission bits in decimal, then port rules
    // such as "ports 22,80". Tests rely on this grouping when they work out an expected list. A
    // failed fetch is reported as a test failure and adds no lines.
    std::vector<std::string> lines;
    auto rules = run(desktop::load_access_rules_and_people(asking.asker()));
    EXPECT_TRUE(rules) << rules.error().chain_text();
    // The conditional yields a temporary copy of the vector, which the loop keeps alive until it
    // ends.
    for (const proto::Rule& rule : rules ? rules->rules : std::vector<proto::Rule>{}) {
      lines.push_back(fmt::format("rule {}", rule.spec.allow.bits));
    }
    auto ports = run(desktop::load_access_port_rules(asking.asker()));
    EXPECT_TRUE(ports) << ports.error().chain_text();
    for (const proto::PortRule& rule : ports ? *ports : std::vector<proto::PortRule>{}) {
      lines.push_back("ports " + proto::format_port_ranges(rule.spec.ports));
    }
    return lines;
  }
};

TEST_F(AccessActionsTest, WithoutSignedRulesTheControlPlaneAddsAndRemovesEachRule) {
  Office office = this->office("plain-access");
  ASSERT_TRUE(office.ada && office.nas);
  MeshDevice& ada = *office.ada;
  // The network may start with rules of its own, so later lists are compared with this one instead
  // of with fixed lines.
  const std::vector<std::string> before = listed(ada);

  auto people = run(desktop::load_access_rules_and_people(ada.asker()));
  ASSERT_TRUE(people) << people.error().chain_text();
  // Two devices have joined but there is one person: nas came in with an agent key and adds
  // nobody.
  ASSERT_EQ(people->people.size(), 1u);
  EXPECT_EQ(people->people[0].email, "ada@example.com");

  // The two empty arguments are the approved networks and the machines to ask. They matter for a
  // name behind machines, as in the call near the end of this test.
  EXPECT_EQ(outcome(run(desktop::add_access_rule(
                ada.asker(), proto::RuleSpec{members(), named("nas"), proto::Permissions{0x01}}, {},
                {}))),
            "done");
  EXPECT_EQ(
      outcome(run(desktop::add_access_rule(
          ada.asker(), proto::PortRuleSpec{any(), named("nas"), {{22, 22}, {80, 80}}}, {}, {}))),
      "done");
  std::vector<std::string> after = before;
  // The new access rule is expected after the existing ones but before the port rules, so its
  // place is the number of lines that start with "rule". With two such lines it goes in at index
  // 2. The port rule simply goes last.
  after.insert(after.begin() +
                   static_cast<std::ptrdiff_t>(std::count_if(
                       before.begin(), before.end(),
                       [](const std::string& line) { return line.starts_with("rule"); })),
               "rule 1");
  after.push_back("ports 22,80");
  EXPECT_EQ(listed(ada), after);

  // Each removal gives back the rule it took out.
  auto rules = run(desktop::load_access_rules_and_people(ada.asker()));
  ASSERT_TRUE(rules);
  // The new rule is recognised by its permission bits alone, so this holds as long as no rule the
  // network started with has exactly the bits 1.
  const auto added =
      std::find_if(rules->rules.begin(), rules->rules.end(),
                   [](const proto::Rule& rule) { return rule.spec.allow.bits == 1; });
  ASSERT_NE(added, rules->rules.end());
  auto removed = run(desktop::remove_access_rule(ada.asker(), added->id));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_EQ(*removed, *added);
  auto ports = run(desktop::load_access_port_rules(ada.asker()));
  // Exactly one port rule means the network started with none, so the first entry is the one added
  // above.
  ASSERT_TRUE(ports && ports->size() == 1);
  auto removed_ports =
      run(desktop::remove_ports_rule(ada.asker(), desktop::RuleForPorts{ports->front()}));
  ASSERT_TRUE(removed_ports) << removed_ports.error().chain_text();
  EXPECT_EQ(*removed_ports, desktop::RuleForPorts{ports->front()});
  EXPECT_EQ(listed(ada), before);

  // Networks behind machines exist only in signed rules: nothing is asked to change.
  EXPECT_EQ(outcome(run(desktop::add_access_rule(
                ada.asker(), mesh::SubnetRuleSpec{any(), network("192.168.7.0", 24), {{443, 443}}},
                {}, {}))),
            fmt::format("failed: {}", NEED_SIGNED));
  // No rule with the ID 9 was ever made. The answer is still the one about signed rules, not one
  // about a missing rule.
  EXPECT_EQ(outcome(run(desktop::remove_ports_rule(
                ada.asker(), desktop::RuleForPorts{mesh::SubnetRule{
                                 9, {any(), network("192.168.7.0", 24), {{443, 443}}}}}))),
            fmt::format("failed: {}", NEED_SIGNED));
  auto view = run(desktop::load_access_subnets_view(ada.asker()));
  ASSERT_TRUE(view) << view.error().chain_text();
  // Loading this view succeeds without signed rules; both lists are just empty. With no approved
  // network there are no candidates, so the failure below ends without a further cause, unlike the
  // ones where machines were asked.
  EXPECT_TRUE(view->approved.empty());
  EXPECT_TRUE(view->rules.empty());
  // So a name behind machines has no machine to ask.
  EXPECT_EQ(outcome(run(desktop::add_access_rule(
                ada.asker(), desktop::NameBehindRule{any(), "db.internal", {{5432, 5432}}},
                view->approved, desktop::name_behind_candidates(view->approved)))),
            "failed: no machine finds db.internal in its network");

  // A rule that is gone already is the control plane's refusal, in its words.
  EXPECT_TRUE(
      outcome(run(desktop::remove_access_rule(ada.asker(), added->id))).starts_with("failed: "));
}

TEST_F(AccessActionsTest, WithSignedRulesEachRuleIsASignedVersion) {
  Office office = this->office("signed-access");
  ASSERT_TRUE(office.ada && office.nas);
  MeshDevice& ada = *office.ada;
  // A fatal failure inside a helper leaves that helper but not the test, so the macro is needed to
  // stop here.
  ASSERT_NO_FATAL_FAILURE(sign_rules("signed-access", ada));
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).has_value());
  // Read after the rules are current, so that signing them in the first place is not counted with
  // the changes below.
  const std::uint64_t start = ada.newest();
  const std::vector<std::string> before = listed(ada);

  EXPECT_EQ(outcome(run(desktop::add_access_rule(
                ada.asker(), proto::RuleSpec{members(), named("nas"), proto::Permissions{0x01}}, {},
                {}))),
            "done");
  EXPECT_EQ(outcome(run(desktop::add_access_rule(
                ada.asker(), proto::PortRuleSpec{any(), named("nas"), {{22, 22}}}, {}, {}))),
            "done");
  // One version for each added rule: two additions move the number on by two.
  EXPECT_EQ(ada.newest(), start + 2);

  // The network behind nas, approved in the rules; then a rule for it.
  std::function<base::Result<mesh::Approval>(mesh::RulesDraft&)> approve =
      [nas = office.nas->id()](mesh::RulesDraft& draft) {
        // A step can be called again on a further attempt, as the last test shows. It therefore
        // works on the draft it is handed and on an ID captured by value, and keeps nothing
        // between calls.
        return mesh::approve_machine_subnet_in_draft(draft, nas, network("192.168.7.0", 24));
      };
  auto approved = run(mesh::run_signed_change(ada.asker(), 20s, approve));
  // There are two ways to fail: an error, or a result that is empty because nothing was signed.
  // Both have to be ruled out before going on.
  ASSERT_TRUE(approved && *approved) << (approved ? "not signed" : approved.error().chain_text());
  const mesh::SubnetRuleSpec behind{any(), network("192.168.7.0", 24), {{443, 443}}};
  EXPECT_EQ(outcome(run(desktop::add_access_rule(ada.asker(), behind, {}, {}))), "done");

  auto view = run(desktop::load_access_subnets_view(ada.asker()));
  ASSERT_TRUE(view) << view.error().chain_text();
  ASSERT_EQ(view->approved.size(), 1u);
  ASSERT_EQ(view->rules.size(), 1u);
  EXPECT_EQ(view->rules[0].spec, behind);
  // nas is the one machine with an approved network, so it is the one that could be asked about a
  // name.
  EXPECT_EQ(desktop::name_behind_candidates(view->approved),
            std::vector<crypto::EndpointId>{office.nas->id()});

  std::vector<std::string> after = before;
  after.insert(after.begin() +
                   static_cast<std::ptrdiff_t>(std::count_if(
                       before.begin(), before.end(),
                       [](const std::string& line) { return line.starts_with("rule"); })),
               "rule 1");
  // Three rules were added but two lines are expected: the rule for the network behind nas shows
  // up in the subnets view, not in this list.
  after.push_back("ports 22");
  EXPECT_EQ(listed(ada), after);

  // Every kind removed again, each as a new version.
  auto rules = run(desktop::load_access_rules_and_people(ada.asker()));
  ASSERT_TRUE(rules);
  const auto added =
      std::find_if(rules->rules.begin(), rules->rules.end(),
                   [](const proto::Rule& rule) { return rule.spec.allow.bits == 1; });
  ASSERT_NE(added, rules->rules.end());
  auto removed = run(desktop::remove_access_rule(ada.asker(), added->id));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_EQ(removed->spec, added->spec);
  auto ports = run(desktop::load_access_port_rules(ada.asker()));
  ASSERT_TRUE(ports && ports->size() == 1);
  EXPECT_EQ(
      outcome(run(desktop::remove_ports_rule(ada.asker(), desktop::RuleForPorts{ports->front()}))),
      "done");
  // The rule comes from the view loaded before the two removals above. Its ID still finds it,
  // although each removal signed a newer version.
  auto removed_behind =
      run(desktop::remove_ports_rule(ada.asker(), desktop::RuleForPorts{view->rules[0]}));
  ASSERT_TRUE(removed_behind) << removed_behind.error().chain_text();
  // RuleForPorts holds either kind of rule, and std::get throws if the other kind came back.
  EXPECT_EQ(std::get<mesh::SubnetRule>(*removed_behind).id, view->rules[0].id);
  EXPECT_EQ(listed(ada), before);
  auto emptied = run(desktop::load_access_subnets_view(ada.asker()));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->rules.empty());

  // A rule removed meanwhile is not there to remove; nothing is signed.
  const std::uint64_t newest = ada.newest();
  EXPECT_EQ(outcome(run(desktop::remove_access_rule(ada.asker(), added->id))),
            fmt::format("failed: rule {} not found", added->id));
  EXPECT_EQ(ada.newest(), newest);
}

// A rule for a host behind machines: three machines serve the lookup as each row scripts it;
// the ones that answer late or never are given up after the time limit on the node's clock,
// and the next one is asked.
TEST_F(AccessActionsTest, AHostBehindMachinesIsLookedUpOnOneMachineAfterAnother) {
  Office office = this->office("names-behind");
  ASSERT_TRUE(office.ada && office.nas);
  MeshDevice& ada = *office.ada;
  ASSERT_NO_FATAL_FAILURE(sign_rules("names-behind", ada));
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).has_value());

  // These machines never join the network. They are test agents on the fixture's own event loop
  // whose call handler does nothing; what they answer to a lookup is set anew for each row by
  // answer_lookups.
  std::vector<mesh::testing::TestAgent> machines;
  for (int each = 0; each < 3; ++each) {
    auto started = mesh::testing::TestAgent::start(
        io_.get_executor(), lookup_,
        [](mesh::testing::AgentCall) -> asio::awaitable<void> { co_return; },
        {std::string(proto::BEHIND_PROTOCOL)});
    ASSERT_TRUE(started) << started.error().chain_text();
    machines.push_back(std::move(*started));
  }
  // Made by hand and passed straight to add_access_rule, not signed into the rules. The second
  // machine appears twice, with an IPv4 and an IPv6 network, yet must be asked once: the rows
  // expect one call at most for each machine. Machines are asked in the order of this list.
  const std::vector<mesh::Approval> approvals = {
      {1, machines[0].id(), network("192.168.1.0", 24)},
      {2, machines[1].id(), network("192.168.2.0", 24)},
      {3, machines[2].id(), network("192.168.3.0", 24)},
      {4, machines[1].id(), network("fd00:2::", 64)},
  };
  // Builds a script that answers at once. The texts must be valid addresses, because the parsed
  // values are taken unchecked.
  auto addresses = [](std::vector<const char*> texts) {
    proto::BehindAnswer::Addresses found;
    for (const char* text : texts) {
      found.addresses.push_back(*base::IpAddress::parse(text));
    }
    return mesh::testing::BehindScript{proto::BehindAnswer{std::move(found)}, {}, nullptr};
  };
  // No answer is set, so the device's own time limit is what ends the wait.
  const mesh::testing::BehindScript silent{std::nullopt, {}, nullptr};
  // Answers a usable address, but only after the device has stopped waiting.
  const mesh::testing::BehindScript late{addresses({"192.168.1.9"}).answer, 25s, &clock_};
  const mesh::testing::BehindScript refuses{
      proto::BehindAnswer{proto::BehindAnswer::Refused{"not for you"}}, {}, nullptr};
  // A proper answer, but of a kind that does not fit a lookup. It has to count as a failure and
  // lead on to the next machine.
  const mesh::testing::BehindScript something_else{
      proto::BehindAnswer{proto::BehindAnswer::Open{}}, {}, nullptr};

  struct Case {
    const char* name;
    std::vector<mesh::testing::BehindScript> scripts;
    // How many machines keep the device waiting until the time limit, in turn.
    int given_up = 0;
    std::string want;
    // Calls expected in this row for each machine, in the order of machines.
    std::vector<std::size_t> asked;
  };
  const std::vector<Case> cases = {
      {"late, then no answer at all, then an address outside the machine's networks",
       {late, silent, addresses({"192.168.1.7"})},
       2,
       "failed: no machine finds db.internal in its network: the machine did not answer in time",
       {1, 1, 1}},
      {"a refusal, only reserved addresses, then an empty answer, the last failure",
       {refuses, addresses({"127.0.0.1", "169.254.169.254"}), addresses({})},
       0,
       "failed: no machine finds db.internal in its network: the machine found nothing that can "
       "be reached through it",
       {1, 1, 1}},
      {"only reserved addresses after a refusal",
       {refuses, addresses({"127.0.0.1", "169.254.169.254"}), addresses({"192.168.9.1"})},
       0,
       "failed: no machine finds db.internal in its network: not for you",
       {1, 1, 1}},
      {"something else, then two usable addresses and a reserved one: the third is not asked",
       {something_else, addresses({"192.168.2.7", "127.0.0.1", "fd00:2::7"}), silent},
       0,
       "done",
       {1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call counters run on from row to row, so each row is measured against where they stood
    // at its start.
    std::vector<std::size_t> before;
    for (std::size_t each = 0; each < machines.size(); ++each) {
      machines[each].answer_lookups(c.scripts[each]);
      before.push_back(machines[each].calls());
    }
    auto outcome = std::make_shared<std::optional<base::Result<void>>>();
    // Started without waiting for its end, because the test has to move the clock while the lookup
    // is still in progress.
    transport::testing::spawn(
        io_.get_executor(),
        keep_outcome(desktop::add_access_rule(
                         ada.asker(), desktop::NameBehindRule{any(), "db.internal", {{5432, 5432}}},
                         approvals, desktop::name_behind_candidates(approvals)),
                     outcome));
    // With two machines to give up, the first turn waits for one call in all and moves the clock,
    // and the second waits for two calls and moves it again. Moving the clock before a machine has
    // been asked would not use up that machine's time.
    for (int waited = 0; waited < c.given_up; ++waited) {
      // The machine now asked holds the question until the limit has passed.
      ASSERT_TRUE(until([&] {
        std::size_t asked = 0;
        for (std::size_t each = 0; each < machines.size(); ++each) {
          asked += machines[each].calls() - before[each];
        }
        return asked == static_cast<std::size_t>(waited) + 1;
      }));
      advance(desktop::NAME_BEHIND_LIMIT + 1s);
    }
    ASSERT_TRUE(until([&] { return outcome->has_value(); }));
    const base::Result<void>& done = **outcome;
    // The text is built by hand because the local variable outcome hides the fixture's function of
    // that name.
    EXPECT_EQ(done ? std::string("done") : "failed: " + done.error().chain_text(), c.want);
    std::vector<std::size_t> asked;
    for (std::size_t each = 0; each < machines.size(); ++each) {
      asked.push_back(machines[each].calls() - before[each]);
    }
    // In the last row the second machine gives two usable addresses, so the search ends there and
    // the third machine keeps a count of 0.
    EXPECT_EQ(asked, c.asked);
  }

  // The name is not kept: the found addresses became one rule each, as single-address networks.
  auto view = run(desktop::load_access_subnets_view(ada.asker()));
  ASSERT_TRUE(view) << view.error().chain_text();
  std::vector<std::string> rules;
  for (const mesh::SubnetRule& rule : view->rules) {
    rules.push_back(fmt::format("{}/{} {}", rule.spec.to.address.to_string(),
                                static_cast<int>(rule.spec.to.length),
                                proto::format_port_ranges(rule.spec.ports)));
  }
  EXPECT_EQ(rules, (std::vector<std::string>{"192.168.2.7/32 5432", "fd00:2::7/128 5432"}));
  for (mesh::testing::TestAgent& machine : machines) {
    run(machine.close());
  }
}

TEST_F(AccessActionsTest, AddingARuleTriesFiveTimesWhileAnotherAdminSignsFirst) {
  MeshDevice* ada = join_device(
      command({"network", "create", "busy-access", "--admin", "ada@example.com"}).value(),
      device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  // The second admin device runs on an event loop of its own, side.io. That lets it sign a whole
  // change from inside a step that is called while the first device's loop is busy.
  SideDevice side;
  ASSERT_NO_FATAL_FAILURE(
      join_side(side, command({"key", "create", "busy-access", "--admin"}).value()));
  ASSERT_NE(
      enrolled(command({"key", "create", "busy-access", "--agent"}).value(), device_info("nas")),
      nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("busy-access", *ada));
  MeshDevice& tab = *side.device;
  auto bound = transport::testing::run(side.io, mesh::ensure_rules_current(tab.asker(), 20s));
  // Three layers to check: whether the run came to an end, whether it gave an error, and the value
  // itself.
  ASSERT_TRUE(bound && *bound && **bound);

  // The page's own step for a rule for ports; before each of its first `conflicts` attempts the
  // other admin's device signs a version of its own.
  std::uint64_t tags = 0;
  auto racing = [&](std::size_t conflicts, std::uint16_t port) {
    // Shared, because std::function may copy the step: all copies count in the same place, and the
    // total can be read after the change has ended.
    auto attempts = std::make_shared<std::size_t>(0);
    auto rule_step =
        desktop::add_rule_step(proto::PortRuleSpec{any(), named("nas"), {{port, port}}});
    std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> step =
        [&, conflicts, attempts,
         rule_step](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
      // The count goes up on every attempt, also on those without a conflict. With conflicts at 4,
      // attempts 0 to 3 let the other device sign first and attempt 4 does not.
      if ((*attempts)++ < conflicts) {
        auto signing = transport::testing::run(
            side.io, mesh::run_signed_change(tab.asker(), 20s, retag("nas", ++tags)));
        EXPECT_TRUE(signing && *signing && **signing)
            << (signing && !*signing ? signing->error().chain_text() : "not signed");
      }
      // After a conflict this draft rests on a version that is no longer the newest, so signing it
      // is refused and the step is called again.
      return rule_step(draft);
    };
    auto changed = run(mesh::run_signed_change(ada->asker(), 20s, step));
    return std::pair{std::move(changed), *attempts};
  };
  // Matches a rule whose ports are exactly this one, not a longer list that contains it. A failed
  // fetch is reported and counts as not found.
  auto has_port = [&](std::uint16_t port) {
    auto ports = run(desktop::load_access_port_rules(ada->asker()));
    EXPECT_TRUE(ports) << ports.error().chain_text();
    return ports && std::any_of(ports->begin(), ports->end(), [&](const proto::PortRule& rule) {
             return rule.spec.ports == proto::PortRanges{{port, port}};
           });
  };

  // All five attempts lose to the other device, so the change gives up with an error and its port
  // must not appear in the rules.
  auto [five, tried_five] = racing(5, 8080);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().chain_text(), "others keep changing the rules; try again in a moment");
  EXPECT_EQ(tried_five, 5u);
  EXPECT_FALSE(has_port(8080));

  // One conflict fewer leaves the fifth attempt free to succeed, so both races count five. The
  // different port keeps this rule apart from the first race.
  auto [four, tried_four] = racing(4, 8081);
  ASSERT_TRUE(four && *four) << (four ? "not signed" : four.error().chain_text());
  EXPECT_EQ(tried_four, 5u);
  EXPECT_TRUE(has_port(8081));
  close_side(side);
}

} // namespace
} // namespace quorvel::control::e2e
