// A real `quorveld run` in a network of a running `quorvel_control run`: it serves the devices
// that the network's rules let in and refuses the others, and follows its control plane while
// it runs.

#include "running_agent_fixture.h"

#include "quorvel/agent/commands/exec_request.h"
#include "quorvel/agent/control_link/control_changes.h"
#include "quorvel/agent/control_link/control_link.h"
#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/control_link/run_as_file.h"
#include "quorvel/agent/dispatch/terminal_streams.h"
#include "quorvel/agent/files/file_service.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/shell/remote_shell.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/debug_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using proto::AgentCommand;
using proto::AgentReply;

constexpr std::uint8_t EXEC_AND_READ = 0x05;
constexpr std::uint8_t EXEC_SHELL_AND_WRITE = 0x0b;
constexpr std::uint8_t SCREEN = 0x10;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

class RunningAgentTests : public RunningAgentTest {
protected:
  // A network with its admin's laptop, the machine "nas" serving in it (started through
  // `launcher` when one is given), and a client device "phone" joined with a key of the command
  // line.
  struct Office {
    TestDevice* admin = nullptr;
    Machine* machine = nullptr;
    Member* phone = nullptr;
  };
  // Null members when a step failed (the test has failed then).
  Office office(const std::string& network, const std::vector<std::string>& launcher = {}) {
    Office made;
    made.admin = network_with_admin_laptop(network);
    made.machine = made.admin == nullptr ? nullptr : serving_machine(network, "nas", launcher);
    const std::optional<std::string> ticket =
        made.machine == nullptr ? std::nullopt : command({"key", "create", network});
    made.phone = ticket ? joined(*ticket, "phone") : nullptr;
    return made;
  }

  // A request of `device` on a connection of its own that `machine` answered, for a test to
  // go on with. With `more_to_send` the device's side of the stream stays open. A machine that
  // turns the device away closes the connection, which fails the request with the reason.
  base::Result<mesh::AgentExchange> start(const Member& device, const Machine& machine,
                                          AgentCommand command, bool more_to_send = false) {
    auto exchange =
        transport::testing::run(io_, [&]() -> asio::awaitable<base::Result<mesh::AgentExchange>> {
          auto opening = mesh::open_agent_exchange(agent_target(device, machine), "opening");
          auto opened = co_await std::move(opening);
          if (!opened) {
            co_return std::move(opened.error());
          }
          const auto failed = [&opened](base::Error error) {
            if (auto closed = opened->connection.close_reason()) {
              return base::Error(mesh::agent_closed_connection_text(*closed));
            }
            return error;
          };
          const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, command};
          if (auto sent = co_await proto::send_typed_message(opened->stream.send, request); !sent) {
            co_return failed(std::move(sent.error()));
          }
          if (!more_to_send) {
            if (auto finished = co_await opened->stream.send.finish(); !finished) {
              co_return failed(std::move(finished.error()));
            }
          }
          auto answer = co_await proto::receive_typed_message<AgentReply>(opened->stream.recv);
          if (!answer) {
            co_return failed(std::move(answer.error()));
          }
          if (const auto* error = std::get_if<AgentReply::Error>(&answer->value)) {
            co_return base::Error("the agent refused: " + error->message);
          }
          co_return std::move(*opened);
        }());
    if (!exchange) {
      return base::Error("the request hung");
    }
    return std::move(*exchange);
  }

  // `start`, for a test to go on with; none when it failed (the test has failed then).
  std::optional<mesh::AgentExchange> started(const Member& device, const Machine& machine,
                                             AgentCommand command, bool more_to_send = false) {
    base::Result<mesh::AgentExchange> exchange =
        start(device, machine, std::move(command), more_to_send);
    if (!exchange) {
      ADD_FAILURE() << exchange.error().chain_text();
      return std::nullopt;
    }
    return std::move(*exchange);
  }

  // `started` once the machine lets `device` in (see `ask_agent_when_allowed`). The connection
  // alone tells nothing: the machine closes one it turns away only after it was set up.
  std::optional<mesh::AgentExchange>
  started_when_allowed(const Member& device, const Machine& machine, const AgentCommand& command) {
    for (int attempt = 0;; ++attempt) {
      base::Result<mesh::AgentExchange> exchange = start(device, machine, command);
      if (exchange || attempt == 100 ||
          exchange.error().chain_text().find("unauthorized") == std::string::npos) {
        if (!exchange) {
          ADD_FAILURE() << exchange.error().chain_text();
          return std::nullopt;
        }
        return std::move(*exchange);
      }
      transport::testing::run(io_, pause(20ms));
    }
  }

  // What a shell wrote until `marker`, having typed `line`.
  base::Result<std::string> say(mesh::AgentStream& stream, std::string line, std::string marker) {
    auto said = transport::testing::run(io_, [&]() -> asio::awaitable<base::Result<std::string>> {
      const proto::ShellInput input{
          proto::ShellInput::Data{std::vector<std::uint8_t>(line.begin(), line.end())}};
      if (auto typed = co_await proto::send_typed_message(stream.send, input); !typed) {
        co_return std::move(typed.error());
      }
      std::string seen;
      while (seen.find(marker) == std::string::npos) {
        auto next = co_await proto::receive_typed_message<proto::ShellOutput>(stream.recv);
        if (!next) {
          co_return std::move(next.error());
        }
        const auto* data = std::get_if<proto::ShellOutput::Data>(&next->value);
        if (data == nullptr) {
          co_return base::Error("the shell ended: " + seen);
        }
        seen += text_of(data->bytes);
      }
      co_return seen;
    }());
    return said ? std::move(*said) : base::Error("the shell hung");
  }

  // The frames of type `Frame` to the stream's end; none when it hung.
  template <class Frame>
  std::optional<std::vector<Frame>> frames_to_end(mesh::AgentStream& stream) {
    auto read = transport::testing::run(io_, [&]() -> asio::awaitable<std::vector<Frame>> {
      std::vector<Frame> frames;
      for (;;) {
        auto next = co_await proto::receive_typed_message<Frame>(stream.recv);
        if (!next) {
          co_return frames;
        }
        frames.push_back(std::move(*next));
      }
    }());
    return read;
  }
};

