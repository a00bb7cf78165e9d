#include "quorvel/net/network/callers/connection/caller_connection.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"
#include "quorvel/sys/local_pipe.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ip::NetReply;

// `Adapter` with a plan whose own IPv4 address is the network's name server, base + 4094.
constexpr std::string_view REFUSED_PLAN = "002c01"
                                          "0101"
                                          "c6121000"
                                          "fd123456789a00000000000000000000"
                                          "01c6121ffe"
                                          "fd123456789a00000000000000000007"
                                          "01";

// The helper's end of the connection, counting the writes that reach the socket.
class CountingStream {
public:
  using executor_type = sys::LocalStream::executor_type;
  using lowest_layer_type = sys::LocalStream::lowest_layer_type;
  CountingStream(sys::LocalStream& inner, int& writes) : inner_(inner), writes_(writes) {}
  executor_type get_executor() { return inner_.get_executor(); }
  lowest_layer_type& lowest_layer() { return inner_.lowest_layer(); }
  template <class Buffers, class Handler> auto async_read_some(const Buffers& b, Handler&& h) {
    return inner_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler> auto async_write_some(const Buffers& b, Handler&& h) {
    ++writes_;
    return inner_.async_write_some(b, std::forward<Handler>(h));
  }

private:
  sys::LocalStream& inner_;
  int& writes_;
};

struct RecordedPackets final : CallerPackets {
  asio::awaitable<void> deliver(CallerNumber caller, std::vector<base::Bytes> batch) override {
    EXPECT_EQ(caller, 9u);
    batch_sizes.push_back(batch.size());
    std::move(batch.begin(), batch.end(), std::back_inserter(packets));
    co_return;
  }
  std::vector<base::Bytes> packets;
  std::vector<std::size_t> batch_sizes;
};

// A caller on one end of a socket pair, its connection served on the other.
class CallerConnectionTest : public ::testing::Test {
protected:
  CallerConnectionTest() : caller_(io_), helper_(io_), stream_(helper_, writes_) {
    asio::local::connect_pair(caller_, helper_);
  }

  void serve(bool client_allowed = true) {
    base::spawn(io_.get_executor(), "caller",
                serve_caller(stream_, {9, client_allowed}, {inbox_, packets_, clock_}),
                [this](base::Result<void> r) { ended_ = std::move(r); });
  }
  void caller_writes(std::string_view hex) {
    const base::Bytes bytes = base::from_hex(hex).value();
    asio::write(caller_, asio::buffer(bytes));
  }
  void introduce() {
    caller_writes("000301"
                  "000301");
    run();
  }
  void run() { io_.run_for(20ms); }
  // The introduction's answer is taken off first.
  OutboxSender connected() {
    std::optional<OwnerMessage> message = inbox_.try_receive();
    EXPECT_TRUE(message);
    auto& connected = std::get<OwnerMessage::Connected>(message->value);
    EXPECT_EQ(connected.caller, 9u);
    EXPECT_EQ(connected.part, ip::NetCallerRole::Client);
    EXPECT_TRUE(connected.may_serve_every_name);
    EXPECT_EQ(read_replies(1), std::vector<NetReply>{NetReply{NetReply::Version{3}}});
    return connected.outbox;
  }
  // The next `count` frames the caller gets, as replies; packets become Failure "packet".
  std::vector<NetReply> read_replies(std::size_t count) {
    std::vector<NetReply> replies;
    for (std::size_t i = 0; i < count; ++i) {
      std::array<std::uint8_t, 3> header{};
      asio::read(caller_, asio::buffer(header));
      base::Bytes body(std::size_t{header[0]} << 8 | header[1]);
      asio::read(caller_, asio::buffer(body));
      if (header[2] == 0) {
        replies.push_back(NetReply{NetReply::Failure{"packet"}});
      } else {
        replies.push_back(proto::decode<NetReply>(body).value());
      }
    }
    return replies;
  }
  std::size_t alive_messages() {
    std::size_t count = 0;
    while (std::optional<OwnerMessage> message = inbox_.try_receive()) {
      EXPECT_TRUE(std::holds_alternative<OwnerMessage::Alive>(message->value));
      ++count;
    }
    return count;
  }

