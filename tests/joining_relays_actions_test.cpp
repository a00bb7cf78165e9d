// The Joining and Relays tabs' load and changes against a running `quorvel_control run`: join
// keys made, listed and revoked, the joining settings, the network's own relays with fallback,
// the way back to the server's relays, and post-quantum-only routing in a network without and
// with signed rules.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/joining_relays/joining_relays_actions.h"
#include "quorvel/desktop/joining_relays/network_sections_load.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include "quorvel/transport/testing/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::control::e2e {
namespace {

// Drives the desktop actions of both tabs from a network's admin device and checks them against
// what the control plane then holds. An action gives back only a sentence for the screen, so the
// tests read the state again through `load`, `relays_of` or the device's newest rules version.
// Order matters for post-quantum-only routing: it turns on only once the network has relays of its
// own and signed rules with a post-quantum part. The later tests take away one of these at a time
// to reach each refusal.
class JoiningRelaysActionsTest : public MeshDevicesTest {
protected:
  // Creates the network by command and joins a device with the ticket this prints. The result can
  // be null, so each test asserts it before use.
  MeshDevice* admin(const std::string& network) {
    return join_device(
        command({"network", "create", network, "--admin", "ada@example.com"}).value(),
        device_info("laptop"));
  }

  // Folds success and failure into one string, so a single comparison covers both. The prefix
  // keeps an error from passing as a success: an unknown key gives "failed: join key nosuchkey not
  // found".
  static std::string text_of(const base::Result<std::string>& outcome) {
    return outcome ? *outcome : "failed: " + outcome.error().chain_text();
  }

  desktop::NetworkSectionsData load(const MeshDevice& device) {
    auto loaded =
        run(desktop::load_network_sections(desktop::network_sections_questions(device.asker())));
    // An ASSERT cannot stand in a function that returns a value. A failed load is therefore
    // recorded here, and the test goes on with empty data.
    EXPECT_TRUE(loaded) << loaded.error().chain_text();
    return loaded.value_or(desktop::NetworkSectionsData{});
  }

  // Reads through the same request that `set_relays` writes with: `std::nullopt` in place of a
  // change only asks.
  proto::NetworkRelays relays_of(const MeshDevice& device) {
    auto relays = run(mesh::get_or_set_network_relays(
        mesh::ControlTarget{*device.node, device.control, 20s}, std::nullopt));
    EXPECT_TRUE(relays) << relays.error().chain_text();
    return relays.value_or(proto::NetworkRelays{});
  }

  void set_relays(const MeshDevice& device, std::vector<std::string> relays, bool fallback) {
    auto set = run(mesh::get_or_set_network_relays(
        mesh::ControlTarget{*device.node, device.control, 20s},
        proto::ControlRequest::SetRelays{std::move(relays), fallback, true}));
    // Leaves this helper alone when it fails; the calling test still runs on, with the relays as
    // they were.
    ASSERT_TRUE(set) << set.error().chain_text();
  }

