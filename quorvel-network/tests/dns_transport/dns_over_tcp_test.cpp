// DNS over TCP against the kernel's listener: framing, bad lengths, idle clients, a client's
// FIN and the limit of connections. Over UDP: questions queued on the socket while the thread
// was busy.

#include "quorvel/network/dns_transport/dns_over_tcp.h"

#include "../dns_test_messages.h"

#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::network {
namespace {

using namespace std::chrono_literals;

base::Bytes framed(const base::Bytes& message) {
  base::Bytes out{static_cast<std::uint8_t>(message.size() >> 8),
                  static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

class Client {
public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const base::Bytes& bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void finish() { ::shutdown(fd_, SHUT_WR); }
  // "reset", "closed", "timeout", or the ID of the answer read.
  std::string next() {
    std::uint8_t length[2];
    if (!read_all(length, 2)) {
      return ended_;
    }
    base::Bytes answer(std::size_t{length[0]} << 8 | length[1]);
    if (!read_all(answer.data(), answer.size())) {
      return ended_;
    }
    last_length = answer.size();
    return std::to_string(std::size_t{answer[0]} << 8 | answer[1]);
  }
  // The length of the last answer read whole.
  std::size_t last_length = 0;

private:
  bool read_all(std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, out + got, size - got, 0);
      if (n <= 0) {
        ended_ = n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "timeout";
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string ended_;
};

// A UDP socket that asks the resolver on the loopback.
class UdpAsker {
public:
  explicit UdpAsker(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    timeval limit{0, 500'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~UdpAsker() { ::close(fd_); }
  void send(const base::Bytes& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), 0); }
  // Whether an answer to `question` comes within half a second.
  bool answers(const base::Bytes& question) {
    send(question);
    std::uint8_t answer[1500];
    return ::recv(fd_, answer, sizeof answer, 0) > 0;
  }
  // The IDs of the answers that come until none has come for half a second.
  std::multiset<std::uint16_t> answered() {
    std::multiset<std::uint16_t> ids;
    std::uint8_t answer[1500];
    for (ssize_t got; (got = ::recv(fd_, answer, sizeof answer, 0)) > 0;) {
      if (got >= 12) {
        ids.insert(static_cast<std::uint16_t>(answer[0] << 8 | answer[1]));
      }
    }
    return ids;
  }

private:
  int fd_ = -1;
};

struct DnsOverTcpTest : ::testing::Test {
  DnsOverTcpTest() {
    resolver =
        new_resolver_shared(new_upstream_state(mesh::build_upstream_tls_config(), clock, blocking));
    proto::PeerMap map;
    map.ranges.v4 = base::Ipv4Address{{100, 96, 16, 0}};
    map.label = "office";
    map.me = proto::Peer{crypto::EndpointId(crypto::Ed25519SecretKey::generate()->public_key()),
                         "laptop",
                         base::Ipv4Address{{100, 96, 16, 1}},
                         {},
                         false};
    proto::Peer gateway;
    gateway.name = "gateway";
    gateway.id = crypto::EndpointId(crypto::Ed25519SecretKey::generate()->public_key());
    map.peers.push_back(gateway);
    resolver->set_network_map(map);
    name = "laptop.office." + std::string(proto::PRIVATE_TLD);
    stop = std::make_unique<base::StopSource>(io.get_executor());
    stop->spawn("dns", run_dns_over_tcp(resolver, {base::IpAddress::loopback(base::IpFamily::V4)},
                                        clock, port));
    worker = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
    // The UDP socket is made right after the TCP listener: once it answers, both are there.
    UdpAsker probe(port);
    for (int attempt = 0; attempt < 500 && !probe.answers(testing::question(name, 1, 0));
         ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~DnsOverTcpTest() override {
    io.stop();
    worker.join();
  }

  base::ManualClock clock;
  boost::asio::thread_pool blocking{1};
  boost::asio::io_context io;
  std::shared_ptr<ResolverShared> resolver;
  std::string name;
  std::uint16_t port = transport::testing::free_tcp_and_udp_port();

  // Hosts behind the gateway, each named <host>.office.<tld>: the gateway finds `addresses`
  // IPv4 addresses for it once the test's clock reaches `found_at`.
  struct BehindHost {
    std::string host;
    base::Clock::time_point found_at;
    std::size_t addresses;
  };
  void serve_behind(std::vector<BehindHost> hosts) {
    proto::DnsSettings settings;
    for (const BehindHost& host : hosts) {
      settings.records.push_back(
          {behind_name(host.host), {proto::DnsTarget::Behind{"gateway", host.host}}});
    }
    resolver->replace_settings(settings);
    resolver->behind_table().set_lookup(
        [this, hosts](proto::EndpointId, std::string asked)
            -> boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>> {
          ++behind_asked;
          std::vector<base::IpAddress> found;
          for (const BehindHost& host : hosts) {
            if (host.host == asked) {
              (void)co_await clock.wait_until(host.found_at);
              for (std::size_t i = 0; i < host.addresses; ++i) {
                found.push_back(base::Ipv4Address{
                    {10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}});
              }
            }
          }
          co_return found;
        });
  }
  static std::string behind_name(const std::string& host) {
    return host + ".office." + std::string(proto::PRIVATE_TLD);
  }
  // Until `count` lookups have begun, within a hung test's bound.
  bool behind_lookups_begun(int count) {
    for (int attempt = 0; attempt < 500 && behind_asked.load() < count; ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    return behind_asked.load() >= count;
  }
  std::atomic<int> behind_asked{0};

  std::unique_ptr<base::StopSource> stop;
  std::thread worker;
};

TEST_F(DnsOverTcpTest, FramesAreReadWhateverTheirSegmentsAndAnsweredInOrder) {
  Client client(port);
  ASSERT_TRUE(client.connected());
  const base::Bytes first = framed(testing::question(name, 1, 7));
  client.send(base::Bytes(first.begin(), first.begin() + 1));
  std::this_thread::sleep_for(20ms);
  client.send(base::Bytes(first.begin() + 1, first.end()));
  EXPECT_EQ(client.next(), "7");

  base::Bytes two = framed(testing::question(name, 1, 8));
  const base::Bytes second = framed(testing::question(name, 1, 9));
  two.insert(two.end(), second.begin(), second.end());
  client.send(two);
  EXPECT_EQ(client.next(), "8");
  EXPECT_EQ(client.next(), "9");

  // The longest frame is read (it is no question, so nothing is answered); the next is.
  client.send(framed(base::Bytes(MAX_DNS_TCP_QUERY, 0xff)));
  client.send(framed(testing::question(name, 1, 10)));
  EXPECT_EQ(client.next(), "10");

  // A FIN after a query still gets the answer, then ours.
  client.send(framed(testing::question(name, 1, 11)));
  client.finish();
  EXPECT_EQ(client.next(), "11");
  EXPECT_EQ(client.next(), "closed");
}

TEST_F(DnsOverTcpTest, BadLengthsAndSilentClientsAreReset) {
  for (const std::size_t length : {std::size_t{0}, MAX_DNS_TCP_QUERY + 1}) {
    Client client(port);
    client.send(
        base::Bytes{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    EXPECT_EQ(client.next(), "reset") << length;
  }
  Client silent(port);
  ASSERT_TRUE(silent.connected());
  std::this_thread::sleep_for(50ms);
  clock.advance(DNS_TCP_IDLE + 100ms);
  EXPECT_EQ(silent.next(), "reset");
}

TEST_F(DnsOverTcpTest, TheThirtyThirdConnectionIsRefused) {
  std::vector<std::unique_ptr<Client>> open;
  for (std::size_t i = 0; i < MAX_DNS_CONNECTIONS; ++i) {
    open.push_back(std::make_unique<Client>(port));
  }
  // Every one is served before the next comes.
  open.back()->send(framed(testing::question(name, 1, 1)));
  EXPECT_EQ(open.back()->next(), "1");
  Client extra(port);
  EXPECT_EQ(extra.next(), "reset");
  open.front()->send(framed(testing::question(name, 1, 2)));
  EXPECT_EQ(open.front()->next(), "2");
}

// The wait for an answer does not count as idle, however long it takes; an answer larger than
// the send buffer arrives whole, one too large to frame is left out, and an answer that comes
// after its connection ended reaches nobody else.
TEST_F(DnsOverTcpTest, AnswersAreWrittenWholeToTheirOwnConnectionHoweverLongTheyTake) {
  const base::Clock::time_point start = clock.now();
  constexpr std::size_t MANY = 3000;
  serve_behind({{"slow", start + 12s, 1},
                {"late", start + 20s, 1},
                {"big", start, MANY},
                {"huge", start, 5000}});

  Client client(port);
  ASSERT_TRUE(client.connected());
  std::this_thread::sleep_for(50ms);
  clock.advance(8s);
  client.send(framed(testing::question(behind_name("slow"), 1, 21)));
  ASSERT_TRUE(behind_lookups_begun(1));
  clock.advance(4s);
  EXPECT_EQ(client.next(), "21") << "12 s after the connection came, 4 s of them answering";
  client.send(framed(testing::question(name, 1, 22)));
  EXPECT_EQ(client.next(), "22");

  client.send(framed(testing::question(behind_name("big"), 1, 23)));
  EXPECT_EQ(client.next(), "23");
  EXPECT_GT(client.last_length, std::size_t{MANY} * 16);
  client.send(framed(testing::question(behind_name("huge"), 1, 24)));
  client.send(framed(testing::question(name, 1, 25)));
  EXPECT_EQ(client.next(), "25") << "the answer over 65,535 bytes is left out";

  {
    Client gone(port);
    ASSERT_TRUE(gone.connected());
    gone.send(framed(testing::question(behind_name("late"), 1, 31)));
    ASSERT_TRUE(behind_lookups_begun(4));
  }
  Client after(port);
  ASSERT_TRUE(after.connected());
  after.send(framed(testing::question(name, 1, 32)));
  EXPECT_EQ(after.next(), "32");
  clock.advance(8s);
  after.send(framed(testing::question(name, 1, 33)));
  EXPECT_EQ(after.next(), "33");
}

// Questions from two askers queue on the UDP socket while the thread does other work, more of
// them than it reads in one turn: each is answered once, to its own asker, and a datagram that
// is no question among them gets nothing.
TEST_F(DnsOverTcpTest, QuestionsQueuedOnTheUdpSocketAreEachAnsweredToTheirAsker) {
  UdpAsker first(port);
  UdpAsker second(port);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(io, [released] { released.wait(); });
  std::multiset<std::uint16_t> to_first;
  std::multiset<std::uint16_t> to_second;
  for (std::uint16_t id = 1; id <= 100; ++id) {
    UdpAsker& asker = id % 3 == 0 ? second : first;
    asker.send(testing::question(name, 1, id));
    (id % 3 == 0 ? to_second : to_first).insert(id);
    if (id == 40) {
      first.send(base::Bytes{0x12, 0x34, 0x01});
    }
  }
  release.set_value();
  EXPECT_EQ(first.answered(), to_first);
  EXPECT_EQ(second.answered(), to_second);
}

} // namespace
} // namespace quorvel::network