  // Outlives the connection's waits on it, which go with io_.
  base::ManualClock clock_;
  asio::io_context io_;
  sys::LocalStream caller_;
  sys::LocalStream helper_;
  int writes_ = 0;
  CountingStream stream_;
  OwnerInbox inbox_;
  RecordedPackets packets_;
  std::optional<base::Result<void>> ended_;
};

TEST_F(CallerConnectionTest, TheOwnerHearsOfTheCallerOnlyAfterItsAnswerAndGetsItsWholeWishes) {
  serve();
  run();
  EXPECT_FALSE(inbox_.try_receive());
  introduce();
  connected();
  // Names and networks are only kept; the plan's request carries them to the owner.
  caller_writes("000601"
                "0300010161"
                "00"); // Names {all: false, names: ["a"], search: []}
  caller_writes("000801"
                "0401" // Networks [10.1.0.0/16]
                "000a010000"
                "10");
  caller_writes("000201"
                "0100"); // Adapter: no plan
  caller_writes("000201"
                "0200"); // Alive, with a byte after it that is ignored
  run();
  std::optional<OwnerMessage> first = inbox_.try_receive();
  ASSERT_TRUE(first);
  auto& wishes = std::get<OwnerMessage::Wishes>(first->value);
  EXPECT_EQ(wishes.caller, 9u);
  EXPECT_TRUE(wishes.permit.is_held());
  EXPECT_EQ(wishes.wishes.names.names, std::vector<std::string>{"a"});
  ASSERT_EQ(wishes.wishes.networks.size(), 1u);
  EXPECT_FALSE(wishes.wishes.adapter_plan);
  std::optional<OwnerMessage> second = inbox_.try_receive();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<OwnerMessage::Alive>(second->value));
  EXPECT_FALSE(ended_);
}

TEST_F(CallerConnectionTest, PacketsGoToThePacketPathInOrderThoseReadTogetherAsOneBatch) {
  serve();
  introduce();
  connected();
  // Read in one piece: the two packets before the request go on together, the one after it
  // on its own.
  caller_writes("000200"
                "4501"
                "000300"
                "600102"
                "000201"
                "0200" // Alive
                "000200"
                "4502");
  run();
  caller_writes("000200"
                "4503");
  run();
  std::vector<std::string> got;
  for (const base::Bytes& packet : packets_.packets) {
    got.push_back(base::to_hex(packet));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"4501", "600102", "4502", "4503"}));
  EXPECT_EQ(packets_.batch_sizes, (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_EQ(alive_messages(), 1u);
}

TEST_F(CallerConnectionTest, WhatIsQueuedIsWrittenInBatchesOfAbout48KiB) {
  serve();
  introduce();
  OutboxSender outbox = connected();
  const int writes_before = writes_;
  // 1003 bytes a frame: 49 frames stay below 49152 bytes, the 50th ends the batch.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(outbox.try_send(ip::Packet{base::Bytes(1000, static_cast<std::uint8_t>(i))}));
  }
  run();
  EXPECT_EQ(read_replies(100).size(), 100u);
  EXPECT_EQ(writes_ - writes_before, 2);
}

TEST_F(CallerConnectionTest, ARefusedPlanIsAnsweredAfterWhatWasQueuedBeforeTheEnd) {
  serve();
  introduce();
  OutboxSender outbox = connected();
  ASSERT_TRUE(outbox.try_send(NetReply{NetReply::Ping{}}));
  caller_writes(REFUSED_PLAN);
  run();
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "the caller wants addresses that are not ours");
  EXPECT_EQ(read_replies(2),
            (std::vector<NetReply>{NetReply{NetReply::Ping{}},
                                   NetReply{NetReply::Failure{"these are not our addresses"}}}));
  // The owner keeps the earlier wishes: it hears nothing of the refused plan.
  EXPECT_FALSE(inbox_.try_receive());
}

TEST_F(CallerConnectionTest, ACallerThatDoesNotReadEndsWithTheWritingError) {
  serve();
  introduce();
  OutboxSender outbox = connected();
  caller_.shutdown(asio::socket_base::shutdown_receive);
  outbox.try_send(NetReply{NetReply::Ping{}});
  run();
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "the caller does not read");
  EXPECT_NE(ended_->error().root_cause(), "the caller does not read");
}

// An error of the system's can be longer than a frame holds; cut, it still reaches the caller,
// and the caller is not blamed for it.
TEST_F(CallerConnectionTest, AFailureTooLongForAFrameArrivesCut) {
  serve();
  introduce();
  OutboxSender outbox = connected();
  ASSERT_TRUE(outbox.try_send(NetReply{NetReply::Failure{std::string(20000, 'x')}}));
  ASSERT_TRUE(outbox.try_send(NetReply{NetReply::Ping{}}));
  run();
  ASSERT_FALSE(ended_) << ended_->error().chain_text();
  EXPECT_EQ(read_replies(2),
            (std::vector<NetReply>{NetReply{NetReply::Failure{std::string(16128, 'x')}},
                                   NetReply{NetReply::Ping{}}}));
}

