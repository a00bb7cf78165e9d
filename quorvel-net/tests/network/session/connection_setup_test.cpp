#include "quorvel/net/network/session/connection_setup.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"
#include "quorvel/sys/local_pipe.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ip::NetCallerRole;

// A caller on one end of a socket pair, the set-up on the other.
class ConnectionSetupTest : public ::testing::Test {
protected:
  ConnectionSetupTest() : caller_(io_), helper_(io_) {
    asio::local::connect_pair(caller_, helper_);
  }

  void start(bool client_allowed = true) {
    base::spawn(io_.get_executor(), "set-up", await_introduction(helper_, clock_, client_allowed),
                [this](base::Result<ip::NetHello> r) { outcome_ = std::move(r); });
  }
  void caller_writes(std::string_view hex) {
    const base::Bytes bytes = base::from_hex(hex).value();
    asio::write(caller_, asio::buffer(bytes));
  }
  // What the helper wrote, once it closed its end.
  std::string written() {
    helper_.close();
    base::Bytes all;
    boost::system::error_code error;
    std::array<std::uint8_t, 256> chunk{};
    for (;;) {
      const std::size_t n = caller_.read_some(asio::buffer(chunk), error);
      if (error) {
        break;
      }
      all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return base::to_hex(all);
  }

  asio::io_context io_;
  base::ManualClock clock_;
  sys::LocalStream caller_;
  sys::LocalStream helper_;
  std::optional<base::Result<ip::NetHello>> outcome_;
};

TEST_F(ConnectionSetupTest, AnswersWithTheCallersOwnVersion) {
  struct Case {
    const char* name;
    std::string introduction;
    ip::NetHello hello;
    std::string answer;
  } cases[] = {
      {"version 3 client",
       "000301"
       "000301",
       {3, NetCallerRole::Client},
       "000201"
       "0003"},
      {"version 2 client",
       "000301"
       "000201",
       {2, NetCallerRole::Client},
       "000201"
       "0002"},
      {"version 1 machine",
       "000301"
       "000100",
       {1, NetCallerRole::Machine},
       "000201"
       "0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    sys::LocalStream caller(io), helper(io);
    asio::local::connect_pair(caller, helper);
    std::optional<base::Result<ip::NetHello>> outcome;
    base::spawn(io.get_executor(), "set-up", await_introduction(helper, clock_, true),
                [&](base::Result<ip::NetHello> r) { outcome = std::move(r); });
    const base::Bytes bytes = base::from_hex(c.introduction).value();
    asio::write(caller, asio::buffer(bytes));
    io.run();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().chain_text();
    EXPECT_EQ(**outcome, c.hello);
    std::array<std::uint8_t, 5> answer{};
    asio::read(caller, asio::buffer(answer));
    EXPECT_EQ(base::to_hex(answer), c.answer);
  }
}

TEST_F(ConnectionSetupTest, ACallerOfAnotherVersionLearnsVersion3AndIsDisconnected) {
  for (std::string_view introduction : {"000301"
                                        "000401",
                                        "000301"
                                        "000001"}) {
    SCOPED_TRACE(introduction);
    asio::io_context io;
    sys::LocalStream caller(io), helper(io);
    asio::local::connect_pair(caller, helper);
    std::optional<base::Result<ip::NetHello>> outcome;
    base::spawn(io.get_executor(), "set-up", await_introduction(helper, clock_, true),
                [&](base::Result<ip::NetHello> r) { outcome = std::move(r); });
    const base::Bytes bytes = base::from_hex(introduction).value();
    asio::write(caller, asio::buffer(bytes));
    io.run();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), "the caller has another version");
    std::array<std::uint8_t, 5> answer{};
    asio::read(caller, asio::buffer(answer));
    EXPECT_EQ(base::to_hex(answer), "0002010003");
  }
}

TEST_F(ConnectionSetupTest, RefusesWithoutAWordWhatIsNoIntroduction) {
  struct Case {
    const char* name;
    std::string frames;
    bool client_allowed;
    std::string_view error;
  } cases[] = {
      {"a packet first",
       "000200"
       "4500",
       true, "the caller does not say who it is"},
      {"another request first",
       "000101"
       "02",
       true, "the caller does not say who it is"},
      {"a client it may not be",
       "000301"
       "000301",
       false, "only the network service may connect as the client"},
      {"a frame of 16385 bytes", "400100", true, "a message that is too long"},
      {"kind 2",
       "000102"
       "00",
       true, "a message of an unknown kind"},
      {"a role of 2",
       "000301"
       "000302",
       true, "a message that is not known"},
      {"a third version byte of 4",
       "000501"
       "0080800401",
       true, "a message that is not known"},
      {"hanging up", "", true, "early eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    sys::LocalStream caller(io), helper(io);
    asio::local::connect_pair(caller, helper);
    std::optional<base::Result<ip::NetHello>> outcome;
    base::spawn(io.get_executor(), "set-up", await_introduction(helper, clock_, c.client_allowed),
                [&](base::Result<ip::NetHello> r) { outcome = std::move(r); });
    const base::Bytes bytes = base::from_hex(c.frames).value();
    asio::write(caller, asio::buffer(bytes));
    caller.shutdown(asio::socket_base::shutdown_send);
    io.run();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), c.error);
    helper.close();
    boost::system::error_code error;
    std::array<std::uint8_t, 1> any{};
    EXPECT_EQ(caller.read_some(asio::buffer(any), error), 0u);
    EXPECT_EQ(error, asio::error::eof);
  }
}

TEST_F(ConnectionSetupTest, ASilentCallerIsDroppedAfterTenSeconds) {
  start();
  io_.run_for(10ms);
  clock_.advance(9s);
  io_.run_for(10ms);
  EXPECT_FALSE(outcome_);
  clock_.advance(1s);
  io_.run_for(10ms);
  ASSERT_TRUE(outcome_);
  ASSERT_FALSE(*outcome_);
  EXPECT_EQ(outcome_->error().message(), "the caller says nothing");
  EXPECT_EQ(outcome_->error().kind(), base::ErrorKind::TimedOut);
  EXPECT_EQ(written(), "");
}

TEST_F(ConnectionSetupTest, AnIntroductionInPiecesBeatsTheDeadline) {
  start();
  caller_writes("0003");
  io_.run_for(10ms);
  clock_.advance(9s);
  caller_writes("01"
                "0003");
  io_.run_for(10ms);
  caller_writes("01");
  io_.run_for(10ms);
  ASSERT_TRUE(outcome_);
  ASSERT_TRUE(*outcome_);
  EXPECT_EQ(written(), "0002010003");
}

TEST(ConnectionSetup, OnlyRootAndTheServiceUserMayBeTheClient) {
  EXPECT_TRUE(may_take_client(0, std::nullopt));
  EXPECT_TRUE(may_take_client(0, 991));
  EXPECT_TRUE(may_take_client(991, 991));
  EXPECT_FALSE(may_take_client(1000, 991));
  EXPECT_FALSE(may_take_client(991, std::nullopt));
}

} // namespace
} // namespace quorvel::net
