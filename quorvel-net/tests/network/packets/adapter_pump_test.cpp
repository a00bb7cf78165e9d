/*
 * Checks how packets read from the adapter reach the callers' outboxes. The first tests call
 * `pump_packet` directly on a shared state with two callers and look at its verdict, the outboxes
 * and the flows noted in a caller's packet table. The later ones run the whole pump as a coroutine
 * over an adapter that plays back scripted reads, once until the device fails and once until it is
 * stopped from another thread.
 */
#include "quorvel/net/network/packets/adapter_pump.h"

#include "packet_views.h"

#include "quorvel/ip/testing/packets.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;
using ip::testing::echo_packet;
using ip::testing::tcp_packet;
using ip::testing::udp_packet;

// A packet of `size` bytes from `source` that the header reader takes: UDP with a payload.
base::Bytes udp_of_size(std::string_view source, std::size_t size) {
  const bool v4 = address(source).is_v4();
  base::Bytes packet = udp_packet(source, 4000, v4 ? "198.18.16.9" : "fd12:3456:789a::9", 53);
  // Header sizes without options or extension headers.
  const std::size_t header = v4 ? 20 : 40;
  packet.resize(size);
  // IPv4 counts its own header in the length field and IPv6 does not. For 9000 bytes IPv4 gets
  // 9000 (0x23, 0x28), while IPv6 gets 8960 (0x23, 0x00).
  const auto transport = static_cast<std::uint16_t>(size - header);
  if (v4) {
    packet[2] = static_cast<std::uint8_t>(size >> 8);
    packet[3] = static_cast<std::uint8_t>(size);
  } else {
    packet[4] = static_cast<std::uint8_t>(transport >> 8);
    packet[5] = static_cast<std::uint8_t>(transport);
  }
  // The UDP length sits 4 bytes into the UDP header and covers that header and the payload. It
  // must agree with the IP length for the packet to be accepted.
  packet[header + 4] = static_cast<std::uint8_t>(transport >> 8);
  packet[header + 5] = static_cast<std::uint8_t>(transport);
  return packet;
}

class PumpTest : public ::testing::Test {
protected:
  // Two callers: 1 with both families, 2 with IPv6 only and another address.
  PumpTest() {
    CallerView second = network_view(2, false);
    second.own_ipv6 = v6("fd12:3456:789a::8");
    // Each view is a copy that gets its own sender, while `outboxes_` keeps the channel to read
    // from. Caller n sits at index n - 1 in both lists.
    for (CallerView view : {network_view(1), second}) {
      outboxes_.push_back(make_caller_outbox(io_.get_executor()));
      view.outbox = outboxes_.back().sender;
      shared_.views.push_back(std::move(view));
    }
  }

  std::vector<base::Bytes> delivered(std::size_t caller) {
    return queued_packets(*outboxes_[caller - 1].channel);
  }
  // Looks in the caller's own table, under its lock, and judges by the manual clock whether the
  // flow is still alive. The packet must be one that `classify_packet` accepts, since its result
  // is used unchecked.
  bool flow_noted(std::size_t caller, const base::Bytes& packet) {
    const CallerView& view = shared_.views[caller - 1];
    std::lock_guard lock(view.packet_table->mu);
    return ip::conversation_is_alive(view.packet_table->table,
                                     ip::classify_packet(packet)->flow_key, clock_.now());
  }

  asio::io_context io_;
  base::ManualClock clock_;
  SharedAdapterState shared_;
  std::vector<CallerOutbox> outboxes_;
};

TEST_F(PumpTest, EachPacketGoesToTheCallerOwningItsSourceOrNowhere) {
  base::Bytes options = udp_packet(OWN_V4, 4000, "198.18.16.9", 53);
  // Version 4 with a header of 6 words, 24 bytes instead of the usual 20, which says that options
  // follow.
  options[0] = 0x46;
  struct Case {
    std::string name;
    base::Bytes packet;
    PumpedPacket fate;
    std::size_t caller; // whose outbox gets it
  };
  // Caller 0 means that nobody gets the packet. The two sizes around LARGEST_ADAPTER_PACKET pin
  // the limit as inclusive, and 0x2000 in the last case is the IPv4 "more fragments" bit.
  const std::vector<Case> cases = {
      {"IPv6 of the first", udp_packet(OWN_V6, 4000, "fd12:3456:789a::9", 53),
       PumpedPacket::Delivered, 1},
      {"IPv6 of the second", echo_packet("fd12:3456:789a::8", "fd12:3456:789a::9", 5),
       PumpedPacket::Delivered, 2},
      {"IPv4 of the first", tcp_packet(OWN_V4, 4000, "198.18.16.9", 22), PumpedPacket::Delivered,
       1},
      {"the longest there is", udp_of_size(OWN_V4, LARGEST_ADAPTER_PACKET), PumpedPacket::Delivered,
       1},
      {"one byte longer", udp_of_size(OWN_V4, LARGEST_ADAPTER_PACKET + 1), PumpedPacket::TooLong,
       0},
      {"jumbo", udp_of_size(OWN_V6, 9000), PumpedPacket::TooLong, 0},
      {"link-local source", udp_packet("fe80::1", 4000, "fd12:3456:789a::9", 53),
       PumpedPacket::NoOwner, 0},
      {"nobody's address", udp_packet("198.18.16.8", 4000, "198.18.16.9", 53),
       PumpedPacket::NoOwner, 0},
      {"IPv4 with options", options, PumpedPacket::NotJudged, 0},
      {"IPv4 fragment",
       ip::testing::ipv4_packet(17, OWN_V4, "198.18.16.9", ip::testing::udp_datagram(4000, 53),
                                0x2000),
       PumpedPacket::NotJudged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pump_packet(shared_, c.packet, clock_), c.fate);
    // Both outboxes are read in every case, so a packet that also reached the wrong caller would
    // be noticed, and nothing is left over for the next case.
    for (std::size_t caller : {1u, 2u}) {
      std::vector<base::Bytes> got = delivered(caller);
      if (caller == c.caller) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.packet);
      } else {
        EXPECT_TRUE(got.empty());
      }
    }
  }
}