TEST_F(RunningAgentTests, AMachineServesTheDevicesItsNetworksRulesLetIn) {
  const auto [admin, machine, device] = office("served");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(finds(*device, *machine));

  // Only admins' devices may use machines yet: the phone is turned away.
  auto refused = ask_agent(*device, *machine, AgentCommand{AgentCommand::Info{}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain_text().find("unauthorized"), std::string::npos)
      << refused.error().chain_text();

  // A rule lets it in; the machine learns it from its control plane and keeps it.
  add_rule(*admin, "phone", "nas", EXEC_AND_READ);
  ASSERT_TRUE(allows(*machine, *device, EXEC_AND_READ)) << machine->agent->log();
  EXPECT_TRUE(fs::exists(machine->state / agent::RUN_AS_FILE_NAME));
  auto exec = ask_agent_when_allowed(
      *device, *machine, AgentCommand{AgentCommand::Exec{{"/bin/sh", "-c", "echo $0"}}});
  ASSERT_TRUE(exec) << exec.error().chain_text();
  const auto* result = std::get_if<proto::ExecResult>(&exec->value);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->exit_code, std::optional<std::int32_t>(0));
  EXPECT_EQ(text_of(result->stdout), "/bin/sh\n");
}

TEST_F(RunningAgentTests, TheMachineAndADeviceReportBothHalvesOfTheirConnection) {
  const auto [admin, machine, device] = office("paired");
  ASSERT_NE(device, nullptr);
  const Reply reporting = ask(*admin, Request{Request::ChangeSettings{{.reports = true}}});
  ASSERT_TRUE(std::holds_alternative<Reply::Settings>(reporting.value)) << describe(reporting);
  add_rule(*admin, "phone", "nas", EXEC_AND_READ);
  ASSERT_TRUE(allows(*machine, *device, EXEC_AND_READ)) << machine->agent->log();
  ASSERT_TRUE(finds(*device, *machine));
  // The rules may be kept before they are in force, and a connection the machine turned away
  // has no half of the machine's: the one kept is one the machine answered on. It is made
  // before the phone reports, so that the halves of the turned-away ones do not use up the
  // phone's reports.
  std::optional<mesh::AgentExchange> connection =
      started_when_allowed(*device, *machine, AgentCommand{AgentCommand::Info{}});
  ASSERT_TRUE(connection);
  ASSERT_TRUE(report_connections(*device, "phone"));

  // The control plane pairs what both ends said of the one connection.
  const proto::EndpointId phone_id = device->node.endpoint.id();
  std::string last_map;
  const auto paired = [&]() -> std::optional<proto::MapConnection> {
    const Reply map = ask(*admin, Request{Request::ConnectionMap{}});
    const auto* shown = std::get_if<Reply::ConnectionMap>(&map.value);
    if (shown == nullptr) {
      ADD_FAILURE() << describe(map);
      return std::nullopt;
    }
    last_map = proto::debug_text(shown->map);
    for (const proto::MapConnection& one : shown->map.connections) {
      const auto* other = std::get_if<proto::MapDeviceKind::Device>(&one.b.value);
      const bool between = other != nullptr && ((one.a == machine->id && other->id == phone_id) ||
                                                (one.a == phone_id && other->id == machine->id));
      if (between && one.from_a && one.from_b) {
        return one;
      }
    }
    return std::nullopt;
  };
  std::optional<proto::MapConnection> both;
  // An admin's requests draw on a budget of 20 a second: the map is asked for ten times a second.
  for (int attempt = 0; attempt < 300 && !both; ++attempt) {
    transport::testing::run(io_, pause(100ms));
    both = paired();
  }
  ASSERT_TRUE(both) << "the last map: " << last_map << "\n" << machine->agent->log();
  EXPECT_EQ(both->from_a->half.connection, both->connection);
  EXPECT_EQ(both->from_b->half.connection, both->connection);
  EXPECT_EQ(both->from_a->half.state, proto::HalfState::Open);
  EXPECT_EQ(both->from_b->half.state, proto::HalfState::Open);
  connection->connection.close(0, "done");
}