  // Gives the same addresses in the same order at each call, so a test can set the list and later
  // compare what the control plane returns with a new one. The part after `#` has to come back
  // unchanged too.
  std::vector<std::string> own_relays() const {
    return {fmt::format("http://localhost:{}#key1abc", plane_->relay_port),
            "https://relay-two.example:443#Key2"};
  }
};

TEST_F(JoiningRelaysActionsTest, KeysAndSettingsOfANetworkWhoseControlPlaneKeepsTheRules) {
  MeshDevice* ada = admin("plain");
  ASSERT_NE(ada, nullptr);
  desktop::NetworkSectionsData first = load(*ada);
  EXPECT_FALSE(first.signed_rules);
  EXPECT_FALSE(first.pq_only);
  EXPECT_TRUE(first.keys.empty());
  // Both fields are variants that may hold something other than the data. Without these checks,
  // `std::get` below would throw instead of failing with a clear line.
  ASSERT_TRUE(std::holds_alternative<proto::NetworkRelays>(first.relays));
  ASSERT_TRUE(std::holds_alternative<desktop::CompanySignIn>(first.sign_in));
  EXPECT_FALSE(std::get<desktop::CompanySignIn>(first.sign_in).settings);

  // A machine key's text is the command that joins with it; a device key's the ticket alone.
  const std::string machine = text_of(
      run(desktop::make_join_key(ada->asker(), desktop::join_key_terms(true, true, true, 86400))));
  EXPECT_TRUE(machine.starts_with("quorveld join qvj")) << machine;
  const std::string device = text_of(
      run(desktop::make_join_key(ada->asker(), desktop::join_key_terms(false, true, true, 0))));
  EXPECT_TRUE(device.starts_with("qvj")) << device;

  desktop::NetworkSectionsData made = load(*ada);
  // Stops the test here on a wrong count, because `front()` is called on this list further down.
  ASSERT_EQ(made.keys.size(), 2u);
  // The loop recognises a key by its role, not its place, so the order in which the control plane
  // lists keys does not matter.
  std::vector<std::pair<proto::DeviceKind, proto::MemberRole>> kinds;
  for (const proto::JoinKeyInfo& key : made.keys) {
    kinds.emplace_back(key.kind, key.role);
    if (key.role == proto::MemberRole::Admin) {
      // The admins' key works once and ends within the week, though "never" was asked for.
      EXPECT_FALSE(key.reusable);
      ASSERT_TRUE(key.expires_ms);
      // The clock is read after the key was made, so a key that lasts the full 604,800,000 ms
      // still passes.
      EXPECT_LE(*key.expires_ms, base::unix_time_ms() + 7 * 86400 * 1000ull);
    } else {
      EXPECT_TRUE(key.reusable);
    }
  }
  // Sorted by kind, then role, to match the wanted list, which must itself be written in the order
  // of the enum values.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::pair<proto::DeviceKind, proto::MemberRole>>{
                       {proto::DeviceKind::Agent, proto::MemberRole::Member},
                       {proto::DeviceKind::Client, proto::MemberRole::Admin}}));

  // Either key will do, as the checks below only need its ID to be gone and the other one to
  // remain.
  const std::string id = made.keys.front().id;
  EXPECT_EQ(text_of(run(desktop::revoke_join_key(ada->asker(), id))),
            "The key does not work any more");
  desktop::NetworkSectionsData revoked = load(*ada);
  ASSERT_EQ(revoked.keys.size(), 1u);
  EXPECT_NE(revoked.keys.front().id, id);
  EXPECT_TRUE(text_of(run(desktop::revoke_join_key(ada->asker(), id))).starts_with("failed: "));

  // One field changes; the other stays as it was.
  proto::SettingsChange approve;
  approve.approve_devices = true;
  EXPECT_EQ(text_of(run(desktop::change_joining_settings(ada->asker(), approve))), "Saved");
  proto::SettingsChange days;
  days.max_device_age_secs = 30 * 86400;
  EXPECT_EQ(text_of(run(desktop::change_joining_settings(ada->asker(), days))), "Saved");
  // Loaded only after both changes, so a second save that reset the approval setting would show
  // here.
  desktop::NetworkSectionsData changed = load(*ada);
  EXPECT_TRUE(changed.settings.approve_devices);
  EXPECT_EQ(changed.settings.max_device_age_secs, 30 * 86400u);

  // Company sign-in off where it is not set up: the control plane answers, nothing is set.
  EXPECT_EQ(text_of(run(desktop::turn_company_sign_in_off(ada->asker()))),
            "Company sign-in is off");
  EXPECT_FALSE(std::get<desktop::CompanySignIn>(load(*ada).sign_in).settings);
}

TEST_F(JoiningRelaysActionsTest, FallbackKeepsTheRelaysAndTheirKeysAndTheServersRelaysComeBack) {
  MeshDevice* ada = admin("relays");
  ASSERT_NE(ada, nullptr);
  struct Case {
    const char* what;
    std::function<base::Result<std::string>()> action;
    std::string want;
  };
  // Without relays of its own.
  const std::vector<Case> refused = {
      {"fallback", [&] { return run(desktop::switch_relay_fallback(ada->asker(), false)); },
       "failed: the network has no relays of its own"},
      {"post-quantum only on",
       [&] { return run(desktop::switch_pq_only_routing(ada->asker(), false)); },
       "failed: post-quantum-only routing needs a relay of the network's own (quorvel-relay); add "
       "one with `qv relay set` first"},
      // Off in a network without signed rules: nothing to change, and nothing asked of relays.
      {"post-quantum only off",
       [&] { return run(desktop::switch_pq_only_routing(ada->asker(), true)); },
       "Saved. Devices follow within moments"},
  };
  // The actions are stored as functions and run only here, one after another, all before the
  // network gets relays.
  for (const Case& one : refused) {
    EXPECT_EQ(text_of(one.action()), one.want) << one.what;
  }

  set_relays(*ada, own_relays(), false);
  // The argument is the switch's present state, not the wanted one: `false` turns fallback on, and
  // `true` below turns it off. The post-quantum-only switch works the same way.
  EXPECT_EQ(text_of(run(desktop::switch_relay_fallback(ada->asker(), false))), "Saved");
  proto::NetworkRelays on = relays_of(*ada);
  EXPECT_EQ(on.relays, own_relays());
  EXPECT_TRUE(on.fallback);
  EXPECT_EQ(text_of(run(desktop::switch_relay_fallback(ada->asker(), true))), "Saved");
  EXPECT_FALSE(relays_of(*ada).fallback);
  EXPECT_EQ(relays_of(*ada).relays, own_relays());

  // The rules are not signed: the switch cannot turn on.
  EXPECT_EQ(text_of(run(desktop::switch_pq_only_routing(ada->asker(), false))),
            "failed: post-quantum-only routing is part of the signed rules; turn them on first "
            "with `qv network trust on`");

  EXPECT_EQ(text_of(run(desktop::use_server_relays(ada->asker()))),
            "Saved. Devices use the server's relays again within moments");
  EXPECT_TRUE(relays_of(*ada).relays.empty());
}

