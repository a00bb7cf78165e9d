// `quorvel_network` joining and leaving over its pipe against a running `quorvel_control run`:
// a ticket of its own control plane keeps the device key, one of another control plane gets
// a new key, a ticket it cannot use changes nothing, a question on another connection is
// answered while a join waits for its control plane, and a leave takes the membership out of
// the state folder. Then the private
// network with a real `quorvel_net` in a network namespace: the resolver's answers to dig, block
// lists downloaded from a namespace that plays the internet, the resolver file following
// whether the network's name server answers unless the network allows only encrypted DNS, and
// the exit's kill switch let go over the engine's link or, before the network has a map, over a
// connection of the service's own.

#include "control_plane_fixture.h"
#include "internet_servers.h"
#include "network_pipe_client.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/io_thread.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/private_tld.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/text_file.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

const std::string NETWORK_PROGRAM = built("quorvel-network/quorvel_network");
const std::string NET_PROGRAM = built("quorvel-net/quorvel_net");

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A control plane on loopback that takes connections and proves its key, then answers nothing.
class SilentControlPlane {
public:
  SilentControlPlane()
      : endpoint_(mesh::testing::bind_loopback_endpoint(
            thread_.io.get_executor(), key_, {std::string(proto::CONTROL_PROTOCOL)},
            std::make_shared<transport::MemoryLookup>())) {
    transport::testing::spawn(thread_.io.get_executor(), take_connections(endpoint_, key_, held_));
  }
  ~SilentControlPlane() { thread_.run(transport::testing::close_endpoint(endpoint_)); }

  crypto::EndpointId id() const { return key_.id(); }
  std::vector<std::string> addresses() const {
    std::vector<std::string> texts;
    for (const auto& address : endpoint_.local_addresses()) {
      texts.push_back(address.to_string());
    }
    return texts;
  }

private:
  static asio::awaitable<void>
  take_connections(transport::Endpoint endpoint, mesh::DeviceKey key,
                   std::shared_ptr<std::vector<transport::Connection>> held) {
    for (;;) {
      auto incoming = co_await endpoint.accept();
      if (!incoming) {
        co_return;
      }
      auto connection = co_await incoming->established();
      if (!connection) {
        continue;
      }
      (void)co_await mesh::exchange_pq_proof(*connection, key, base::SystemClock::instance());
      held->push_back(*connection);
    }
  }

  const mesh::DeviceKey key_ = *mesh::DeviceKey::generate();
  transport::testing::IoThread thread_;
  transport::Endpoint endpoint_;
  std::shared_ptr<std::vector<transport::Connection>> held_ =
      std::make_shared<std::vector<transport::Connection>>();
};

class NetworkServiceJoinTest : public ControlPlaneTest {
protected:
  // With `env` added to the service's environment.
  std::unique_ptr<Program> start_service(std::vector<std::string> env = {}) {
    fs::create_directories(state_);
    env.emplace_back("QUORVEL_DEVICE_NAME=den");
    auto service = std::make_unique<Program>(
        std::vector<std::string>{NETWORK_PROGRAM, "--state-dir", state_.string(), "--pipe",
                                 pipe_.string(), "--net-pipe", net_pipe_.string()},
        env);
    return service;
  }
  static void stop(Program& service) {
    service.signal(SIGINT);
    EXPECT_EQ(service.wait_at_most(PROGRAM_LIMIT), std::optional<int>(0)) << service.err().text();
  }

  base::testing::TempFolder computer_;
  fs::path state_ = computer_.path() / "state";
  fs::path pipe_ = computer_.path() / "network" / "quorvel-network";
  fs::path net_pipe_ = computer_.path() / "protected" / "quorvel-net";
};

