// A computer and a machine of one network in namespaces of the test, joined by veths only:
// the computer runs `quorvel_network` with its own `quorvel_net`, both in the computer's
// namespace, the machine runs `quorveld run` with its own `quorvel_net`, and both joined the
// suite's `quorvel_control run`. The machine reaches a LAN and an "internet"; the computer
// reaches that internet, and through it the machine and the control plane, its own way.
// Through the signed rules the computer pings the machine's private address, is refused on a
// port no rule opens, reaches the LAN's web server through the machine, and sends its internet
// traffic through the machine as its exit, which the kill switch stops when the machine's agent
// is gone, until the exit is turned off. The computer's resolver answers dig there: its own
// names, a host of the LAN that the machine looks up, the internet's names from the internet's
// name server (through the exit while there is one) and nothing for a blocked name; while the
// exit is in use every name stays with it, also when that name server does not answer.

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
  const std::string& own = joined.own;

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

  // The computer sends every name to its resolver, whose two addresses answer dig over UDP and
  // TCP: the computer's own name and the machine's, their IPv4 addresses in the computer's
  // adapter's range; the LAN's host by the name the machine knows it by; a name of the
  // internet from its name server; and nothing for a name of the block list, which the name
  // server would answer.
  const ip::ServiceStatus status = status_in(ask_service(PipeRequest{PipeRequest::Status{}}));
  ASSERT_TRUE(status.addresses && status.own_ipv4 && status.own_ipv6 && status.dns_name);
  const std::optional<base::Ipv4Address> resolver_v4 = resolver_ipv4();
  ASSERT_TRUE(resolver_v4) << base::testing::read_text(resolver_) << helper->err().text();
  const std::string resolver = base::IpAddress(*resolver_v4).to_string();
  base::Ipv6Address resolver_v6 = status.addresses->v6;
  resolver_v6.octets[15] = 0x35;
  const std::string every_name =
      "# Quorvel\nnameserver " + resolver + "\nsearch " + own + " corp.example\n";
  const std::string own_names = "# Quorvel\nnameserver " + resolver + "\nsearch " + own + "\n";
  EXPECT_TRUE(resolver_file_becomes(every_name))
      << base::testing::read_text(resolver_) << service->err().text();
  ASSERT_TRUE(
      service->err().wait_for("using the block list " + std::string(BLOCK_LIST), PROGRAM_LIMIT))
      << service->err().text();
  // The adapter's /20 ends in the resolver's address.
  const auto in_adapter = [&](const base::Ipv4Address& address) {
    const auto number = [](const base::Ipv4Address& of) {
      return std::uint32_t{of.octets[0]} << 24 | std::uint32_t{of.octets[1]} << 16 |
             std::uint32_t{of.octets[2]} << 8 | of.octets[3];
    };
    const std::uint32_t moved =
        number(*resolver_v4) - 4094 + number(address) - number(status.addresses->v4);
    return base::IpAddress(base::Ipv4Address{{static_cast<std::uint8_t>(moved >> 24),
                                              static_cast<std::uint8_t>(moved >> 16),
                                              static_cast<std::uint8_t>(moved >> 8),
                                              static_cast<std::uint8_t>(moved)}})
        .to_string();
  };
  const struct {
    std::string name;
    std::string_view type;
    std::string_view status;
    std::vector<std::string> answers;
  } asked[] = {
      {*status.dns_name, "A", "NOERROR", {"A " + in_adapter(*status.own_ipv4)}},
      {*status.dns_name,
       "AAAA",
       "NOERROR",
       {"AAAA " + base::IpAddress(*status.own_ipv6).to_string()}},
      {"m." + own, "A", "NOERROR", {"A " + in_adapter(machine_private)}},
      {"printer." + own, "A", "NOERROR", {"A 192.168.50.10"}},
      {"printer." + own, "AAAA", "NOERROR", {}},
      {"www.example.com", "A", "NOERROR", {"A 11.0.0.7"}},
      {"ads.example", "A", "NXDOMAIN", {}},
  };
  for (const std::string& at : {resolver, base::IpAddress(resolver_v6).to_string()}) {
    for (const bool tcp : {false, true}) {
      for (const auto& question : asked) {
        SCOPED_TRACE(at + (tcp ? " TCP " : " UDP ") + question.name + " " +
                     std::string(question.type));
        const std::string printed = dig(at, question.name, question.type, tcp, computer_ns_);
        EXPECT_NE(printed.find("status: " + std::string(question.status)), std::string::npos)
            << printed << service->err().text();
        EXPECT_EQ(dig_answers(printed), question.answers) << printed;
      }
    }
  }
  // Each run of dig sends a cookie of its own; the cookie changes no answer, so the same
  // question again, with another cookie or none, is answered from what the resolver kept.
  const std::size_t name_server_asked = asked_of_name_server(INTERNET_NAME, COMPUTER_ON_INTERNET);
  EXPECT_GE(name_server_asked, 1u) << base::testing::read_text(internet_ / "unbound.log");
  for (const bool cookie : {true, false}) {
    const std::string printed = dig(resolver, "www.example.com", "A", false, computer_ns_, cookie);
    EXPECT_EQ(dig_answers(printed), std::vector<std::string>{"A 11.0.0.7"}) << printed;
  }
  EXPECT_EQ(asked_of_name_server(INTERNET_NAME, COMPUTER_ON_INTERNET), name_server_asked)
      << base::testing::read_text(internet_ / "unbound.log");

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

  // The exit's coming emptied the resolver's answers: the internet's name is asked again, and
  // the name server sees the question come from the machine.
  const std::string through_exit =
      dig(resolver, "www.example.com", "A", false, computer_ns_, /*cookie=*/false);
  EXPECT_EQ(dig_answers(through_exit), std::vector<std::string>{"A 11.0.0.7"}) << through_exit;
  EXPECT_EQ(asked_of_name_server(INTERNET_NAME, MACHINE_ON_INTERNET), 1u)
      << base::testing::read_text(internet_ / "unbound.log") << service->err().text();
  EXPECT_EQ(asked_of_name_server(INTERNET_NAME, COMPUTER_ON_INTERNET), name_server_asked);
  // While the exit is in use, every name stays with the resolver, also once the network's name
  // server does not answer: the computer's own servers would be asked outside the exit.
  name_server_->signal(SIGTERM);
  EXPECT_TRUE(name_server_->wait_at_most(PROGRAM_LIMIT));
  ask_until_the_servers_do_not_answer(*service, resolver, computer_ns_);
  EXPECT_NE(service->err().text().find("the network's DNS servers do not answer"),
            std::string::npos)
      << service->err().text();
  // Without the exit the file changes well within this once the verdict is given.
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       base::testing::read_text(resolver_) == every_name &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(base::testing::read_text(resolver_), every_name) << service->err().text();

  // The machine's agent stops: the kill switch holds the computer's internet traffic, none of
  // which leaves its own way, and the exit's status says why.
  const std::size_t asked_before = occurrences(internet_server->err().text(), "asked from");
  EXPECT_EQ(machine->agent->stop(), std::optional<int>(0))
      << machine->agent->log() << machine->agent->printed();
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
  // With neither the exit nor an answering name server, only the network's own names go to the
  // resolver.
  EXPECT_TRUE(resolver_file_becomes(own_names))
      << base::testing::read_text(resolver_) << service->err().text();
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
