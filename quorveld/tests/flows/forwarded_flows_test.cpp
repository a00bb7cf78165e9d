/*
 * Runs forwarded UDP and TCP conversations against real sockets and checks what goes back to the
 * peer. The simpler cases build a flow by hand around its first packet, spawn run_forwarded_flow
 * on io_ and read the replies from link_, whose indexes follow the order in which the replies were
 * waited for. The TcpFlowsTest cases put a real TCP client in a namespace of its own, where
 * bridge() turns the packets read from its TUN into flows and TunLink writes the replies back.
 * Work spawned on io_ stands still until the loop is run, mostly by run_until. Time limits follow
 * clock_, which moves when a case advances it.
 */
#include "quorvel/agent/flows/forwarded_flow.h"
#include "quorvel/agent/flows/kernel_tcp.h"
#include "quorvel/agent/flows/tcp_flow.h"
#include "quorvel/agent/flows/udp_flow.h"

#include "flows_fixture.h"

#include "quorvel/sys/tun_adapter.h"

#include "quorvel/base/loop_thread.h"

#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IpAddress;
using base::SocketAddress;
using namespace testing;

TEST_F(FlowsTest, AUdpConversationIsCarriedBothWaysAndRefusedWhereNobodyListens) {
  ForwardedFlow flow = udp_flow(flows(), LAN_ECHO, "one");
  // Kept before the flow is moved away, because later packets of the conversation enter through
  // this queue.
  std::shared_ptr<FlowPackets> packets = flow.packets;
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(std::move(flow)));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 1; }));
  // The second datagram goes through the queue, whereas the first travelled inside the flow as
  // first_packet.
  ASSERT_TRUE(
      packets->try_send(boost::system::error_code(),
                        ip::build_udp_packet(PEER, LAN_ECHO, base::to_bytes("two")).value()));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 2; }));
  for (const auto& [packet, text] : std::vector<std::pair<base::Bytes, std::string>>{
           {link_->sent()[0], "one"}, {link_->sent()[1], "two"}}) {
    // From the address the peer addressed, to the peer.
    EXPECT_EQ(packet, ip::build_udp_packet(LAN_ECHO, PEER, base::to_bytes(text)).value());
  }
  // Payload bytes alone are counted: "one" and "two" make 3 + 3 = 6 each way, without the 28 bytes
  // of IPv4 and UDP headers on each packet.
  EXPECT_EQ(traffic_->received, 6u);
  EXPECT_EQ(traffic_->sent, 6u);

  // Nobody on the port: the target's ICMP error comes back as port unreachable.
  ForwardedFlow closed = udp_flow(flows(), LAN_CLOSED, "anyone?");
  // Copied before the move, since the expected refusal is built from the very packet it refuses.
  const base::Bytes first = closed.first_packet;
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(std::move(closed)));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 3; }));
  // ICMP type 3 is destination unreachable and code 3 is port unreachable. The index is 2 because
  // this flow shares link_ with the first one, which left two packets there.
  EXPECT_EQ(icmp_of(link_->sent()[2]), (std::pair<int, int>{3, 3}));
  EXPECT_EQ(link_->sent()[2], ip::build_refusal(first, ip::RefusalKind::PortUnreachable));
  packets->close();
}

// Packets of the peer that come in as the destination's answers do (a name's A and AAAA
// questions asked together, say) are all carried, and so are the answers: none is taken by a
// wait that another one won and dropped.
TEST_F(FlowsTest, PacketsThatMeetTheDestinationsAnswersAreAllCarriedBothWays) {
  constexpr int SENT = 2000;
  ForwardedFlow flow = udp_flow(flows(), LAN_QUICK_ECHO, "0");
  std::shared_ptr<FlowPackets> packets = flow.packets;
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(std::move(flow)));
  // The opening "0" has to be answered first, so the conversation is already up when the thread
  // starts to send.
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 1; }));
  // A thread of its own lets packets enter the queue while the loop is busy carrying answers.
  std::thread peer([&] {
    for (int i = 1; i <= SENT; ++i) {
      const base::Bytes packet =
          ip::build_udp_packet(PEER, LAN_QUICK_ECHO, base::to_bytes(std::to_string(i))).value();
      // A full queue is waited out: only what the flow loses counts.
      while (!packets->try_send(boost::system::error_code(), packet)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      // The pause sweeps from 0 to 49 microseconds and starts over, so packets fall at shifting
      // moments relative to the answers.
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    }
  });
  // One answer more than SENT is awaited, 2001 in all, because the opening "0" is echoed too.
  const bool all = run_until([&] { return link_->sent().size() == SENT + 1; });
  peer.join();
  EXPECT_TRUE(all) << link_->sent().size() - 1 << " of " << SENT << " answered";
  packets->close();
}