TEST_F(RunningAgentTests, RemovingARuleEndsTheShellRunAndTransferItAllowed) {
  const auto [admin, machine, device] = office("revoked");
  ASSERT_NE(device, nullptr);
  // The second rule keeps the phone connected once the first goes.
  const std::uint64_t removed = add_rule(*admin, "phone", "nas", EXEC_SHELL_AND_WRITE);
  add_rule(*admin, "phone", "nas", SCREEN);
  ASSERT_TRUE(allows(*machine, *device, EXEC_SHELL_AND_WRITE | SCREEN)) << machine->agent->log();
  ASSERT_TRUE(finds(*device, *machine));
  // The machine saves the rules' access list before it puts it in force: the shell waits until
  // the machine answers the phone.
  ASSERT_TRUE(started_when_allowed(*device, *machine, AgentCommand{AgentCommand::Info{}}));

  auto shell = transport::testing::run(
      io_, mesh::start_shell_session(agent_target(*device, *machine),
                                     mesh::ShellOptions{{}, {}, 80, 24, {}}));
  ASSERT_TRUE(shell && *shell) << (shell ? shell->error().chain_text() : "hung");
  auto said = say((*shell)->stream, "echo one-$((40+2))\n", "one-42");
  ASSERT_TRUE(said) << said.error().chain_text();
  std::optional<mesh::AgentExchange> running =
      started(*device, *machine, AgentCommand{AgentCommand::Run{"sleep 600", std::nullopt}});
  ASSERT_TRUE(running);
  // The upload waits for bytes that the phone does not send.
  std::optional<mesh::AgentExchange> upload =
      started(*device, *machine,
              AgentCommand{proto::UploadRequest{.path = "incoming.bin", .size = 1000}}, true);
  ASSERT_TRUE(upload);

  const Reply gone = ask(*admin, Request{Request::RemoveRule{removed}});
  ASSERT_TRUE(std::holds_alternative<Reply::RuleRemoved>(gone.value)) << describe(gone);
  ASSERT_TRUE(allows(*machine, *device, SCREEN)) << machine->agent->log();

  // The shell's program is stopped, and its output ends there.
  auto shell_end = frames_to_end<proto::ShellOutput>((*shell)->stream);
  ASSERT_TRUE(shell_end);
  ASSERT_FALSE(shell_end->empty());
  EXPECT_TRUE(std::holds_alternative<proto::ShellOutput::Exit>(shell_end->back().value));
  // The run ends with the text that says why.
  auto run_end = frames_to_end<proto::RunEvent>(running->stream);
  ASSERT_TRUE(run_end);
  ASSERT_FALSE(run_end->empty());
  EXPECT_EQ(run_end->back(), (proto::RunEvent{proto::RunEvent::Error{
                                 agent::lost_permission_text(proto::Permission::Exec)}}));
  // The upload's stream is reset.
  auto [code, read] =
      transport::testing::run(
          io_,
          [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
            std::vector<std::uint8_t> sink(1 << 16);
            co_return co_await asio::async_read(upload->stream.recv, asio::buffer(sink),
                                                asio::as_tuple(asio::use_awaitable));
          }())
          .value();
  EXPECT_TRUE(code && code != asio::error::eof) << code.message() << " after " << read;

  // The machine's records say the same to the admins.
  EXPECT_TRUE(machine->agent->logged(agent::ACCESS_REVOKED)) << machine->agent->log();
  const std::string lost_write = agent::lost_permission_text(proto::Permission::Write);
  const std::string lost_exec = agent::lost_permission_text(proto::Permission::Exec);
  bool revoked = false;
  bool exec = false;
  bool transfer = false;
  for (int attempt = 0; attempt < 100 && !(revoked && exec && transfer); ++attempt) {
    std::this_thread::sleep_for(50ms);
    for (const proto::AuditEntry& entry : records_of(*admin, "nas", 1)) {
      const auto& event = entry.signed_record.record.event.value;
      if (const auto* stopped = std::get_if<proto::AuditEvent::Revoked>(&event)) {
        revoked = revoked || stopped->shells_stopped == 1;
      } else if (const auto* ran = std::get_if<proto::AuditEvent::Exec>(&event)) {
        exec = exec || ran->outcome == proto::Outcome{proto::Outcome::Failed{lost_exec}};
      } else if (const auto* received = std::get_if<proto::AuditEvent::Upload>(&event)) {
        transfer =
            transfer || received->outcome == proto::Outcome{proto::Outcome::Failed{lost_write}};
      }
    }
  }
  EXPECT_TRUE(revoked);
  EXPECT_TRUE(exec);
  EXPECT_TRUE(transfer);
}