TEST_F(JoiningRelaysActionsTest, SignedRulesHoldTheKeysAndPostQuantumOnlyRouting) {
  MeshDevice* ada = admin("signed");
  ASSERT_NE(ada, nullptr);
  auto on = run(mesh::turn_on_signed_rules(ada->asker(), 20s, std::nullopt));
  ASSERT_TRUE(on) << on.error().chain_text();
  // Needed for the switch further down, which is refused for rules without this part.
  ASSERT_TRUE((*on)->document.pq) << "rules turned on from the app have a post-quantum part";

  desktop::NetworkSectionsData first = load(*ada);
  EXPECT_TRUE(first.signed_rules);
  EXPECT_FALSE(first.pq_only);

  const std::string made = text_of(
      run(desktop::make_join_key(ada->asker(), desktop::join_key_terms(true, false, false, 3600))));
  ASSERT_TRUE(made.starts_with("quorveld join qvj")) << made;
  // A revocation is the rules' own change: a key they do not hold is refused by the draft.
  EXPECT_EQ(text_of(run(desktop::revoke_join_key(ada->asker(), "nosuchkey"))),
            "failed: join key nosuchkey not found");

  // Has to come before the switch, which is refused while the network has no relays of its own.
  set_relays(*ada, own_relays(), false);
  EXPECT_EQ(text_of(run(desktop::switch_pq_only_routing(ada->asker(), false))),
            "Saved. Devices follow within moments");
  EXPECT_TRUE(load(*ada).pq_only);
  // The server's relays are refused while the rules route through the own ones only.
  const std::string refused = text_of(run(desktop::use_server_relays(ada->asker())));
  // Looks for the reason inside the text instead of comparing all of it, so words around the
  // reason do not matter.
  EXPECT_NE(refused.find("the network uses only its own relays (post-quantum-only routing), so "
                         "it needs at least one; turn that off first with `qv relay pq-only off`"),
            std::string::npos)
      << refused;
  // The refused request must not have emptied the list on its way.
  EXPECT_EQ(relays_of(*ada).relays, own_relays());

  EXPECT_EQ(text_of(run(desktop::switch_pq_only_routing(ada->asker(), true))),
            "Saved. Devices follow within moments");
  EXPECT_FALSE(load(*ada).pq_only);
  // Off again: the draft equals the rules, no version is handed in.
  const std::uint64_t unchanged = ada->newest();
  // Success is reported although nothing changes, so only the version number can show that no new
  // rules were made.
  EXPECT_EQ(text_of(run(desktop::switch_pq_only_routing(ada->asker(), true))),
            "Saved. Devices follow within moments");
  EXPECT_EQ(ada->newest(), unchanged);
}

TEST_F(JoiningRelaysActionsTest, RulesWithoutAPostQuantumPartCannotRoutePostQuantumOnly) {
  MeshDevice* ada = admin("classic");
  ASSERT_NE(ada, nullptr);
  // Signs the rules by another way than the test above, one that leaves out the post-quantum part.
  sign_rules("classic", *ada);
  desktop::NetworkSectionsData first = load(*ada);
  ASSERT_TRUE(first.signed_rules);
  ASSERT_FALSE(ada->keeper->known()->document.pq) << "these rules were signed without one";
  // With relays in place and rules signed, the missing post-quantum part is the one reason left
  // for a refusal.
  set_relays(*ada, own_relays(), false);
  EXPECT_EQ(text_of(run(desktop::switch_pq_only_routing(ada->asker(), false))),
            "failed: post-quantum-only routing needs post-quantum signatures first, and the "
            "control plane of this network does not keep them yet: it needs an update");
  const std::uint64_t unchanged = ada->newest();
  // Turning off needs no post-quantum part: routing was never on, so the call succeeds and the
  // version stays.
  EXPECT_EQ(text_of(run(desktop::switch_pq_only_routing(ada->asker(), true))),
            "Saved. Devices follow within moments");
  EXPECT_EQ(ada->newest(), unchanged);
}

} // namespace
} // namespace quorvel::control::e2e