TEST_F(NetworkServiceJoinTest, JoinsItsOwnControlPlaneAgainWithTheSameKeyAndLeaves) {
  ASSERT_TRUE(command({"network", "create", "svc-first"}));
  const std::optional<std::string> first = command({"key", "create", "svc-first"});
  const std::optional<std::string> second = command({"key", "create", "svc-first"});
  ASSERT_TRUE(first && second);
  const std::string control = *command({"id"});
  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();

  // Without a membership the network is off and the engine was never asked for.
  ip::ServiceStatus before = status_in(pipe.ask(PipeRequest{PipeRequest::Status{}}));
  EXPECT_FALSE(before.on);
  EXPECT_EQ(before.member, std::nullopt);

  ip::ServiceStatus joined = status_in(pipe.ask(PipeRequest{PipeRequest::Join{"  " + *first}}));
  EXPECT_TRUE(joined.on);
  EXPECT_FALSE(joined.running);
  ASSERT_TRUE(joined.member);
  EXPECT_EQ(joined.member->network, network_id("svc-first"));
  EXPECT_EQ(joined.member->name, "den-network");
  EXPECT_EQ(joined.control, std::optional<std::string>(control));
  // The network is on after the join, with nothing to report: without a network map the engine
  // asks the network helper for no adapter yet.
  EXPECT_EQ(joined.status_text, std::nullopt);
  EXPECT_TRUE(service->err().wait_for(" joined", PROGRAM_LIMIT)) << service->err().text();
  // The map watch takes the control plane's map, keeps it for the next start, and the status
  // names this device by it.
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!fs::exists(state_ / "network_map") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(state_ / "network_map")) << service->err().text();
  const ip::ServiceStatus mapped = status_in(pipe.ask(PipeRequest{PipeRequest::Status{}}));
  ASSERT_TRUE(mapped.dns_name) << service->err().text();
  EXPECT_TRUE(mapped.dns_name->starts_with("den-network.")) << *mapped.dns_name;
  const std::string key = file_text(state_ / "device.key");
  ASSERT_EQ(key.size(), 32u);

  // Another ticket of the same control plane: joined in place with the same key, and turned
  // on by the join. A question on another connection meanwhile, during the join or after it,
  // sees the same membership.
  EXPECT_FALSE(status_in(pipe.ask(PipeRequest{PipeRequest::Off{}})).on);
  PipeClient other(pipe_);
  ASSERT_TRUE(other.connected());
  pipe.send(PipeRequest{PipeRequest::Join{*second}});
  std::this_thread::sleep_for(20ms);
  ip::ServiceStatus meanwhile = status_in(other.ask(PipeRequest{PipeRequest::Status{}}));
  ip::ServiceStatus again = status_in(pipe.receive());
  EXPECT_TRUE(again.on);
  ASSERT_TRUE(again.member);
  EXPECT_EQ(again.member->network, network_id("svc-first"));
  EXPECT_EQ(meanwhile.member, again.member);
  EXPECT_EQ(file_text(state_ / "device.key"), key);
  EXPECT_FALSE(fs::exists(state_ / "joining"));

  ASSERT_TRUE(pipe.ask(PipeRequest{PipeRequest::SetTrustHttps{true}}));
  ASSERT_TRUE(pipe.ask(PipeRequest{PipeRequest::SetNetworkNames{false}}));
  ip::ServiceStatus left = status_in(pipe.ask(PipeRequest{PipeRequest::Leave{}}));
  EXPECT_FALSE(left.on);
  EXPECT_EQ(left.member, std::nullopt);
  EXPECT_EQ(left.control, std::nullopt);
  EXPECT_EQ(left.status_text, std::nullopt);
  for (const char* gone : {"device.key", "control.toml", "signed_rules", "trust-https"}) {
    EXPECT_FALSE(fs::exists(state_ / gone)) << gone;
  }
  // The person's settings stay, and so does the wish to have the network on.
  EXPECT_TRUE(fs::exists(state_ / "own-names"));
  EXPECT_FALSE(fs::exists(state_ / "off"));
  stop(*service);
}

TEST_F(NetworkServiceJoinTest, AJoinFromAnotherControlPlaneTakesANewKeyAndBadTicketsChangeNothing) {
  ASSERT_TRUE(command({"network", "create", "svc-move"}));
  const std::optional<std::string> ticket = command({"key", "create", "svc-move"});
  ASSERT_TRUE(ticket);
  // A membership of a control plane that is not running, with a key of its own.
  const crypto::Ed25519SecretKey elsewhere = crypto::Ed25519SecretKey::generate().value();
  mesh::Membership old;
  old.control = crypto::EndpointId(elsewhere.public_key()).to_string();
  old.network = "old-network";
  old.name = "den-network";
  fs::create_directories(state_);
  std::ofstream(state_ / "control.toml") << mesh::membership_toml(old);
  const std::string old_key(32, '\x07');
  std::ofstream(state_ / "device.key", std::ios::binary) << old_key;
  fs::permissions(state_ / "device.key", fs::perms::owner_read | fs::perms::owner_write);
  // Left over from a join that did not finish.
  fs::create_directories(state_ / "joining");
  std::ofstream(state_ / "joining" / "device.key", std::ios::binary) << std::string(32, '\x09');

  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();

  // What cannot be used is refused before anything is touched.
  proto::JoinTicket keyless = mesh::decode_join_ticket(*ticket).value();
  keyless.key = "abc";
  const struct {
    std::string text;
    std::string refusal;
  } refused[] = {
      {"qvk-" + std::string(20, 'a'), "not a join ticket (expected qvj…)"},
      {mesh::encode_join_ticket(keyless).value(),
       "the network service needs a ticket with a key; turn it on in the app or with `qv "
       "network on`"},
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad.text);
    EXPECT_EQ(pipe_refusal(pipe.ask(PipeRequest{PipeRequest::Join{bad.text}})), bad.refusal);
    EXPECT_EQ(status_in(pipe.ask(PipeRequest{PipeRequest::Status{}})).control,
              std::optional<std::string>(old.control));
  }

  ip::ServiceStatus joined = status_in(pipe.ask(PipeRequest{PipeRequest::Join{*ticket}}));
  ASSERT_TRUE(joined.member);
  EXPECT_EQ(joined.member->network, network_id("svc-move"));
  EXPECT_EQ(joined.control, std::optional<std::string>(*command({"id"})));
  const std::string key = file_text(state_ / "device.key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, old_key);
  EXPECT_NE(key, std::string(32, '\x09'));
  EXPECT_FALSE(fs::exists(state_ / "joining"));
  auto membership = mesh::load_control_toml(state_);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->network, network_id("svc-move"));
  stop(*service);
}

