/*
 * Checks what the device view returns for a person's device, for a machine and for a device that
 * is not active, and which relays devices and join tickets are given. Test rows go straight into
 * the store; presence and reported addresses go into the server's live state, and the view draws
 * on both. Each check runs a coroutine to its end through the fixture's `run`, then compares whole
 * records or rendered lines. Rules start out empty, so access seen in a test comes from the rows
 * that the test adds itself.
 */
#include "quorvel/control/devices/device_view.h"

#include "../control_server_fixture.h"

#include "quorvel/control/relays/relays.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::OFFICE;

// Numbered in the order in which the tests expect the devices in a view: `view[0]` is the build
// machine and `view[1]` the db machine.
const proto::EndpointId BUILD = device_id(1);
const proto::EndpointId DB = device_id(2);
const proto::EndpointId ADA = device_id(3);
const proto::EndpointId BOB = device_id(4);
const proto::EndpointId CY = device_id(5);

// Two machines and three people's devices of the office: Ada's is active, Bob's waits for
// approval and Cy's has expired under the office's age limit of an hour. The office starts
// without the rules a new network gets.
class DeviceViewTest : public testing::ControlServerTest {
protected:
  DeviceViewTest() {
    add_device(BUILD, OFFICE, "build");
    add_device(DB, OFFICE, "db");
    add_device(ADA, OFFICE, "ada-laptop", "client");
    add_device(BOB, OFFICE, "bob-laptop", "client");
    add_device(CY, OFFICE, "cy-laptop", "client");
    exec(std::string("UPDATE networks SET max_device_age_secs = 3600 WHERE id = '") + OFFICE + "'");
    // No test here moves the manual clock, so a device renewed at this moment has age zero and
    // stays within the limit of 3600 seconds. Cy's row gets no such renewal.
    const std::string now = std::to_string(clock_.unix_time_ms());
    set(ADA, "renewed_ms = " + now);
    set(BOB, "renewed_ms = " + now + ", approved = 0");
    // Clears the rules of every network, not just the office's, so a test that expects no access
    // must not add a row first.
    exec("DELETE FROM rules");
  }

  // Reads the device's row afresh on each call, so changes made to the store just before are seen.
  // A failed view is recorded as a test failure and returned as an empty list.
  std::vector<proto::Device> view_of(const proto::EndpointId& id) {
    auto view =
        run(build_device_view(server_.store(), server_.clock(), server_.live(), row_of(id)));
    EXPECT_TRUE(view) << view.error().chain_text();
    return view ? *view : std::vector<proto::Device>{};
  }

  // Each device of the view as "name access", "-" for no access.
  static std::vector<std::string> shown(const std::vector<proto::Device>& view) {
    std::vector<std::string> lines;
    for (const proto::Device& device : view) {
      // Keeps the order of the view, so comparing the lines checks the order as well as the
      // access.
      lines.push_back(device.name + " " + device.access.value_or("-"));
    }
    return lines;
  }
};

TEST_F(DeviceViewTest, DeviceThatIsNotActiveSeesOnlyItself) {
  // The widest rule there is, from anyone to anyone with all seven bits: what hides the other
  // devices is the state of the asking device, not a lack of rules.
  add_rule_row("*", "*", 0x7f);
  for (const proto::EndpointId& id : {BOB, CY}) {
    const DeviceRow row = row_of(id);
    EXPECT_EQ(view_of(id), std::vector<proto::Device>{row.device}) << row.device.name;
  }
}

TEST_F(DeviceViewTest, ClientSeesEveryDeviceWithWhatTheRulesGiveItOnMachines) {
  using Lines = std::vector<std::string>;
  // Without a rule the devices are still listed, even the waiting and the expired one; only the
  // access is absent.
  EXPECT_EQ(shown(view_of(ADA)),
            (Lines{"build -", "db -", "ada-laptop -", "bob-laptop -", "cy-laptop -"}));

  // Only the seven permission bits of a rule count, and rules towards a client give nothing.
  add_rule_row("*", "build", 0x05);
  // 0x82 is 0x80 and 0x02. The mask 0x7f drops 0x80, and the 0x02 that is left shows as "shell".
  add_rule_row("ada-laptop", "db", 0x82);
  // Adds to the rule from "*" instead of replacing it: 0x05 and 0x10 make 0x15, shown as "exec,
  // read, screen".
  add_rule_row("ada-laptop", "build", 0x10);
  // Names Bob's device as the source, so it must add nothing to Ada's "shell" on db.
  add_rule_row("bob-laptop", "db", 0x01);
  add_rule_row("*", "ada-laptop", 0x7f);
  EXPECT_EQ(shown(view_of(ADA)), (Lines{"build exec, read, screen", "db shell", "ada-laptop -",
                                        "bob-laptop -", "cy-laptop -"}));
}

TEST_F(DeviceViewTest, ClientSeesWhoIsOnlineAndWhereTheySaidTheyAre) {
  server_.live()->presence.add(DB);
  server_.live()->addrs.set(DB, proto::DeviceAddrs{{"https://relay.example/"}, {"192.0.2.7:4000"}});
  const std::vector<proto::Device> view = view_of(ADA);
  // Stops the test here if the size is wrong, since the lines below index into the view.
  ASSERT_EQ(view.size(), 5u);
  EXPECT_FALSE(view[0].online);
  EXPECT_TRUE(view[1].online);
  EXPECT_EQ(view[1].addrs.direct, std::vector<std::string>{"192.0.2.7:4000"});
}