// Two packets come together (a name's A and AAAA questions), the second as the answer to the
// first comes back: the conversation's queue, which holds two at most here, takes every one.
TEST_F(FlowsTest, ThePacketThatComesAsAnAnswerIsCarriedIsTakenByTheConversationsQueue) {
  constexpr int ROUNDS = 1000;
  ForwardedFlow flow = udp_flow(flows(), LAN_QUICK_ECHO, "0");
  std::shared_ptr<FlowPackets> packets = flow.packets;
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(std::move(flow)));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 1; }));
  // Counted on the peer's thread and read on the test's, hence atomic.
  std::atomic<int> turned_away{0};
  std::atomic<bool> done{false};
  std::thread peer([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      for (int second = 0; second < 2; ++second) {
        const base::Bytes packet =
            ip::build_udp_packet(PEER, LAN_QUICK_ECHO, base::to_bytes(std::to_string(round)))
                .value();
        // A refused packet is counted and not tried again, unlike in the case above: here the
        // refusal itself is the failure looked for.
        if (!packets->try_send(boost::system::error_code(), packet)) {
          ++turned_away;
        }
        // The second meets the first one's answer at one moment or another.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 60));
      }
      // A round waits for its answers so that the next one starts with nothing outstanding. The 2
      // s bound lets the thread go on, and the case fail by its counts, when an answer is lost.
      const auto until = std::chrono::steady_clock::now() + 2s;
      // After round 0 with nothing refused this is 2 * 1 + 1 = 3: two answers and that of the
      // opening "0". Each refused packet lowers the number by one, as no answer will come for it.
      while (link_->sent().size() < static_cast<std::size_t>(2 * (round + 1) + 1 - turned_away) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    done = true;
  });
  // The loop has to keep running while the thread works, since the answers the thread waits for
  // are carried on it.
  const bool finished = run_until([&] { return done.load(); });
  peer.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(turned_away, 0);
  EXPECT_TRUE(run_until([&] { return link_->sent().size() == 2 * ROUNDS + 1; }))
      << link_->sent().size() - 1 << " of " << 2 * ROUNDS << " answered";
  packets->close();
}

TEST_F(FlowsTest, AnExitUsersDnsGoesToTheMachinesServerWhichIsLookedUpOnceAMinute) {
  (void)trust_->set_trust_exit_users({peer_});
  // The echo server stands in for a DNS server, so the right answer to a question is its own text.
  dns_server_ = LAN_ECHO;
  // The three questions go through one Flows, so that a server looked up for one can serve the
  // next.
  std::shared_ptr<Flows> shared = flows();
  auto dns_flow = [&](std::string_view question) {
    ForwardedFlow flow = udp_flow(shared, MACHINE_DNS, question);
    flow.to_this_machine = true;
    return flow;
  };
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(dns_flow("question")));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 1; }));
  // The answer comes from the machine's private address, which the peer asked.
  EXPECT_EQ(link_->sent()[0],
            ip::build_udp_packet(MACHINE_DNS, PEER, base::to_bytes("question")).value());

  // 59 s after the first lookup its result still holds, so the second question leaves the count at
  // 1.
  clock_.advance(59s);
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(dns_flow("again")));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 2; }));
  EXPECT_EQ(dns_lookups_, 1);

  // A minute on, the machine has no server any more.
  dns_server_.reset();
  // 59 s + 1 s makes the full minute: the next question causes a second lookup, which now finds no
  // server.
  clock_.advance(1s);
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(dns_flow("lost")));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 3; }));
  EXPECT_EQ(dns_lookups_, 2);
  // Type 3 with code 1 is host unreachable.
  EXPECT_EQ(icmp_of(link_->sent()[2]), (std::pair<int, int>{3, 1}));
}