TEST_F(PumpTest, LeavesTheLastSixteenPlacesOfAnOutboxToReplies) {
  const OutboxSender& outbox = *shared_.views[0].outbox;
  // Stops with 17 places free. The first packet takes one and leaves the 16 kept for replies, so
  // the second is refused although the outbox is not full.
  while (outbox.free_places() > OUTBOX_PLACES_FOR_REPLIES + 1) {
    ASSERT_TRUE(outbox.try_send(ip::NetReply{ip::NetReply::Failure{"filler"}}));
  }
  const base::Bytes packet = udp_packet(OWN_V6, 4000, "fd12:3456:789a::9", 53);
  EXPECT_EQ(pump_packet(shared_, packet, clock_), PumpedPacket::Delivered);
  EXPECT_EQ(outbox.free_places(), OUTBOX_PLACES_FOR_REPLIES);
  EXPECT_EQ(pump_packet(shared_, packet, clock_), PumpedPacket::OutboxFull);
  // The places come back as the session writes.
  EXPECT_EQ(delivered(1).size(), 1u);
  EXPECT_EQ(pump_packet(shared_, packet, clock_), PumpedPacket::Delivered);
}

TEST_F(PumpTest, NotesFlowsToRoutedNetworksAndThroughItsOwnExitOnly) {
  struct Case {
    std::string name;
    base::Bytes packet;
    bool exit_is_own;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"TCP to a routed network", tcp_packet(OWN_V4, 40000, "10.1.2.3", 443), false, true},
      {"echo request to a routed network", echo_packet(OWN_V6, "fd99::5", 9), false, true},
      {"echo reply to a routed network", echo_packet(OWN_V4, "10.1.2.3", 9, false), false, false},
      {"the internet without the exit", udp_packet(OWN_V4, 5000, "93.184.216.34", 53), false,
       false},
      {"the internet through the exit", udp_packet(OWN_V4, 5000, "93.184.216.34", 53), true, true},
      {"IPv6 internet through the exit", tcp_packet(OWN_V6, 5000, "2001:4860::1", 443), true, true},
      {"the private /20 with the exit", udp_packet(OWN_V4, 5000, "198.18.31.255", 53), true, false},
      {"the private /48 with the exit", udp_packet(OWN_V6, 5000, "fd12:3456:789a:ff::1", 53), true,
       false},
      {"just past the /20 with the exit", udp_packet(OWN_V4, 5000, "198.18.32.1", 53), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_.views[0].exit_is_own = c.exit_is_own;
    ASSERT_EQ(pump_packet(shared_, c.packet, clock_), PumpedPacket::Delivered);
    EXPECT_EQ(flow_noted(1, c.packet), c.noted);
    (void)delivered(1);
  }
}

TEST_F(PumpTest, AnOutboundFinMarksItsFlowClosingAndAnEchoReplyOpensNothing) {
  const base::Bytes syn = tcp_packet(OWN_V4, 40000, "10.1.2.3", 443);
  ASSERT_EQ(pump_packet(shared_, syn, clock_), PumpedPacket::Delivered);
  clock_.advance(100s);
  // 0x11 is FIN with ACK. Its addresses and ports are those of the SYN, so it must find the same
  // flow, refresh its time and mark it, not add a second one.
  ASSERT_EQ(pump_packet(shared_, tcp_packet(OWN_V4, 40000, "10.1.2.3", 443, 0x11), clock_),
            PumpedPacket::Delivered);
  const ip::Conversation* flow =
      shared_.views[0].packet_table->table.find(ip::classify_packet(syn)->flow_key);
  ASSERT_NE(flow, nullptr);
  EXPECT_TRUE(flow->closing);
  EXPECT_EQ(flow->last_seen, clock_.now());
  EXPECT_EQ(shared_.views[0].packet_table->table.size(), 1u);
}

