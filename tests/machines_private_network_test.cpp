// Two machines in one network of a running `quorvel_control run`, each a `quorveld run` with
// its own `quorvel_net run` in a mount namespace of its own, whose adapter lives in a network
// namespace of its own: once the signed rules open a TCP port between them, each reaches the
// other's private address with ICMP echo and on that port, another port is reset, a machine's
// own private name is answered from the map it keeps, and when the rules take the port back the
// links close as revoked and the machine whose port was used records the use and the end.
//
// The suite runs in a network namespace of its own, the control plane, its relay and the agents
// too. A machine whose adapter is made there has its private address where its agent runs, so
// its HTTPS front answers there: with the certificate an admin's authority signed for it, on
// port 443 once the rules open it.

#include "machine_launcher.h"
#include "namespace_sockets.h"
#include "running_agent_fixture.h"

#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/https_front.h"
#include "quorvel/agent/packets/machine_links.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/mesh/node/network_map_file.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/transport/testing/netns.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/base/clock.h"

#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/testing/certificates.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/x509.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

const std::string NETWORK_HELPER_PROGRAM = built("quorvel-net/quorvel_net");
constexpr std::uint16_t OPEN_PORT = 7000;
constexpr std::uint16_t CLOSED_PORT = 7001;

// The answer to a question for the A records of `name` sent over UDP from `netns` to port 53
// of `server`; empty after a second.
base::Bytes ask_name_from(const std::string& netns, const base::Ipv4Address& server,
                          const std::string& name) {
  base::Bytes question{0x51, 0x57, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    question.push_back(static_cast<std::uint8_t>(dot - start));
    question.insert(question.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                    name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  question.insert(question.end(), {0, 0, 1, 0, 1});
  const int fd = socket_in(netns, SOCK_DGRAM, 0);
  set_timeouts(fd, std::chrono::seconds(1));
  const sockaddr_in to = socket_address(server, 53);
  base::Bytes answer(1232);
  (void)::sendto(fd, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
  const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
  ::close(fd);
  answer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return answer;
}

// A plain HTTP target on a loopback port of this namespace: it answers every request with
// the request's head, lower case, until it is destroyed.
class HeadTarget {
public:
  HeadTarget() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in loopback = socket_address(base::Ipv4Address{{127, 0, 0, 1}}, 0);
    socklen_t size = sizeof loopback;
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&loopback), size) == 0 &&
        ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&loopback), &size) == 0) {
      port_ = ntohs(loopback.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HeadTarget() {
    stopped_ = true;
    thread_.join();
    ::close(listener_);
  }
  HeadTarget(const HeadTarget&) = delete;
  HeadTarget& operator=(const HeadTarget&) = delete;

  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }

private:
  void serve() {
    while (!stopped_ && port_ != 0) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) {
        continue;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      set_timeouts(fd, std::chrono::seconds(10));
      std::string head;
      std::array<char, 1024> chunk{};
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
          break;
        }
        head.append(chunk.data(), static_cast<std::size_t>(got));
      }
      std::ranges::transform(head, head.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const std::string answer =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      head.size(), head);
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_ = false;
  std::thread thread_;
};

// What came back to a GET of / over TLS on port 443 of `to`, from a socket of `netns`, asking
// for `name` and trusting only `authority` for it: the whole answer, or what failed, with the
// outcome of the check of the server's certificate for the name.
struct FrontAnswer {
  std::string text;
  std::string failure;
  long verified = X509_V_ERR_UNSPECIFIED;
};

FrontAnswer ask_over_https_from(const std::string& netns, const base::Ipv4Address& to,
                                const std::string& name, const base::Bytes& authority) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  using tcp = asio::ip::tcp;
  FrontAnswer answer;
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  const std::string trusted = crypto::testing::to_pem(authority);
  context.add_certificate_authority(asio::buffer(trusted));
  context.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> tls(io, context);
  SSL_set1_host(tls.native_handle(), name.c_str());
  const int fd = socket_in(netns, SOCK_STREAM, 0);
  set_timeouts(fd, std::chrono::seconds(10));
  boost::system::error_code error;
  tls.next_layer().assign(tcp::v4(), fd, error);
  if (!error) {
    tls.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4(to.octets), 443), error);
  }
  if (!error) {
    SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());
    tls.handshake(ssl::stream_base::client, error);
    answer.verified = SSL_get_verify_result(tls.native_handle());
  }
  if (!error) {
    const std::string request =
        fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", name);
    asio::write(tls, asio::buffer(request), error);
  }
  if (!error) {
    asio::read(tls, asio::dynamic_buffer(answer.text), error);
    // The front may end its side without TLS's close; the answer is whole all the same.
    if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      error.clear();
    }
  }
  if (error) {
    answer.failure = error.message();
  }
  return answer;
}

