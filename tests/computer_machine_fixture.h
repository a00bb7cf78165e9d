#pragma once
// The namespaces of a computer and a machine of one network, joined by veths only, that the
// end-to-end tests and benchmarks of the private network share: the computer runs
// `quorvel_network` with its own `quorvel_net` (whose adapter lives in the computer's
// namespace), the machine runs `quorveld run` with its own `quorvel_net`, and both join the
// suite's `quorvel_control run`. The machine reaches a LAN and an "internet"; the computer
// reaches that internet its own way too.

#include "internet_servers.h"
#include "machine_launcher.h"
#include "namespace_sockets.h"
#include "network_pipe_client.h"
#include "running_agent_fixture.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/proto/network_text.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/testing/text_file.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {

namespace fs = std::filesystem;

inline const std::string SERVICE_PROGRAM = built("quorvel-network/quorvel_network");
inline const std::string HELPER_PROGRAM = built("quorvel-net/quorvel_net");

// The machine's side of the LAN, and its web server.
constexpr std::string_view LAN = "192.168.50.0/24";
constexpr std::string_view MACHINE_ON_LAN = "192.168.50.1";
constexpr std::string_view LAN_SERVER = "192.168.50.10";
// The internet: the machine's way there (through a router, so that the web server is not on
// the machine's own network, which an exit never carries to), the web server, and the
// computer's own way.
constexpr std::string_view MACHINE_ON_INTERNET = "11.0.2.1";
constexpr std::string_view MACHINE_GATEWAY = "11.0.2.2";
constexpr std::string_view INTERNET_SERVER = "11.0.0.80";
constexpr std::string_view INTERNET_GATEWAY = "11.0.1.1";
constexpr std::string_view COMPUTER_ON_INTERNET = "11.0.1.2";
// The internet's name server, what it gives for a name of the internet, and the name of the
// web server that sends block lists there.
constexpr std::string_view NAME_SERVER = "11.0.0.53";
constexpr std::string_view INTERNET_NAME = "www.example.com";
constexpr std::string_view INTERNET_NAME_ADDRESS = "11.0.0.7";
constexpr std::string_view LISTS_HOST = "lists.example";
constexpr std::string_view BLOCK_LIST = "https://lists.example/hosts.txt";
// A name of the block list, which the name server would answer.
constexpr std::string_view BLOCKED_NAME = "ads.example";
// A host of the LAN by the name that the machine knows it by.
constexpr std::string_view LAN_HOST = "printer.lan";
constexpr std::uint16_t WEB_PORT = 8080;
constexpr std::uint16_t RULED_PORT = 7000;
constexpr std::uint16_t UNRULED_PORT = 7001;
constexpr std::string_view EXIT_DOES_NOT_ANSWER =
    "the exit does not answer now; internet traffic stops until it does";

// A web server that answers every GET with the address it was asked from, and writes that
// address on its standard error for each request.
constexpr std::string_view WEB_SERVER_SCRIPT = R"(import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        sys.stderr.write("asked from " + self.client_address[0] + "\n")
        sys.stderr.flush()
http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
)";

inline bool quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline base::Ipv4Address v4_of(std::string_view text) {
  return *base::IpAddress::parse(text).value().v4();
}