// An adapter that gives what the test put in, then waits until cancelled.
struct ScriptedAdapter final : AdapterHandle {
  explicit ScriptedAdapter(base::Clock& clock) : clock(clock) {}
  base::Result<std::size_t> send_now(std::span<const base::ByteView> packets) override {
    return packets.size();
  }
  asio::awaitable<base::Result<void>> send(std::span<const base::ByteView>) override {
    co_return base::ok();
  }
  // Plays back the scripted reads in order, an error included. When none are left it waits for a
  // moment that never comes, so just a cancellation ends the wait, and its error is handed on to
  // the pump.
  asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    if (reads.empty()) {
      auto waited = co_await clock.wait_until(base::Clock::time_point::max());
      co_return waited ? base::Error("woke up") : std::move(waited.error());
    }
    base::Result<base::Bytes> next = std::move(reads.front());
    reads.pop_front();
    if (!next) {
      co_return std::move(next.error());
    }
    // A packet larger than the buffer is cut to fit it.
    const std::size_t n = std::min(next->size(), buffer.size());
    std::copy_n(next->begin(), n, buffer.begin());
    co_return n;
  }
  base::Clock& clock;
  std::deque<base::Result<base::Bytes>> reads;
};

// Empties the inbox and passes over messages of other kinds.
std::vector<AdapterGeneration> stopped_generations(OwnerInbox& inbox) {
  std::vector<AdapterGeneration> stopped;
  while (std::optional<OwnerMessage> message = inbox.try_receive()) {
    if (const auto* adapter = std::get_if<OwnerMessage::AdapterStopped>(&message->value)) {
      stopped.push_back(adapter->generation);
    }
  }
  return stopped;
}

TEST_F(PumpTest, DropsALongPacketAndEndsOnlyOnADeviceErrorTellingItsGeneration) {
  auto adapter = std::make_shared<ScriptedAdapter>(clock_);
  const base::Bytes first = udp_packet(OWN_V6, 4000, "fd12:3456:789a::9", 53);
  const base::Bytes after = echo_packet(OWN_V4, "198.18.16.9", 3);
  // The long packet stands between two good ones to show that it is dropped without ending the
  // pump; the error then ends it.
  adapter->reads = {first, udp_of_size(OWN_V4, 9000), after,
                    base::Error("reading from quorvel: File descriptor in bad state")};
  OwnerInbox inbox;
  // The fixture owns the state, so the shared pointer gets a deleter that does nothing.
  auto shared = std::shared_ptr<SharedAdapterState>(&shared_, [](SharedAdapterState*) {});
  asio::co_spawn(io_, pump_adapter_packets(PumpParts{inbox, shared, adapter, 7, clock_}),
                 asio::detached);
  // Runs the pump on this thread until the coroutine has ended, so the results can be read right
  // after.
  io_.run();
  EXPECT_EQ(delivered(1), (std::vector<base::Bytes>{first, after}));
  EXPECT_EQ(stopped_generations(inbox), (std::vector<AdapterGeneration>{7}));
}

TEST_F(PumpTest, AStoppedPumpEndsSilentlyAndPumpsNoMore) {
  auto adapter = std::make_shared<ScriptedAdapter>(clock_);
  const base::Bytes first = udp_packet(OWN_V6, 4000, "fd12:3456:789a::9", 53);
  adapter->reads = {first};
  OwnerInbox inbox;
  auto shared = std::shared_ptr<SharedAdapterState>(&shared_, [](SharedAdapterState*) {});
  // Keeps `run` from returning before the pump is started, when the context still has no work.
  auto work = asio::make_work_guard(io_);
  std::thread runner([&] { io_.run(); });
  AdapterPumps pumps(io_.get_executor(), inbox, clock_);
  std::unique_ptr<RunningPump> pump = pumps.start(shared, adapter, 3);
  // A pending wait shows that the pump has taken the first packet and now sits in its next read,
  // which is the state `stop` has to break into.
  while (clock_.pending_waits() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  // Measured in real time, because `stop` blocks this thread. Returning before PUMP_STOP_WAIT
  // shows that the pump ended by itself and the wait was not merely given up.
  const auto asked = std::chrono::steady_clock::now();
  pump->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, PUMP_STOP_WAIT);
  EXPECT_EQ(clock_.pending_waits(), 0u);
  // What it read before is delivered; a later stop changes nothing.
  pump->stop();
  // Lets `run` return. The join comes before the outbox and the inbox are read, so the runner no
  // longer touches them.
  work.reset();
  runner.join();
  EXPECT_EQ(delivered(1), (std::vector<base::Bytes>{first}));
  // A stop that was asked for is not reported as AdapterStopped, which the owner would take for a
  // failed adapter.
  EXPECT_TRUE(stopped_generations(inbox).empty());
}

} // namespace
} // namespace quorvel::net
