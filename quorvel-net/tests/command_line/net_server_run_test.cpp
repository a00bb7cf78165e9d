// `quorvel_net run` in a network namespace of the test's own, with a test client that speaks
// the network pipe as the network service does. `/run` there is a fresh folder and the
// resolver file the namespace's own, so nothing of this machine is touched; the test looks at
// the namespace's devices, routes and rules through `ip netns exec`.

#include "../addresses.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"
#include "quorvel/ip/pipes/net_pipe_link.h"
#include "quorvel/ip/testing/packets.h"
#include "quorvel/proto/codec.h"

#include "quorvel/sys/file_descriptor.h"
#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/transport/testing/program.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/internet_checksum.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ip::NetReply;
using ip::NetRequest;
using testing::address;
using testing::v4;
using testing::v6;
using transport::testing::Program;

constexpr auto SERVER_LIMIT = 30000ms;
// Several apply passes: what was taken away is back at the latest with the next one.
constexpr auto PASSES_LIMIT = 60s;
constexpr uid_t SERVICE_USER = 4321;
constexpr uid_t ALLOWED_USER = 4322;

// One connection to the pipe, written and read frame by frame.
class PipeClient {
public:
  explicit PipeClient(const fs::path& pipe) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, pipe.c_str(), sizeof to.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~PipeClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const NetRequest& request) {
    base::Bytes frame;
    ASSERT_TRUE(ip::write_local_frame<NetRequest>(frame, request));
    EXPECT_TRUE(write_bytes(frame));
  }
  // False when the server has closed the connection.
  bool write_bytes(base::ByteView bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void send_packet(base::ByteView packet) {
    base::Bytes frame;
    ASSERT_TRUE(ip::write_local_frame<NetRequest>(
        frame, ip::NetInboundItem{ip::Packet{base::Bytes(packet.begin(), packet.end())}}));
    EXPECT_TRUE(write_bytes(frame));
  }
  // The next frame; none when the server closed the connection or said nothing for 30 s.
  std::optional<ip::NetOutboxItem> receive_frame() {
    std::uint8_t header[3];
    if (!read_exactly(header, 3)) {
      return std::nullopt;
    }
    base::Bytes body(std::size_t{header[0]} << 8 | header[1]);
    if (!read_exactly(body.data(), body.size())) {
      return std::nullopt;
    }
    if (header[2] == 0) {
      return ip::NetOutboxItem{ip::Packet{std::move(body)}};
    }
    if (header[2] != 1) {
      return std::nullopt;
    }
    auto reply = proto::decode<NetReply>(body);
    return reply ? std::optional<ip::NetOutboxItem>(std::move(*reply)) : std::nullopt;
  }
  // The next reply, passing over packets.
  std::optional<NetReply> receive() {
    while (std::optional<ip::NetOutboxItem> frame = receive_frame()) {
      if (auto* reply = std::get_if<NetReply>(&*frame)) {
        return std::move(*reply);
      }
    }
    return std::nullopt;
  }
  // The next reply of this kind, earlier ones passed over first; a `Ping` on the way is
  // answered, as the network service does.
  template <class Kind> std::optional<Kind> receive_kind() {
    for (auto held = passed_.begin(); held != passed_.end(); ++held) {
      if (auto* kind = std::get_if<Kind>(&held->value)) {
        Kind found = std::move(*kind);
        passed_.erase(held);
        return found;
      }
    }
    while (std::optional<NetReply> reply = receive()) {
      if (auto* kind = std::get_if<Kind>(&reply->value)) {
        return *kind;
      }
      if (std::holds_alternative<NetReply::Ping>(reply->value)) {
        send(NetRequest{NetRequest::Alive{}});
      } else {
        passed_.push_back(std::move(*reply));
      }
    }
    return std::nullopt;
  }
  // The next packet that `wanted` picks, passing over replies (a `Ping` answered) and other
  // packets.
  std::optional<base::Bytes> receive_packet(const std::function<bool(const base::Bytes&)>& wanted) {
    while (std::optional<ip::NetOutboxItem> frame = receive_frame()) {
      if (auto* packet = std::get_if<ip::Packet>(&*frame)) {
        if (wanted(packet->bytes)) {
          return std::move(packet->bytes);
        }
      } else if (std::holds_alternative<NetReply::Ping>(std::get<NetReply>(*frame).value)) {
        send(NetRequest{NetRequest::Alive{}});
      }
    }
    return std::nullopt;
  }
  // Waits up to `limit` for what the server sends; a `Ping` is answered, as the network service
  // does, and a reply kept for `receive_kind`.
  void stay_alive(std::chrono::milliseconds limit) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) {
      return;
    }
    if (std::optional<NetReply> reply = receive()) {
      if (std::holds_alternative<NetReply::Ping>(reply->value)) {
        send(NetRequest{NetRequest::Alive{}});
      } else {
        passed_.push_back(std::move(*reply));
      }
    }
  }
  // Whether the server closed the connection without a word (a reset when it left unread
  // what was sent).
  bool closed_silently() {
    std::uint8_t byte = 0;
    const ssize_t got = ::read(fd_, &byte, 1);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

private:
  bool read_exactly(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::read(fd_, out, size);
      if (got <= 0) {
        return false;
      }
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::deque<NetReply> passed_;
};

// What a connection as `uid` learns after introducing itself as the network service: true
// when it was closed without a word.
bool closed_silently_as(const fs::path& pipe, uid_t uid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(2);
    }
    PipeClient client(pipe);
    if (!client.connected()) {
      ::_exit(3);
    }
    base::Bytes frame;
    (void)ip::write_local_frame<NetRequest>(
        frame, NetRequest{NetRequest::Introduction{{3, ip::NetCallerRole::Client}}});
    // A caller that was closed at once may find its writing refused.
    (void)client.write_bytes(frame);
    ::_exit(client.closed_silently() ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NetRequest introduction(ip::NetCallerRole role) {
  return NetRequest{NetRequest::Introduction{{ip::NET_PROTOCOL_VERSION, role}}};
}

ip::AdapterPlan network_plan() {
  return {v4("198.18.16.0"), v6("fd12:3456:789a::"), v4("198.18.16.7"), v6("fd12:3456:789a::7"),
          false};
}

// A named network namespace for the server, kept across its runs, with a resolver file of its
// own under /etc/netns/<name>/, which `ip netns exec` binds over /etc/resolv.conf.
class ServerNamespace {
public:
  explicit ServerNamespace(std::string name) : name_(std::move(name)) {
    created_ = sys::testing::run_here("ip netns add " + name_);
    fs::create_directories(etc());
    std::ofstream(resolver()) << "nameserver 192.0.2.53\n";
  }
  ~ServerNamespace() {
    sys::testing::run_here("ip netns del " + name_);
    std::error_code ignored;
    fs::remove_all(etc(), ignored);
    fs::remove(etc().parent_path(), ignored); // only when no other namespace has a folder there
  }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  fs::path resolver() const { return etc() / "resolv.conf"; }

  // `program` with `arguments` in the namespace, with a fresh /run of its own.
  std::vector<std::string> command(std::vector<std::string> arguments) const {
    std::vector<std::string> command{
        "/usr/sbin/ip",
        "netns",
        "exec",
        name_,
        "/bin/sh",
        "-c",
        "mount -t tmpfs none /run && ip link set lo up && exec \"$0\" \"$@\"",
        QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }
  // What `command` prints in the namespace, as JSON; null when it failed.
  nlohmann::json json(const std::string& command) const {
    return sys::testing::json_output("ip netns exec " + name_ + " " + command);
  }
  bool run(const std::string& command) const {
    return sys::testing::run_here("ip netns exec " + name_ + " " + command);
  }

private:
  fs::path etc() const { return fs::path("/etc/netns") / name_; }
  std::string name_;
  bool created_ = false;
};

class NetServerRun : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the network server needs root";
    }
    if (!namespace_.created()) {
      GTEST_SKIP() << "cannot make a network namespace with iproute2";
    }
    // Other accounts pass through to the pipe.
    fs::permissions(folder_.path(), fs::perms(0755));
  }

  // The server in the namespace, with the pipe where the test reaches it.
  std::unique_ptr<Program> start_server() {
    auto server = std::make_unique<Program>(namespace_.command(
        {"--state-dir", state_.string(), "run", "--pipe", pipe_.string(), "--service-user",
         std::to_string(SERVICE_USER), "--allow", std::to_string(ALLOWED_USER)}));
    EXPECT_TRUE(
        server->err().wait_for("waiting for the agent and the network service", SERVER_LIMIT))
        << server->err().text();
    return server;
  }

  std::vector<std::string> shown_adapter_addresses() const;
  // The routes `command` lists, as "<destination> metric <metric>", link-local ones left out.
  std::vector<std::string> adapter_routes(const std::string& command) const {
    std::vector<std::string> routes;
    for (const auto& route : namespace_.json(command)) {
      const std::string destination = route.value("dst", "");
      if (!destination.starts_with("fe80:") && route.value("type", "unicast") == "unicast") {
        routes.push_back(destination + " metric " + std::to_string(route.value("metric", 0)));
      }
    }
    return routes;
  }

  ServerNamespace namespace_{"quorvel-test-" + std::to_string(::getpid()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  base::testing::TempFolder folder_;
  fs::path state_ = folder_.path() / "state";
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-net";
};

// The adapter's addresses as "<address>/<prefix>", in the order shown.
std::vector<std::string> adapter_addresses(const nlohmann::json& links) {
  std::vector<std::string> shown;
  if (!links.is_array() || links.empty()) {
    return shown;
  }
  for (const auto& info : links[0].value("addr_info", nlohmann::json::array())) {
    if (info.value("scope", "") != "link") {
      shown.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
    }
  }
  std::sort(shown.begin(), shown.end());
  return shown;
}

std::vector<std::string> NetServerRun::shown_adapter_addresses() const {
  return adapter_addresses(namespace_.json("ip -j addr show dev quorvel"));
}

TEST_F(NetServerRun, ServesTheNetworkServiceAndPutsBackWhatIsTakenAway) {
  std::unique_ptr<Program> server = start_server();
  PipeClient service(pipe_);
  ASSERT_TRUE(service.connected());
  service.send(introduction(ip::NetCallerRole::Client));
  EXPECT_EQ(service.receive(), std::optional<NetReply>(NetReply{NetReply::Version{3}}));
  service.send(NetRequest{NetRequest::Names{false, {"corp.example"}, {"corp.example"}}});
  service.send(NetRequest{NetRequest::Networks{}});
  service.send(NetRequest{NetRequest::Exit{ip::ExitWish{true, {}}}});
  service.send(NetRequest{NetRequest::Adapter{network_plan()}});

  // The reports of the pass: the exit's first, then the status.
  std::optional<NetReply::ExitStatus> exit = service.receive_kind<NetReply::ExitStatus>();
  ASSERT_TRUE(exit) << server->err().text();
  std::optional<NetReply::Status> status = service.receive_kind<NetReply::Status>();
  ASSERT_TRUE(status) << server->err().text();
  EXPECT_EQ(status->ipv4_range, std::optional(v4("198.18.16.0")));
  EXPECT_EQ(status->problems, std::vector<std::string>{}) << server->err().text();

  const std::vector<std::string> wanted{"198.18.16.7/20", "198.18.31.254/32",
                                        "fd12:3456:789a::35/128", "fd12:3456:789a::7/48"};
  const nlohmann::json links = namespace_.json("ip -j addr show dev quorvel");
  ASSERT_TRUE(links.is_array() && links.size() == 1) << links.dump();
  EXPECT_EQ(links[0].value("mtu", 0), 1280);
  EXPECT_EQ(adapter_addresses(links), wanted);
  // The network's own ranges are routed to the adapter, with metric 5, and the exit's halves
  // of each family with metric 1.
  EXPECT_EQ(adapter_routes("ip -j route show dev quorvel"),
            (std::vector<std::string>{"0.0.0.0/1 metric 1", "128.0.0.0/1 metric 1",
                                      "198.18.16.0/20 metric 5"}));
  EXPECT_EQ(adapter_routes("ip -j -6 route show dev quorvel table main"),
            (std::vector<std::string>{"::/1 metric 1", "fd12:3456:789a::/48 metric 5",
                                      "8000::/1 metric 1"}));
  // The private networks' inbound rule is in our table.
  EXPECT_TRUE(namespace_.run("nft list chain inet quorvel input"));

  // The exit wished for puts the kill switch on; each lasting change is in the journal: the
  // exit's bypass routes (none here), the inbound rule and the kill switch.
  EXPECT_TRUE(exit->kill_switch_on);
  EXPECT_TRUE(namespace_.run("nft list chain inet quorvel kill"));
  const nlohmann::json journal =
      nlohmann::json::parse(base::testing::read_text(state_ / "network-changes.json"));
  ASSERT_EQ(journal.size(), 3u) << journal.dump();
  EXPECT_EQ(journal[0], nlohmann::json::parse(R"({"ExitRoutes": {"bypass": []}})"));
  EXPECT_EQ(journal[1], "Firewall");
  EXPECT_EQ(journal[2]["KillSwitch"]["own"],
            nlohmann::json::parse(R"([["fd12:3456:789a::", 48], ["198.18.16.0", 20]])"));

  // Somebody takes an address away: the next pass, at the latest 15 s later, puts it back.
  ASSERT_TRUE(namespace_.run("ip addr del 198.18.16.7/20 dev quorvel"));
  const auto deadline = std::chrono::steady_clock::now() + PASSES_LIMIT;
  while (shown_adapter_addresses() != wanted && std::chrono::steady_clock::now() < deadline) {
    service.stay_alive(250ms);
  }
  EXPECT_EQ(shown_adapter_addresses(), wanted);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
  // The kill switch outlives the server's stop, for the next start to take up.
  EXPECT_NE(base::testing::read_text(state_ / "network-changes.json").find("KillSwitch"),
            std::string::npos);
}

// Whether TCP from the namespace reaches `address` (its closed port answers with a reset; a
// connection whose first packet an output rule drops is never made), and whether UDP to
// `address`:`port` leaves it (a send that an output rule drops fails at once).
bool tcp_reaches(const ServerNamespace& from, std::string_view address) {
  return sys::testing::run_here("ip netns exec " + from.name() +
                                " timeout 3 bash -c 'echo > /dev/tcp/" + std::string(address) +
                                "/8080' 2>&1 | grep -q 'Connection refused'");
}
bool udp_leaves(const ServerNamespace& from, std::string_view address, int port) {
  return sys::testing::run_here("ip netns exec " + from.name() + " bash -c 'echo > /dev/udp/" +
                                std::string(address) + "/" + std::to_string(port) + "'");
}

// The network the namespace reaches its own way: a LAN 10.1.0.0/16 on a veth pair, with the
// default route through 10.1.0.1.
void add_lan(const ServerNamespace& space) {
  ASSERT_TRUE(space.run("sh -c 'ip link add eth0 type veth peer name eth1 && "
                        "ip link set eth0 up && ip link set eth1 up && "
                        "ip addr add 10.1.0.2/16 dev eth0 && "
                        "ip route add default via 10.1.0.1 dev eth0'"));
}

// The routes of our protocol, as "<destination> dev=<device> [gateway=<gateway>] metric=<metric>",
// sorted; only those of `metric` when one is given.
std::vector<std::string> routes_of_ours(const ServerNamespace& space,
                                        std::optional<int> metric = std::nullopt) {
  std::vector<std::string> routes;
  for (const auto& route : space.json("ip -j route show table all proto 77")) {
    if (metric && route.value("metric", 0) != *metric) {
      continue;
    }
    std::string shown = route.value("dst", "") + " dev=" + route.value("dev", "");
    if (route.contains("gateway")) {
      shown += " gateway=" + route.value("gateway", "");
    }
    routes.push_back(shown + " metric=" + std::to_string(route.value("metric", 0)));
  }
  std::sort(routes.begin(), routes.end());
  return routes;
}

// The journal's entries by their kind, each as written.
std::vector<std::string> journal_kinds(const nlohmann::json& journal) {
  std::vector<std::string> kinds;
  for (const auto& entry : journal) {
    kinds.push_back(entry.is_string() ? entry.get<std::string>() : entry.begin().key());
  }
  return kinds;
}
const nlohmann::json* journal_entry(const nlohmann::json& journal, const std::string& kind) {
  for (const auto& entry : journal) {
    if (entry.is_object() && entry.contains(kind)) {
      return &entry[kind];
    }
  }
  return nullptr;
}

TEST_F(NetServerRun, RoutesTheNetworksBehindMachinesAndGivesTheNamesToTheNetworksServer) {
  add_lan(namespace_);
  // The namespace's own name server lies in none of its networks, reached by the default route.
  const std::string own_resolver = "nameserver 192.0.2.53\nsearch lan.example\n";
  std::ofstream(namespace_.resolver()) << own_resolver;

  std::unique_ptr<Program> server = start_server();
  PipeClient service(pipe_);
  service.send(introduction(ip::NetCallerRole::Client));
  service.send(NetRequest{NetRequest::Names{false, {"corp.example"}, {"corp.example"}}});
  service.send(NetRequest{NetRequest::Networks{{
      testing::net("10.1.2.0", 24),  // inside the LAN
      testing::net("192.0.2.0", 24), // holds the name server
      testing::net("10.20.0.0", 16), // behind a machine
      testing::net("fd00:77::", 64), // behind a machine
  }}});
  service.send(NetRequest{NetRequest::Exit{ip::ExitWish{false, {address("203.0.113.9")}}}});
  ip::AdapterPlan plan = network_plan();
  plan.names = true;
  service.send(NetRequest{NetRequest::Adapter{plan}});

  using Outcome = ip::NetworkOutcome;
  std::optional<NetReply::NetworkOutcomes> outcomes =
      service.receive_kind<NetReply::NetworkOutcomes>();
  ASSERT_TRUE(outcomes) << server->err().text();
  EXPECT_EQ(outcomes->outcomes,
            (std::vector<Outcome>{
                {testing::net("10.1.2.0", 24), Outcome::CoveredBy{testing::net("10.1.0.0", 16)},
                 std::nullopt},
                {testing::net("192.0.2.0", 24), Outcome::NameServerInside{address("192.0.2.53")},
                 std::nullopt},
                {testing::net("10.20.0.0", 16), std::nullopt, std::nullopt},
                {testing::net("fd00:77::", 64), std::nullopt, std::nullopt},
            }));
  std::optional<NetReply::Status> status = service.receive_kind<NetReply::Status>();
  ASSERT_TRUE(status) << server->err().text();
  EXPECT_EQ(status->problems, std::vector<std::string>{}) << server->err().text();
  EXPECT_TRUE(status->names);

  // The routed networks go into the adapter after every route of the computer's own; the
  // bypass address keeps the LAN's way out, past the exit's halves.
  const std::vector<std::string> network_routes{"10.20.0.0/16 dev=quorvel metric=4000",
                                                "fd00:77::/64 dev=quorvel metric=4000"};
  EXPECT_EQ(routes_of_ours(namespace_), (std::vector<std::string>{
                                            "0.0.0.0/1 dev=quorvel metric=1",
                                            "10.20.0.0/16 dev=quorvel metric=4000",
                                            "128.0.0.0/1 dev=quorvel metric=1",
                                            "203.0.113.9 dev=eth0 gateway=10.1.0.1 metric=1",
                                            "8000::/1 dev=quorvel metric=1",
                                            "::/1 dev=quorvel metric=1",
                                            "fd00:77::/64 dev=quorvel metric=4000",
                                        }));
  EXPECT_TRUE(server->err().wait_for(
      "INFO quorvel_net::server: reached through a machine subnet=10.20.0.0/16", SERVER_LIMIT))
      << server->err().text();

  // The namespace's resolver asks the network's server first, then its own.
  const std::string named = "# Quorvel\n"
                            "nameserver 198.18.31.254\n"
                            "nameserver 192.0.2.53\n"
                            "search corp.example lan.example\n";
  EXPECT_EQ(base::testing::read_text(namespace_.resolver()), named);
  // The kill switch of the exit lets the questions to the network's server through.
  EXPECT_TRUE(udp_leaves(namespace_, "198.18.31.254", 53));
  EXPECT_TRUE(udp_leaves(namespace_, "fd12:3456:789a::35", 53));

  const nlohmann::json journal =
      nlohmann::json::parse(base::testing::read_text(state_ / "network-changes.json"));
  EXPECT_EQ(journal_kinds(journal),
            (std::vector<std::string>{"ExitRoutes", "Firewall", "File", "KillSwitch"}))
      << journal.dump();
  if (const nlohmann::json* exit = journal_entry(journal, "ExitRoutes")) {
    EXPECT_EQ(*exit, nlohmann::json::parse(R"({"bypass": ["203.0.113.9"]})"));
  }
  if (const nlohmann::json* file = journal_entry(journal, "File")) {
    EXPECT_EQ(
        *file,
        (nlohmann::json{{"path", "/etc/resolv.conf"}, {"before", own_resolver}, {"after", named}}));
  }

  // A route deleted by hand is back with a later pass.
  ASSERT_TRUE(namespace_.run("ip route del 10.20.0.0/16 dev quorvel"));
  const auto deadline = std::chrono::steady_clock::now() + PASSES_LIMIT;
  while (routes_of_ours(namespace_, 4000) != network_routes &&
         std::chrono::steady_clock::now() < deadline) {
    service.stay_alive(250ms);
  }
  EXPECT_EQ(routes_of_ours(namespace_, 4000), network_routes);

  // Without an IPv4 address of its own the device has no way into the IPv4 network behind the
  // machine, and its names server answers on IPv6.
  plan.own_ipv4.reset();
  service.send(NetRequest{NetRequest::Adapter{plan}});
  outcomes = service.receive_kind<NetReply::NetworkOutcomes>();
  ASSERT_TRUE(outcomes) << server->err().text();
  ASSERT_EQ(outcomes->outcomes.size(), 4u);
  EXPECT_EQ(outcomes->outcomes[2],
            (Outcome{testing::net("10.20.0.0", 16), Outcome::NotRouted{}, std::nullopt}));
  EXPECT_EQ(routes_of_ours(namespace_, 4000),
            std::vector<std::string>{"fd00:77::/64 dev=quorvel metric=4000"});
  EXPECT_TRUE(server->err().wait_for(
      "INFO quorvel_net::server: no longer reached through a machine subnet=10.20.0.0/16",
      SERVER_LIMIT))
      << server->err().text();
  EXPECT_EQ(base::testing::read_text(namespace_.resolver()), "# Quorvel\n"
                                                             "nameserver fd12:3456:789a::35\n"
                                                             "nameserver 192.0.2.53\n"
                                                             "search corp.example lan.example\n");

  // At stop the names and the bypass route are given back; the kill switch stays.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
  EXPECT_EQ(base::testing::read_text(namespace_.resolver()), own_resolver);
  EXPECT_EQ(namespace_.json("ip -j route show table all proto 77"), nlohmann::json::array());
  EXPECT_EQ(journal_kinds(
                nlohmann::json::parse(base::testing::read_text(state_ / "network-changes.json"))),
            std::vector<std::string>{"KillSwitch"});
}

// A socket made in the network namespace `name`: it stays there, whichever thread uses it.
sys::FileDescriptor socket_in(const std::string& name, int type, int protocol) {
  int made = -1;
  std::thread([&] {
    sys::FileDescriptor space(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (space.get() >= 0 && ::setns(space.get(), CLONE_NEWNET) == 0) {
      made = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    }
  }).join();
  const timeval limit{30, 0};
  ::setsockopt(made, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return sys::FileDescriptor(made);
}

sockaddr_in socket_address(const char* ipv4, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ipv4, &to.sin_addr);
  return to;
}

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size) {
  return base::internet_checksum(base::ByteView(data, size));
}
void put_checksum(std::uint8_t* at, std::uint16_t sum) {
  at[0] = static_cast<std::uint8_t>(sum >> 8);
  at[1] = static_cast<std::uint8_t>(sum);
}

// IPv4 packets without options, as the kernel sends them into the adapter.
std::string source_of(const base::Bytes& packet) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, packet.data() + 12, text, sizeof text);
  return text;
}
std::string destination_of(const base::Bytes& packet) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, packet.data() + 16, text, sizeof text);
  return text;
}
bool ipv4_of_protocol(const base::Bytes& packet, std::uint8_t protocol) {
  return packet.size() >= 28 && packet[0] == 0x45 && packet[9] == protocol;
}

