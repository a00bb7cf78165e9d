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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

const std::string SERVICE_PROGRAM = built("quorvel-network/quorvel_network");
const std::string HELPER_PROGRAM = built("quorvel-net/quorvel_net");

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

bool quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

base::Ipv4Address v4_of(std::string_view text) {
  return *base::IpAddress::parse(text).value().v4();
}

class ComputerThroughMachineTest : public RunningAgentTest {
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
    return agent_with_helper(machine_ns_, HELPER_PROGRAM, folder_.path() / "helper-machine", hosts);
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
  // own suffix.
  static std::string use_internet_dns(std::string_view network, const std::string& machine,
                                      std::string_view behind) {
    Store store = open_store(db()).value();
    const std::string id = find_network_by_name(store, network).value();
    proto::DnsSettings settings = get_dns_settings(store, id).value().settings;
    const std::string own = *settings.domain + "." + std::string(proto::PRIVATE_TLD);
    settings.servers = {proto::DnsServer{
        proto::DnsServer::Plain{{base::IpAddress::parse(NAME_SERVER).value(), 53}}}};
    settings.search = {"corp.example", own};
    settings.records = {proto::DnsRecord{
        fmt::format("{}.{}", behind, own),
        proto::DnsTarget{proto::DnsTarget::Behind{machine, std::string(LAN_HOST)}}}};
    settings.lists = {std::string(BLOCK_LIST)};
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

  base::testing::TempFolder computer_;
  fs::path state_ = computer_.path() / "state";
  fs::path pipe_ = computer_.path() / "network" / "quorvel-network";
  fs::path net_pipe_ = computer_.path() / "protected" / "quorvel-net";
  fs::path resolver_ = computer_.path() / "resolv.conf";
  // The internet's servers and their files.
  fs::path internet_ = computer_.path() / "internet";
  std::unique_ptr<Program> name_server_;
  std::unique_ptr<Program> files_server_;

  static inline std::string hub_;
  static inline std::string computer_ns_;
  static inline std::string machine_ns_;
  static inline std::string lan_ns_;
  static inline std::string internet_ns_;
  static inline int outside_ = -1;
  static inline bool entered_ = false;
  static inline bool made_ = false;
};

TEST_F(ComputerThroughMachineTest, TheComputerReachesTheMachineItsLanAndTheInternetThroughIt) {
  const std::string name = "through-machine";
  TestDevice* admin = network_with_admin_laptop(name);
  ASSERT_NE(admin, nullptr);
  Machine* machine = serving_machine(name, "m", machine_launcher());
  ASSERT_NE(machine, nullptr);
  for (const std::vector<std::string>& offer :
       {std::vector<std::string>{"subnet", "offer", std::string(LAN)},
        std::vector<std::string>{"exit", "offer"}}) {
    const AgentRan offered = run_agent_command(machine->state, offer, "m");
    ASSERT_EQ(offered.status, std::optional<int>(0)) << offered.err;
  }
  const std::string own = use_internet_dns(name, "m", "printer");
  start_internet_servers();

  // The computer joins with a ticket of the network, and its engine runs.
  const std::optional<std::string> ticket = command({"key", "create", name});
  ASSERT_TRUE(ticket);
  // The computer reaches the network's relay, on the hub's loopback, as it would reach it on
  // its own.
  LoopbackDoor relay_door(computer_ns_, plane_->relay_port);
  ASSERT_TRUE(relay_door.listening());
  std::unique_ptr<Program> helper = start_computer_helper();
  ASSERT_TRUE(
      helper->err().wait_for("waiting for the agent and the network service", PROGRAM_LIMIT))
      << helper->err().text();
  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  const ip::ServiceStatus joined = status_in(pipe.ask(PipeRequest{PipeRequest::Join{*ticket}}));
  ASSERT_TRUE(joined.member) << service->err().text();
  const std::string computer = joined.member->name;
  // The service watches the control plane, which learns from it where the computer is reached
  // (and tells it where the machine is).
  EXPECT_TRUE(lists_addresses_of(*admin, computer)) << service->err().text();

  // The admin signs the rules with every device, then opens a port of the machine to the
  // computer.
  std::uint64_t now = base::unix_time_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), name, admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto given = run(admin->give_rules(*first, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  ASSERT_TRUE(sign_and_give(*admin, [&](mesh::RulesDraft& draft) -> base::Result<void> {
    auto added = mesh::add_port_rule_to_draft(draft, {{proto::Selector::Device{computer}},
                                                      {proto::Selector::Device{"m"}},
                                                      {{RULED_PORT, RULED_PORT}}});
    if (!added) {
      return std::move(added.error());
    }
    return base::ok();
  }));

  // Echo from the computer's namespace reaches the machine's private address, and so does a
  // connection to the open port; another port is reset, though something listens there.
  const std::optional<base::Ipv4Address> machine_private = machine_address();
  ASSERT_TRUE(machine_private) << machine->agent->log();
  Pinger pinger(computer_ns_);
  bool answered = false;
  for (const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
       !answered && std::chrono::steady_clock::now() < until;) {
    answered = pinger.echo(*machine_private);
  }
  ASSERT_TRUE(answered) << service->err().text() << machine->agent->log();
  const int open_listener = listen_in(machine_ns_, RULED_PORT);
  const int closed_listener = listen_in(machine_ns_, UNRULED_PORT);
  ASSERT_GE(open_listener, 0);
  ASSERT_GE(closed_listener, 0);
  EXPECT_EQ(connect_from(computer_ns_, *machine_private, RULED_PORT), 0);
  EXPECT_EQ(connect_from(computer_ns_, *machine_private, UNRULED_PORT), ECONNREFUSED);
  ::close(open_listener);
  ::close(closed_listener);

  // What one TCP connection carries from the computer to the machine's private address, through
  // both adapters, the engine, the link and the agent.
  constexpr std::size_t SENT_BYTES = 16 << 20;
  const int sink = listen_in(machine_ns_, RULED_PORT);
  ASSERT_GE(sink, 0);
  set_timeouts(sink, 10s);
  std::size_t received = 0;
  std::thread reader([&] {
    const int fd = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    set_timeouts(fd, 10s);
    std::vector<char> buffer(1 << 16);
    for (ssize_t got = 0; fd >= 0 && (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
      received += static_cast<std::size_t>(got);
    }
    ::close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  const int source = socket_in(computer_ns_, SOCK_STREAM, 0);
  set_timeouts(source, 10s);
  const sockaddr_in to = socket_address(*machine_private, RULED_PORT);
  if (::connect(source, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::vector<char> chunk(1 << 16, 'q');
    for (std::size_t sent = 0; sent < SENT_BYTES;) {
      const ssize_t put = ::send(source, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (put <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(put);
    }
    ::shutdown(source, SHUT_WR);
  }
  reader.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(source);
  ::close(sink);
  EXPECT_EQ(received, SENT_BYTES);
  std::printf("figure computer_to_machine_tcp_mbit_s %.1f\n",
              static_cast<double>(received) * 8 / 1e6 / took);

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
      {"m." + own, "A", "NOERROR", {"A " + in_adapter(*machine_private)}},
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
  // Each run of dig sends a cookie of its own, which makes its question one of its own; the
  // same question again is answered from what the resolver kept.
  const std::size_t name_server_asked = asked_of_name_server(INTERNET_NAME, COMPUTER_ON_INTERNET);
  EXPECT_GE(name_server_asked, 1u) << base::testing::read_text(internet_ / "unbound.log");
  for (int again = 0; again < 2; ++again) {
    const std::string printed =
        dig(resolver, "www.example.com", "A", false, computer_ns_, /*cookie=*/false);
    EXPECT_EQ(dig_answers(printed), std::vector<std::string>{"A 11.0.0.7"}) << printed;
  }
  EXPECT_EQ(asked_of_name_server(INTERNET_NAME, COMPUTER_ON_INTERNET), name_server_asked + 1)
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
  EXPECT_EQ(asked_of_name_server(INTERNET_NAME, COMPUTER_ON_INTERNET), name_server_asked + 1);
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