TEST_F(DeviceViewTest, MachineWithoutSignedRulesSeesOnlyActiveClientsThatReachItReduced) {
  EXPECT_TRUE(view_of(BUILD).empty()) << "no rules: nobody";

  add_rule_row("*", "build", 0x05);
  add_rule_row("ada-laptop", "db", 0x02);
  // Gives a machine full access to db, to show that a machine is left out of db's view even when a
  // rule lets it in.
  add_rule_row("build", "db", 0x7f);
  // Ada is truly online, so `online` being false in the expected record shows that the view
  // withholds it.
  server_.live()->presence.add(ADA);

  const std::vector<proto::Device> build = view_of(BUILD);
  ASSERT_EQ(build.size(), 1u) << "no machine, nor Bob's waiting nor Cy's expired device";
  // Fields not set here keep their defaults, so the comparison fails if the view also gives the
  // name, addresses or other details.
  proto::Device want;
  want.id = ADA;
  want.kind = proto::DeviceKind::Client;
  want.role = proto::MemberRole::Member;
  want.status = proto::DeviceStatus::Active;
  want.access = "exec, read";
  EXPECT_EQ(build[0], want) << "nothing but the id and the access, and never online";

  const std::vector<proto::Device> db = view_of(DB);
  ASSERT_EQ(db.size(), 1u) << "the build machine is no client";
  EXPECT_EQ(db[0].id, ADA);
  EXPECT_EQ(db[0].access, "shell");
}

TEST_F(DeviceViewTest, StoreFailureIsTheStorageRefusal) {
  add_rule_row("*", "build", 0x05);
  // Read before the table is dropped, so that the failure comes from building the view and not
  // from fetching the row.
  const DeviceRow ada = row_of(ADA);
  exec("DROP TABLE rules");
  auto view = run(build_device_view(server_.store(), server_.clock(), server_.live(), ada));
  ASSERT_FALSE(view);
  const auto* refusal = view.error().reason<proto::ControlError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code, proto::ControlErrorCode::Internal);
  EXPECT_EQ(refusal->message, proto::CONTROL_STORAGE_ERROR);
}

// `want` holds the relays to use first and the fallback ones second. Every case sets both the
// control plane's and the network's relays, so nothing carries over from the case before.
TEST_F(DeviceViewTest, RelaysOfADeviceFollowTheNetworksOwnRelaysAndItsFallback) {
  struct Case {
    const char* name;
    std::vector<std::string> control;
    std::vector<std::string> own;
    bool fallback;
    DeviceRelays want;
  };
  const std::string ours = "https://ours.example/";
  const std::string theirs = "https://theirs.example/#key";
  const Case cases[] = {
      {"no relays of its own: the control plane's", {ours}, {}, false, {{ours}, {}}},
      {"own relays without fallback", {ours}, {theirs}, false, {{theirs}, {}}},
      {"own relays with fallback", {ours}, {theirs}, true, {{theirs}, {ours}}},
      // The connectivity layer has no public default relays built in.
      {"fallback without control plane relays", {}, {theirs}, true, {{theirs}, {}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_relay_urls(store_, c.control));
    ASSERT_TRUE(set_network_relays(store_, OFFICE, c.own, c.fallback));
    auto relays = run(relays_for_device(server_.store(), OFFICE));
    ASSERT_TRUE(relays) << c.name << ": " << relays.error().chain_text();
    EXPECT_EQ(*relays, c.want) << c.name;
  }
}

TEST_F(DeviceViewTest, TicketBeforeTheNodeIsBoundCarriesTheRelaysAndTheKey) {
  const std::string ours = "https://ours.example/";
  const std::string theirs = "https://theirs.example/#key";
  ASSERT_TRUE(set_relay_urls(store_, std::vector<std::string>{ours}));
  auto ticket = run(relays_for_network(server_.store(), server_.identity(), OFFICE, "qvk-key"));
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  // The fixture binds no endpoint, so the control plane's id and addresses are still the empty
  // defaults.
  EXPECT_EQ(ticket->control, proto::EndpointId{});
  EXPECT_EQ(ticket->control_addrs, proto::DeviceAddrs{});
  EXPECT_EQ(ticket->relays, std::vector<std::string>{ours});
  EXPECT_EQ(ticket->key, "qvk-key");

  ASSERT_TRUE(set_network_relays(store_, OFFICE, std::vector<std::string>{theirs}, false));
  ticket = run(relays_for_network(server_.store(), server_.identity(), OFFICE, "qvk-key"));
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  EXPECT_EQ(ticket->relays, std::vector<std::string>{theirs});
  // The ticket's own relay list keeps the "#key" part of the URL, while the control plane's
  // address carries the same relay without it.
  EXPECT_EQ(ticket->control_addrs.relays, std::vector<std::string>{"https://theirs.example/"});
  EXPECT_TRUE(ticket->control_addrs.direct.empty());

  // An id without a usable network must give a refusal, not a ticket with an empty relay list.
  auto gone =
      run(relays_for_network(server_.store(), server_.identity(), "ffffffffffffffff", "qvk-key"));
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().reason<proto::ControlError>(), nullptr);
  EXPECT_EQ(gone.error().reason<proto::ControlError>()->code, proto::ControlErrorCode::Internal);
}

} // namespace
} // namespace quorvel::control
