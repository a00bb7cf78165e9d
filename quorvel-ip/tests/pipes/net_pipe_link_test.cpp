#include "quorvel/ip/pipes/net_pipe_link.h"

#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/testing/packets.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/testing/hex_bytes.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

namespace quorvel::ip {
namespace {
namespace asio = boost::asio;
using base::Bytes;
using base::testing::hex_bytes;
using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

// A real-time bound that only fails a hung test.
constexpr auto HUNG = std::chrono::seconds(10);

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + HUNG;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

AdapterPlan plan_for(std::string_view block) {
  AdapterPlan plan;
  plan.ipv4_block = *testing::address(block).v4();
  plan.ipv6_prefix = *testing::address("fd7a:1111:2222::").v6();
  plan.own_ipv4 = *testing::address("100.64.16.7").v4();
  plan.own_ipv6 = *testing::address("fd7a:1111:2222::7").v6();
  return plan;
}

// A UDP packet with valid checksums, which moving between blocks keeps valid.
Bytes udp(std::string_view from, std::string_view to) {
  return build_udp_packet(base::SocketAddress::parse(from).value(),
                          base::SocketAddress::parse(to).value(), hex_bytes("616263"))
      .value();
}

Bytes reply_frame(NetReply reply) {
  Bytes out;
  EXPECT_TRUE(write_local_frame<NetReply>(out, std::move(reply)));
  return out;
}

NetReply status_with_block(std::optional<std::string_view> block) {
  NetReply::Status status;
  if (block) {
    status.ipv4_range = *testing::address(*block).v4();
  }
  return NetReply{status};
}

// The helper's side of the pipe, spoken by the test, one blocking call at a time, while the
// link runs on a thread of its own.
class NetPipeLinkTest : public ::testing::Test {
protected:
  NetPipeLinkTest() : work_(asio::make_work_guard(io_)), acceptor_(server_io_) {}