// The offices of the relay tests: the phone may use the machine, and a relay of the network's
// own is running, not yet in use.
class NewRelaysTest : public RunningAgentTests {
protected:
  // Null members when a step failed (the test has failed then).
  Office office_with_spare_relay(const std::string& network) {
    Office made = office(network);
    if (made.phone == nullptr) {
      return made;
    }
    add_rule(*made.admin, "phone", "nas", EXEC_AND_READ);
    EXPECT_TRUE(allows(*made.machine, *made.phone, EXEC_AND_READ)) << made.machine->agent->log();
    relay_ = start_relay_program();
    if (!relay_.program) {
      ADD_FAILURE() << "the network's own relay did not start";
      return {};
    }
    own_relay_ = fmt::format("http://127.0.0.1:{}", relay_.port);
    return made;
  }

  // The machine starts a new pass on the network's own relay, and that pass serves the phone
  // at the machine's new addresses.
  void expect_new_pass_on_own_relay(Machine& machine, Member& phone) {
    ASSERT_TRUE(machine.agent->logged(agent::SERVING_AGAIN)) << machine.agent->log();
    ASSERT_TRUE(machine.agent->serving(2)) << machine.agent->printed();
    EXPECT_EQ(occurrences(machine.agent->printed(), fmt::format("relays: {}", own_relay_)), 1u)
        << machine.agent->printed();
    ASSERT_TRUE(finds(phone, machine, own_relay_));
    auto info = ask_agent_when_allowed(phone, machine, AgentCommand{AgentCommand::Info{}});
    ASSERT_TRUE(info) << info.error().chain_text();
    EXPECT_TRUE(std::holds_alternative<proto::AgentInfo>(info->value));
  }

  RelayProgram relay_;
  std::string own_relay_;
};

TEST_F(NewRelaysTest, RelaysItsAdminSetsStartANewServingPass) {
  const auto [admin, machine, device] = office_with_spare_relay("moved");
  ASSERT_NE(device, nullptr);
  const Reply set = ask(*admin, Request{Request::SetRelays{{own_relay_}, false, true}});
  ASSERT_TRUE(std::holds_alternative<Reply::Relays>(set.value)) << describe(set);
  expect_new_pass_on_own_relay(*machine, *device);
}

TEST_F(NewRelaysTest, RelaysSetOnTheCommandLineStartANewPassOnceTheControlPlaneRestarts) {
  const auto [admin, machine, device] = office_with_spare_relay("commanded");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(command({"relay", "set", own_relay_, "--network", "commanded"}));
  // A running control plane tells the devices already in the network within minutes; after a
  // restart they learn it as they connect again.
  ASSERT_TRUE(restart_server());
  expect_new_pass_on_own_relay(*machine, *device);
}