// flows() without an argument passes a null KernelTcp, which leaves TCP nothing to be carried by.
TEST_F(FlowsTest, WithoutTheFlowsNamespaceTcpIsAnsweredHostUnreachable) {
  ForwardedFlow flow = udp_flow(flows(), LAN_ECHO, "");
  // The first packet is still the UDP one that udp_flow built; the transport field is what makes
  // this a TCP flow.
  flow.transport = FlowTransport::Tcp;
  transport::testing::spawn(io_.get_executor(), run_forwarded_flow(std::move(flow)));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 1; }));
  EXPECT_EQ(icmp_of(link_->sent()[0]), (std::pair<int, int>{3, 1}));
}

// A flow opened by the peer's SYN to `to`.
ForwardedFlow tcp_flow(FlowsTest& test, std::shared_ptr<Flows> shared, const SocketAddress& to) {
  ForwardedFlow flow = test.udp_flow(std::move(shared), to, "");
  flow.transport = FlowTransport::Tcp;
  // A TCP header without options, zeroed, so the fields not set below, the acknowledgement number
  // and checksum among them, start at 0.
  base::Bytes syn(20);
  // Ports go high byte first: 40000 is 0x9c40, sent as 0x9c then 0x40.
  syn[0] = PEER.port >> 8;
  syn[1] = PEER.port & 0xff;
  syn[2] = to.port >> 8;
  syn[3] = to.port & 0xff;
  // Last byte of the four-byte sequence number, which makes it 1.
  syn[7] = 1;
  // The header length sits in the upper four bits, counted in 4-byte words: 5 words are the 20
  // bytes above.
  syn[12] = 5 << 4;
  // The SYN flag alone, which opens a connection.
  syn[13] = 0x02;
  // High byte of the window: 0xff00, or 65280 bytes.
  syn[14] = 0xff;
  // A TCP header keeps its checksum at offset 16, the last argument here.
  flow.first_packet = ip::build_ip_packet(PEER.ip, to.ip, ip::PROTOCOL_TCP, syn, 16).value();
  return flow;
}

TEST(PublicAddresses, FollowTheNodesAddressesWithinTenSeconds) {
  // Declared before the loop and so destroyed after it, as waits on the clock may still be held
  // there.
  base::ManualClock clock;
  boost::asio::io_context io;
  auto forwarder = std::make_shared<Forwarder>(clock);
  // Two of the three share an IP and differ by port. The ports are dropped but the repeated IP
  // stays, so three addresses are expected.
  transport::TransportAddresses now = {at("203.0.113.7", 4433), at("203.0.113.7", 4434),
                                       at("2001:db8::7", 4433)};
  // Captures now by reference, so assigning to it changes what the next read returns.
  ReadOwnAddresses read = [&]() -> asio::awaitable<transport::TransportAddresses> {
    co_return now;
  };
  transport::testing::spawn(io.get_executor(), refresh_public_addresses(forwarder, clock, read));
  // poll() runs what is ready and returns without waiting, which suffices because the clock moves
  // by hand.
  io.poll();
  EXPECT_EQ(forwarder->public_addresses(),
            (std::vector<IpAddress>{at("203.0.113.7", 0).ip, at("203.0.113.7", 0).ip,
                                    at("2001:db8::7", 0).ip}));
  now = {at("198.51.100.9", 4433)};
  // One second short of the ten, the three old addresses must still stand.
  clock.advance(9s);
  io.poll();
  EXPECT_EQ(forwarder->public_addresses().size(), 3u);
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(forwarder->public_addresses(), (std::vector<IpAddress>{at("198.51.100.9", 0).ip}));
}

TEST_F(FlowsTest, APeerThatNeverCompletesItsHandshakeIsDroppedAfter20Seconds) {
  base::Result<std::shared_ptr<KernelTcp>> kernel = KernelTcp::open(io_.get_executor());
  ASSERT_TRUE(kernel) << kernel.error().chain_text();
  transport::testing::spawn(io_.get_executor(), (*kernel)->run());
  ForwardedFlow flow = tcp_flow(*this, flows(*kernel), LAN_ECHO);
  bool ended = false;
  // The flow and the flag are parameters and not captures: a coroutine keeps its parameters, while
  // the lambda object is gone once this statement ends.
  transport::testing::spawn(io_.get_executor(),
                            [](ForwardedFlow flow, bool& ended) -> asio::awaitable<void> {
                              co_await run_forwarded_flow(std::move(flow));
                              ended = true;
                            }(std::move(flow), ended));
  // The kernel answers as the lan host; the peer never acknowledges.
  ASSERT_TRUE(run_until([&] { return !link_->sent().empty(); }));
  // Byte 33 holds the TCP flags: 20 bytes of IPv4 header plus offset 13. 0x12 is SYN and ACK
  // together.
  EXPECT_EQ(link_->sent()[0][33] & 0x12, 0x12);
  clock_.advance(TCP_FLOW_HANDSHAKE_LIMIT - 1s);
  // A loop that has stopped returns from run_for at once unless it is restarted.
  io_.restart();
  // Real time, for anything the advanced clock has woken to run; a flow that ended too early would
  // show itself here.
  io_.run_for(300ms);
  EXPECT_FALSE(ended);
  clock_.advance(1s);
  EXPECT_TRUE(run_until([&] { return ended; }));
}