  ~NetPipeLinkTest() override {
    adapter_->set(std::nullopt);
    adapter_->close();
    incoming_->close();
    work_.reset();
    if (thread_.joinable()) {
      // The link ends once what feeds it is closed; its pauses on the manual clock are moved
      // past, on the loop's own thread, until the loop runs out of work.
      for (int i = 0; i < 200 && !io_.stopped(); ++i) {
        asio::post(io_, [this] { clock_.advance(std::chrono::seconds(10)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      io_.stop();
      thread_.join();
    }
  }

  void listen() {
    acceptor_.open(local());
    acceptor_.bind(local::endpoint(pipe_.string()));
    acceptor_.listen();
  }

  void start(NetSettings settings = constant_net_settings()) {
    link_ = start_net_pipe_link(io_.get_executor(), clock_, {pipe_, NetCallerRole::Machine},
                                adapter_, std::move(settings), incoming_);
    thread_ = std::thread([this] { io_.run(); });
  }

  local::socket accept() {
    local::socket peer(server_io_);
    acceptor_.accept(peer);
    timeval limit{static_cast<time_t>(HUNG.count()), 0};
    setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return peer;
  }

  static Bytes read(local::socket& peer, std::size_t size) {
    Bytes out(size);
    boost::system::error_code error;
    asio::read(peer, asio::buffer(out), error);
    EXPECT_FALSE(error) << error.message();
    return out;
  }

  // One frame of the link: a packet, or a request.
  static OutgoingItem read_frame(local::socket& peer) {
    const Bytes header = read(peer, 3);
    const Bytes body = read(peer, std::size_t{header[0]} << 8 | header[1]);
    if (header[2] == 0) {
      return Packet{body};
    }
    return proto::decode<NetRequest>(body).value();
  }

  static void write(local::socket& peer, const Bytes& bytes) {
    asio::write(peer, asio::buffer(bytes));
  }

  // Accepts a connection, checks its introduction and answers it with `version`.
  local::socket introduced(std::uint16_t offered = 3, std::uint16_t answered = 3) {
    local::socket peer = accept();
    EXPECT_EQ(read(peer, 6),
              (Bytes{0x00, 0x03, 0x01, 0x00, static_cast<std::uint8_t>(offered), 0x00}));
    write(peer, reply_frame(NetReply{NetReply::Version{answered}}));
    return peer;
  }

  // Moves the clock on the link's own thread: the clock's timers are not to be touched from
  // another one.
  void advance(base::Clock::duration delay) {
    std::promise<void> moved;
    asio::post(io_, [&] {
      clock_.advance(delay);
      moved.set_value();
    });
    moved.get_future().wait();
  }

  std::string status_text() const {
    const NetLinkStatus status = link_.watches.status->current().value;
    const auto* text = std::get_if<std::string>(&status);
    return text ? *text : "(a status)";
  }

  bool gate_is_ready() const {
    std::lock_guard lock(link_.gate->mu);
    return link_.gate->open && link_.gate->open->ready;
  }

  // Waits until the link has published `text` and is parked in its pause. The answer to an
  // introduction waits on the clock too, but then the status still holds the text before.
  bool paused_with(const std::string& text) const {
    return eventually(
        [&] { return status_text() == text && clock_.pending_waits() == 1 && !link_.gate->open; });
  }

  // Outlives the loop, whose parked waits hold it until the loop goes.
  base::ManualClock clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::io_context server_io_;
  local::acceptor acceptor_;
  base::testing::TempFolder folder_;
  std::filesystem::path pipe_ = folder_.path() / "quorvel-net";
  std::shared_ptr<base::WatchValue<AdapterValue>> adapter_ =
      std::make_shared<base::WatchValue<AdapterValue>>(plan_for("100.64.16.0"));
  std::shared_ptr<IncomingPackets> incoming_ = std::make_shared<IncomingPackets>(io_, 8);
  NetPipeLink link_;
  std::thread thread_;
};

TEST_F(NetPipeLinkTest, SendsTheAdapterAndMovesPacketsBetweenTheTwoBlocks) {
  listen();
  start();
  local::socket peer = introduced();
  // Constant settings: the first pass says only which adapter.
  EXPECT_EQ(read_frame(peer),
            OutgoingItem(NetRequest{NetRequest::Adapter{plan_for("100.64.16.0")}}));

  // Before a status confirms the adapter, packets are dropped.
  const Bytes outgoing = udp("100.64.16.7:5000", "100.64.17.5:53");
  send_packet_to_net_pipe(link_, outgoing);
  write(peer, reply_frame(status_with_block("10.200.0.0")));
  ASSERT_TRUE(eventually([&] {
    return gate_is_ready() &&
           std::holds_alternative<NetReply::Status>(link_.watches.status->current().value);
  }));

  // The adapter carries 10.200.0.0/20: on the pipe the packet has its addresses there.
  send_packet_to_net_pipe(link_, outgoing);
  EXPECT_EQ(read_frame(peer), OutgoingItem(Packet{udp("10.200.0.7:5000", "10.200.1.5:53")}));
  // And back: the packets of one write reach the owner as one run, in their order.
  Bytes answers;
  ASSERT_TRUE(
      write_local_frame<NetReply>(answers, Packet{udp("10.200.1.5:53", "10.200.0.7:5000")}));
  ASSERT_TRUE(
      write_local_frame<NetReply>(answers, Packet{udp("10.200.1.5:53", "10.200.0.7:5001")}));
  write(peer, answers);
  std::optional<std::vector<Bytes>> received;
  ASSERT_TRUE(eventually([&] {
    incoming_->try_receive(
        [&](boost::system::error_code, std::vector<Bytes> packets) { received = packets; });
    return received.has_value();
  }));
  EXPECT_EQ(*received, (std::vector<Bytes>{udp("100.64.17.5:53", "100.64.16.7:5000"),
                                           udp("100.64.17.5:53", "100.64.16.7:5001")}));

  // A ping is answered; a new adapter value is sent in a new pass, and with none the gate
  // closes for packets at once.
  write(peer, hex_bytes("0001 01 03"));
  EXPECT_EQ(read_frame(peer), OutgoingItem(NetRequest{NetRequest::Alive{}}));
  adapter_->set(std::nullopt);
  EXPECT_EQ(read_frame(peer), OutgoingItem(NetRequest{NetRequest::Adapter{std::nullopt}}));
  EXPECT_FALSE(gate_is_ready());
}

TEST_F(NetPipeLinkTest, ARunOfPacketsGoesOnThePipeInOrderAndTheQueueTakesRunsAgainOnceWritten) {
  listen();
  start();
  local::socket peer = introduced();
  EXPECT_EQ(read_frame(peer),
            OutgoingItem(NetRequest{NetRequest::Adapter{plan_for("100.64.16.0")}}));
  write(peer, reply_frame(status_with_block("10.200.0.0")));
  ASSERT_TRUE(eventually([&] { return gate_is_ready(); }));

  // Two runs of 600, each read whole before the next: the second finds the room the first took
  // given back by the writer (together they are more than the queue holds).
  for (int run = 0; run < 2; ++run) {
    std::vector<Bytes> packets;
    for (std::uint16_t i = 0; i < 600; ++i) {
      packets.push_back(
          udp("100.64.16.7:" + std::to_string(1000 + i), "100.64.17.5:" + std::to_string(run + 1)));
    }
    send_packets_to_net_pipe(link_, std::move(packets));
    for (std::uint16_t i = 0; i < 600; ++i) {
      ASSERT_EQ(read_frame(peer),
                OutgoingItem(Packet{udp("10.200.0.7:" + std::to_string(1000 + i),
                                        "10.200.1.5:" + std::to_string(run + 1))}))
          << "run " << run << ", packet " << i;
    }
  }
  EXPECT_TRUE(eventually([&] { return link_.gate->queued_packets == 0; }));
}

// The queue's bound counts packets, whether they come alone or in runs.
TEST(NetPipeRunTest, ARunIsCutToTheQueuesRoomForPacketsAndDroppedWhenThereIsNone) {
  asio::io_context io;
  auto outgoing = std::make_shared<OutgoingQueue>(io.get_executor(), NET_LINK_QUEUE_ITEMS);
  NetPipeLink link;
  link.gate = std::make_shared<PacketGate>();
  const base::Ipv4Address block = *testing::address("100.64.16.0").v4();
  link.gate->open = PacketGate::Open{outgoing, true, block, block};
  const auto packets = [](std::uint16_t count) {
    std::vector<Bytes> run;
    for (std::uint16_t i = 0; i < count; ++i) {
      run.push_back(udp("100.64.16.7:" + std::to_string(1000 + i), "100.64.17.5:53"));
    }
    return run;
  };
  const auto take = [&] {
    std::optional<OutgoingItem> taken;
    (void)outgoing->try_receive(
        [&](boost::system::error_code, OutgoingItem item) { taken = std::move(item); });
    return taken;
  };

  send_packets_to_net_pipe(link, packets(1));
  EXPECT_EQ(take(), OutgoingItem(Packet{packets(1).front()}));
  link.gate->queued_packets = NET_LINK_QUEUE_ITEMS - 3;
  send_packets_to_net_pipe(link, packets(5));
  EXPECT_EQ(take(), OutgoingItem(PacketRun{packets(3)}));
  EXPECT_EQ(link.gate->queued_packets, NET_LINK_QUEUE_ITEMS);
  send_packets_to_net_pipe(link, packets(2));
  send_packet_to_net_pipe(link, packets(1).front());
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_EQ(link.gate->queued_packets, NET_LINK_QUEUE_ITEMS);
}

TEST_F(NetPipeLinkTest, AnOlderHelperIsAskedAgainInItsVersionOnce) {
  NetSettings settings = constant_net_settings();
  settings.authorities =
      std::make_shared<base::WatchValue<std::vector<Bytes>>>(std::vector<Bytes>{{0x30, 0x03}});
  settings.strict_subnets = std::make_shared<base::WatchValue<bool>>(true);
  listen();
  start(settings);
  {
    local::socket first = accept();
    EXPECT_EQ(read(first, 6), hex_bytes("0003 01 00 03 00"));
    write(first, hex_bytes("0002 01 00 02"));
  }
  // At once, with no pause, offering 2; what version 2 lacks is held back.
  {
    local::socket second = introduced(2, 2);
    EXPECT_EQ(read_frame(second),
              OutgoingItem(NetRequest{NetRequest::Authorities{{{0x30, 0x03}}}}));
    EXPECT_EQ(read_frame(second),
              OutgoingItem(NetRequest{NetRequest::Adapter{plan_for("100.64.16.0")}}));
  }
  // The helper hung up: after the pause the link offers 3 again and sends everything.
  ASSERT_TRUE(paused_with("the network service stopped: early eof"));
  advance(5s);
  local::socket third = introduced(3, 3);
  EXPECT_EQ(read_frame(third), OutgoingItem(NetRequest{NetRequest::Authorities{{{0x30, 0x03}}}}));
  EXPECT_EQ(read_frame(third), OutgoingItem(NetRequest{NetRequest::StrictSubnets{true}}));
  EXPECT_EQ(read_frame(third),
            OutgoingItem(NetRequest{NetRequest::Adapter{plan_for("100.64.16.0")}}));
}

TEST_F(NetPipeLinkTest, SendsASettingOnlyWhenItDiffersFromTheLastSent) {
  NetSettings settings = constant_net_settings();
  auto exit = std::make_shared<base::WatchValue<ExitSetting>>();
  auto strict = std::make_shared<base::WatchValue<bool>>(false);
  settings.exit = exit;
  settings.strict_subnets = strict;
  listen();
  start(settings);
  local::socket peer = introduced();
  const OutgoingItem adapter(NetRequest{NetRequest::Adapter{plan_for("100.64.16.0")}});
  // An exit that is unset says nothing.
  EXPECT_EQ(read_frame(peer), adapter);
  // From unset to none: one Exit.
  exit->set(ExitSetting(std::optional<ExitWish>()));
  EXPECT_EQ(read_frame(peer), OutgoingItem(NetRequest{NetRequest::Exit{std::nullopt}}));
  EXPECT_EQ(read_frame(peer), adapter);
  // None again is nothing new; every pass still says which adapter.
  exit->set(ExitSetting(std::optional<ExitWish>()));
  EXPECT_EQ(read_frame(peer), adapter);
  strict->set(true);
  EXPECT_EQ(read_frame(peer), OutgoingItem(NetRequest{NetRequest::StrictSubnets{true}}));
  EXPECT_EQ(read_frame(peer), adapter);
  const ExitWish wish{true, {testing::address("192.0.2.1")}};
  exit->set(ExitSetting(wish));
  EXPECT_EQ(read_frame(peer), OutgoingItem(NetRequest{NetRequest::Exit{wish}}));
  EXPECT_EQ(read_frame(peer), adapter);
}

TEST_F(NetPipeLinkTest, PublishesWhyAnIntroductionFailedAndTriesAgainAfterFiveSeconds) {
  struct Case {
    const char* name;
    Bytes answer;
    bool wait_out_the_answer;
    std::string status;
  } cases[] = {
      {"closed at once", {}, false, "the network service hung up: early eof"},
      {"a frame that is too long", hex_bytes("4001 01"), false,
       "the network service hung up: a message that is too long"},
      {"a frame of kind 2", hex_bytes("0000 02"), false,
       "the network service hung up: a message of an unknown kind"},
      {"a reply that is not known", hex_bytes("0001 01 06"), false,
       "the network service hung up: a message that is not known"},
      {"a newer version", hex_bytes("0002 01 00 04"), false,
       "the network service has another version; restart both"},
      {"a status first", reply_frame(status_with_block(std::nullopt)), false,
       "the network service said something unexpected"},
      {"version 0", hex_bytes("0002 01 00 00"), false,
       "the network service has another version; restart both"},
      {"a packet first", hex_bytes("0001 00 45"), false,
       "the network service said something unexpected"},
      {"a failure", reply_frame(NetReply{NetReply::Failure{"the adapter cannot be made"}}), false,
       "the adapter cannot be made"},
      {"no answer", {}, true, "the network service hung up: no answer in 10 seconds"},
  };
  listen();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      local::socket peer = accept();
      EXPECT_EQ(read(peer, 6), hex_bytes("0003 01 00 03 00"));
      write(peer, c.answer);
      if (c.wait_out_the_answer) {
        ASSERT_TRUE(eventually([&] { return clock_.pending_waits() == 1; }));
        advance(10s);
      }
    }
    ASSERT_TRUE(paused_with(c.status));
    EXPECT_TRUE(link_.watches.list->current().value.empty());
    advance(5s);
  }
}

TEST_F(NetPipeLinkTest, ALastingCauseIsPublishedOnce) {
  // Nothing listens: the helper is not there.
  start();
  ASSERT_TRUE(paused_with("the network service is not installed or does not run"));
  const std::uint64_t version = link_.watches.status->current().version;
  for (int attempt = 0; attempt < 3; ++attempt) {
    advance(5s);
    // The pause is over at once; the next one parks after the next attempt failed.
    ASSERT_TRUE(eventually([&] { return clock_.pending_waits() == 1; }));
  }
  EXPECT_EQ(link_.watches.status->current().version, version);
}

TEST_F(NetPipeLinkTest, AConnectionEndsOnFramesThePumpCannotRead) {
  struct Case {
    const char* name;
    Bytes frame;
    std::string status;
  } cases[] = {
      {"16385 bytes", hex_bytes("4001 00"),
       "the network service stopped: a message that is too long"},
      {"kind 2", hex_bytes("0001 02 00"),
       "the network service stopped: a message of an unknown kind"},
      {"a second version answer", hex_bytes("0002 01 00 03"),
       "the network service said something unexpected"},
      {"a failure", reply_frame(NetReply{NetReply::Failure{"gone"}}), "gone"},
  };
  listen();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      local::socket peer = introduced();
      (void)read_frame(peer);
      // The largest frame still passes.
      Bytes largest = {0x40, 0x00, 0x00};
      largest.resize(3 + 16384, 0x45);
      write(peer, largest);
      std::optional<std::size_t> received;
      ASSERT_TRUE(eventually([&] {
        incoming_->try_receive([&](boost::system::error_code, std::vector<Bytes> packets) {
          received = packets.at(0).size();
        });
        return received.has_value();
      }));
      EXPECT_EQ(*received, 16384u);
      write(peer, c.frame);
      ASSERT_TRUE(paused_with(c.status));
    }
    advance(5s);
  }
}

TEST_F(NetPipeLinkTest, WaitsForAnAdapterAndEndsWhenNoneCanCome) {
  adapter_->set(std::nullopt);
  listen();
  start();
  // No connection while no adapter is wanted; the first comes as soon as one is.
  EXPECT_EQ(clock_.pending_waits(), 0u);
  adapter_->set(plan_for("100.64.16.0"));
  {
    local::socket peer = introduced();
    (void)read_frame(peer);
  }
  ASSERT_TRUE(paused_with("the network service stopped: early eof"));
  adapter_->set(std::nullopt);
  adapter_->close();
  advance(5s);
  ASSERT_TRUE(eventually([&] { return link_.watches.status->current().closed; }));
  EXPECT_TRUE(link_.watches.list->current().closed);
  EXPECT_TRUE(link_.watches.record->current().closed);
  EXPECT_EQ(status_text(), "the network service stopped: early eof");
}

TEST_F(NetPipeLinkTest, AConnectionEndsWhenTheAdapterIsClosedAfterItsLastWishWasSent) {
  listen();
  start();
  local::socket peer = introduced();
  (void)read_frame(peer);
  // The last wish goes out before the close; the close alone then ends the connection.
  adapter_->set(std::nullopt);
  EXPECT_EQ(read_frame(peer), OutgoingItem(NetRequest{NetRequest::Adapter{std::nullopt}}));
  adapter_->close();
  ASSERT_TRUE(eventually([&] { return link_.watches.status->current().closed; }));
  std::uint8_t byte = 0;
  boost::system::error_code error;
  EXPECT_EQ(asio::read(peer, asio::buffer(&byte, 1), error), 0u);
  EXPECT_EQ(error, asio::error::eof);
}

} // namespace
} // namespace quorvel::ip