TEST_F(NetworkServiceJoinTest, AControlPlaneThatDoesNotAnswerLeavesTheOldMembershipOnAgain) {
  ASSERT_TRUE(command({"network", "create", "svc-silent"}));
  const std::optional<std::string> first = command({"key", "create", "svc-silent"});
  const std::optional<std::string> second = command({"key", "create", "svc-silent"});
  ASSERT_TRUE(first && second);
  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  const ip::ServiceStatus joined = status_in(pipe.ask(PipeRequest{PipeRequest::Join{*first}}));
  ASSERT_TRUE(joined.member);
  const std::string key = file_text(state_ / "device.key");

  // A ticket of a control plane that takes the question and never answers it. Another program
  // is answered while the join waits.
  SilentControlPlane silent;
  proto::JoinTicket elsewhere = mesh::decode_join_ticket(*second).value();
  elsewhere.control = silent.id();
  elsewhere.control_addrs = proto::DeviceAddrs{{}, silent.addresses()};
  pipe.send(PipeRequest{PipeRequest::Join{mesh::encode_join_ticket(elsewhere).value()}});
  PipeClient other(pipe_);
  ASSERT_TRUE(other.connected());
  const ip::ServiceStatus meanwhile = status_in(other.ask(PipeRequest{PipeRequest::Status{}}));
  EXPECT_FALSE(pipe.has_answer()) << "Status waited for the join";
  EXPECT_EQ(meanwhile.member, joined.member);
  const std::string refusal = pipe_refusal(pipe.receive());
  EXPECT_NE(refusal.find("the control plane does not answer"), std::string::npos) << refusal;

  // The old membership is back, with its key, and the network was turned on again.
  const ip::ServiceStatus after = status_in(pipe.ask(PipeRequest{PipeRequest::Status{}}));
  EXPECT_EQ(after.member, joined.member);
  EXPECT_EQ(after.control, joined.control);
  EXPECT_TRUE(after.on);
  // No failed start: at most the network helper, which this test does not run, is missing
  // (with the map of the first join the engine asks it for the adapter).
  EXPECT_TRUE(!after.status_text ||
              *after.status_text == "the network service is not installed or does not run")
      << *after.status_text;
  EXPECT_EQ(file_text(state_ / "device.key"), key);
  EXPECT_FALSE(fs::exists(state_ / "joining"));
  stop(*service);
}

// A DNS question for the A records of `name`, with the ID 0x5157 and recursion desired.
base::Bytes dns_question(const std::string& name) {
  base::Bytes query{0x51, 0x57, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    query.push_back(static_cast<std::uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  query.insert(query.end(), {0, 0, 1, 0, 1});
  return query;
}

sockaddr_in dns_server_at(const base::Ipv4Address& server) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  std::memcpy(&to.sin_addr, server.octets.data(), 4);
  return to;
}

// Sends `query` over UDP to port 53 of `server` and gives the answer; empty after 1 s.
base::Bytes ask_over_udp(const base::Ipv4Address& server, const base::Bytes& query) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_in to = dns_server_at(server);
  base::Bytes answer(1232);
  (void)::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
  const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
  ::close(fd);
  answer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return answer;
}

// Sends `query` over TCP with its two length bytes and gives the answer; empty on a failure.
base::Bytes ask_over_tcp(const base::Ipv4Address& server, const base::Bytes& query) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_in to = dns_server_at(server);
  base::Bytes answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    base::Bytes framed{static_cast<std::uint8_t>(query.size() >> 8),
                       static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    std::uint8_t length[2];
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(framed.size()) &&
        ::recv(fd, length, 2, MSG_WAITALL) == 2) {
      answer.resize(std::size_t{length[0]} << 8 | length[1]);
      if (::recv(fd, answer.data(), answer.size(), MSG_WAITALL) !=
          static_cast<ssize_t>(answer.size())) {
        answer.clear();
      }
    }
  }
  ::close(fd);
  return answer;
}

// The whole suite in a network namespace of its own, the control plane and its relay too,
// so that the network helper's adapter, routes and rules exist only there.
class NetworkServiceAdapterTest : public NetworkServiceJoinTest {
protected:
  static void SetUpTestSuite() {
    netns_ = "quorvel-test-" + std::to_string(::getpid()) + "-adapter";
    outside_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (std::system(("ip netns add " + netns_ + " >/dev/null 2>&1").c_str()) != 0) {
      return;
    }
    const int inside = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = inside >= 0 && ::setns(inside, CLONE_NEWNET) == 0 &&
               std::system("ip link set lo up >/dev/null 2>&1") == 0;
    if (inside >= 0) {
      ::close(inside);
    }
    if (entered_) {
      ControlPlaneTest::SetUpTestSuite();
    }
  }
  static void TearDownTestSuite() {
    if (entered_) {
      ControlPlaneTest::TearDownTestSuite();
    }
    if (outside_ >= 0) {
      (void)::setns(outside_, CLONE_NEWNET);
      ::close(outside_);
    }
    (void)std::system(("ip netns del " + netns_ + " >/dev/null 2>&1").c_str());
  }
  void SetUp() override {
    if (!entered_) {
      GTEST_SKIP() << "cannot make a network namespace with iproute2";
    }
    NetworkServiceJoinTest::SetUp();
  }

