// A machine's details ask its real `quorveld run` for its keep-awake state, switch it, and
// check how this computer reaches it, the way the app's machine details do.

#include "running_agent_fixture.h"

#include "quorvel/desktop/admin_actions/machine_agent_checks.h"

#include "quorvel/mesh/agent_client/connection_check.h"

#include <atomic>

namespace quorvel::control::e2e {
namespace {

constexpr std::uint8_t EXEC_AND_READ = 0x05;

TEST(MachineAgentChecks, OnlyAnOnlineMachineThatGrantsSomethingIsAskedForItsKeepAwakeState) {
  struct Case {
    bool online;
    std::optional<std::string> access;
    bool asks;
  };
  for (const Case& one : {Case{true, "exec, read", true}, Case{false, "exec", false},
                          Case{true, std::nullopt, false}, Case{true, "", false}}) {
    proto::Device machine;
    machine.online = one.online;
    machine.access = one.access;
    EXPECT_EQ(desktop::asks_keep_awake(machine), one.asks)
        << one.online << " " << one.access.value_or("(none)");
  }
}

class MachineAgentChecksTest : public RunningAgentTest {
protected:
  // Lets the loop run until `holds` says yes, within a bounded real time.
  bool until(const std::function<bool()>& holds) {
    for (int attempt = 0; attempt < 3000 && !holds(); ++attempt) {
      transport::testing::run(io_, pause(10ms));
    }
    return holds();
  }
};

TEST_F(MachineAgentChecksTest, TheDetailsAskAndSwitchKeepAwakeAndCheckTheConnection) {
  TestDevice* admin = network_with_admin_laptop("details");
  ASSERT_NE(admin, nullptr);
  Machine* machine = serving_machine("details", "nas");
  ASSERT_NE(machine, nullptr);
  Member* phone = joined(command({"key", "create", "details"}).value(), "phone");
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(finds(*phone, *machine));
  add_rule(*admin, "phone", "nas", EXEC_AND_READ);
  ASSERT_TRUE(allows(*machine, *phone, EXEC_AND_READ)) << machine->agent->log();
  auto allowed =
      ask_agent_when_allowed(*phone, *machine, proto::AgentCommand{proto::AgentCommand::Info{}});
  ASSERT_TRUE(allowed) << allowed.error().chain_text();
  const mesh::AgentTarget target = agent_target(*phone, *machine);

  // Opening the details asks through the slot of the details, which then holds the state.
  std::atomic<int> repaints = 0;
  const desktop::ActionRunner runner{io_.get_executor(), [&repaints] {
                                       ++repaints;
                                     }};
  auto slot = std::make_shared<desktop::KeepAwakeSlot>();
  desktop::start_keep_awake_action(runner, desktop::ask_machine_keep_awake(target), slot);
  ASSERT_TRUE(until([&] { return slot->has_outcome(); }));
  std::optional<base::Result<proto::AwakeState>> asked = slot->take();
  ASSERT_TRUE(asked && *asked) << (asked ? asked->error().chain_text() : "none");
  EXPECT_FALSE((*asked)->on);
  EXPECT_EQ(repaints, 1);

  // The switch sends the opposite of what was shown; the machine's answer is what shows next.
  desktop::start_keep_awake_action(runner, desktop::switch_machine_keep_awake(target, false), slot);
  ASSERT_TRUE(until([&] { return slot->has_outcome(); }));
  std::optional<base::Result<proto::AwakeState>> on = slot->take();
  ASSERT_TRUE(on && *on) << (on ? on->error().chain_text() : "none");
  EXPECT_TRUE((*on)->on);
  auto asked_again = transport::testing::run(io_, desktop::ask_machine_keep_awake(target));
  ASSERT_TRUE(asked_again && *asked_again);
  EXPECT_TRUE((*asked_again)->on);
  auto off = transport::testing::run(io_, desktop::switch_machine_keep_awake(target, true));
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE((*off)->on);
  EXPECT_EQ((*off)->problem, std::nullopt);

  // On loopback the connection goes straight to the machine.
  std::optional<desktop::StartedTypedAction<mesh::ConnectionCheckReport>> running;
  desktop::check_machine_connection(runner, target, running);
  ASSERT_TRUE(until([&] { return running->slot->has_outcome(); }));
  std::optional<base::Result<mesh::ConnectionCheckReport>> report =
      desktop::take_typed_outcome(running);
  ASSERT_TRUE(report && *report) << (report ? report->error().chain_text() : "none");
  ASSERT_FALSE((*report)->ways.empty());
  const mesh::ConnectionWay& first = (*report)->ways.front();
  EXPECT_TRUE(first.in_use);
  EXPECT_FALSE(first.relay);
  // The machine's address here is one of this computer's: its traffic leaves by the adapter
  // that holds the address it is sent from.
  ASSERT_TRUE(first.leaves_by);
  EXPECT_FALSE(first.leaves_by->name.empty());
}

TEST_F(MachineAgentChecksTest, AMachineThatIsNotThereFailsTheCheckWithTheConnectionsText) {
  TestDevice* admin = network_with_admin_laptop("away");
  ASSERT_NE(admin, nullptr);
  Member* phone = joined(command({"key", "create", "away"}).value(), "phone");
  ASSERT_NE(phone, nullptr);
  const crypto::EndpointId nobody = mesh::DeviceKey::generate().value().id();
  mesh::AgentTarget target{1s, phone->node, *phone->key, nobody};
  auto checked = transport::testing::run(io_, mesh::check_connection_ways(target));
  ASSERT_TRUE(checked);
  ASSERT_FALSE(*checked);
  EXPECT_TRUE(checked->error().chain_text().starts_with("connecting to " + nobody.to_string()))
      << checked->error().chain_text();
}

} // namespace
} // namespace quorvel::control::e2e