class MachinesPrivateNetworkTest : public RunningAgentTest {
protected:
  static void SetUpTestSuite() {
    suite_ = new transport::testing::ThreadNamespace;
    const std::string base = "quorvel-test-" + std::to_string(::getpid());
    alpha_ns_ = base + "-alpha";
    beta_ns_ = base + "-beta";
    made_ = suite_->available();
    for (const std::string& netns : {alpha_ns_, beta_ns_}) {
      made_ = made_ && std::system(("ip netns add " + netns + " >/dev/null 2>&1").c_str()) == 0 &&
              std::system(("ip -n " + netns + " link set lo up >/dev/null 2>&1").c_str()) == 0;
    }
    if (made_) {
      RunningAgentTest::SetUpTestSuite();
    }
  }
  static void TearDownTestSuite() {
    if (made_) {
      RunningAgentTest::TearDownTestSuite();
    }
    for (const std::string& netns : {alpha_ns_, beta_ns_}) {
      (void)std::system(("ip netns del " + netns + " >/dev/null 2>&1").c_str());
    }
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    if (!made_) {
      GTEST_SKIP() << "cannot make network namespaces with iproute2";
    }
    RunningAgentTest::SetUp();
  }

  // Runs the agent with its own /run (where its pipe to the network helper is) and the helper
  // beside it, whose adapter is made in `netns` (the suite's own for one where the agent runs);
  // a stop stops both.
  std::vector<std::string> machine_launcher(const std::string& netns, const std::string& name) {
    return agent_with_helper(netns, NETWORK_HELPER_PROGRAM, folder_.path() / ("helper-" + name));
  }

  // The private IPv4 address of the adapter in `netns`, once the helper made it.
  static std::optional<base::Ipv4Address> adapter_address(const std::string& netns) {
    return ipv4_address_in(netns, PROGRAM_LIMIT);
  }

  // Echo from `pinger` to `to` until it is answered, within a hung program's limit.
  static bool answers(Pinger& pinger, const base::Ipv4Address& to) {
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      if (pinger.echo(to)) {
        return true;
      }
    }
    return false;
  }

  // The suite's namespace, where the test, the control plane and the agents run.
  static inline transport::testing::ThreadNamespace* suite_ = nullptr;
  static inline std::string alpha_ns_;
  static inline std::string beta_ns_;
  static inline bool made_ = false;
};