  // The helper in a mount namespace of its own besides, whose /run is its own and whose
  // resolver file is `resolver_` (empty at first): nothing of this computer changes.
  std::unique_ptr<Program> start_helper() {
    fs::create_directories(net_pipe_.parent_path());
    std::ofstream(resolver_).flush();
    return std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "mount -t tmpfs none /run && mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
        resolver_.string(), NET_PROGRAM, "--state-dir", (computer_.path() / "helper").string(),
        "run", "--pipe", net_pipe_.string()});
  }

  // The helper once it waits for its peers; none, with the failure added, when it does not.
  std::unique_ptr<Program> start_waiting_helper() {
    std::unique_ptr<Program> helper = start_helper();
    if (!helper->err().wait_for("waiting for the agent and the network service", PROGRAM_LIMIT)) {
      ADD_FAILURE() << helper->err().text();
      return nullptr;
    }
    return helper;
  }

  // Stops the helper; it must leave cleanly.
  static void stop_helper(Program& helper) {
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_at_most(PROGRAM_LIMIT), std::optional<int>(0)) << helper.err().text();
  }

  // Joins with `ticket` and waits until the engine runs; its status then, with the failure
  // added when it did not run.
  ip::ServiceStatus join_and_run(PipeClient& pipe, const std::string& ticket, Program& service,
                                 Program& helper) {
    if (!status_in(pipe.ask(PipeRequest{PipeRequest::Join{ticket}})).member) {
      return {};
    }
    ip::ServiceStatus status;
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (!status.running && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      status = status_in(pipe.ask(PipeRequest{PipeRequest::Status{}}));
    }
    EXPECT_TRUE(status.running && status.dns_name && status.addresses && status.own_ipv4)
        << service.err().text() << helper.err().text();
    return status;
  }

  fs::path resolver_ = computer_.path() / "resolv.conf";

  static inline std::string netns_;
  static inline int outside_ = -1;
  static inline bool entered_ = false;
};

// The resolver's IPv4 address: the network's /20 with 15.254 at its end.
base::Ipv4Address resolver_ipv4(const ip::ServiceStatus& status) {
  base::Ipv4Address resolver = status.addresses->v4;
  resolver.octets[2] = static_cast<std::uint8_t>(resolver.octets[2] + 15);
  resolver.octets[3] = 254;
  return resolver;
}

// The resolver's IPv6 address: the network's prefix with 0x35 at its end.
base::Ipv6Address resolver_ipv6(const ip::ServiceStatus& status) {
  base::Ipv6Address resolver = status.addresses->v6;
  resolver.octets[15] = 0x35;
  return resolver;
}

// The control plane's map brings up the helper's adapter with this device's address, and the
// resolver answers the device's name on its address, over UDP and over TCP.
TEST_F(NetworkServiceAdapterTest, TheMapBringsUpTheHelpersAdapterAndTheResolverAnswersTheName) {
  ASSERT_TRUE(command({"network", "create", "svc-adapter"}));
  const std::optional<std::string> ticket = command({"key", "create", "svc-adapter"});
  ASSERT_TRUE(ticket);
  std::unique_ptr<Program> helper = start_waiting_helper();
  ASSERT_TRUE(helper);

  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  const ip::ServiceStatus status = join_and_run(pipe, *ticket, *service, *helper);
  ASSERT_TRUE(status.running && status.dns_name && status.addresses && status.own_ipv4);
  const base::Ipv4Address resolver = resolver_ipv4(status);
  const base::Bytes query = dns_question(*status.dns_name);
  const base::Bytes own(status.own_ipv4->octets.begin(), status.own_ipv4->octets.end());
  // The resolver listens once the adapter reports its addresses, a moment after it runs.
  auto ask = [&](auto way) {
    base::Bytes answer;
    for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
      answer = way(resolver, query);
      if (answer.empty()) {
        std::this_thread::sleep_for(100ms);
      }
    }
    return answer;
  };
  for (const auto& [way, answer] :
       {std::pair{"UDP", ask(ask_over_udp)}, std::pair{"TCP", ask(ask_over_tcp)}}) {
    SCOPED_TRACE(way);
    ASSERT_GE(answer.size(), query.size() + 16) << service->err().text() << helper->err().text();
    EXPECT_EQ(answer[0], 0x51);
    EXPECT_EQ(answer[1], 0x57);
    EXPECT_EQ(answer[3] & 0x0f, 0) << "no error";
    EXPECT_EQ(answer[7], 1) << "one answer";
    EXPECT_EQ(base::Bytes(answer.end() - 4, answer.end()), own);
  }
  stop(*service);
  stop_helper(*helper);
}

