// A computer and a machine of one network in namespaces of the test, joined by veths only:
// the computer runs `quorvel_network` with its own `quorvel_net` (whose adapter lives in the
// computer's namespace), the machine runs `quorveld run` with its own `quorvel_net`, and both
// joined the suite's `quorvel_control run`. The machine reaches a LAN and an "internet"; the
// computer reaches that internet its own way too. Through the signed rules the computer pings
// the machine's private address, is refused on a port no rule opens, reaches the LAN's web
// server through the machine, and sends its internet traffic through the machine as its exit,
// which the kill switch stops when the machine's agent is gone, until the exit is turned off.

#include "computer_machine_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

class ComputerThroughMachineTest : public ComputerMachineTest {};

TEST_F(ComputerThroughMachineTest, TheComputerReachesTheMachineItsLanAndTheInternetThroughIt) {
  Joined joined;
  join_computer_and_machine("through-machine", joined);
  if (HasFatalFailure()) {
    return;
  }
  TestDevice* admin = joined.admin;
  Machine* machine = joined.machine;
  std::unique_ptr<Program>& helper = joined.helper;
  std::unique_ptr<Program>& service = joined.service;
  const std::string& computer = joined.computer;
  const base::Ipv4Address machine_private = joined.machine_private;

  // A connection to the open port succeeds; another port is reset, though something listens
  // there.
  const int open_listener = listen_in(machine_ns_, RULED_PORT);
  const int closed_listener = listen_in(machine_ns_, UNRULED_PORT);
  ASSERT_GE(open_listener, 0);
  ASSERT_GE(closed_listener, 0);
  EXPECT_EQ(connect_from(computer_ns_, machine_private, RULED_PORT), 0);
  EXPECT_EQ(connect_from(computer_ns_, machine_private, UNRULED_PORT), ECONNREFUSED);
  ::close(open_listener);
  ::close(closed_listener);

  // What one TCP connection carries from the computer to the machine's private address.
  constexpr std::size_t SENT_BYTES = 16 << 20;
  const Carried carried = carry_to_machine(machine_private, RULED_PORT, SENT_BYTES);
  EXPECT_EQ(carried.received, SENT_BYTES);
  std::printf("figure computer_to_machine_tcp_mbit_s %.1f\n", carried.mbit_s());

  // The admin approves the LAN behind the machine and the machine as an exit, and lets the
  // computer use both: the LAN's web server answers the computer through the machine.
  std::unique_ptr<Program> lan_server = start_web_server(lan_ns_, LAN_SERVER);
  std::unique_ptr<Program> internet_server = start_web_server(internet_ns_, INTERNET_SERVER);
  const proto::Subnet lan = proto::parse_network_text(LAN).value();
  ASSERT_TRUE(sign_and_give(*admin, [&](mesh::RulesDraft& draft) -> base::Result<void> {
    if (auto approved = mesh::approve_machine_subnet_in_draft(draft, machine->id, lan); !approved) {
      return std::move(approved.error());
    }
    if (auto rule = mesh::add_subnet_rule_to_draft(
            draft, {{proto::Selector::Device{computer}}, lan, {{WEB_PORT, WEB_PORT}}});
        !rule) {
      return std::move(rule.error());
    }
    if (auto approved = mesh::approve_exit_in_draft(draft, machine->id); !approved) {
      return std::move(approved.error());
    }
    if (auto rule = mesh::add_exit_rule_to_draft(
            draft, {{proto::Selector::Device{computer}}, {proto::Selector::Device{"m"}}});
        !rule) {
      return std::move(rule.error());
    }
    return base::ok();
  }));
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetSubnets{true}}));
  EXPECT_EQ(fetch_until(LAN_SERVER, MACHINE_ON_LAN), MACHINE_ON_LAN)
      << service->err().text() << machine->agent->log();

  // Without an exit the internet host is reached the computer's own way; with the machine as
  // the exit, through the machine.
  EXPECT_EQ(fetch_until(INTERNET_SERVER, COMPUTER_ON_INTERNET), COMPUTER_ON_INTERNET);
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"m"}}));
  EXPECT_EQ(fetch_until(INTERNET_SERVER, MACHINE_ON_INTERNET), MACHINE_ON_INTERNET)
      << service->err().text() << helper->err().text() << machine->agent->log();
  const ip::ExitReport through = exit_report_when([](const ip::ExitReport& report) {
    return report.through == std::optional<std::string>("m");
  });
  EXPECT_EQ(through.choice, "m");
  EXPECT_TRUE(through.exit_on && through.kill_switch_on);
  EXPECT_EQ(through.problem, std::nullopt);
  EXPECT_TRUE(fs::exists(state_ / "exit-on"));

  // The machine's agent stops: the kill switch holds the computer's internet traffic, none of
  // which leaves its own way, and the exit's status says why.
  const std::size_t asked_before = occurrences(internet_server->err().text(), "asked from");
  EXPECT_EQ(machine->agent->stop(), std::optional<int>(0)) << machine->agent->log();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(fetch_from_computer(INTERNET_SERVER, 3s), "");
  }
  const ip::ExitReport stopped = exit_report_when([](const ip::ExitReport& report) {
    return report.problem == std::optional<std::string>(EXIT_DOES_NOT_ANSWER);
  });
  EXPECT_EQ(stopped.problem, std::optional<std::string>(EXIT_DOES_NOT_ANSWER))
      << service->err().text();
  EXPECT_TRUE(stopped.kill_switch_on);
  EXPECT_EQ(occurrences(internet_server->err().text(), "asked from"), asked_before)
      << internet_server->err().text();

  // Without the exit the computer's own way is open again, and the exit-on marker is gone.
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"off"}}));
  EXPECT_EQ(fetch_until(INTERNET_SERVER, COMPUTER_ON_INTERNET), COMPUTER_ON_INTERNET)
      << helper->err().text();
  const ip::ExitReport off = exit_report_when(
      [](const ip::ExitReport& report) { return !report.exit_on && !report.kill_switch_on; });
  EXPECT_EQ(off.choice, "off");
  EXPECT_FALSE(off.exit_on || off.kill_switch_on);
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (fs::exists(state_ / "exit-on") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(state_ / "exit-on"));

  service->signal(SIGINT);
  EXPECT_EQ(service->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0)) << service->err().text();
  helper->signal(SIGTERM);
  EXPECT_EQ(helper->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0)) << helper->err().text();
}

} // namespace
} // namespace quorvel::control::e2e
