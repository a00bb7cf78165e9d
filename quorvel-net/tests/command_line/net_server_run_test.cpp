// `quorvel_net run` in a network namespace of the test's own, with a test client that speaks
// the network pipe as the network service does. `/run` there is a fresh folder and the
// resolver file the namespace's own, so nothing of this machine is touched; the test looks at
// the namespace's devices, routes and rules through `ip netns exec`.
//
// Further stages of the applier (routes to networks, the exit's routes, names, the inbound
// rule) add their checks to `ServesTheNetworkServiceAndPutsBackWhatIsTakenAway`.

#include "../addresses.h"

#include "quorvel/ip/local_frame.h"
#include "quorvel/ip/net_messages.h"
#include "quorvel/proto/codec.h"

#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/transport/testing/program.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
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
  // The next reply; none when the server closed the connection or said nothing for 30 s.
  std::optional<NetReply> receive() {
    std::uint8_t header[3];
    if (!read_exactly(header, 3)) {
      return std::nullopt;
    }
    base::Bytes body(std::size_t{header[0]} << 8 | header[1]);
    if (!read_exactly(body.data(), body.size()) || header[2] != 1) {
      return std::nullopt;
    }
    auto reply = proto::decode<NetReply>(body);
    return reply ? std::optional<NetReply>(std::move(*reply)) : std::nullopt;
  }
  // The next reply of this kind, passing over others.
  template <class Kind> std::optional<Kind> receive_kind() {
    while (std::optional<NetReply> reply = receive()) {
      if (auto* kind = std::get_if<Kind>(&reply->value)) {
        return *kind;
      }
    }
    return std::nullopt;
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
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(shown_adapter_addresses(), wanted);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_at_most(SERVER_LIMIT), std::optional<int>(0)) << server->err().text();
  // The kill switch outlives the server's stop, for the next start to take up.
  EXPECT_NE(base::testing::read_text(state_ / "network-changes.json").find("KillSwitch"),
            std::string::npos);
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