// The peer's answer: the ends swapped, which keeps the sums of IPv4 and UDP as they are, and
// for an echo request the type of a reply.
base::Bytes answer_of(base::Bytes packet) {
  std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
  if (packet[9] == IPPROTO_UDP) {
    std::swap_ranges(packet.begin() + 20, packet.begin() + 22, packet.begin() + 22);
  } else if (packet[9] == IPPROTO_ICMP) {
    packet[20] = 0; // echo reply
    put_checksum(&packet[22], 0);
    put_checksum(&packet[22], internet_checksum(&packet[20], packet.size() - 20));
  }
  return packet;
}

// A UDP packet of a peer with the IPv4 header's checksum, which the kernel checks; IPv4 lets it
// go without a UDP checksum.
base::Bytes udp_from(const char* source, std::uint16_t source_port, const char* destination,
                     std::uint16_t destination_port, std::string_view payload) {
  const base::Bytes datagram = ip::testing::udp_datagram(
      source_port, destination_port,
      base::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  base::Bytes packet = ip::testing::ipv4_packet(IPPROTO_UDP, source, destination, datagram);
  put_checksum(&packet[10], internet_checksum(packet.data(), 20));
  return packet;
}

// An ICMP echo request with `identifier` and a few bytes of data, for a raw socket to send.
base::Bytes echo_request(std::uint16_t identifier) {
  const std::string_view data = "quorvel";
  base::Bytes echo =
      ip::testing::icmp_message(8, identifier, base::Bytes(data.begin(), data.end()));
  put_checksum(&echo[2], internet_checksum(echo.data(), echo.size()));
  return echo;
}

std::string received_text(const sys::FileDescriptor& socket) {
  char text[64] = {};
  const ssize_t got = ::recv(socket.get(), text, sizeof text, 0);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

TEST_F(NetServerRun, CarriesPacketsBothWays) {
  std::unique_ptr<Program> server = start_server();
  PipeClient service(pipe_);
  service.send(introduction(ip::NetCallerRole::Client));
  service.send(NetRequest{NetRequest::Networks{{testing::net("10.20.0.0", 16)}}});
  service.send(NetRequest{NetRequest::Adapter{network_plan()}});
  std::optional<NetReply::Status> status = service.receive_kind<NetReply::Status>();
  ASSERT_TRUE(status) << server->err().text();
  ASSERT_EQ(status->problems, std::vector<std::string>{}) << server->err().text();

  // An echo request to a peer of the network comes to the client as a packet; its answer
  // comes back to the one who asked.
  sys::FileDescriptor ping = socket_in(namespace_.name(), SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(ping.get(), 0);
  const base::Bytes echo = echo_request(0x5151);
  const sockaddr_in peer = socket_address("198.18.16.9", 0);
  ASSERT_EQ(::sendto(ping.get(), echo.data(), echo.size(), 0,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(echo.size()));
  std::optional<base::Bytes> request = service.receive_packet([](const base::Bytes& packet) {
    return ipv4_of_protocol(packet, IPPROTO_ICMP) && packet[20] == 8;
  });
  ASSERT_TRUE(request) << server->err().text();
  EXPECT_EQ(source_of(*request), "198.18.16.7");
  EXPECT_EQ(destination_of(*request), "198.18.16.9");
  service.send_packet(answer_of(*request));
  bool answered = false;
  for (int received = 0; !answered && received < 16; ++received) {
    std::array<std::uint8_t, 256> reply{};
    const ssize_t got = ::recv(ping.get(), reply.data(), reply.size(), 0);
    if (got <= 0) {
      break;
    }
    answered = got >= 28 && reply[20] == 0 && reply[24] == 0x51 && reply[25] == 0x51;
  }
  EXPECT_TRUE(answered) << server->err().text();

  // A host behind a machine gets in only with the answers to what this computer sent it. Its
  // packet from another port is none, and the session handles it before the answer that
  // follows it on the pipe: had it got in, the program would read it first.
  sys::FileDescriptor program = socket_in(namespace_.name(), SOCK_DGRAM, IPPROTO_UDP);
  const sockaddr_in own = socket_address("198.18.16.7", 5000);
  ASSERT_EQ(::bind(program.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
  service.send_packet(udp_from("10.20.0.5", 4001, "198.18.16.7", 5000, "unasked"));
  const sockaddr_in host = socket_address("10.20.0.5", 4000);
  ASSERT_EQ(
      ::sendto(program.get(), "asked", 5, 0, reinterpret_cast<const sockaddr*>(&host), sizeof host),
      5);
  std::optional<base::Bytes> asked = service.receive_packet([](const base::Bytes& packet) {
    return ipv4_of_protocol(packet, IPPROTO_UDP) && destination_of(packet) == "10.20.0.5";
  });
  ASSERT_TRUE(asked) << server->err().text();
  service.send_packet(answer_of(*asked));
  EXPECT_EQ(received_text(program), "asked");

  // A packet longer than the network's packets, once the adapter lets it through, is dropped;
  // the next one is carried as before.
  ASSERT_TRUE(namespace_.run("ip link set dev quorvel mtu 9000"));
  const std::string large(9000 - 28, 'l');
  const sockaddr_in other_peer = socket_address("198.18.16.9", 4000);
  ASSERT_EQ(::sendto(program.get(), large.data(), large.size(), 0,
                     reinterpret_cast<const sockaddr*>(&other_peer), sizeof other_peer),
            static_cast<ssize_t>(large.size()));
  ASSERT_EQ(::sendto(program.get(), "after", 5, 0, reinterpret_cast<const sockaddr*>(&other_peer),
                     sizeof other_peer),
            5);
  std::optional<base::Bytes> next = service.receive_packet([](const base::Bytes& packet) {
    return ipv4_of_protocol(packet, IPPROTO_UDP) && destination_of(packet) == "198.18.16.9";
  });
  ASSERT_TRUE(next) << server->err().text();
  EXPECT_EQ(next->size(), 28u + 5u);
  EXPECT_EQ(server->err().text().find("reading from the adapter"), std::string::npos)
      << server->err().text();

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
}

// The link that programs keep to this server: it introduces itself, gets its adapter and
// carries an echo both ways through its gate.
TEST_F(NetServerRun, AProgramsLinkGetsItsAdapterAndCarriesPackets) {
  std::unique_ptr<Program> server = start_server();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto adapter =
      std::make_shared<base::WatchValue<ip::AdapterValue>>(ip::AdapterValue(network_plan()));
  auto incoming = std::make_shared<ip::IncomingPackets>(io, 64);
  const ip::NetPipeLink link = ip::start_net_pipe_link(
      io.get_executor(), base::SystemClock::instance(), {pipe_, ip::NetCallerRole::Client}, adapter,
      ip::constant_net_settings(), incoming);
  std::thread loop([&] { io.run(); });
  const auto stop_loop = [&] {
    adapter->set(std::nullopt);
    adapter->close();
    incoming->close();
    work.reset();
    io.stop();
    loop.join();
  };
  const auto within = [&](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + SERVER_LIMIT;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  const bool ready = within([&] {
    std::lock_guard lock(link.gate->mu);
    return link.gate->open && link.gate->open->ready;
  });
  const ip::NetLinkStatus status = link.watches.status->current().value;
  ASSERT_TRUE(ready) << server->err().text();
  ASSERT_TRUE(std::holds_alternative<NetReply::Status>(status));
  EXPECT_EQ(std::get<NetReply::Status>(status).ipv4_range, std::optional(v4("198.18.16.0")));
  EXPECT_TRUE(std::ranges::count(shown_adapter_addresses(), "198.18.16.7/20") == 1);

  sys::FileDescriptor ping = socket_in(namespace_.name(), SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(ping.get(), 0);
  const base::Bytes echo = echo_request(0x5252);
  const sockaddr_in peer = socket_address("198.18.16.9", 0);
  ASSERT_EQ(::sendto(ping.get(), echo.data(), echo.size(), 0,
                     reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
            static_cast<ssize_t>(echo.size()));
  std::optional<base::Bytes> request;
  ASSERT_TRUE(within([&] {
    incoming->try_receive([&](boost::system::error_code, std::vector<base::Bytes> packets) {
      for (base::Bytes& packet : packets) {
        if (ipv4_of_protocol(packet, IPPROTO_ICMP) && packet[20] == 8) {
          request = std::move(packet);
        }
      }
    });
    return request.has_value();
  })) << server->err().text();
  EXPECT_EQ(destination_of(*request), "198.18.16.9");
  ip::send_packet_to_net_pipe(link, answer_of(*request));
  bool answered = false;
  for (int received = 0; !answered && received < 16; ++received) {
    std::array<std::uint8_t, 256> reply{};
    const ssize_t got = ::recv(ping.get(), reply.data(), reply.size(), 0);
    if (got <= 0) {
      break;
    }
    answered = got >= 28 && reply[20] == 0 && reply[24] == 0x52 && reply[25] == 0x52;
  }
  EXPECT_TRUE(answered) << server->err().text();

  // The server goes: the link says so and closes its gate.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
  EXPECT_TRUE(within([&] {
    const ip::NetLinkStatus now = link.watches.status->current().value;
    return std::holds_alternative<std::string>(now) && !link.gate->open;
  }));
  EXPECT_EQ(std::get<std::string>(link.watches.status->current().value),
            "the network service stopped: early eof");
  stop_loop();
}

TEST_F(NetServerRun, TurnsAwayWhoMayNotCallAndWhatBreaksTheRules) {
  std::unique_ptr<Program> server = start_server();
  // Caller 1 holds the client part; caller 2 waits for it.
  PipeClient first(pipe_);
  first.send(introduction(ip::NetCallerRole::Client));
  EXPECT_EQ(first.receive(), std::optional<NetReply>(NetReply{NetReply::Version{3}}));
  PipeClient second(pipe_);
  second.send(introduction(ip::NetCallerRole::Client));
  EXPECT_EQ(second.receive(), std::optional<NetReply>(NetReply{NetReply::Version{3}}));
  EXPECT_TRUE(server->err().wait_for(
      "INFO quorvel_net::server: waits, because another program has this part caller=2 first=1",
      SERVER_LIMIT))
      << server->err().text();

  // Caller 3 has an account that may not call; caller 4 may call, but is not the service.
  EXPECT_TRUE(closed_silently_as(pipe_, 1000));
  EXPECT_TRUE(server->err().wait_for(
      "a caller whose account may not call was closed caller=3 uid=1000", SERVER_LIMIT))
      << server->err().text();
  EXPECT_TRUE(closed_silently_as(pipe_, ALLOWED_USER));
  EXPECT_TRUE(server->err().wait_for(
      "INFO quorvel_net::server: only the network service may connect as the client caller=4",
      SERVER_LIMIT))
      << server->err().text();

  // Callers 5 and on each send one thing that ends their connection.
  struct Case {
    std::string name;
    bool introduced; // the frame follows an accepted introduction of the agent
    std::string frame_hex;
    std::string logged;
  };
  const std::string too_long = "4001"
                               "01" +
                               std::string(2 * 16385, '0');
  const std::vector<Case> cases{
      {"a packet first", false,
       "0001"
       "00"
       "45",
       "the caller does not say who it is"},
      {"a second introduction", true,
       "0003"
       "01"
       "000300",
       "the caller introduces itself twice"},
      {"a frame of 16385 bytes", true, too_long, "a message that is too long"},
      {"a frame of kind 2", true,
       "0001"
       "02"
       "00",
       "a message of an unknown kind"},
      {"an undecodable message", true,
       "0001"
       "01"
       "ff",
       "a message that is not known"},
  };
  std::uint64_t caller = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeClient client(pipe_);
    if (c.introduced) {
      client.send(introduction(ip::NetCallerRole::Machine));
      EXPECT_EQ(client.receive(), std::optional<NetReply>(NetReply{NetReply::Version{3}}));
    }
    EXPECT_TRUE(client.write_bytes(base::from_hex(c.frame_hex).value()));
    EXPECT_TRUE(client.closed_silently());
    EXPECT_TRUE(server->err().wait_for("INFO quorvel_net::server: " + c.logged +
                                           " caller=" + std::to_string(caller),
                                       SERVER_LIMIT))
        << server->err().text();
    ++caller;
  }

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
}

TEST_F(NetServerRun, AKillSwitchOutlivesACrashWhileWhatElseWasLeftIsUndone) {
  {
    std::unique_ptr<Program> server = start_server();
    PipeClient service(pipe_);
    service.send(introduction(ip::NetCallerRole::Client));
    service.send(NetRequest{NetRequest::Exit{ip::ExitWish{false, {address("192.0.2.7")}}}});
    service.send(NetRequest{NetRequest::Adapter{network_plan()}});
    std::optional<NetReply::ExitStatus> exit = service.receive_kind<NetReply::ExitStatus>();
    ASSERT_TRUE(exit) << server->err().text();
    EXPECT_TRUE(exit->kill_switch_on);
    server->signal(SIGKILL);
    server->wait();
  }
  // What else a run may leave behind: a bypass route of our protocol, our inbound chain.
  ASSERT_TRUE(namespace_.run("sh -c 'ip link add eth0 type veth peer name eth1 && "
                             "ip link set eth0 up && ip link set eth1 up && "
                             "ip addr add 192.0.2.2/24 dev eth0 && "
                             "ip route add 203.0.113.9/32 via 192.0.2.1 dev eth0 proto 77'"));
  ASSERT_TRUE(namespace_.run(
      "nft 'add chain inet quorvel input { type filter hook input priority filter; }'"));

  std::unique_ptr<Program> server = start_server();
  // Undone before the pipe opened, all but the kill switch.
  EXPECT_EQ(namespace_.json("ip -j route show table all proto 77"), nlohmann::json::array());
  EXPECT_FALSE(namespace_.run("nft list chain inet quorvel input"));
  EXPECT_TRUE(namespace_.run("nft list chain inet quorvel kill"));
  EXPECT_NE(base::testing::read_text(state_ / "network-changes.json").find("KillSwitch"),
            std::string::npos);

  // The network service comes back without an exit: the kill switch goes.
  PipeClient service(pipe_);
  service.send(introduction(ip::NetCallerRole::Client));
  service.send(NetRequest{NetRequest::Exit{std::nullopt}});
  service.send(NetRequest{NetRequest::Adapter{network_plan()}});
  std::optional<NetReply::ExitStatus> exit = service.receive_kind<NetReply::ExitStatus>();
  ASSERT_TRUE(exit) << server->err().text();
  EXPECT_FALSE(exit->kill_switch_on);
  EXPECT_TRUE(server->err().wait_for("INFO quorvel_net::server: the kill switch changed on=false",
                                     SERVER_LIMIT))
      << server->err().text();
  EXPECT_FALSE(namespace_.run("nft list chain inet quorvel kill"));
  // The adapter's own changes stay journalled while it is up; the kill switch is gone.
  EXPECT_EQ(base::testing::read_text(state_ / "network-changes.json").find("KillSwitch"),
            std::string::npos);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
}

TEST_F(NetServerRun, TheKillSwitchLetsOnlyTheAllowedAddressesThroughAndNoNameServer) {
  // A neighbour on the namespace's LAN, with two addresses.
  ServerNamespace neighbour(namespace_.name() + "-lan");
  ASSERT_TRUE(neighbour.created());
  ASSERT_TRUE(namespace_.run("sh -c 'ip link add eth0 type veth peer name eth1 && "
                             "ip link set eth1 netns " +
                             neighbour.name() +
                             " && ip addr add 192.0.2.2/24 dev eth0 && ip link set eth0 up'"));
  ASSERT_TRUE(neighbour.run("sh -c 'ip addr add 192.0.2.1/24 dev eth1 && "
                            "ip addr add 192.0.2.7/24 dev eth1 && ip link set eth1 up'"));
  ASSERT_TRUE(tcp_reaches(namespace_, "192.0.2.1"));

  std::unique_ptr<Program> server = start_server();
  PipeClient service(pipe_);
  service.send(introduction(ip::NetCallerRole::Client));
  service.send(NetRequest{NetRequest::Exit{ip::ExitWish{false, {address("192.0.2.7")}}}});
  service.send(NetRequest{NetRequest::Adapter{network_plan()}});
  std::optional<NetReply::ExitStatus> on = service.receive_kind<NetReply::ExitStatus>();
  ASSERT_TRUE(on && on->kill_switch_on) << server->err().text();
  EXPECT_FALSE(tcp_reaches(namespace_, "192.0.2.1"));
  EXPECT_TRUE(tcp_reaches(namespace_, "192.0.2.7"));
  EXPECT_TRUE(udp_leaves(namespace_, "192.0.2.7", 54));
  EXPECT_FALSE(udp_leaves(namespace_, "192.0.2.7", 53));

  service.send(NetRequest{NetRequest::Exit{std::nullopt}});
  service.send(NetRequest{NetRequest::Adapter{network_plan()}});
  std::optional<NetReply::ExitStatus> off = service.receive_kind<NetReply::ExitStatus>();
  ASSERT_TRUE(off) << server->err().text();
  EXPECT_FALSE(off->kill_switch_on);
  EXPECT_TRUE(tcp_reaches(namespace_, "192.0.2.1"));
  EXPECT_TRUE(udp_leaves(namespace_, "192.0.2.7", 53));

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
}

} // namespace
} // namespace quorvel::net
