// Answering questions that need the network: an upstream answer given back with the asker's
// ID, cached for the next asker and reported to the verdict on the servers; a name behind a
// machine asked of the machine and kept for a while; a UDP answer cut to the asker's size.

#include "quorvel/network/resolver/answering.h"
#include "quorvel/network/resolver/servers_health.h"

#include "../dns_test_messages.h"

#include "quorvel/transport/testing/captured_log.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every A question with 198.51.100.7 for 300 s, or with a TXT record of `txt_bytes`
// when that is set; counts the questions.
class UpstreamServer {
public:
  // Port 0 lets the system pick a free port, read back through `port()`. `serve` keeps using this
  // object, so it must stay in place while `io` runs.
  explicit UpstreamServer(asio::io_context& io)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::size_t questions = 0;
  std::size_t txt_bytes = 0;
  base::Ipv4Address address{{198, 51, 100, 7}};

private:
  // Ends on a receive error; `as_tuple` hands errors back as values, so none is thrown out of the
  // detached coroutine. A failed send is passed over and the next question awaited.
  asio::awaitable<void> serve() {
    base::Bytes buffer(512);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [error, length] = co_await socket_.async_receive_from(
          asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return;
      }
      ++questions;
      const base::ByteView query = base::ByteView(buffer).first(length);
      // The type asked plays no part: an AAAA question gets the A record too. `reply` lives in the
      // coroutine's frame until the send is done.
      const base::Bytes reply =
          txt_bytes > 0 ? testing::answer_to(query, 0, {testing::txt_record(txt_bytes)})
                        : testing::answer_to(query, 0, {testing::a_record(address, 300)});
      co_await socket_.async_send_to(asio::buffer(reply), from,
                                     asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::udp::socket socket_;
};

class AnsweringTest : public ::testing::Test {
protected:
  AnsweringTest() {
    proto::PeerMap map;
    map.ranges.v4 = base::Ipv4Address{{100, 64, 16, 0}};
    map.label = "office";
    map.me.name = "laptop";
    map.me.id = proto::EndpointId(proto::EndpointId::Array{1});
    proto::Peer gateway;
    gateway.name = "gateway";
    gateway.id = proto::EndpointId(proto::EndpointId::Array{7});
    map.peers.push_back(gateway);
    shared_->set_network_map(map);
    // The server sits on loopback, reached through the adapter's /20.
    shared_->set_adapter_ipv4_range(base::Ipv4Address{{127, 0, 0, 0}});
    proto::DnsSettings settings;
    settings.servers = {proto::DnsServer{proto::DnsServer::Plain{
        base::SocketAddress{base::Ipv4Address{{100, 64, 16, 1}}, server_.port()}}}};
    // No address is given: an asker of this name gets what `gateway` finds for printer.lan.
    settings.records = {
        {"printer.office.quorvel", {proto::DnsTarget::Behind{"gateway", "printer.lan"}}}};
    shared_->replace_settings(settings);
  }

  // The outer optional tells whether the run produced anything, the inner whether the resolver
  // answered; both kinds of nothing come back as nullopt.
  std::optional<base::Bytes> ask(base::Bytes query) {
    std::optional<std::optional<base::Bytes>> answer = transport::testing::run_in_clock_time(
        io_, clock_, answer_dns_question(shared_, std::move(query)), 10ms);
    return answer ? *answer : std::nullopt;
  }

  asio::io_context io_;
  base::ManualClock clock_;
  boost::asio::thread_pool blocking_{1};
  // Declared after `io_`, which it needs, and ready before the constructor's body reads its port.
  UpstreamServer server_{io_};
  std::shared_ptr<ResolverShared> shared_ =
      new_resolver_shared(new_upstream_state(nullptr, clock_, blocking_));
};

TEST_F(AnsweringTest, AnUpstreamAnswerIsCachedForTheNextAskerWithItsOwnId) {
  std::optional<base::Bytes> first =
      ask(testing::question("www.example.com", ip::DNS_TYPE_A, 0x0101));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0x01);
  EXPECT_EQ(testing::rcode_of(*first), 0);
  EXPECT_TRUE(shared_->health().answering);

  clock_.advance(3s);
  // Looks in the cache alone, so the unchanged count of 1 question shows nothing was sent.
  LocalAnswerStep again =
      lookup_answer_cache(*shared_, testing::question("www.example.com", ip::DNS_TYPE_A, 0x0202));
  ASSERT_TRUE(std::holds_alternative<LocalAnswer>(again));
  const base::Bytes& cached = std::get<LocalAnswer>(again).answer;
  EXPECT_EQ(cached[0], 0x02);
  // The answer ends in TTL, 2 bytes of length and 4 of address, which puts the TTL's low byte
  // seventh from the end. 300 - 3 is 297, or 0x0129, whose low byte is 41.
  EXPECT_EQ(cached[cached.size() - 7], 297 - 256);
  EXPECT_EQ(server_.questions, 1u);
}

TEST_F(AnsweringTest, ANameBehindAMachineIsAskedOfItAndKeptAMinute) {
  transport::testing::CapturedLog log("error,quorvel_network=info");
  std::vector<std::pair<proto::EndpointId, std::string>> asked;
  bool fails = false;
  // Stands in for asking the machine. `asked` and `fails` are captured by reference, so setting
  // `fails` later turns the same lookup into a failing one.
  shared_->behind_table().set_lookup(
      [&](proto::EndpointId machine,
          std::string host) -> asio::awaitable<base::Result<std::vector<base::IpAddress>>> {
        asked.emplace_back(machine, host);
        if (fails) {
          co_return std::unexpected(
              base::Error("the machine found nothing that can be reached through it"));
        }
        co_return std::vector<base::IpAddress>{base::Ipv4Address{{192, 168, 1, 20}}};
      });
  const base::Bytes query = testing::question("printer.office.quorvel", ip::DNS_TYPE_A);
  std::optional<base::Bytes> answer = ask(query);
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_answer_addresses(*answer),
            (std::vector<base::IpAddress>{base::Ipv4Address{{192, 168, 1, 20}}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, proto::EndpointId(proto::EndpointId::Array{7}));
  EXPECT_EQ(asked[0].second, "printer.lan");

  clock_.advance(59s);
  EXPECT_TRUE(std::holds_alternative<LocalAnswer>(lookup_answer_cache(*shared_, query)));
  // At 60 s the entry has run out, and the next `ask` goes to the machine again.
  clock_.advance(1s);
  EXPECT_TRUE(std::holds_alternative<NeedsServers>(lookup_answer_cache(*shared_, query)));

  fails = true;
  answer = ask(query);
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::rcode_of(*answer), DNS_SERVER_FAILURE);
  EXPECT_EQ(log.lines_with("a machine did not look up printer.lan: the machine found nothing that "
                           "can be reached through it")
                .size(),
            1u);
  // The failure is answered from the table for 10 s without asking again.
  clock_.advance(9s);
  // Two so far, the first success and the first failure; at 10 s the failure lapses and a third
  // follows.
  answer = ask(query);
  EXPECT_EQ(asked.size(), 2u);
  clock_.advance(1s);
  answer = ask(query);
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(AnsweringTest, AUdpAnswerLargerThanTheAskerTakesIsSentTruncated) {
  // The question carries no EDNS, so the asker takes 512 bytes over UDP; 1000 bytes of text cannot
  // fit.
  server_.txt_bytes = 1000;
  std::vector<base::Bytes> sent;
  const base::SocketAddress asker{base::Ipv4Address{{100, 64, 16, 5}}, 40000};
  const base::SocketAddress resolver{base::Ipv4Address{{100, 64, 31, 254}}, 53};
  ASSERT_TRUE(transport::testing::run_in_clock_time(
      io_, clock_,
      [&]() -> asio::awaitable<bool> {
        co_await answer_udp_question(shared_,
                                     testing::question("big.example.com", testing::TYPE_TXT), asker,
                                     resolver, [&](base::Bytes packet) { sent.push_back(packet); });
        // The value just tells a finished run from one that gave nothing; the packet itself
        // arrives through the callback.
        co_return true;
      }(),
      10ms));
  ASSERT_EQ(sent.size(), 1u);
  // IPv4 and UDP headers, then the answer: header and question alone, with TC.
  const base::ByteView answer = base::ByteView(sent[0]).subspan(28);
  // 0x02 in this byte is the TC bit, which tells the asker to come back over TCP.
  EXPECT_EQ(answer[2] & 0x02, 0x02);
  EXPECT_EQ(testing::answer_count(answer), 0);
}

TEST_F(AnsweringTest, ResolvesHostsForItsWebClientToPublicAddressesOnly) {
  auto resolve = [&](std::string host) {
    return transport::testing::run_in_clock_time(io_, clock_, resolve_host_name(shared_, host),
                                                 10ms);
  };
  server_.address = base::Ipv4Address{{11, 0, 0, 7}};
  auto found = resolve("Lists.Example.com");
  ASSERT_TRUE(found && *found) << (found ? found->error().chain_text() : "");
  ASSERT_FALSE((*found)->empty());
  EXPECT_EQ((*found)->front(), (base::SocketAddress{base::Ipv4Address{{11, 0, 0, 7}}, 0}));
  // Asked once for A and once for AAAA.
  EXPECT_EQ(server_.questions, 2u);

  // In the first two rows the server's private address is dropped and none is left. The last two
  // fail on the name itself, whatever the server would answer. The first rows repeat a name
  // resolved above, so they also need the question asked afresh and not answered with the earlier
  // 11.0.0.7.
  const struct {
    const char* host;
    base::Ipv4Address answer;
    const char* error;
  } refused[] = {
      {"lists.example.com", {{10, 1, 2, 3}}, "its web server was not found"},
      {"lists.example.com", {{192, 168, 1, 1}}, "its web server was not found"},
      {"nas.other.quorvel", {{11, 0, 0, 7}}, "nas.other.quorvel does not exist"},
      {"bad name", {{11, 0, 0, 7}}, "bad name is not a domain name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.host);
    server_.address = c.answer;
    auto failed = resolve(c.host);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().message(), c.error);
  }
}

} // namespace
} // namespace quorvel::network