TEST_F(MachinesPrivateNetworkTest, TheSignedRulesOpenAPortBetweenTwoMachinesAndTakeItBack) {
  const std::string name = "two-machines";
  TestDevice* admin = network_with_admin_laptop(name);
  ASSERT_NE(admin, nullptr);
  Machine* alpha = serving_machine(name, "alpha", machine_launcher(alpha_ns_, "alpha"));
  ASSERT_NE(alpha, nullptr);
  Machine* beta = serving_machine(name, "beta", machine_launcher(beta_ns_, "beta"));
  ASSERT_NE(beta, nullptr);

  // The admin's laptop signs the rules, and then opens the port both ways between the machines.
  std::uint64_t now = base::unix_time_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), name, admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto given = run(admin->give_rules(*first, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  std::vector<std::uint64_t> opened;
  now = base::unix_time_ms();
  auto second = admin->sign_next_rules(
      [&](mesh::RulesDraft& draft) -> base::Result<void> {
        for (const auto& [from, to] : {std::pair{"alpha", "beta"}, std::pair{"beta", "alpha"}}) {
          const mesh::MachineRule rule{mesh::take_next_number(draft.document),
                                       {{proto::Selector::Device{from}},
                                        {proto::Selector::Device{to}},
                                        {{OPEN_PORT, OPEN_PORT}}}};
          draft.document.machines.push_back(rule);
          opened.push_back(rule.id);
        }
        return base::ok();
      },
      now);
  ASSERT_TRUE(second) << second.error().chain_text();
  given = run(admin->give_rules(*second, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));

  const std::optional<base::Ipv4Address> alpha_address = adapter_address(alpha_ns_);
  const std::optional<base::Ipv4Address> beta_address = adapter_address(beta_ns_);
  ASSERT_TRUE(alpha_address && beta_address) << alpha->agent->log() << beta->agent->log();

  // Each machine's echo reaches the other through the links between the two agents.
  Pinger from_alpha(alpha_ns_);
  Pinger from_beta(beta_ns_);
  ASSERT_TRUE(answers(from_alpha, *beta_address)) << alpha->agent->log() << beta->agent->log();
  ASSERT_TRUE(answers(from_beta, *alpha_address)) << alpha->agent->log() << beta->agent->log();
  constexpr int ROUND_TRIPS = 200;
  const auto started = std::chrono::steady_clock::now();
  int answered = 0;
  for (int trip = 0; trip < ROUND_TRIPS; ++trip) {
    answered += from_alpha.echo(*beta_address) ? 1 : 0;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answered, ROUND_TRIPS);
  std::printf("figure machine_to_machine_icmp_echo_us %.1f\n",
              std::chrono::duration<double, std::micro>(took).count() / ROUND_TRIPS);

  // The open port is reached; another port of the same machine is reset, though a program
  // listens there too.
  const int open_listener = listen_in(beta_ns_, OPEN_PORT);
  const int closed_listener = listen_in(beta_ns_, CLOSED_PORT);
  ASSERT_GE(open_listener, 0);
  ASSERT_GE(closed_listener, 0);
  EXPECT_EQ(connect_from(alpha_ns_, *beta_address, OPEN_PORT), 0);
  EXPECT_EQ(connect_from(alpha_ns_, *beta_address, CLOSED_PORT), ECONNREFUSED);
  ::close(open_listener);
  ::close(closed_listener);

  // The machine keeps the map of the network as its rules let it see it, and its programs
  // find it by its private name at the network's resolver (the /20 with 15.254 at its end).
  const crypto::EndpointId control = mesh::parse_endpoint_id(*command({"id"})).value();
  mesh::NetworkId network{};
  std::ranges::copy(control.bytes(), network.begin());
  const std::optional<proto::PeerMap> map =
      mesh::read_network_map_file<proto::PeerMap>(alpha->state, network);
  ASSERT_TRUE(map);
  base::Ipv4Address resolver = *alpha_address;
  resolver.octets[2] = static_cast<std::uint8_t>(resolver.octets[2] | 0x0F);
  resolver.octets[3] = 254;
  const base::Bytes named = ask_name_from(
      alpha_ns_, resolver, fmt::format("alpha.{}.{}", map->label, proto::PRIVATE_TLD));
  ASSERT_GE(named.size(), 16U) << alpha->agent->log();
  EXPECT_EQ(named[3] & 0x0F, 0) << "no error";
  EXPECT_EQ(named[7], 1) << "one answer";
  EXPECT_EQ(base::Bytes(named.end() - 4, named.end()),
            base::Bytes(alpha_address->octets.begin(), alpha_address->octets.end()));

  // Taking the port back closes both links as revoked, and the machines' echo goes unanswered.
  now = base::unix_time_ms();
  auto third = admin->sign_next_rules(
      [&](mesh::RulesDraft& draft) -> base::Result<void> {
        for (const std::uint64_t number : opened) {
          if (auto removed = mesh::remove_machine_rule_from_draft(draft, number); !removed) {
            return std::move(removed.error());
          }
        }
        return base::ok();
      },
      now);
  ASSERT_TRUE(third) << third.error().chain_text();
  given = run(admin->give_rules(*third, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  const std::string revoked =
      fmt::format(fmt::runtime(agent::DISCONNECTED_FROM_MACHINE), "revoked");
  EXPECT_TRUE(alpha->agent->logged(revoked)) << alpha->agent->log();
  EXPECT_TRUE(beta->agent->logged(revoked)) << beta->agent->log();
  EXPECT_FALSE(from_alpha.echo(*beta_address));

  // The machine whose port was used recorded the use, and the end of the connection that
  // carried it: "revoked" where its own rules took the connection back first, "closed" where
  // the other machine's rules closed its link first.
  bool used = false;
  bool ended = false;
  std::vector<std::string> end_reasons;
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!(used && ended) && std::chrono::steady_clock::now() < until) {
    end_reasons.clear();
    for (const proto::AuditEntry& entry : records_of(*admin, "beta", 1)) {
      const auto& event = entry.signed_record.record.event.value;
      if (const auto* use = std::get_if<proto::AuditEvent::NetworkUse>(&event)) {
        used = used || (use->port == OPEN_PORT && !use->udp);
      } else if (const auto* end = std::get_if<proto::AuditEvent::NetworkEnd>(&event)) {
        ended = ended || end->reason == "revoked" || end->reason == "closed";
        end_reasons.push_back(end->reason);
      }
    }
    if (!(used && ended)) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(used);
  EXPECT_TRUE(ended) << fmt::format("{}", fmt::join(end_reasons, ", "));
}

TEST_F(MachinesPrivateNetworkTest, TheHttpsFrontAnswersOnTheMachinesPrivateAddress) {
  const std::string name = "https-front";
  TestDevice* admin = network_with_admin_laptop(name);
  ASSERT_NE(admin, nullptr);
  Machine* alpha = serving_machine(name, "alpha", machine_launcher(alpha_ns_, "alpha"));
  ASSERT_NE(alpha, nullptr);
  // Beta's adapter is made where its agent runs, so its front can listen on its address.
  Machine* beta = serving_machine(name, "beta", machine_launcher(suite_->name(), "beta"));
  ASSERT_NE(beta, nullptr);

  // The admin's laptop signs the rules, then turns HTTPS on with its authority for the
  // network's names.
  std::uint64_t now = base::unix_time_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), name, admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto given = run(admin->give_rules(*first, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  const std::string domain = mesh::collect_network_https_domains(admin->rules()->document).at(0);
  const auto authority =
      crypto::testing::TestAuthority::make(crypto::testing::network_authority_spec({domain}));
  now = base::unix_time_ms();
  auto second = admin->sign_next_rules(
      [&](mesh::RulesDraft& draft) -> base::Result<void> {
        draft.document.https = {true, true, {proto::Authority{admin->id(), authority.der}}};
        return base::ok();
      },
      now);
  ASSERT_TRUE(second) << second.error().chain_text();
  given = run(admin->give_rules(*second, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));

  // Beta asks for a certificate for its name, and the authority certifies the key it asks with.
  const std::string beta_name = "beta." + domain;
  std::optional<proto::SignedAsk> ask;
  const auto asked_until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!ask && std::chrono::steady_clock::now() < asked_until) {
    auto listed = run(admin->ask_https(proto::HttpsRequest{proto::HttpsRequest::List{}}));
    ASSERT_TRUE(listed) << listed.error().chain_text();
    if (const auto* list = std::get_if<proto::HttpsReply::List>(&listed->value)) {
      for (const proto::Entry& entry : list->entries) {
        if (entry.machine == beta->id && entry.ask) {
          ask = *entry.ask;
        }
      }
    }
    if (!ask) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(ask) << beta->agent->log();
  ASSERT_EQ(ask->ask.wants.size(), 1U);
  EXPECT_EQ(ask->ask.wants[0].names, std::vector<std::string>{beta_name});
  const std::vector<std::uint8_t>& asked_key = ask->ask.wants[0].key;
  const unsigned char* key_bytes = asked_key.data();
  const crypto::EvpPkeyPtr key(
      d2i_PUBKEY(nullptr, &key_bytes, static_cast<long>(asked_key.size())));
  ASSERT_TRUE(key);
  const base::Bytes certificate = authority.sign_machine_key_for_clients(
      {beta_name}, std::time(nullptr) + 90 * 24 * 3600, key.get());
  auto gave = run(admin->ask_https(proto::HttpsRequest{proto::HttpsRequest::Give{
      beta->id, ask->ask.time_ms, {{certificate.begin(), certificate.end()}}}}));
  ASSERT_TRUE(gave) << gave.error().chain_text();
  ASSERT_TRUE(std::holds_alternative<proto::HttpsReply::Done>(gave->value));

  // The rules open port 443 of beta to alpha; beta takes its certificate in the pass that the
  // change brings.
  now = base::unix_time_ms();
  auto third = admin->sign_next_rules(
      [&](mesh::RulesDraft& draft) -> base::Result<void> {
        const mesh::MachineRule rule{mesh::take_next_number(draft.document),
                                     {{proto::Selector::Device{"alpha"}},
                                      {proto::Selector::Device{"beta"}},
                                      {{agent::HTTPS_FRONT_PORT, agent::HTTPS_FRONT_PORT}}}};
        draft.document.machines.push_back(rule);
        return base::ok();
      },
      now);
  ASSERT_TRUE(third) << third.error().chain_text();
  given = run(admin->give_rules(*third, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  const fs::path both = agent::https_folder(beta->state) / agent::MACHINE_BOTH_FILE;
  const auto installed_until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!fs::exists(both) && std::chrono::steady_clock::now() < installed_until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(both)) << beta->agent->log();

  // Beta's administrator serves a web app of the machine; the front listens on beta's
  // private address.
  const HeadTarget target;
  ASSERT_NE(target.port(), 0);
  const AgentRan served =
      run_agent_command(beta->state, {"https", "serve", std::to_string(target.port())}, "beta");
  ASSERT_EQ(served.status, std::optional<int>(0)) << served.err;
  const std::optional<base::Ipv4Address> alpha_address = adapter_address(alpha_ns_);
  const std::optional<base::Ipv4Address> beta_address = adapter_address(suite_->name());
  ASSERT_TRUE(alpha_address && beta_address) << alpha->agent->log() << beta->agent->log();
  const std::string beta_text = base::IpAddress(*beta_address).to_string();
  ASSERT_TRUE(beta->agent->logged(
      fmt::format(fmt::runtime(agent::FRONT_SERVING_ON), fmt::format("{}:443", beta_text))))
      << beta->agent->log();

  // A TLS client in alpha's namespace reaches it through the links between the machines, takes
  // the certificate for beta's name on the network's authority alone, and gets the web app's
  // answer to a request the front passed on for alpha's address.
  FrontAnswer answer = ask_over_https_from(alpha_ns_, *beta_address, beta_name, authority.der);
  const auto answered_until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (!answer.failure.empty() && std::chrono::steady_clock::now() < answered_until) {
    std::this_thread::sleep_for(100ms);
    answer = ask_over_https_from(alpha_ns_, *beta_address, beta_name, authority.der);
  }
  ASSERT_EQ(answer.failure, "") << alpha->agent->log() << beta->agent->log();
  EXPECT_EQ(answer.verified, X509_V_OK);
  EXPECT_TRUE(answer.text.starts_with("HTTP/1.1 200 OK\r\n")) << answer.text;
  const std::string alpha_text = base::IpAddress(*alpha_address).to_string();
  EXPECT_NE(answer.text.find("\r\nx-forwarded-for: " + alpha_text + "\r\n"), std::string::npos)
      << answer.text;
  EXPECT_NE(answer.text.find("\r\nx-forwarded-proto: https\r\n"), std::string::npos) << answer.text;

  // Another authority does not vouch for beta's certificate (the tests' authorities have one
  // subject, so the signature is what fails), nor does the network's for another name.
  const auto stranger =
      crypto::testing::TestAuthority::make(crypto::testing::network_authority_spec({domain}));
  const FrontAnswer unknown =
      ask_over_https_from(alpha_ns_, *beta_address, beta_name, stranger.der);
  EXPECT_NE(unknown.failure, "");
  EXPECT_EQ(unknown.verified, X509_V_ERR_CERT_SIGNATURE_FAILURE);
  const FrontAnswer misnamed =
      ask_over_https_from(alpha_ns_, *beta_address, "alpha." + domain, authority.der);
  EXPECT_NE(misnamed.failure, "");
  EXPECT_EQ(misnamed.verified, X509_V_ERR_HOSTNAME_MISMATCH);
}

} // namespace
} // namespace quorvel::control::e2e