// The machine joined before its network's rules were signed, and its control plane restarts
// before they are: the first rules reach it within the sync's pauses after a failure, as they
// would without the restart.
TEST_F(RunningAgentTests, TheFirstSignedRulesReachAMachineWhoseControlPlaneRestarted) {
  const std::string name = "restarted";
  TestDevice* admin = network_with_admin_laptop(name);
  ASSERT_NE(admin, nullptr);
  Machine* machine = serving_machine(name);
  ASSERT_NE(machine, nullptr);
  // The machine follows its control plane: the watch handed it the network's devices.
  ASSERT_TRUE(machine->agent->logged(agent::ACCESS_LIST_UPDATED)) << machine->agent->log();
  // A stopping control plane still takes connections for a while and then ends them
  // unanswered; the machine's questions of that while are lost with them.
  ASSERT_TRUE(restart_server());
  const std::uint64_t now = base::unix_time_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), name, admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto given = run(admin->give_rules(*first, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  const fs::path saved = machine->state / mesh::RULES_LOG_FILE_NAME;
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!fs::exists(saved) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(saved)) << machine->agent->log();
}

TEST_F(RunningAgentTests, AMachineItsAdminRemovesForgetsWhatItsControlPlaneAllowed) {
  const auto [admin, machine, device] = office("removal");
  ASSERT_NE(device, nullptr);
  add_rule(*admin, "phone", "nas", EXEC_AND_READ);
  ASSERT_TRUE(allows(*machine, *device, EXEC_AND_READ)) << machine->agent->log();
  ASSERT_TRUE(finds(*device, *machine));
  auto before = ask_agent_when_allowed(*device, *machine, AgentCommand{AgentCommand::Info{}});
  ASSERT_TRUE(before) << before.error().chain_text();

  const Reply removed = ask(*admin, Request{Request::RemoveDevice{"nas"}});
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed.value)) << describe(removed);
  ASSERT_TRUE(machine->agent->logged(agent::MACHINE_REMOVED)) << machine->agent->log();
  ASSERT_TRUE(allows(*machine, *device, 0));
  EXPECT_FALSE(fs::exists(machine->state / agent::RUN_AS_FILE_NAME));
  // Nobody from the network gets in any more; the program goes on serving until it is stopped.
  auto after = ask_agent(*device, *machine, AgentCommand{AgentCommand::Info{}});
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().chain_text().find("unauthorized"), std::string::npos)
      << after.error().chain_text();
}

// The machine's wall clock jumps ahead while its monotonic clock goes on as before, as a
// computer's clocks do across a sleep: libfaketime gives `quorveld run` a wall clock moved by the
// offset in a file, which it reads again every second.
class SleepingMachineTest : public RunningAgentTests {
protected:
  std::vector<std::string> wall_clock_from_offset_file() {
    set_wall_clock_offset("+0");
    return {"/usr/bin/env", "LD_PRELOAD=" QUORVEL_LIBFAKETIME,
            "FAKETIME_TIMESTAMP_FILE=" + offset_file_.string(), "FAKETIME_CACHE_DURATION=1",
            "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  }
  void set_wall_clock_offset(std::string_view offset) {
    std::ofstream(offset_file_) << offset << "\n";
  }

  fs::path offset_file_ = folder_.path() / "wall-clock-offset";
};

TEST_F(SleepingMachineTest, AMachineWhoseComputerSleptConnectsToItsControlPlaneAgain) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "libfaketime frees memory that AddressSanitizer does not let it free";
#endif
#endif
  const auto [admin, machine, device] = office("asleep", wall_clock_from_offset_file());
  ASSERT_NE(device, nullptr);
  add_rule(*admin, "phone", "nas", EXEC_AND_READ);
  ASSERT_TRUE(allows(*machine, *device, EXEC_AND_READ)) << machine->agent->log();

  // Two hours pass on the wall clock and none on the monotonic one.
  set_wall_clock_offset("+2h");
  ASSERT_TRUE(machine->agent->logged(agent::COMPUTER_WAS_ASLEEP)) << machine->agent->log();
  const std::string_view reconnected =
      agent::RECONNECTED_AFTER.substr(0, agent::RECONNECTED_AFTER.find('{'));
  ASSERT_TRUE(machine->agent->logged(reconnected)) << machine->agent->log();
  // At once, without a failed attempt between, and not as a lost control plane.
  const std::string log = machine->agent->log();
  EXPECT_NE(log.find("s (1 tries)"), std::string::npos) << log;
  EXPECT_EQ(log.find(agent::LOST_CONTROL_PLANE.substr(0, agent::LOST_CONTROL_PLANE.find('{'))),
            std::string::npos)
      << log;
  // The new watch brings the rules' changes again.
  add_rule(*admin, "phone", "nas", SCREEN);
  EXPECT_TRUE(allows(*machine, *device, EXEC_AND_READ | SCREEN)) << machine->agent->log();
}

} // namespace
} // namespace quorvel::control::e2e