TEST_F(FlowsTest, AConnectionThatCannotBeMadeIsRefusedByItsCause) {
  base::Result<std::shared_ptr<KernelTcp>> kernel = KernelTcp::open(io_.get_executor());
  ASSERT_TRUE(kernel) << kernel.error().chain_text();
  std::shared_ptr<Flows> shared = flows(*kernel);
  // Nobody on the port: a reset. No route to the network: network unreachable (the peer being
  // an exit user, whom the internet is open to).
  (void)trust_->set_trust_exit_users({peer_});
  transport::testing::spawn(io_.get_executor(),
                            run_forwarded_flow(tcp_flow(*this, shared, LAN_CLOSED)));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 1; }));
  // Byte 9 of the IPv4 header is the protocol: the refusal is a TCP segment, not ICMP.
  EXPECT_EQ(link_->sent()[0][9], ip::PROTOCOL_TCP);
  // 0x14 is RST and ACK, the reset that answers a SYN.
  EXPECT_EQ(link_->sent()[0][33], 0x14);
  transport::testing::spawn(io_.get_executor(),
                            run_forwarded_flow(tcp_flow(*this, shared, at("93.184.216.34", 80))));
  ASSERT_TRUE(run_until([&] { return link_->sent().size() == 2; }));
  // Code 0 is network unreachable, as distinct from code 1 for a host.
  EXPECT_EQ(icmp_of(link_->sent()[1]), (std::pair{3, 0}));
}

// The peer's computer in a namespace of its own: its TCP reaches the lan through a TUN whose
// packets become flows of this machine, one per conversation.
// The bytes are copied on a loop of their own, as the machine agent copies them.
class TcpFlowsTest : public FlowsTest {
protected:
  void SetUp() override {
    FlowsTest::SetUp();
    // A skip in the base's SetUp returns from that function alone, so it has to be looked for
    // here.
    if (IsSkipped()) {
      return;
    }
    base::Result<std::shared_ptr<KernelTcp>> kernel = KernelTcp::open(io_.get_executor());
    ASSERT_TRUE(kernel) << kernel.error().chain_text();
    kernel_ = *kernel;
    transport::testing::spawn(io_.get_executor(), kernel_->run());
    shared_ = flows(kernel_, copying_.executor());
    ASSERT_EQ(std::system(("ip netns add " + peer_ns_).c_str()), 0);
    // A network device belongs to the namespace it is created in, so the TUN is opened from inside
    // the peer's. A failed open leaves tun_ null, which is checked afterwards.
    ASSERT_TRUE(transport::testing::NamespacePair::in_namespace(peer_ns_, [&] {
      base::Result<sys::OpenedTunAdapter> opened =
          sys::TunAdapter::open(io_.get_executor(), "qvpeer");
      if (opened) {
        tun_ = opened->adapter;
      }
    }));
    ASSERT_TRUE(tun_);
    // The client's packets take this address, the same as PEER's, as their source, and the route
    // sends the whole lan network into the TUN.
    ASSERT_EQ(std::system(("ip -n " + peer_ns_ + " addr add 100.64.17.5/32 dev qvpeer && ip -n " +
                           peer_ns_ + " route add 10.61.0.0/24 dev qvpeer")
                              .c_str()),
              0);
    // Started last, since it uses tun_ and shared_.
    transport::testing::spawn(io_.get_executor(), bridge());
  }
  // The queues are closed first and the loop gets 200 ms to let flows finish, before the copying
  // loop they use is ended and the peer's namespace deleted. After a skipped SetUp talks_ is
  // empty.
  void TearDown() override {
    for (auto& [key, packets] : talks_) {
      packets->close();
    }
    (void)transport::testing::drain(io_, std::chrono::milliseconds(200));
    copying_.end_beside(io_);
    (void)std::system(("ip netns del " + peer_ns_ + " >/dev/null 2>&1").c_str());
  }