class ComputerMachineTest : public RunningAgentTest {
protected:
  static void SetUpTestSuite() {
    const std::string base = "quorvel-test-" + std::to_string(::getpid());
    hub_ = base + "-hub";
    computer_ns_ = base + "-computer";
    machine_ns_ = base + "-machine";
    lan_ns_ = base + "-lan";
    internet_ns_ = base + "-internet";
    outside_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!quietly("ip netns add " + hub_)) {
      return;
    }
    // The suite itself lives in the hub: the control plane, its relay and the machine's agent;
    // the hub has no link but the veths made here. The internet routes between the computer
    // and the hub.
    const int inside = ::open(("/run/netns/" + hub_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = inside >= 0 && ::setns(inside, CLONE_NEWNET) == 0 && quietly("ip link set lo up");
    if (inside >= 0) {
      ::close(inside);
    }
    if (!entered_) {
      return;
    }
    const auto in = [](const std::string& netns) {
      return "ip -n " + netns + " ";
    };
    made_ = true;
    for (const std::string& netns : {computer_ns_, machine_ns_, lan_ns_, internet_ns_}) {
      made_ = made_ && quietly("ip netns add " + netns) && quietly(in(netns) + "link set lo up");
    }
    made_ =
        made_ && quietly("ip link add lan0 type veth peer name hub0 netns " + lan_ns_) &&
        quietly(fmt::format("ip addr add {}/24 dev lan0", MACHINE_ON_LAN)) &&
        quietly("ip link set lan0 up") &&
        quietly(in(lan_ns_) + fmt::format("addr add {}/24 dev hub0", LAN_SERVER)) &&
        quietly(in(lan_ns_) + "link set hub0 up") &&
        quietly("ip link add inet0 type veth peer name hub0 netns " + internet_ns_) &&
        quietly(fmt::format("ip addr add {}/24 dev inet0", MACHINE_ON_INTERNET)) &&
        quietly("ip link set inet0 up") &&
        quietly(in(internet_ns_) + fmt::format("addr add {}/24 dev hub0", MACHINE_GATEWAY)) &&
        quietly(in(internet_ns_) + "link set hub0 up") &&
        quietly(fmt::format("ip route add default via {}", MACHINE_GATEWAY)) &&
        quietly(in(internet_ns_) + fmt::format("addr add {}/32 dev lo", INTERNET_SERVER)) &&
        quietly(in(internet_ns_) + fmt::format("addr add {}/32 dev lo", NAME_SERVER)) &&
        quietly("ip netns exec " + internet_ns_ + " sysctl -qw net.ipv4.ip_forward=1") &&
        quietly("ip -n " + computer_ns_ + " link add own0 type veth peer name computer0 netns " +
                internet_ns_) &&
        quietly(in(computer_ns_) + fmt::format("addr add {}/24 dev own0", COMPUTER_ON_INTERNET)) &&
        quietly(in(computer_ns_) + "link set own0 up") &&
        quietly(in(internet_ns_) + fmt::format("addr add {}/24 dev computer0", INTERNET_GATEWAY)) &&
        quietly(in(internet_ns_) + "link set computer0 up") &&
        quietly(in(computer_ns_) + fmt::format("route add default via {}", INTERNET_GATEWAY));
    if (made_) {
      RunningAgentTest::SetUpTestSuite();
    }
  }
  static void TearDownTestSuite() {
    if (made_) {
      RunningAgentTest::TearDownTestSuite();
    }
    if (outside_ >= 0) {
      (void)::setns(outside_, CLONE_NEWNET);
      ::close(outside_);
    }
    for (const std::string& netns : {computer_ns_, machine_ns_, lan_ns_, internet_ns_, hub_}) {
      quietly("ip netns del " + netns);
    }
  }
  void SetUp() override {
    if (!entered_) {
      GTEST_SKIP() << "cannot make network namespaces with iproute2";
    }
    if (!fs::exists("/usr/bin/curl") || !fs::exists("/usr/bin/python3") ||
        !fs::exists("/usr/sbin/unbound") || !fs::exists("/usr/bin/dig") ||
        !fs::exists("/usr/bin/openssl")) {
      GTEST_SKIP() << "curl, python3, unbound, dig or openssl is not installed";
    }
    ASSERT_TRUE(made_) << "cannot make the namespaces and their veths";
    RunningAgentTest::SetUp();
    // Nothing leads out of the test's namespaces: every route stays on their veths.
    for (const std::string& netns : {hub_, computer_ns_, machine_ns_, lan_ns_, internet_ns_}) {
      EXPECT_EQ(routes_out(netns), "") << netns;
    }
  }

  // The routes of `netns`'s main tables that lead anywhere but the test's blocks, on a line
  // each.
  static std::string routes_out(const std::string& netns) {
    std::string stray;
    for (const char* family : {"-4", "-6"}) {
      std::istringstream lines(
          shell_output(fmt::format("ip -n {} {} route show table main 2>&1", netns, family)));
      for (std::string line; std::getline(lines, line);) {
        const bool inside =
            line.starts_with("192.168.50.0/24 ") || line.starts_with("11.0.1.0/24 ") ||
            line.starts_with("11.0.2.0/24 ") ||
            line.starts_with(fmt::format("default via {} dev own0", INTERNET_GATEWAY)) ||
            line.starts_with(fmt::format("default via {} dev inet0", MACHINE_GATEWAY)) ||
            line.starts_with("fe80::/64 ") || line.starts_with("::1 dev lo ");
        if (!inside) {
          stray += line + "\n";
        }
      }
    }
    return stray;
  }

  // The agent with its own /run, and its network helper beside it, whose adapter is made in
  // the machine's namespace; a stop stops both. The agent itself stays in the hub, where its
  // sockets reach the LAN and the internet, and knows the LAN's host by its name.
  std::vector<std::string> machine_launcher() {
    const fs::path hosts = folder_.path() / "hosts-machine";
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << LAN_SERVER << " " << LAN_HOST << "\n";
    fs::path resolver;
    if (machine_uses_name_server_) {
      resolver = folder_.path() / "resolv-machine";
      std::ofstream(resolver) << "nameserver " << NAME_SERVER << "\n";
    }
    return agent_with_helper(machine_ns_, HELPER_PROGRAM, folder_.path() / "helper-machine", hosts,
                             resolver);
  }

  // The computer's network helper in a mount namespace of its own, whose /run is its own and
  // whose resolver file is `resolver_`, and in the computer's network namespace, where it
  // makes the adapter.
  std::unique_ptr<Program> start_computer_helper() {
    fs::create_directories(net_pipe_.parent_path());
    std::ofstream(resolver_).flush();
    return std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/unshare", "--mount", "/usr/bin/nsenter", "--net=/run/netns/" + computer_ns_,
        "/bin/sh", "-c",
        "mount -t tmpfs none /run && mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
        resolver_.string(), HELPER_PROGRAM, "--state-dir", (computer_.path() / "helper").string(),
        "run", "--pipe", net_pipe_.string()});
  }

  // The network service in the computer's namespace, beside its helper, trusting the
  // internet's authority.
  std::unique_ptr<Program> start_service() {
    fs::create_directories(state_);
    return std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/nsenter", "--net=/run/netns/" + computer_ns_,
                                 SERVICE_PROGRAM, "--state-dir", state_.string(), "--pipe",
                                 pipe_.string(), "--net-pipe", net_pipe_.string()},
        std::vector<std::string>{"QUORVEL_DEVICE_NAME=den", trusting_authority_of(internet_)});
  }

  // The internet's name server, which writes each question in its log, and its web server,
  // which sends a block list; once both answer.
  void start_internet_servers() {
    NameServerSetup name_server{std::string(NAME_SERVER),
                                "11.0.0.0/16",
                                {{std::string(INTERNET_NAME), std::string(INTERNET_NAME_ADDRESS)},
                                 {std::string(LISTS_HOST), std::string(INTERNET_SERVER)},
                                 {std::string(BLOCKED_NAME), std::string(INTERNET_NAME_ADDRESS)}},
                                true};
    write_internet_server_files(internet_, {std::string(LISTS_HOST)}, name_server);
    std::ofstream(internet_ / "hosts.txt") << "0.0.0.0 " << BLOCKED_NAME << "\n";
    name_server_ = start_name_server(internet_ns_, internet_, std::string(NAME_SERVER),
                                     std::string(INTERNET_NAME));
    files_server_ = start_files_server(internet_ns_, internet_, std::string(INTERNET_SERVER));
  }

  // The questions for `name` that the internet's name server was asked from `from`.
  std::size_t asked_of_name_server(std::string_view name, std::string_view from) const {
    return occurrences(base::testing::read_text(internet_ / "unbound.log"),
                       fmt::format(" {} {}. A IN", from, name));
  }

  // The network's DNS settings: the internet's name server for every name, its block list, a
  // host of the LAN behind the machine `machine` by the name `behind` (under the network's
  // domain), and a search domain of the internet besides the network's own; the network's
  // own suffix. Without `with_server`, only the host behind the machine and the own suffix.
  static std::string use_internet_dns(std::string_view network, const std::string& machine,
                                      std::string_view behind, bool with_server = true) {
    Store store = open_store(db()).value();
    const std::string id = find_network_by_name(store, network).value();
    proto::DnsSettings settings = get_dns_settings(store, id).value().settings;
    const std::string own = *settings.domain + "." + std::string(proto::PRIVATE_TLD);
    settings.records = {proto::DnsRecord{
        fmt::format("{}.{}", behind, own),
        proto::DnsTarget{proto::DnsTarget::Behind{machine, std::string(LAN_HOST)}}}};
    settings.search = {own};
    if (with_server) {
      settings.servers = {proto::DnsServer{
          proto::DnsServer::Plain{{base::IpAddress::parse(NAME_SERVER).value(), 53}}}};
      settings.search = {"corp.example", own};
      settings.lists = {std::string(BLOCK_LIST)};
    }
    const base::Result<void> set = set_dns_settings(store, id, settings);
    EXPECT_TRUE(set) << set.error().chain_text();
    return own;
  }

  // Whether the computer's resolver file reads `text` within a minute.
  bool resolver_file_becomes(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (base::testing::read_text(resolver_) != text &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    return base::testing::read_text(resolver_) == text;
  }

  // The resolver's IPv4 address, as the helper wrote it in the resolver file; once it did.
  std::optional<base::Ipv4Address> resolver_ipv4() const {
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream lines(base::testing::read_text(resolver_));
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("nameserver ")) {
          if (auto address = base::IpAddress::parse(line.substr(11)); address && address->v4()) {
            return *address->v4();
          }
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // A web server in `netns` at `address`; once it takes connections.
  static std::unique_ptr<Program> start_web_server(const std::string& netns,
                                                   std::string_view address) {
    auto server = std::make_unique<Program>(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", netns, "/usr/bin/python3", "-c",
        std::string(WEB_SERVER_SCRIPT), std::string(address), std::to_string(WEB_PORT)});
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (connect_from(netns, v4_of(address), WEB_PORT) != 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    return server;
  }

  // What the web server at `address` answers a GET from the computer's namespace with: the
  // address it saw the request come from; empty when no answer came within `limit`.
  std::string fetch_from_computer(std::string_view address, std::chrono::seconds limit = 5s) const {
    return shell_output(
        fmt::format("ip netns exec {} /usr/bin/curl -sS --max-time {} http://{}:{}/ "
                    "2>/dev/null",
                    computer_ns_, limit.count(), address, WEB_PORT));
  }

  // Fetches until the answer is `seen`, within a hung program's limit; the last answer.
  std::string fetch_until(std::string_view address, std::string_view seen) const {
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while ((answer = fetch_from_computer(address)) != seen &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);
    }
    return answer;
  }

  // The private IPv4 address of the adapter in the machine's namespace, once its helper made
  // it.
  std::optional<base::Ipv4Address> machine_address() const {
    return ipv4_address_in(machine_ns_, PROGRAM_LIMIT);
  }

  // One question on a connection of its own: the service closes a connection that stays
  // silent for 10 s.
  std::optional<PipeReply> ask_service(const PipeRequest& request) const {
    PipeClient pipe(pipe_);
    return pipe.ask(request);
  }

  // The exit as the service reports it, once `holds` says yes within a hung program's limit;
  // the last report.
  ip::ExitReport exit_report_when(const std::function<bool(const ip::ExitReport&)>& holds) const {
    ip::ExitReport report;
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    do {
      const std::optional<PipeReply> reply = ask_service(PipeRequest{PipeRequest::Exit{}});
      if (reply) {
        if (const auto* exit = std::get_if<ip::ExitReport>(&reply->value)) {
          report = *exit;
        }
      }
      if (holds(report)) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return report;
  }

  // Whether the control plane lists addresses of the device `name` to `admin`, within a hung
  // program's limit.
  bool lists_addresses_of(TestDevice& admin, const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      const Reply reply = ask(admin, Request{Request::ListDevices{}});
      if (const auto* listed = std::get_if<Reply::Devices>(&reply.value)) {
        for (const proto::Device& device : listed->devices) {
          if (device.name == name && !device.addrs.direct.empty()) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Signs the next rules version with `change` and has the control plane keep it; false, with
  // the failure added, when either did not happen.
  bool sign_and_give(TestDevice& admin,
                     const std::function<base::Result<void>(mesh::RulesDraft&)>& change) {
    const std::uint64_t now = base::unix_time_ms();
    auto next = admin.sign_next_rules(change, now);
    if (!next) {
      ADD_FAILURE() << next.error().chain_text();
      return false;
    }
    auto given = run(admin.give_rules(*next, now));
    if (!given || !std::holds_alternative<proto::TrustReply::Done>(given->value)) {
      ADD_FAILURE() << "the control plane did not keep the rules";
      return false;
    }
    return true;
  }

  // What the suite's network holds once `join_computer_and_machine` has made it.
  struct Joined {
    TestDevice* admin = nullptr;
    Machine* machine = nullptr;
    std::unique_ptr<Program> helper;
    std::unique_ptr<Program> service;
    // The computer's name in the network, and the machine's private address.
    std::string computer;
    base::Ipv4Address machine_private;
    // The network's own domain, and the door to the network's relay.
    std::string own;
    std::unique_ptr<LoopbackDoor> relay_door;
  };

  // The computer joined to the network `name` with a ticket of it: the door to the network's
  // relay, the helper that `start_helper` starts and the network service run, and `joined`
  // keeps them with the computer's name; with `joined.admin`, that device sees where the
  // computer is reached. A step that fails is a fatal failure of the test.
  void join_computer(const std::string& name, Joined& joined,
                     const std::function<std::unique_ptr<Program>()>& start_helper) {
    const std::optional<std::string> ticket = command({"key", "create", name});
    ASSERT_TRUE(ticket);
    // The computer reaches the network's relay, on the hub's loopback, as it would reach it on
    // its own.
    joined.relay_door = std::make_unique<LoopbackDoor>(computer_ns_, plane_->relay_port);
    ASSERT_TRUE(joined.relay_door->listening());
    joined.helper = start_helper();
    ASSERT_TRUE(joined.helper->err().wait_for("waiting for the agent and the network service",
                                              PROGRAM_LIMIT))
        << joined.helper->err().text();
    joined.service = start_service();
    PipeClient pipe(pipe_);
    ASSERT_TRUE(pipe.connected()) << joined.service->err().text();
    const ip::ServiceStatus status = status_in(pipe.ask(PipeRequest{PipeRequest::Join{*ticket}}));
    ASSERT_TRUE(status.member) << joined.service->err().text();
    joined.computer = status.member->name;
    // The service watches the control plane, which learns from it where the computer is
    // reached (and tells it where the machine is).
    if (joined.admin != nullptr) {
      EXPECT_TRUE(lists_addresses_of(*joined.admin, joined.computer))
          << joined.service->err().text();
    }
  }

  // The network `name` with the admin's laptop; the machine "m" serving beside its helper and
  // offering the LAN and itself as an exit; the computer joined with a ticket, its helper and
  // its network service running; rules that open RULED_PORT of the machine to the computer;
  // and an echo from the computer's namespace that the machine's private address answered.
  // `before_rules_signed` runs once the computer has joined, before the first rules are
  // signed, so that devices it joins are in them. A step that fails is a fatal failure of the
  // test.
  void join_computer_and_machine(const std::string& name, Joined& joined,
                                 const std::function<void(Joined&)>& before_rules_signed = {}) {
    joined.admin = network_with_admin_laptop(name);
    ASSERT_NE(joined.admin, nullptr);
    joined.machine = serving_machine(name, "m", machine_launcher());
    ASSERT_NE(joined.machine, nullptr);
    for (const std::vector<std::string>& offer :
         {std::vector<std::string>{"subnet", "offer", std::string(LAN)},
          std::vector<std::string>{"exit", "offer"}}) {
      const AgentRan offered = run_agent_command(joined.machine->state, offer, "m");
      ASSERT_EQ(offered.status, std::optional<int>(0)) << offered.err;
    }
    joined.own = use_internet_dns(name, "m", "printer", network_name_server_);
    start_internet_servers();

    join_computer(name, joined, [this] { return start_computer_helper(); });
    if (HasFatalFailure()) {
      return;
    }
    if (before_rules_signed) {
      before_rules_signed(joined);
      if (HasFatalFailure()) {
        return;
      }
    }

    // The admin signs the rules with every device, then opens a port of the machine to the
    // computer.
    std::uint64_t now = base::unix_time_ms();
    auto first = joined.admin->sign_first_rules(
        testing::network_state_in_store(db(), name, joined.admin->id(), now).value(), now, false);
    ASSERT_TRUE(first) << first.error().chain_text();
    auto given = run(joined.admin->give_rules(*first, now));
    ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
    ASSERT_TRUE(sign_and_give(*joined.admin, [&](mesh::RulesDraft& draft) -> base::Result<void> {
      auto added = mesh::add_port_rule_to_draft(draft, {{proto::Selector::Device{joined.computer}},
                                                        {proto::Selector::Device{"m"}},
                                                        {{RULED_PORT, RULED_PORT}}});
      if (!added) {
        return std::move(added.error());
      }
      return base::ok();
    }));

    // Echo from the computer's namespace reaches the machine's private address.
    const std::optional<base::Ipv4Address> machine_private = machine_address();
    ASSERT_TRUE(machine_private) << joined.machine->agent->log();
    joined.machine_private = *machine_private;
    Pinger pinger(computer_ns_);
    bool answered = false;
    for (const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
         !answered && std::chrono::steady_clock::now() < until;) {
      answered = pinger.echo(*machine_private);
    }
    ASSERT_TRUE(answered) << joined.service->err().text() << joined.machine->agent->log();
  }

  // One TCP connection from the computer's namespace to `port` of the machine's private address
  // at `to`, through both adapters, the engine, the link and the agent: the bytes that arrived
  // of `bytes` sent, and the seconds from the connect to the last byte read.
  struct Carried {
    std::size_t received = 0;
    double seconds = 0;
    double mbit_s() const { return static_cast<double>(received) * 8 / 1e6 / seconds; }
  };
  Carried carry_to_machine(base::Ipv4Address to, std::uint16_t port, std::size_t bytes) const {
    Carried carried;
    const int sink = listen_in(machine_ns_, port);
    if (sink < 0) {
      return carried;
    }
    set_timeouts(sink, 10s);
    std::thread reader([&] {
      const int fd = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
      set_timeouts(fd, 10s);
      std::vector<char> buffer(1 << 16);
      for (ssize_t got = 0; fd >= 0 && (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        carried.received += static_cast<std::size_t>(got);
      }
      ::close(fd);
    });
    const auto started = std::chrono::steady_clock::now();
    const int source = socket_in(computer_ns_, SOCK_STREAM, 0);
    set_timeouts(source, 10s);
    const sockaddr_in address = socket_address(to, port);
    if (::connect(source, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::vector<char> chunk(1 << 16, 'q');
      for (std::size_t sent = 0; sent < bytes;) {
        // A send that a time-out cut short is followed by the rest, never by more.
        const ssize_t put =
            ::send(source, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (put <= 0) {
          break;
        }
        sent += static_cast<std::size_t>(put);
      }
      ::shutdown(source, SHUT_WR);
    }
    reader.join();
    carried.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(source);
    ::close(sink);
    return carried;
  }

  base::testing::TempFolder computer_;
  fs::path state_ = computer_.path() / "state";
  fs::path pipe_ = computer_.path() / "network" / "quorvel-network";
  fs::path net_pipe_ = computer_.path() / "protected" / "quorvel-net";
  fs::path resolver_ = computer_.path() / "resolv.conf";
  // The internet's servers and their files.
  fs::path internet_ = computer_.path() / "internet";
  std::unique_ptr<Program> name_server_;
  std::unique_ptr<Program> files_server_;
  // Whether the network's DNS settings name the internet's name server, and whether the
  // machine's own resolver does.
  bool network_name_server_ = true;
  bool machine_uses_name_server_ = false;

  static inline std::string hub_;
  static inline std::string computer_ns_;
  static inline std::string machine_ns_;
  static inline std::string lan_ns_;
  static inline std::string internet_ns_;
  static inline int outside_ = -1;
  static inline bool entered_ = false;
  static inline bool made_ = false;
};

} // namespace quorvel::control::e2e