// Connections opened only to be held come back: one that says nothing is asked for a sign of
// life and closed ten seconds after its last word; one that answers stays.
TEST_F(CallerConnectionTest, ACallerThatSaysNothingForTenSecondsIsClosed) {
  serve();
  introduce();
  connected();
  clock_.advance(4s);
  run();
  ASSERT_GT(caller_.available(), 0u) << "asked for a sign of life";
  EXPECT_EQ(read_replies(1), std::vector<NetReply>{NetReply{NetReply::Ping{}}});
  caller_writes("000101"
                "02"); // Alive
  run();
  clock_.advance(8s);
  run();
  EXPECT_FALSE(ended_) << "it answered 8 s ago";
  EXPECT_EQ(read_replies(1), std::vector<NetReply>{NetReply{NetReply::Ping{}}});
  clock_.advance(2s);
  run();
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "the caller has said nothing for too long");
}

TEST_F(CallerConnectionTest, AFifthMessageWaitsForTheOwnerWhileRepliesFlow) {
  serve();
  introduce();
  OutboxSender outbox = connected();
  for (int i = 0; i < 5; ++i) {
    caller_writes("000101"
                  "02");
  }
  run();
  std::vector<OwnerMessage> taken;
  for (int i = 0; i < 4; ++i) {
    std::optional<OwnerMessage> message = inbox_.try_receive();
    ASSERT_TRUE(message);
    taken.push_back(std::move(*message));
  }
  EXPECT_FALSE(inbox_.try_receive());
  ASSERT_TRUE(outbox.try_send(NetReply{NetReply::Ping{}}));
  run();
  EXPECT_EQ(read_replies(1), std::vector<NetReply>{NetReply{NetReply::Ping{}}});
  // The owner takes one message and gives its permit back.
  std::get<OwnerMessage::Alive>(taken.front().value).permit.give_back();
  run();
  EXPECT_EQ(alive_messages(), 1u);
  EXPECT_FALSE(ended_);
}

TEST_F(CallerConnectionTest, ARefusedPlanIsAnsweredAlsoWhileTheOwnerIsBusy) {
  serve();
  introduce();
  connected();
  for (int i = 0; i < 4; ++i) {
    caller_writes("000101"
                  "02");
  }
  caller_writes(REFUSED_PLAN);
  run();
  ASSERT_TRUE(ended_);
  EXPECT_EQ(read_replies(1),
            std::vector<NetReply>{NetReply{NetReply::Failure{"these are not our addresses"}}});
  EXPECT_EQ(alive_messages(), 4u);
}

TEST_F(CallerConnectionTest, ACallerThatStopsReadingStillEndsOnWhatItSends) {
  serve();
  introduce();
  OutboxSender outbox = connected();
  // About 1 MB for a caller that reads nothing: the writing half waits on a full socket.
  for (std::size_t i = 0; i < OUTBOX_CAPACITY; ++i) {
    outbox.try_send(ip::Packet{base::Bytes(1000, 0x45)});
  }
  run();
  caller_writes("000301"
                "000301");
  run();
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "the caller introduces itself twice");
}

TEST_F(CallerConnectionTest, RefusalsOfTheIntroductionReachNoOwner) {
  serve(false);
  introduce();
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "only the network service may connect as the client");
  EXPECT_FALSE(inbox_.try_receive());
}

TEST_F(CallerConnectionTest, AnUndecodableMessageEndsTheSessionWithTheReadingError) {
  serve();
  introduce();
  connected();
  caller_writes("000101"
                "00"); // an introduction without its version and role
  run();
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "a message that is not known");
}

TEST_F(CallerConnectionTest, ASecondIntroductionEndsTheSession) {
  serve();
  introduce();
  connected();
  caller_writes("000301"
                "000301");
  run();
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "the caller introduces itself twice");
}

TEST(ServeConnection, TellsTheOwnerGoneWithTheListenersPlaceAlsoForACallerThatNeverSpoke) {
  asio::io_context io;
  base::ManualClock clock;
  OwnerInbox inbox;
  RecordedPackets packets;
  auto slots = base::Permits::create(io.get_executor(), 1);
  sys::LocalStream caller(io), helper(io);
  asio::local::connect_pair(caller, helper);
  std::optional<base::Result<void>> ended;
  base::spawn(io.get_executor(), "connection",
              serve_connection(std::move(helper), {9, true}, {inbox, packets, clock},
                               slots->try_take().value()),
              [&](base::Result<void> r) { ended = std::move(r); });
  caller.close();
  io.run_for(20ms);
  ASSERT_TRUE(ended);
  std::optional<OwnerMessage> message = inbox.try_receive();
  ASSERT_TRUE(message);
  auto& gone = std::get<OwnerMessage::Gone>(message->value);
  EXPECT_EQ(gone.caller, 9u);
  EXPECT_FALSE(slots->try_take()) << "the place is held until the owner takes the message";
  gone.permit.give_back();
  EXPECT_TRUE(slots->try_take());
}

} // namespace
} // namespace quorvel::net