// The tests' internet: a namespace of its own, joined to the suite's by one veth pair alone,
// holding addresses of a public-looking block that exists nowhere but in these two namespaces.
// Its name server (unbound) answers from local data only; its web server sends files.
constexpr std::string_view SUITE_END = "11.0.0.1";
constexpr std::string_view INTERNET_NAME_SERVER = "11.0.0.53";
// The name on the name server's certificate, for DNS over TLS.
constexpr std::string_view NAME_SERVER_HOST = "dns.example";
constexpr std::string_view WEB_SERVER = "11.0.0.80";
// What the name server gives for the names of the internet that a test asks.
constexpr std::string_view WEB_ADDRESS = "11.0.0.7";
constexpr std::string_view OTHER_ADDRESS = "11.0.0.9";
// Names that the internet's block lists hold in every form, and past the first half million.
constexpr std::size_t BULK_NAMES = 500'010;
constexpr std::string_view TOO_MANY_NAMES =
    "a block list has more than 500000 names; the rest is not used";

bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The routes of the main tables (of `ip_prefix`'s namespace) that lead anywhere but the
// internet's block or the loopback; each on a line.
std::string routes_out(const std::vector<std::string>& ip_prefix) {
  std::string stray;
  for (const char* family : {"-4", "-6"}) {
    std::vector<std::string> args = ip_prefix;
    args.insert(args.end(), {family, "route", "show", "table", "main"});
    std::istringstream lines(output_of(args));
    for (std::string line; std::getline(lines, line);) {
      const bool inside = line.starts_with("11.0.0.0/24 ") || line.starts_with("2a11:11::/64 ") ||
                          line.starts_with("fe80::/64 ") || line.starts_with("::1 dev lo ");
      if (!inside) {
        stray += line + "\n";
      }
    }
  }
  return stray;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class NetworkServiceInternetTest : public NetworkServiceAdapterTest {
protected:
  static void SetUpTestSuite() {
    NetworkServiceAdapterTest::SetUpTestSuite();
    if (!entered_) {
      return;
    }
    internet_ = "quorvel-test-" + std::to_string(::getpid()) + "-internet";
    const std::string there = "ip -n " + internet_ + " ";
    linked_ = shell("ip netns add " + internet_) &&
              shell("ip link add internet0 type veth peer name home0 netns " + internet_) &&
              shell("ip addr add " + std::string(SUITE_END) + "/24 dev internet0") &&
              shell("ip -6 addr add 2a11:11::1/64 dev internet0 nodad") &&
              shell("ip link set internet0 up") && shell(there + "link set lo up") &&
              shell(there + "addr add " + std::string(INTERNET_NAME_SERVER) + "/24 dev home0") &&
              shell(there + "addr add " + std::string(WEB_SERVER) + "/24 dev home0") &&
              shell(there + "-6 addr add 2a11:11::53/64 dev home0 nodad") &&
              shell(there + "link set home0 up");
  }
  static void TearDownTestSuite() {
    if (!internet_.empty()) {
      shell("ip netns del " + internet_);
    }
    NetworkServiceAdapterTest::TearDownTestSuite();
  }
  void SetUp() override {
    NetworkServiceAdapterTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (!fs::exists("/usr/sbin/unbound") || !fs::exists("/usr/bin/dig") ||
        !fs::exists("/usr/bin/openssl")) {
      GTEST_SKIP() << "unbound, dig or openssl is not installed";
    }
    ASSERT_TRUE(linked_) << "cannot make the internet's namespace";
    // Nothing may lead out of the two namespaces before anything starts in them.
    ASSERT_EQ(routes_out({"/usr/sbin/ip"}), "");
    ASSERT_EQ(routes_out({"/usr/sbin/ip", "-n", internet_}), "");
    write_internet_files();
  }

  // The name server; once it answers.
  std::unique_ptr<Program> start_name_server() {
    return e2e::start_name_server(internet_, files_, std::string(INTERNET_NAME_SERVER),
                                  "www.example.com");
  }
  // The web server on port 443 under the test authority, sending the files of `files_`; once
  // it takes connections.
  std::unique_ptr<Program> start_web_server() {
    return start_files_server(internet_, files_, std::string(WEB_SERVER));
  }

  // The network's DNS settings with the internet's name server for every name, `lists`, and a
  // search domain of the internet besides the network's own; the network's own suffix. With
  // `encrypted` the network allows only encrypted DNS and the server is asked over TLS.
  static std::string use_internet_dns(std::string_view network, std::vector<std::string> lists,
                                      bool encrypted = false) {
    Store store = open_store(db()).value();
    const std::string id = find_network_by_name(store, network).value();
    proto::DnsSettings settings = get_dns_settings(store, id).value().settings;
    const std::string own = *settings.domain + "." + std::string(proto::PRIVATE_TLD);
    const base::IpAddress server = base::IpAddress::parse(INTERNET_NAME_SERVER).value();
    settings.servers = {encrypted ? proto::DnsServer{proto::DnsServer::Tls{
                                        std::string(NAME_SERVER_HOST), {server, 853}}}
                                  : proto::DnsServer{proto::DnsServer::Plain{{server, 53}}}};
    settings.encrypted = encrypted;
    settings.search = {"corp.example", own};
    settings.lists = std::move(lists);
    const base::Result<void> set = set_dns_settings(store, id, settings);
    EXPECT_TRUE(set) << set.error().chain_text();
    return own;
  }

  std::vector<std::string> trusting_the_authority() const {
    return {trusting_authority_of(files_)};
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

  static inline std::string internet_;
  static inline bool linked_ = false;
  fs::path files_ = computer_.path() / "internet";

private:
  void write_internet_files() {
    // Every name of the block lists has an address there: a question that gets no such name
    // was blocked.
    NameServerSetup name_server{std::string(INTERNET_NAME_SERVER),
                                "11.0.0.0/24",
                                {{"www.example.com", std::string(WEB_ADDRESS)},
                                 {"lists.example", std::string(WEB_SERVER)}}};
    for (const char* name : {"ads.example", "sub.ads.example", "www.tracking.example",
                             "cdn.pixel.example", "n0.bulk.example", "late.example"}) {
      name_server.names.emplace_back(name, OTHER_ADDRESS);
    }
    write_internet_server_files(files_, {"lists.example", std::string(NAME_SERVER_HOST)},
                                name_server);
    std::ofstream(files_ / "hosts.txt") << "# the hosts form, the domain form and the filter form\n"
                                        << "0.0.0.0 ads.example\n"
                                        << "tracking.example # and what lies under it\n"
                                        << "||pixel.example^\n";
    std::ofstream bulk(files_ / "bulk.txt");
    for (std::size_t i = 0; i < BULK_NAMES; ++i) {
      bulk << 'n' << i << ".bulk.example\n";
    }
    bulk << "late.example\n";
  }
};

// dig at both of the resolver's addresses, over UDP and TCP: the device's own name, a name of
// the internet through its name server, and the names of block lists that the service
// downloaded from the internet's web server (its host looked up through the resolver), a list
// of more than half a million names used up to that many with one warning.
TEST_F(NetworkServiceInternetTest, DigGetsOwnNamesTheInternetsNamesAndNothingForBlockedNames) {
  ASSERT_TRUE(command({"network", "create", "svc-dig"}));
  const std::optional<std::string> ticket = command({"key", "create", "svc-dig"});
  ASSERT_TRUE(ticket);
  use_internet_dns("svc-dig",
                   {"https://lists.example/hosts.txt", "https://lists.example/bulk.txt"});
  std::unique_ptr<Program> name_server = start_name_server();
  std::unique_ptr<Program> web_server = start_web_server();
  std::unique_ptr<Program> helper = start_waiting_helper();
  ASSERT_TRUE(helper);
  std::unique_ptr<Program> service = start_service(trusting_the_authority());
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  const ip::ServiceStatus status = join_and_run(pipe, *ticket, *service, *helper);
  ASSERT_TRUE(status.running && status.dns_name && status.addresses && status.own_ipv4);
  for (const char* list : {"https://lists.example/hosts.txt", "https://lists.example/bulk.txt"}) {
    ASSERT_TRUE(service->err().wait_for(std::string("using the block list ") + list, 120s))
        << service->err().text();
  }
  EXPECT_EQ(count_of(service->err().text(), TOO_MANY_NAMES), 1u) << service->err().text();

  const std::string own_ipv4 = base::IpAddress(*status.own_ipv4).to_string();
  const struct {
    const char* name;
    std::string_view type;
    std::string_view status;
    std::string answer;
  } asked[] = {
      {status.dns_name->c_str(), "A", "NOERROR", own_ipv4},
      {"www.example.com", "A", "NOERROR", std::string(WEB_ADDRESS)},
      {"ads.example", "A", "NXDOMAIN", ""},
      {"www.tracking.example", "A", "NXDOMAIN", ""},
      {"cdn.pixel.example", "A", "NXDOMAIN", ""},
      {"n0.bulk.example", "A", "NXDOMAIN", ""},
      // Names held by themselves only, or past the first half million.
      {"sub.ads.example", "A", "NOERROR", std::string(OTHER_ADDRESS)},
      {"late.example", "A", "NOERROR", std::string(OTHER_ADDRESS)},
  };
  for (const std::string& resolver : {base::IpAddress(resolver_ipv4(status)).to_string(),
                                      base::IpAddress(resolver_ipv6(status)).to_string()}) {
    for (const bool tcp : {false, true}) {
      for (const auto& question : asked) {
        SCOPED_TRACE(resolver + (tcp ? " TCP " : " UDP ") + question.name);
        const std::string printed = dig(resolver, question.name, question.type, tcp);
        EXPECT_NE(printed.find("status: " + std::string(question.status)), std::string::npos)
            << printed;
        if (!question.answer.empty()) {
          EXPECT_NE(printed.find("IN\t" + std::string(question.type) + "\t" + question.answer),
                    std::string::npos)
              << printed;
        }
      }
    }
  }
  stop(*service);
  stop_helper(*helper);
}

// The computer's resolver file follows the verdict on the network's name server: every search
// domain while it answers, only the network's own once it stopped answering, and all again
// when it answers a probe.
TEST_F(NetworkServiceInternetTest, TheResolverFileFollowsWhetherTheNetworksServersAnswer) {
  ASSERT_TRUE(command({"network", "create", "svc-health"}));
  const std::optional<std::string> ticket = command({"key", "create", "svc-health"});
  ASSERT_TRUE(ticket);
  const std::string own = use_internet_dns("svc-health", {});
  std::unique_ptr<Program> name_server = start_name_server();
  std::unique_ptr<Program> helper = start_waiting_helper();
  ASSERT_TRUE(helper);
  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  const ip::ServiceStatus status = join_and_run(pipe, *ticket, *service, *helper);
  ASSERT_TRUE(status.running && status.dns_name && status.addresses && status.own_ipv4);
  const std::string resolver = base::IpAddress(resolver_ipv4(status)).to_string();
  const std::string every_name =
      "# Quorvel\nnameserver " + resolver + "\nsearch " + own + " corp.example\n";
  const std::string own_names = "# Quorvel\nnameserver " + resolver + "\nsearch " + own + "\n";
  EXPECT_TRUE(resolver_file_becomes(every_name))
      << base::testing::read_text(resolver_) << service->err().text() << helper->err().text();

  name_server->signal(SIGTERM);
  EXPECT_TRUE(name_server->wait_at_most(PROGRAM_LIMIT));
  ask_until_the_servers_do_not_answer(*service, resolver);
  EXPECT_TRUE(resolver_file_becomes(own_names))
      << base::testing::read_text(resolver_) << service->err().text() << helper->err().text();

  name_server = start_name_server();
  EXPECT_TRUE(resolver_file_becomes(every_name))
      << base::testing::read_text(resolver_) << service->err().text() << helper->err().text();
  EXPECT_EQ(count_of(service->err().text(), "the network's DNS servers answer"), 2u)
      << service->err().text();
  stop(*service);
  stop_helper(*helper);
}

// A network that allows only encrypted DNS keeps every name at the resolver while its server
// does not answer: the computer's own servers would be asked in the clear. Its names go to the
// server over TLS, under the test authority.
TEST_F(NetworkServiceInternetTest,
       OnlyEncryptedDnsKeepsEveryNameAtTheResolverWhileItsServerIsGone) {
  ASSERT_TRUE(command({"network", "create", "svc-encrypted"}));
  const std::optional<std::string> ticket = command({"key", "create", "svc-encrypted"});
  ASSERT_TRUE(ticket);
  const std::string own = use_internet_dns("svc-encrypted", {}, /*encrypted=*/true);
  std::unique_ptr<Program> name_server = start_name_server();
  std::unique_ptr<Program> helper = start_waiting_helper();
  ASSERT_TRUE(helper);
  std::unique_ptr<Program> service = start_service(trusting_the_authority());
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  const ip::ServiceStatus status = join_and_run(pipe, *ticket, *service, *helper);
  ASSERT_TRUE(status.running && status.dns_name && status.addresses && status.own_ipv4);
  const std::string resolver = base::IpAddress(resolver_ipv4(status)).to_string();
  const std::string every_name =
      "# Quorvel\nnameserver " + resolver + "\nsearch " + own + " corp.example\n";
  EXPECT_TRUE(resolver_file_becomes(every_name))
      << base::testing::read_text(resolver_) << service->err().text() << helper->err().text();
  const std::string printed = dig(resolver, "www.example.com", "A", false);
  EXPECT_NE(printed.find("IN\tA\t" + std::string(WEB_ADDRESS)), std::string::npos)
      << printed << service->err().text();

  name_server->signal(SIGTERM);
  EXPECT_TRUE(name_server->wait_at_most(PROGRAM_LIMIT));
  ask_until_the_servers_do_not_answer(*service, resolver);
  EXPECT_NE(service->err().text().find("the network's DNS servers do not answer"),
            std::string::npos)
      << service->err().text();
  // The plain network's file changes well within this once the verdict is given.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (base::testing::read_text(resolver_) == every_name &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(base::testing::read_text(resolver_), every_name) << service->err().text();
  stop(*service);
  stop_helper(*helper);
}

// Whether the network helper's kill switch chain exists in the suite's namespace.
bool kill_chain_exists() {
  return shell("nft list chain inet quorvel kill");
}

// Waits until `holds` is true, at most PROGRAM_LIMIT; whether it is.
template <class Check> bool comes_true(Check holds) {
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!holds() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

// What the kill switch leaves in the namespace goes with the test, whatever it found.
struct KillSwitchCleanup {
  ~KillSwitchCleanup() { (void)shell("nft delete table inet quorvel"); }
};

// An exit wished while the network runs has the helper hold the kill switch. Choosing no exit,
// and turning the network off, are answered once the helper has said on the engine's link that
// it let go: its chain is gone by then, and the engine takes `exit-on` away. The helper sees no
// connection but the engine's.
TEST_F(NetworkServiceAdapterTest, ReleasingTheKillSwitchWaitsForTheHelperOnTheEnginesLink) {
  ASSERT_TRUE(command({"network", "create", "svc-kill"}));
  const std::optional<std::string> ticket = command({"key", "create", "svc-kill"});
  ASSERT_TRUE(ticket);
  const KillSwitchCleanup cleanup;
  std::unique_ptr<Program> helper = start_waiting_helper();
  ASSERT_TRUE(helper);
  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  ASSERT_TRUE(join_and_run(pipe, *ticket, *service, *helper).running);

  // What the service shows of the exit; an empty report, with the failure added, otherwise.
  auto exit_report = [&] {
    const std::optional<PipeReply> reply = pipe.ask(PipeRequest{PipeRequest::Exit{}});
    const auto* report = reply ? std::get_if<ip::ExitReport>(&reply->value) : nullptr;
    EXPECT_NE(report, nullptr);
    return report ? *report : ip::ExitReport{};
  };
  const struct {
    const char* name;
    PipeRequest release;
    bool stays_on;
  } releases[] = {
      {"no exit", PipeRequest{PipeRequest::SetExit{"off"}}, true},
      {"network off", PipeRequest{PipeRequest::Off{}}, false},
  };
  for (const auto& release : releases) {
    SCOPED_TRACE(release.name);
    ASSERT_EQ(pipe_refusal(pipe.ask(PipeRequest{PipeRequest::SetExit{"any"}})), "not refused");
    ASSERT_TRUE(comes_true(kill_chain_exists)) << service->err().text() << helper->err().text();
    EXPECT_TRUE(fs::exists(state_ / "exit-on"));
    EXPECT_TRUE(comes_true([&] { return exit_report().kill_switch_on; }));

    EXPECT_EQ(pipe_refusal(pipe.ask(release.release)), "not refused");
    EXPECT_FALSE(kill_chain_exists()) << service->err().text() << helper->err().text();
    EXPECT_TRUE(comes_true([&] { return !fs::exists(state_ / "exit-on"); }));
    EXPECT_EQ(file_text(state_ / "exit"), "off\nno-lan\n");
    if (release.stays_on) {
      EXPECT_TRUE(comes_true([&] {
        const ip::ExitReport shown = exit_report();
        return shown.choice == "off" && !shown.exit_on && !shown.kill_switch_on;
      }));
    }
  }
  EXPECT_EQ(service->err().text().find("kill switch"), std::string::npos) << service->err().text();
  EXPECT_EQ(count_of(helper->err().text(), "part=Client"), 1u) << helper->err().text();
  stop(*service);
  stop_helper(*helper);
}

// A kill switch that an earlier run of the service left with the helper, and a network that is
// on but has no map yet (its control plane does not answer): the engine asks the helper for
// nothing, so turning the network off asks the helper itself, and the kill switch is gone when
// the answer comes.
TEST_F(NetworkServiceAdapterTest, AKillSwitchLeftBehindGoesWhenTheNetworkIsTurnedOffBeforeItsMap) {
  ASSERT_TRUE(command({"network", "create", "svc-left"}));
  const std::optional<std::string> ticket = command({"key", "create", "svc-left"});
  ASSERT_TRUE(ticket);
  const KillSwitchCleanup cleanup;
  std::unique_ptr<Program> helper = start_waiting_helper();
  ASSERT_TRUE(helper);
  {
    std::unique_ptr<Program> service = start_service();
    PipeClient pipe(pipe_);
    ASSERT_TRUE(pipe.connected()) << service->err().text();
    ASSERT_TRUE(join_and_run(pipe, *ticket, *service, *helper).running);
    ASSERT_EQ(pipe_refusal(pipe.ask(PipeRequest{PipeRequest::SetExit{"any"}})), "not refused");
    ASSERT_TRUE(comes_true(kill_chain_exists)) << service->err().text() << helper->err().text();
    stop(*service);
  }
  // The helper keeps the kill switch of a service that went away.
  ASSERT_TRUE(kill_chain_exists()) << helper->err().text();

  // The same device, now a member of a control plane that nobody runs.
  std::optional<mesh::Membership> membership = mesh::load_control_toml(state_).value();
  ASSERT_TRUE(membership);
  membership->control =
      crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key()).to_string();
  membership->control_addrs = {};
  std::ofstream(state_ / "control.toml") << mesh::membership_toml(*membership);
  fs::remove(state_ / "network_map");

  std::unique_ptr<Program> service = start_service();
  PipeClient pipe(pipe_);
  ASSERT_TRUE(pipe.connected()) << service->err().text();
  const ip::ServiceStatus before = status_in(pipe.ask(PipeRequest{PipeRequest::Status{}}));
  ASSERT_TRUE(before.on);
  ASSERT_FALSE(before.running) << "the engine has no map";
  EXPECT_TRUE(fs::exists(state_ / "exit-on"));

  EXPECT_FALSE(status_in(pipe.ask(PipeRequest{PipeRequest::Off{}})).on);
  EXPECT_FALSE(kill_chain_exists()) << service->err().text() << helper->err().text();
  EXPECT_FALSE(fs::exists(state_ / "exit-on"));
  EXPECT_EQ(file_text(state_ / "exit"), "off\nno-lan\n");
  EXPECT_EQ(service->err().text().find("kill switch"), std::string::npos) << service->err().text();
  stop(*service);
  stop_helper(*helper);
}

} // namespace
} // namespace quorvel::control::e2e