  // The peer's packets to the lan, each conversation's into its flow.
  asio::awaitable<void> bridge() {
    std::vector<std::uint8_t> buffer(65536);
    auto link = std::make_shared<TunLink>(tun_);
    for (;;) {
      base::Result<std::size_t> got = co_await tun_->read_packet(buffer);
      if (!got) {
        co_return;
      }
      // Copied out, because the next read overwrites the buffer while this packet may still wait
      // in a queue.
      base::Bytes packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
      std::optional<ip::PacketFlow> seen = ip::classify_packet(packet);
      if (!seen || seen->kind != ip::PacketFlowKind::Plain ||
          seen->flow_key.kind != ip::ConversationKind::Tcp) {
        continue;
      }
      // From the peer towards the lan, so a new client port makes a new conversation even to the
      // same server.
      const auto key = std::pair{SocketAddress{seen->flow_key.from, seen->flow_key.from_port, 0},
                                 SocketAddress{seen->flow_key.to, seen->flow_key.to_port, 0}};
      // A closed queue belongs to a conversation that is over, so a packet with the same addresses
      // and ports then opens a new flow. A packet that finds the queue full is dropped, and the
      // peer's TCP sends it again.
      if (auto talk = talks_.find(key); talk != talks_.end() && talk->second->is_open()) {
        (void)talk->second->try_send(boost::system::error_code(), std::move(packet));
        continue;
      }
      ForwardedFlow flow;
      flow.flows = shared_;
      flow.transport = FlowTransport::Tcp;
      flow.first_packet = std::move(packet);
      flow.packets = std::make_shared<FlowPackets>(io_.get_executor(), 256);
      flow.link = link;
      flow.traffic = traffic_;
      flow.peer = peer_;
      flow.source = key.first;
      flow.destination = key.second;
      // Has to come before the flow is moved away on the next line; it is also how the
      // conversation's next packet finds its queue.
      talks_[key] = flow.packets;
      transport::testing::spawn(io_.get_executor(), run_forwarded_flow(std::move(flow)));
    }
  }

  // ended_after_echo is set when no `then` is given, failure_errno when one is. Both keep their
  // defaults if connect fails.
  struct Client {
    std::string echoed;
    int connect_errno = 0;
    bool ended_after_echo = false;
    int failure_errno = 0;
  };

  // A TCP client of the peer's computer: sends `text` to `to`, reads it back, half-closes
  // and waits for the end, or, with `then`, runs it after the echo and reads on.
  Client connect_from_peer(const SocketAddress& to, std::string text,
                           std::function<void()> then = {}) {
    std::atomic<bool> done{false};
    Client client;
    // The socket calls block, and the loop must meanwhile carry their packets. Joining a namespace
    // also affects just the calling thread, so the test's own stays where it is.
    std::thread peer([&] {
      if (!transport::testing::join_network_namespace(peer_ns_)) {
        done = true;
        return;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(to.port);
      ::inet_pton(AF_INET, to.ip.to_string().c_str(), &address.sin_addr);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        client.connect_errno = errno;
      } else {
        (void)::send(fd, text.data(), text.size(), 0);
        // Bounds `text` to 256 bytes; of a longer one just the first 256 would be read back.
        char buffer[256] = {};
        std::size_t have = 0;
        // TCP keeps no message borders, so the echo may arrive in pieces.
        while (have < text.size()) {
          const ssize_t got = ::recv(fd, buffer + have, sizeof buffer - have, 0);
          if (got <= 0) {
            break;
          }
          have += static_cast<std::size_t>(got);
        }
        client.echoed.assign(buffer, have);
        if (then) {
          // Runs on this thread, so work that belongs to the event loop has to be posted there.
          then();
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          // Data or an orderly end leaves 0; a reset gives ECONNRESET and the 10 s receive limit
          // EAGAIN.
          client.failure_errno = got < 0 ? errno : 0;
        } else {
          ::shutdown(fd, SHUT_WR);
          // The half-close ends the input of the lan's cat, whose exit closes the connection; recv
          // returning 0 is that end.
          client.ended_after_echo = ::recv(fd, buffer, sizeof buffer, 0) == 0;
        }
      }
      ::close(fd);
      done = true;
    });
    (void)run_until([&] { return done.load(); });
    // client is written on the thread and may be read once it is joined.
    peer.join();
    return client;
  }

  std::string peer_ns_ = "qvfpeer" + std::to_string(::getpid());
  base::LoopThread copying_;
  std::shared_ptr<KernelTcp> kernel_;
  std::shared_ptr<Flows> shared_;
  std::shared_ptr<sys::TunAdapter> tun_;
  // Entries stay after their conversation ends; bridge() tells live ones by their open queue.
  std::map<std::pair<SocketAddress, SocketAddress>, std::shared_ptr<FlowPackets>> talks_;
};

TEST_F(TcpFlowsTest, APeersConnectionReachesTheLanHostAndEndsInOrder) {
  const Client client = connect_from_peer(LAN_ECHO, "hello through the machine");
  EXPECT_EQ(client.connect_errno, 0);
  EXPECT_EQ(client.echoed, "hello through the machine");
  EXPECT_TRUE(client.ended_after_echo);
  // The text is 25 bytes long, counted once each way without headers or handshake.
  EXPECT_EQ(traffic_->received, 25u);
  EXPECT_EQ(traffic_->sent, 25u);
}

// Megabytes each way: the peer's segments reach the kernel in merged writes, and its answers
// come back in bursts of whole 64 KiB segments; every byte arrives once and in order.
TEST_F(TcpFlowsTest, ABulkTransferComesBackFromTheEchoWholeAndInOrder) {
  constexpr std::size_t BYTES = 4 << 20;
  std::string sent(BYTES, '\0');
  for (std::size_t i = 0; i < BYTES; ++i) {
    // i * 131 alone repeats every 256 bytes; i >> 11 adds one every 2048, so byte 0 is 0 and byte
    // 2048 is 1. A lost or swapped 2 KiB block therefore shows.
    sent[i] = static_cast<char>(i * 131 + (i >> 11));
  }
  std::string echoed;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    if (!transport::testing::join_network_namespace(peer_ns_)) {
      done = true;
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(LAN_ECHO.port);
    ::inet_pton(AF_INET, LAN_ECHO.ip.to_string().c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Sending and receiving go on together: with 4 MiB written before any was read, the buffers
      // along the way could fill and stall both ends.
      std::thread writer([&] {
        for (std::size_t put = 0; put < BYTES;) {
          // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
          // would end the process.
          const ssize_t wrote = ::send(fd, sent.data() + put, BYTES - put, MSG_NOSIGNAL);
          if (wrote <= 0) {
            break;
          }
          put += static_cast<std::size_t>(wrote);
        }
      });
      std::vector<char> buffer(1 << 16);
      while (echoed.size() < BYTES) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          break;
        }
        echoed.append(buffer.data(), static_cast<std::size_t>(got));
      }
      ::shutdown(fd, SHUT_RDWR);
      // The shutdown just made fails a send that is still blocked, so the writer comes to its end.
      writer.join();
    }
    ::close(fd);
    done = true;
  });
  (void)run_until([&] { return done.load(); });
  peer.join();
  ASSERT_EQ(echoed.size(), BYTES);
  // Compared inside EXPECT_TRUE, so a failure does not print two strings of 4 MiB.
  EXPECT_TRUE(echoed == sent) << "the echo differs from what was sent";
}

TEST_F(TcpFlowsTest, ARefusedConnectionResetsThePeersAttempt) {
  // The flow's reset reaches the peer's own TCP through the TUN, which reports it to connect() as
  // a refusal.
  EXPECT_EQ(connect_from_peer(LAN_CLOSED, "anyone?").connect_errno, ECONNREFUSED);
}

TEST_F(TcpFlowsTest, RightsTakenAwayMidFlowResetThePeersConnection) {
  const Client client = connect_from_peer(LAN_ECHO, "first", [&] {
    // Posted to the event loop, which owns the Trust's changes.
    asio::post(io_, [this] { (void)trust_->set_trust_behind({}); });
  });
  EXPECT_EQ(client.echoed, "first");
  // A reset, not an orderly end, which would have left 0 here.
  EXPECT_EQ(client.failure_errno, ECONNRESET);
}

} // namespace
} // namespace quorvel::agent
